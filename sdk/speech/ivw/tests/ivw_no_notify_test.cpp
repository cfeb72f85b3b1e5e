// The wake unit against a library that lacks QIVWRegisterNotify: no engine, start result 2, and the
// application hears of it as EVENT_ERROR -1 "ivw lib load fail." and 2 "IvwUnit start error.".
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "ivw_unit.h"
#include "rzt_script.h"
#include "waiting_sink.h"

namespace {

constexpr int kEventError = 2;

TEST(IvwNoNotifyTest, StartReturns2AndTheAgentReportsTheLibraryLoadFailure) {
    RztScript rzt;
    AgentFixture f;  // installs the process logger, so the sink comes after it
    WaitingSink sink;
    Json::Value extra(Json::objectValue);
    extra["speech"]["wakeup_mode"] = "ivw";
    f.create(extra);
    ASSERT_TRUE(f.listener.waitFor(kEventError, 2));
    f.drain();
    std::vector<std::string> errors;
    for (const SeenEvent& e : f.listener.events()) {
        if (e.type == kEventError) errors.push_back(std::to_string(e.arg1) + " " + e.info);
    }
    EXPECT_EQ(errors, (std::vector<std::string>{"-1 ivw lib load fail.", "2 IvwUnit start error."}));
    // The description keeps its own full stop inside the log's format.
    EXPECT_EQ(sink.count("ivw error=-1, des is ivw lib load fail.."), 1);
    EXPECT_EQ(sink.count("create IVWEngine error!"), 1);

    // A unit of its own tries to load the library again, and fails the same way.
    android::StrongRef<xelu::IvwUnit> unit(new xelu::IvwUnit(android::StrongRef<xelu::XELUSpeechModule>()));
    EXPECT_EQ(unit->start(), xelu::IvwUnit::ERROR_NO_ENGINE);
    EXPECT_EQ(sink.count("create IVWEngine error!"), 2);
    unit->release();
    EXPECT_TRUE(rzt.calls("QIVW").empty());
}

}  // namespace
