// Messages, events, their holders and the inner listener: who owns the buffer and the bundle, and
// which events the application never sees.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "xelu_messages.h"

namespace {

// Records the type and first argument of each event that reaches the application side, so a test
// can tell a dropped event from a forwarded one by the size of the list.
class CountingListener : public xelu::XELUListener {
public:
    // Copies the two numbers out instead of keeping the event, because the tests pass temporaries
    // that are gone once the call returns.
    void onEvent(const xelu::IXELUEvent& event) override { seen.push_back({event.getEventType(), event.getArg1()}); }
    std::vector<std::pair<int, int>> seen;
};

// A bundle holder that reports its own destruction.
class WatchedBundleHolder : public xelu::DataBundleHolder {
public:
    // The flag is borrowed, not owned: it has to outlive the last reference to the holder, since
    // the destructor writes through it.
    explicit WatchedBundleHolder(bool* gone) : mGone(gone) {}
    ~WatchedBundleHolder() override { *mGone = true; }

private:
    bool* mGone;
};

// The expected values are written as literals, so renumbering an enumerator fails here even though
// all code using the names would still compile.
TEST(AgentMessagesTest, EventNumbersAreTheApisVocabulary) {
    using E = xelu::IXELUEvent;
    // The numbering has gaps (7 and 9 to 12 do not appear), so values cannot be derived from a
    // row's position.
    const std::vector<std::pair<int, int>> table = {{E::EVENT_RESULT, 1},
                                                    {E::EVENT_ERROR, 2},
                                                    {E::EVENT_STATE, 3},
                                                    {E::EVENT_WAKEUP, 4},
                                                    {E::EVENT_SLEEP, 5},
                                                    {E::EVENT_VAD, 6},
                                                    {E::EVENT_CMD_RETURN, 8},
                                                    {E::EVENT_CONNECTED_TO_SERVER, 13},
                                                    {E::EVENT_SERVER_DISCONNECTED, 14}};
    for (const auto& row : table) {
        EXPECT_EQ(row.first, row.second);
    }
    using M = xelu::IXELUMessage;
    // Gaps here too: 11, 12 and 26 are absent, and CMD_TTS is 27 although it directly follows 25.
    const std::vector<std::pair<int, int>> commands = {{M::CMD_GET_STATE, 1},
                                                       {M::CMD_WRITE, 2},
                                                       {M::CMD_STOP_WRITE, 3},
                                                       {M::CMD_RESET, 4},
                                                       {M::CMD_START, 5},
                                                       {M::CMD_STOP, 6},
                                                       {M::CMD_WAKEUP, 7},
                                                       {M::CMD_RESET_WAKEUP, 8},
                                                       {M::CMD_SET_BEAM, 9},
                                                       {M::CMD_SET_PARAMS, 10},
                                                       {M::CMD_SYNC, 13},
                                                       {M::CMD_START_SAVE, 14},
                                                       {M::CMD_STOP_SAVE, 15},
                                                       {M::CMD_BUILD_GRAMMAR, 16},
                                                       {M::CMD_UPDATE_LOCAL_LEXICON, 17},
                                                       {M::CMD_START_THROW_AUDIO, 18},
                                                       {M::CMD_STOP_THROW_AUDIO, 19},
                                                       {M::CMD_RESULT_VALIDATION_ACK, 20},
                                                       {M::CMD_CLEAN_DIALOG_HISTORY, 21},
                                                       {M::CMD_START_RECORD, 22},
                                                       {M::CMD_STOP_RECORD, 23},
                                                       {M::CMD_QUERY_SYNC_STATUS, 24},
                                                       {M::CMD_QUERY_PARAMS, 25},
                                                       {M::CMD_TTS, 27}};
    for (const auto& row : commands) {
        EXPECT_EQ(row.first, row.second);
    }
}

// Dropping depends on the event type and the code together, so the cases vary one while holding
// the other.
TEST(AgentMessagesTest, InnerListenerDropsOnlyTheSdksOwnErrors) {
    struct Case {
        int type;
        int arg1;
        bool forwarded;
    };
    // Type 2 is EVENT_ERROR. Codes 10141, 10142 and 90003 are swallowed, while the neighbours
    // 10140 and 10143 pass, which pins both ends of the range. The same codes under types 8, 3 and
    // 1 pass as well.
    const Case cases[] = {{2, 10141, false}, {2, 10142, false}, {2, 90003, false}, {2, 10140, true},
                          {2, 10143, true},  {8, 10141, true},  {3, 10142, true},  {1, 90003, true}};
    CountingListener app;
    // The listener gets a plain pointer to a stack object; app is declared first and is therefore
    // destroyed after inner.
    android::StrongRef<xelu::InnerListener> inner(new xelu::InnerListener(&app));
    for (const Case& c : cases) {
        // Emptied every round, so the size below is 0 or 1 for this case alone.
        app.seen.clear();
        inner->onEvent(xelu::XELUEvent(c.type, c.arg1, 0));
        EXPECT_EQ(app.seen.size(), c.forwarded ? 1u : 0u) << c.type << "/" << c.arg1;
    }
    // No application listener, or one detached: events go nowhere.
    android::StrongRef<xelu::InnerListener> none(new xelu::InnerListener(nullptr));
    // Nothing to assert here: the check is that a null listener does not crash the call.
    none->onEvent(xelu::XELUEvent(3, 1, 0));
    // The last table row was forwarded and left one entry, which would make the emptiness check
    // below fail.
    app.seen.clear();
    inner->detach();
    inner->onEvent(xelu::XELUEvent(3, 1, 0));
    EXPECT_TRUE(app.seen.empty());
}

TEST(AgentMessagesTest, DestroyLeavesTheBufferAndTheHolderReleasesItOnce) {
    xelu::Buffer* buffer = xelu::Buffer::alloc(16);
    buffer->acquire();  // the test's own reference, so the count stays readable
    xelu::IXELUMessage* message = xelu::IXELUMessage::create(2, 7, 8, "data_type=audio", buffer);
    EXPECT_EQ(message->getData(), buffer);
    EXPECT_STREQ(message->getParams(), "data_type=audio");
    message->destroy();
    // Two owners still: the application's sent reference and the test's.
    buffer->acquire();
    // release returns the count before it drops one: 1 from alloc plus two acquires gives 3, so
    // neither create nor destroy changed the balance. Two references remain afterwards.
    EXPECT_EQ(buffer->release(0), 3);

    {
        android::StrongRef<xelu::XELUMessageHolder> holder(
            new xelu::XELUMessageHolder(new xelu::XELUMessage(2, 0, 0, "", buffer)));
        // Two strong references share one holder, so a release per reference instead of per holder
        // would show up in the count below.
        android::StrongRef<xelu::XELUMessageHolder> second = holder;
    }
    // The holder gave back exactly one: only the test's reference is left.
    EXPECT_EQ(buffer->release(0), 1);

    // Null parameters read back as an empty string, while null data stays null.
    xelu::IXELUMessage* empty = xelu::IXELUMessage::create(1, 0, 0, nullptr, nullptr);
    EXPECT_EQ(empty->getData(), nullptr);
    EXPECT_STREQ(empty->getParams(), "");
    // Releasing with no buffer attached must be harmless.
    empty->releaseData();
    EXPECT_EQ(empty->getData(), nullptr);
    empty->destroy();
}

TEST(AgentMessagesTest, EventHolderTakesItsBundleWithIt) {
    // Declared outside the block so that it is still alive when the holder's destructor sets it.
    bool gone = false;
    {
        android::StrongRef<WatchedBundleHolder> bundle(new WatchedBundleHolder(&gone));
        bundle->getBundle()->putString("sub", "tts", true);
        // The event receives only a plain pointer to the bundle; setBundleHolder is what keeps
        // that bundle alive.
        android::StrongRef<xelu::XELUEventHolder> holder(
            new xelu::XELUEventHolder(new xelu::XELUEvent(1, 0, 0, "{}", bundle->getBundle())));
        holder->setBundleHolder(bundle);
        // Without giving up the local reference, the next check would pass even if the event
        // holder kept none.
        bundle.clear();
        EXPECT_FALSE(gone);
        // Reads through the event's plain pointer at a point where only the event holder keeps the
        // bundle alive.
        EXPECT_STREQ(holder->getEvent()->getData()->getString("sub", ""), "tts");
    }
    EXPECT_TRUE(gone);
}

TEST(AgentMessagesTest, ConfigurationSecretsAreMaskedForTheLog) {
    // All three values end in "-secret", so one search covers them. The name "key" is masked under
    // login but kept under speech.
    const std::string masked = xelu::maskConfigSecrets(
        R"({"login":{"appid":"a1","key":"K-secret","pwd":"P-secret","encrypt_key":"E-secret"},"speech":{"key":"kept"}})");
    EXPECT_EQ(masked.find("-secret"), std::string::npos) << masked;
    EXPECT_NE(masked.find("\"appid\":\"a1\""), std::string::npos) << masked;
    EXPECT_NE(masked.find("\"key\":\"kept\""), std::string::npos) << masked;
    // Text that is not JSON is replaced entirely by its length: "key=" is 4 bytes and "K-secret"
    // 8, giving 12.
    EXPECT_EQ(xelu::maskConfigSecrets("key=K-secret"), "<12 bytes>");

    // The names the request filter treats as secret are masked wherever they stand.
    const struct {
        const char* config;
        // Compared as whole strings, so member order matters: password, pwd, name comes back
        // sorted as name, password, pwd. An object under a masked name is replaced whole, and
        // arrays are searched too.
        const char* expected;
    } cases[] = {
        {R"({"login":{"appid":"a1","password":"W-secret"}})", R"({"login":{"appid":"a1","password":"***"}})"},
        {R"({"userparams":{"account":{"password":"W-secret","pwd":"P-secret","name":"n"}}})",
         R"({"userparams":{"account":{"name":"n","password":"***","pwd":"***"}}})"},
        {R"({"attachparams":[{"encrypt_key":"E-secret"},{"password":{"x":"W-secret"}}]})",
         R"({"attachparams":[{"encrypt_key":"***"},{"password":"***"}]})"},
        {R"({"iat":{"key":"kept","keyword":"k"}})", R"({"iat":{"key":"kept","keyword":"k"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(xelu::maskConfigSecrets(c.config), c.expected);
    }
}

}  // namespace
