// The local grammar unit inside a real agent: its answers reach the application as "asr" results
// through the result scheduler, grammar builds and lexicon updates as command returns, a library that
// never answers as error 10120.
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "asr_unit.h"
#include "clocks.h"
#include "rzt_script.h"
#include "stream_stats.h"
#include "waiting_sink.h"
#include "xelu_speech_module.h"

namespace {

using android::StrongRef;

// These match SeenEvent::type and lead the expected texts: "8 16 0 ..." is a command return for
// command 16 with code 0, "2 10120 0 ..." is error 10120.
constexpr int EVENT_RESULT = 1;
constexpr int EVENT_ERROR = 2;
constexpr int EVENT_CMD_RETURN = 8;

// Status 0 opens an utterance, 1 continues it and 2 ends it. With bytes == 0 the block carries a
// null buffer, which is how the tests send an end block without audio.
StrongRef<DataBlock> block(int status, const std::string& streamId, size_t bytes) {
    xelu::JsonParams params;
    params.putString("stream_id", streamId, true);
    xelu::Buffer* data = bytes > 0 ? xelu::Buffer::alloc(bytes) : nullptr;
    return StrongRef<DataBlock>(new xelu::AudioBlock(data, params, status, 0, 0));
}

// Puts a grammar unit of its own on a real agent's scheduler and feeds it blocks directly. The
// script in rzt decides what the library answers, the log in sink tells when a session is over,
// and f.listener holds what reached the application.
class AsrAgentTest : public ::testing::Test {
protected:
    // The default time-out of 60000 ms keeps the result time-out out of tests that are not about
    // it; the silent-library test passes "300". An ASSERT that fails in here leaves this helper
    // alone, so the members may then be half set up.
    void create(const std::string& resultTimeout = "60000") {
        Json::Value extra(Json::objectValue);
        extra["speech"]["intent_engine_type"] = "local";
        extra["global"]["scene"] = "main";
        extra["interact"]["result_timeout"] = resultTimeout;
        f.create(extra);
        f.send(xelu::IXELUMessage::CMD_WAKEUP, 0);  // results reach the application while working
        f.drain();
        module = new xelu::XELUSpeechModule(f.impl()->getScheduler());
        unit = new xelu::AsrUnit(module);
        ASSERT_EQ(unit->start(), 0);
    }
    // The null checks cover a create() that stopped halfway. The unit goes before the module it
    // was built on, and both references are dropped here while the agent, whose scheduler the
    // module was given, still exists.
    void TearDown() override {
        if (unit) unit->release();
        if (module) module->release();
        unit.clear();
        module.clear();
    }
    void utterance(const std::string& streamId) {
        // The blocks go straight to the unit and not through the agent's write command, so the
        // stream is entered in the statistics by hand before its first block.
        StreamStats::getInstance().addStream(streamId, systemTimeMillis(0));
        unit->write(block(0, streamId, 640));
        unit->write(block(1, streamId, 640));
        unit->write(block(2, streamId, 0));
    }
    // Waits for the n-th session end, then for every event it caused.
    void waitSessionEnded(int n) {
        // The count runs from the start of the test, so callers pass a running total; passing 1
        // for a second utterance would be met at once by the first one's line.
        ASSERT_TRUE(sink.waitFor("stopRecognizing success.", n));
        f.drain();
    }
    // Formats the events of one type from position `from` on, so that a test can compare the
    // complete list and also catch surplus events. Command returns with arg1 25 are left out, as
    // no test here asked for them.
    std::vector<std::string> seen(std::size_t from, int type) {
        std::vector<std::string> out;
        for (const SeenEvent& e : f.listener.since(from)) {
            if (e.type != type || (type == EVENT_CMD_RETURN && e.arg1 == 25)) continue;
            if (type == EVENT_RESULT) {
                // The content's last character is cut off, so expected texts are written without
                // it. Empty content stays empty: size() - 1 wraps to the largest value and substr
                // then takes the whole string.
                out.push_back(e.sub + " " + e.streamId + " " + e.content.substr(0, e.content.size() - 1));
            } else {
                out.push_back(e.text() + " " + e.info);
            }
        }
        return out;
    }

    // Members are destroyed in reverse order, so the scripted library is there before the agent
    // and outlives the agent, the log sink and the unit.
    RztScript rzt;
    AgentFixture f;
    WaitingSink sink;
    StrongRef<xelu::XELUSpeechModule> module;
    StrongRef<xelu::AsrUnit> unit;
};

// The five session lines of the script are used up in order, one for each row. In the first answer
// rc 7 is replaced by rc 0; an empty answer and error 23008 both become rc 4; error 10132 leaves a
// log line and no result; text that is not JSON still gives a result holding rc 0 alone.
TEST_F(AsrAgentTest, AnswersBecomeAsrResultsAndNoMatchIsRc4) {
    rzt.set(
        "build 0\nsession result={\"w\":\"call\",\"rc\":7}\nsession empty\nsession error=23008\n"
        "session error=10132\nsession result=<r>xml</r>\n");
    create();
    std::string error;
    ASSERT_EQ(unit->buildGrammar("!grammar x;", error), 0);
    // The build's return value says only that the request was taken. The session needs the grammar
    // id, so the test waits for the library's answer before it sends audio.
    ASSERT_TRUE(sink.waitFor("grammarId=main."));
    struct Row {
        std::string stream, result;  // empty: nothing reaches the application
    } rows[] = {
        {"audio-1", R"(asr audio-1 {"intent":{"rc":0,"w":"call"}})"},
        {"audio-2", R"(asr audio-2 {"intent":{"rc":4}})"},
        {"audio-3", R"(asr audio-3 {"intent":{"rc":4}})"},
        {"audio-4", ""},
        {"audio-5", R"(asr audio-5 {"intent":{"rc":0}})"},
    };
    int n = 0;
    for (const Row& row : rows) {
        // Taken before the blocks are written, so that the comparison covers this row's events
        // alone.
        const std::size_t from = f.listener.size();
        utterance(row.stream);
        waitSessionEnded(++n);
        // For audio-4 the list stays empty, and the comparison then proves that no result came at
        // all.
        std::vector<std::string> expected;
        if (!row.result.empty()) expected.push_back(row.result);
        EXPECT_EQ(seen(from, EVENT_RESULT), expected) << row.stream;
        EXPECT_TRUE(seen(from, EVENT_ERROR).empty()) << row.stream;
    }
    EXPECT_EQ(sink.count("get result error, errorCode=10132."), 1);
    EXPECT_EQ(rzt.misuses(), 0u);
}

// In a script line the first number is what the call itself returns and the second is the code its
// callback reports, with an optional text after it. The calls here all return 0, so a failure such
// as 23001 is seen only in the command return; without a text from the library the unit puts in
// its own, "build grammar error."
TEST_F(AsrAgentTest, GrammarBuildsAndLexiconUpdatesAnswerAsCommandReturns) {
    create();
    struct Row {
        std::string script;
        bool lexicon;
        std::string event;
    } rows[] = {
        {"build 0", false, "8 16 0 build grammar success, grammar id is main"},
        {"build 0 23001 bad rule at line 2", false, "8 16 23001 bad rule at line 2"},
        {"build 0 23001", false, "8 16 23001 build grammar error."},
        {"lexicon 0", true, "8 17 0 update lexicon success."},
        {"lexicon 0 23003 no such slot", true, "8 17 23003 no such slot"},
        {"lexicon 0 23003", true, "8 17 23003 update lexicon error."},
    };
    // waitFor counts from the start of the test, so a total is kept for each command: the third
    // build waits for the third return of command 16, whatever the lexicon rows did.
    std::map<int, std::size_t> answers;
    for (const Row& row : rows) {
        rzt.set(row.script + "\n");
        const std::size_t from = f.listener.size();
        std::string error;
        if (row.lexicon) {
            ASSERT_EQ(unit->updateLexicon(R"({"name":"contact","content":"Ann"})", error), 0) << error;
        } else {
            ASSERT_EQ(unit->buildGrammar("!grammar main;", error), 0) << error;
        }
        const int cmd = row.lexicon ? 17 : 16;
        ASSERT_TRUE(f.listener.waitFor(EVENT_CMD_RETURN, cmd, ++answers[cmd]));
        f.drain();
        EXPECT_EQ(seen(from, EVENT_CMD_RETURN), std::vector<std::string>{row.event}) << row.script;
    }
}

// With a time-out of 300 ms the first session gets no answer. The test wants one error and no
// result for it, then a normal result for the second utterance, which shows that the writer was
// let go.
TEST_F(AsrAgentTest, ASilentLibraryGivesError10120AndTheNextUtteranceIsRecognised) {
    rzt.set("build 0\nsession silent\nsession result={}\n");
    create("300");
    std::string error;
    ASSERT_EQ(unit->buildGrammar("!grammar main;", error), 0);
    ASSERT_TRUE(sink.waitFor("grammarId=main."));
    std::size_t from = f.listener.size();
    utterance("audio-1");
    waitSessionEnded(1);
    // The end of the session and the error event are waited for separately, because the log line
    // alone does not show that the error has reached the listener.
    ASSERT_TRUE(f.listener.waitFor(EVENT_ERROR, 10120));
    f.drain();
    EXPECT_EQ(seen(from, EVENT_ERROR), std::vector<std::string>{"2 10120 0 asr result timeout."});
    EXPECT_TRUE(seen(from, EVENT_RESULT).empty());
    // Moves the start past the first utterance's events, so the last check sees audio-2 alone.
    from = f.listener.size();
    utterance("audio-2");
    waitSessionEnded(2);
    EXPECT_EQ(seen(from, EVENT_RESULT), std::vector<std::string>{R"(asr audio-2 {"intent":{"rc":0}})"});
}

}  // namespace

namespace {

// The application's road: build a grammar, update a lexicon, wake, write audio, stop writing; the
// speech module's local grammar unit answers through the VAD unit's copies.
TEST(AsrAgentPathTest, GrammarCommandsAndWrittenAudioThroughTheAgent) {
    RztScript rzt;
    // Both sessions are scripted ahead: the first answers with a result, the second with error
    // 20005, which reaches the application as rc 4.
    rzt.set("build 0\nlexicon 0\nsession result={\"w\":\"open\",\"sc\":51}\nsession error=20005\n");
    AgentFixture f;
    WaitingSink sink;
    Json::Value extra(Json::objectValue);
    extra["speech"]["intent_engine_type"] = "local";
    extra["global"]["scene"] = "main";
    f.create(extra);
    using M = xelu::IXELUMessage;

    std::size_t from = f.listener.size();
    // The text declares the grammar "door", but the scene is "main"; the check on QISRBuildGrammar
    // below expects the declaration to have been rewritten to the scene's name.
    f.send(M::CMD_BUILD_GRAMMAR, 0, 0, "#BNF+IAT 1.0 UTF-8;\n!grammar door;\n!start <a>;\n<a>:open;\n");
    ASSERT_TRUE(f.listener.waitFor(EVENT_CMD_RETURN, 16));
    f.send(M::CMD_UPDATE_LOCAL_LEXICON, 0, 0, R"({"name":"door","content":"front\nback"})");
    ASSERT_TRUE(f.listener.waitFor(EVENT_CMD_RETURN, 17));
    // Without "content" the update is answered with -1. It is the second return of command 17,
    // hence the count of 2.
    f.send(M::CMD_UPDATE_LOCAL_LEXICON, 0, 0, R"({"name":"door"})");
    ASSERT_TRUE(f.listener.waitFor(EVENT_CMD_RETURN, 17, 2));
    f.drain();
    std::vector<std::string> returns;
    for (const SeenEvent& e : f.listener.since(from)) {
        if (e.type == EVENT_CMD_RETURN && e.arg1 != 25) returns.push_back(e.text() + " " + e.info);
    }
    EXPECT_EQ(returns, (std::vector<std::string>{"8 16 0 build grammar success, grammar id is main",
                                                 "8 17 0 update lexicon success.",
                                                 "8 17 -1 params wrong, slot name or content is null."}));
    ASSERT_EQ(rzt.calls("QISRBuildGrammar").size(), 1u);
    EXPECT_NE(rzt.calls("QISRBuildGrammar")[0].find("content=#BNF+IAT 1.0 UTF-8;\\n!grammar main;\\n"),
              std::string::npos);

    f.send(M::CMD_WAKEUP, 0);
    f.drain();
    const std::string pcm(1280, '\x01');
    for (int utterance = 0; utterance < 2; ++utterance) {
        from = f.listener.size();
        // Three writes of 1280 bytes and the stop make four library writes for an utterance, the
        // last with no bytes and status 4; two utterances give the 8 checked below.
        for (int i = 0; i < 3; ++i) f.send(M::CMD_WRITE, 0, 0, "data_type=audio,sample_rate=16000", pcm);
        f.send(M::CMD_STOP_WRITE, 0, 0, "data_type=audio");
        ASSERT_TRUE(sink.waitFor("stopRecognizing success.", utterance + 1));
        ASSERT_TRUE(f.listener.waitFor(EVENT_RESULT, -999, static_cast<std::size_t>(utterance + 1)));
        f.drain();
        std::vector<std::string> results;
        for (const SeenEvent& e : f.listener.since(from)) {
            if (e.type == EVENT_RESULT) results.push_back(e.sub + " " + e.content.substr(0, e.content.size() - 1));
        }
        // The library's first answer had no rc, so rc 0 is added to it.
        EXPECT_EQ(results, std::vector<std::string>{utterance == 0 ? R"(asr {"intent":{"rc":0,"sc":51,"w":"open"}})"
                                                                   : R"(asr {"intent":{"rc":4}})"});
    }
    // Each utterance: its three blocks and the end, one session, ended once.
    const std::vector<std::string> writes = rzt.calls("QISRAudioWrite");
    ASSERT_EQ(writes.size(), 8u);
    EXPECT_EQ(writes[0], "QISRAudioWrite sim-isr-1 1280 2");
    EXPECT_EQ(writes[3], "QISRAudioWrite sim-isr-1 0 4");
    // The hints carry how the session went: 5 after a result, the error code 20005 after the
    // failure.
    EXPECT_EQ(rzt.calls("QISRSessionEnd"), (std::vector<std::string>{"QISRSessionEnd sim-isr-1 hints=5 -> 0",
                                                                     "QISRSessionEnd sim-isr-2 hints=20005 -> 0"}));
    EXPECT_EQ(rzt.misuses(), 0u);
}

}  // namespace
