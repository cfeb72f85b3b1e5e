/*
 * Checks a daemon's JSON answers and closes each test that started a daemon with a verdict on the
 * run itself. SameJson prints both texts in one compact form and compares the strings. Start must
 * come before Ask, which uses the run it leaves in m_run; TearDown then stops that run.
 */
#include "daemon_fixture.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// The value printed without whitespace, keys in their order; false when the text is not JSON.
bool Compact(const std::string& text, std::string* out) {
    cJSON* j = cJSON_Parse(text.c_str());
    if (j == nullptr) return false;
    char* printed = cJSON_PrintUnformatted(j);
    *out = printed;
    cJSON_free(printed);
    cJSON_Delete(j);
    return true;
}

}  // namespace

::testing::AssertionResult SameJson(const std::string& got, const std::string& expected) {
    std::string g, e;
    const bool bGot = Compact(got, &g);
    const bool bExpected = Compact(expected, &e);
    // {"a": 1} and {"a":1} both print as {"a":1} and match; {"a":1,"b":2} and {"b":2,"a":1} do
    // not.
    if (bGot && bExpected && g == e) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << (bGot && bExpected ? "" : "not JSON: ") << "got " << got << ", expected "
                                         << expected;
}

void DaemonTest::TearDown() {
    if (m_run == nullptr) return;
    // Stop joins the reader threads, so the problems and the log below are complete.
    m_run->Stop();
    EXPECT_EQ(m_run->Problems(), "");
    if (HasFailure() || getenv("CORVANE_TEST_SHOW_LOG") != nullptr) {
        for (const std::string& line : m_run->LogLines()) printf("daemon> %s\n", line.c_str());
    }
}

DaemonRun& DaemonTest::Start(DaemonRun::Config config, const std::string& ready) {
    m_run = std::make_unique<DaemonRun>(std::move(config));
    // EXPECT rather than ASSERT: ASSERT returns without a value, which a function returning a
    // reference cannot do.
    EXPECT_TRUE(m_run->Start());
    EXPECT_TRUE(m_run->WaitLog(ready));
    return *m_run;
}

::testing::AssertionResult DaemonTest::Ask(uint8_t mod, uint8_t msg, const std::string& body,
                                           const std::string& expected) {
    if (!(body.empty() ? m_run->Send(mod, msg, {}) : m_run->SendText(mod, msg, body))) {
        return ::testing::AssertionFailure() << "send failed";
    }
    HostFrame f;
    if (!m_run->NextAnswer(mod, msg, &f)) return ::testing::AssertionFailure() << "no answer";
    if (f.body.empty() || f.body.back() != '\0') return ::testing::AssertionFailure() << "answer without NUL";
    return SameJson(f.Text(), expected);
}
