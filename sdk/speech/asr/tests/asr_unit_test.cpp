// The local grammar unit over the stand-in library, without an agent: the library's parameter texts,
// grammar declarations, refusals, how each kind of answer ends the session, and that the writer's
// wait for a session's end always ends (answer, stop or result time-out).
#include <dirent.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asr_unit.h"
#include "logger.h"
#include "params_manager.h"
#include "rzt_script.h"
#include "waiting_sink.h"
#include "xelu_setting.h"
#include "xelu_speech_module.h"

namespace {

using android::StrongRef;
using xelu::AsrUnit;

// Declares the grammar "other" on purpose, so that a build for scene "main" shows the renaming.
const char kBnf[] = "#BNF+IAT 1.0 UTF-8;\n!grammar other;\n!slot <name>;\n!start <main>;\n<main>:call<name>;\n";

StrongRef<DataBlock> block(int status, const std::string& streamId, size_t bytes) {
    xelu::JsonParams params;
    params.putString("stream_id", streamId, true);
    xelu::Buffer* data = bytes > 0 ? xelu::Buffer::alloc(bytes) : nullptr;
    StrongRef<xelu::AudioBlock> out(new xelu::AudioBlock(data, params, status, 0, 0));
    return out;
}

// Reads the name of each thread of this process from /proc. A thread that ends meanwhile has no
// readable file and is skipped; the entry ".." leads to the process's own comm file, so the main
// name can appear twice, which does not matter for a lookup. If the directory cannot be opened the
// list is empty.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    if (dir) closedir(dir);
    return names;
}

// Runs the unit with the scripted library and no agent. What happened is read from two places: the
// journal of library calls in rzt and the log lines in sink, which also tell the test when the
// unit's threads have got far enough.
class AsrUnitTest : public ::testing::Test {
protected:
    // The settings are in place before the unit is created. The result time-out of 60 s is long
    // enough that a session ended by an answer or by stop is not mistaken for one that timed out.
    void SetUp() override {
        xelu::Logger::setLogLevel(0);
        configure(R"({"global":{"scene":"main"},"asr":{"res_path":"/res/common.jet"},
                      "interact":{"result_timeout":"60000"}})");
        // The unit gets a null module, so nothing is delivered to an application; the tests judge
        // by log lines and library calls instead.
        unit = new AsrUnit(StrongRef<xelu::XELUSpeechModule>());
        grammarDir = std::string(xelu::getXELUDir()) + "asr/grammar/";
    }
    void TearDown() override {
        if (unit) unit->release();
        unit.clear();
    }
    // Can be called again in the middle of a test. Settings it does not name keep their values:
    // after a change of res_path alone, build("main") still finds its scene.
    void configure(const std::string& json) { ASSERT_TRUE(ParamsManager::setParams(json)); }
    // Builds the grammar of the current scene and waits for the library's answer.
    void build(const std::string& scene) {
        std::string error;
        // A return of 0 means that the library took the request; the grammar can be used once its
        // answer has been logged, so the helper waits for that line.
        ASSERT_EQ(unit->buildGrammar(kBnf, error), 0) << error;
        // The same line comes back with every build of a scene, so the wait uses a total kept for
        // that scene.
        ASSERT_TRUE(sink.waitFor("grammarId=" + scene + ".", ++builds[scene]));
    }
    // begin (640 bytes), `continues` continue blocks, an end block without audio.
    void utterance(const std::string& streamId, int continues = 2) {
        unit->write(block(0, streamId, 640));
        for (int i = 0; i < continues; ++i) unit->write(block(1, streamId, 640));
        unit->write(block(2, streamId, 0));
    }
    // The count is a running total over the test and includes sessions ended by a time-out or by
    // stop().
    bool waitSessionsEnded(int count) { return sink.waitFor("stopRecognizing success.", count); }
    bool journalHas(const std::string& line) {
        for (const std::string& l : rzt.journal()) {
            if (l == line) return true;
        }
        return false;
    }

    // Declared first so that the scripted library is there before the unit and is destroyed after
    // it.
    RztScript rzt;
    WaitingSink sink;
    StrongRef<AsrUnit> unit;
    std::string grammarDir;
    std::map<std::string, int> builds;
};

// Compares whole call lines, so a parameter that is added, dropped or renamed shows up here. The
// parameters stand in name order, each closed by a comma, and the build, session and lexicon calls
// share the resource path, engine and grammar path.
TEST_F(AsrUnitTest, ParameterTextsOfSessionBuildAndLexicon) {
    EXPECT_NE(sink.count("load librzt success."), 0);
    std::vector<std::string> names = threadNames();
    // Both threads are looked for before start() is called: they exist from the unit's
    // construction on.
    EXPECT_NE(std::find(names.begin(), names.end(), "ASR-WAThread"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "ASR-SEThread"), names.end());

    rzt.set("build 0\nlexicon 0\nsession result={\"w\":\"call\"}\n");
    ASSERT_EQ(unit->start(), 0);
    build("main");
    const std::string res = "asr_res_path=fo|/res/common.jet,";
    const std::string path = "grm_build_path=" + grammarDir + "main,";
    EXPECT_EQ(rzt.calls("QISRBuildGrammar").at(0),
              "QISRBuildGrammar type=bnf params=" + res + "engine_type=local," + path +
                  "sample_rate=16000,text_encoding=utf-8, content=#BNF+IAT 1.0 UTF-8;\\n!grammar main;\\n"
                  "!slot <name>;\\n!start <main>;\\n<main>:call<name>;\\n -> 0");

    utterance("audio-1");
    ASSERT_TRUE(waitSessionsEnded(1));
    EXPECT_EQ(rzt.calls("QISRSessionBegin").at(0),
              "QISRSessionBegin grammar=main params=" + res + "asr_threshold=,audio_source=-1,engine_type=local," +
                  path +
                  "local_grammar=main,request_audio_focus=0,result_type=json,sample_rate=16000,"
                  "text_encoding=utf-8,vad_enable=0, -> sim-isr-1");
    EXPECT_EQ(sink.count("the result of streamId=audio-1 is {\"w\":\"call\"}."), 1);
    EXPECT_TRUE(journalHas("QISRSessionEnd sim-isr-1 hints=5 -> 0"));  // the result status as hints

    std::string error;
    // The \n inside the raw string is a JSON escape, so the unit sees a line break between the two
    // words; the journal writes that break as \\n again.
    EXPECT_EQ(unit->updateLexicon(R"({"name":"contact","content":"Ann\nTom"})", error), 0);
    EXPECT_EQ(rzt.calls("QISRUpdateLexicon").at(0),
              "QISRUpdateLexicon name=contact params=" + res + "engine_type=local,grammar_list=main," + path +
                  "sample_rate=16000,text_encoding=utf-8, content=Ann\\nTom -> 0");
    EXPECT_EQ(sink.count("update lexicon done, return=0."), 1);

    // The resource path's prefix: put in front once, never twice, never onto nothing.
    struct Row {
        std::string configured, sent;
    } rows[] = {{"/res/a.jet", "fo|/res/a.jet"}, {"x/fo|/b.jet", "x/fo|/b.jet"}, {"", ""}};
    // Each path is set on the running unit and expected in the very next build, so it is read anew
    // for a build. "x/fo|/b.jet" goes out unchanged although the prefix is not at its start.
    for (const Row& row : rows) {
        configure(R"({"asr":{"res_path":")" + row.configured + R"("}})");
        build("main");
        EXPECT_NE(rzt.calls("QISRBuildGrammar").back().find("params=asr_res_path=" + row.sent + ",engine_type"),
                  std::string::npos)
            << row.configured;
    }
    EXPECT_EQ(rzt.misuses(), 0u);
}

// Whatever stands between "!grammar" and the next semicolon gives way to the scene: "!grammar  x y
// ;" becomes "!grammar main;". Without a declaration the text goes out as it is, with a warning.
// Without a semicolon everything after "!grammar" is replaced, so the rule "<a>:b" is not sent.
TEST_F(AsrUnitTest, TheGrammarIsAlwaysNamedAfterTheScene) {
    struct Row {
        std::string content, sent, warning;
    } rows[] = {
        {"#BNF;\n!grammar other;\n!start <a>;\n", "#BNF;\\n!grammar main;\\n!start <a>;\\n", ""},
        {"#BNF;\n!grammar  x y ;", "#BNF;\\n!grammar main;", ""},
        {"#BNF;\n!start <a>;\n", "#BNF;\\n!start <a>;\\n", "grammarContent find warning, can not find start location"},
        {"#BNF;\n!grammar other\n<a>:b\n", "#BNF;\\n!grammar main",
         "grammarContent find warning, can not find end location"},
    };
    rzt.set("build 0 none\n");
    size_t n = 0;
    for (const Row& row : rows) {
        std::string error;
        ASSERT_EQ(unit->buildGrammar(row.content, error), 0);
        ASSERT_EQ(rzt.calls("QISRBuildGrammar").size(), ++n);
        const std::string line = rzt.calls("QISRBuildGrammar").back();
        // 9 is the length of " content=", so what remains is the text that was sent and the call's
        // return.
        EXPECT_EQ(line.substr(line.find(" content=") + 9), row.sent + " -> 0") << row.content;
        if (!row.warning.empty()) {
            EXPECT_EQ(sink.count(row.warning), 1) << row.content;
        }
    }
}

// Each refusal must give -1 with its own text and leave no call in the journal. start() is not
// called in this test, yet the build in the middle succeeds: building a grammar does not depend on
// it.
TEST_F(AsrUnitTest, RefusalsBeforeTheLibraryIsAsked) {
    rzt.set("build 0\nlexicon 0\n");
    std::string error;
    // A lexicon before any grammar.
    EXPECT_EQ(unit->updateLexicon(R"({"name":"n","content":"c"})", error), -1);
    EXPECT_EQ(error, "Asr not start success.");

    // An empty scene: nothing is built.
    configure(R"({"global":{"scene":""}})");
    // Cleared before the call, so the text compared afterwards can only come from this call.
    error.clear();
    EXPECT_EQ(unit->buildGrammar(kBnf, error), -1);
    EXPECT_EQ(error, "scene is null, please check your xelu.cfg.");
    EXPECT_TRUE(rzt.calls("QISRBuildGrammar").empty());

    configure(R"({"global":{"scene":"main"}})");
    build("main");
    xelu::Logger::setNetLogLevel(0);
    // In order: no JSON, a name that is not a string, no content, an empty name, an empty content,
    // an array in place of an object, and an empty text. They share one error text and one log
    // line apiece.
    const char* bad[] = {"not json",
                         R"({"name":1,"content":"a"})",
                         R"({"name":"n"})",
                         R"({"name":"","content":"a"})",
                         R"({"name":"n","content":""})",
                         R"(["n","c"])",
                         ""};
    int n = 0;
    for (const char* text : bad) {
        error.clear();
        EXPECT_EQ(unit->updateLexicon(text, error), -1) << text;
        EXPECT_EQ(error, "params wrong, slot name or content is null.") << text;
        EXPECT_EQ(sink.count("update local lexicon fail, parms wrong!"), ++n) << text;
    }
    EXPECT_TRUE(rzt.calls("QISRUpdateLexicon").empty());
}

// The refusal happens at the begin block, inside the unit: the library's journal ends up with the
// session of audio-2 alone.
TEST_F(AsrUnitTest, AnUtteranceBeforeAnyGrammarIsDroppedWithoutWaiting) {
    rzt.set("build 0\nsession result={}\n");
    ASSERT_EQ(unit->start(), 0);
    utterance("audio-1");
    ASSERT_TRUE(sink.waitFor("startRecognizing error,errorCode=-1"));
    EXPECT_EQ(sink.count("grammarId not exist, build grammar first."), 1);
    EXPECT_EQ(sink.count("grammar id is empty, build grammar first."), 1);
    // The end block found no session and did not wait (60 s): the next utterance is recognised.
    build("main");
    utterance("audio-2", 1);
    ASSERT_TRUE(waitSessionsEnded(1));
    EXPECT_EQ(rzt.calls("QISRSessionBegin").size(), 1u);
    EXPECT_EQ(rzt.calls("QISRAudioWrite").size(), 3u);  // audio-2's begin, continue and end
    EXPECT_EQ(rzt.misuses(), 0u);
}

// Every kind of answer ends the session with its code as hints; only no-match codes are results.
TEST_F(AsrUnitTest, EachAnswerEndsTheSession) {
    // `answer` is the library's scripted behaviour and `hints` is what the session must be ended
    // with; an empty `logged` means that no particular line is looked for. An empty answer depends
    // on the settings: 20005 in scene "main" under either value, but in "sms.irf" 10118 with "1"
    // and 5 with "0". Text that is not JSON and JSON that is not an object still count as results,
    // with hints 5.
    struct Row {
        std::string scene, noMatchError, answer, hints, logged;
    } rows[] = {
        {"main", "1", "empty", "20005", ""},
        {"sms.irf", "1", "empty", "10118", "get result error, errorCode=10118."},
        {"sms.irf", "0", "empty", "5", "empty result, session ended."},  // kept open before: the writer hung
        {"main", "0", "empty", "20005", ""},
        {"main", "1", "error=23008", "23008", ""},
        {"main", "1", "error=10132", "10132", "get result error, errorCode=10132."},
        {"main", "1", "result=<?xml version=\"1.0\"?><r/>", "5", "json parse error in isrSessionRsltCallBack."},
        {"main", "1", "result=[1,2]", "5", ""},
    };
    ASSERT_EQ(unit->start(), 0);
    int ended = 0;
    for (const Row& row : rows) {
        configure(R"({"global":{"scene":")" + row.scene + R"("},"asr":{"asr_nomatch_error":")" + row.noMatchError +
                  R"("}})");
        rzt.set("build 0\nsession " + row.answer + "\n");
        // The scene may have changed with the row and the grammar is named after it, so each row
        // builds its own.
        build(row.scene);
        // An earlier row may have logged the same line, so the count before the utterance is taken
        // and exactly one more is expected.
        const int before = row.logged.empty() ? 0 : sink.count(row.logged);
        utterance("audio-" + std::to_string(ended));
        ASSERT_TRUE(waitSessionsEnded(++ended)) << row.answer;
        const std::string end = rzt.calls("QISRSessionEnd").back();
        // Cuts off the session id, which differs from row to row.
        EXPECT_EQ(end.substr(end.find(" hints=")), " hints=" + row.hints + " -> 0") << row.scene << " " << row.answer;
        if (!row.logged.empty()) {
            EXPECT_EQ(sink.count(row.logged), before + 1) << row.answer;
        }
    }
    // Taken over all rows: the two no-match codes must not show up as errors in the log, although
    // they were given as hints.
    EXPECT_EQ(sink.countMatching("get result error, errorCode=(20005|23008)\\."), 0);
    EXPECT_EQ(rzt.misuses(), 0u);
}

// A library that never answers: the session ends at the result time-out and the next utterance runs.
TEST_F(AsrUnitTest, ASilentLibraryEndsTheSessionAtTheResultTimeout) {
    configure(R"({"interact":{"result_timeout":"300"}})");
    rzt.set("build 0\nsession silent\nsession result={}\n");
    ASSERT_EQ(unit->start(), 0);
    build("main");
    utterance("audio-1");
    // The line names the stream and the configured 300 ms, which shows that the changed setting
    // was used and not the 60 s of SetUp.
    ASSERT_TRUE(sink.waitFor("result of streamId=audio-1 timeout after 300ms."));
    ASSERT_TRUE(waitSessionsEnded(1));
    // The time-out's own code, 10120, is handed to the library as hints.
    EXPECT_TRUE(journalHas("QISRSessionEnd sim-isr-1 hints=10120 -> 0"));
    utterance("audio-2");
    ASSERT_TRUE(waitSessionsEnded(2));
    EXPECT_TRUE(journalHas("QISRSessionEnd sim-isr-2 hints=5 -> 0"));
    EXPECT_EQ(rzt.misuses(), 0u);
}

// stop while the writer waits for a silent session (60 s time-out) lets it go at once.
TEST_F(AsrUnitTest, StopReleasesTheWriterAndTheUnitStartsAgain) {
    rzt.set("build 0\nsession silent\nsession result={}\n");
    ASSERT_EQ(unit->start(), 0);
    build("main");
    utterance("audio-1");
    ASSERT_TRUE(sink.waitFor("audioWrite done, length:0."));  // the end block went in: the writer waits
    // The checks after stop() do not wait: by the time it returns, the session has been ended with
    // hints 0 and the stop has been logged.
    unit->stop();
    EXPECT_EQ(sink.count("stopped success."), 1);
    EXPECT_TRUE(journalHas("QISRSessionEnd sim-isr-1 hints=0 -> 0"));
    // A block written to a stopped unit is dropped with a log line.
    unit->write(block(0, "ignored", 640));
    EXPECT_EQ(sink.count("AsrUnit not started."), 1);
    unit->stop();
    EXPECT_EQ(sink.count("already stopped."), 1);

    ASSERT_EQ(unit->start(), 0);
    // Starting a running unit is no error: it returns 0 and logs that it was started before.
    EXPECT_EQ(unit->start(), 0);
    EXPECT_EQ(sink.count("already started."), 1);
    // No grammar is built again: the one from before stop() still serves the restarted unit.
    utterance("audio-2");
    ASSERT_TRUE(waitSessionsEnded(2));
    EXPECT_TRUE(journalHas("QISRSessionEnd sim-isr-2 hints=5 -> 0"));
    EXPECT_EQ(rzt.misuses(), 0u);
}

// A session the library ends before the utterance's end block: the rest of the utterance finds it
// gone, and the next utterance opens a fresh one.
TEST_F(AsrUnitTest, ASessionEndedEarlyNeverStallsTheNextUtterance) {
    rzt.set("build 0\nsession eos=640 result={}\nsession result={}\n");
    ASSERT_EQ(unit->start(), 0);
    build("main");
    // Begin and six continue blocks make 7 x 640 = 4480 bytes, well past the 640 after which the
    // script ends the speech, so blocks are left over.
    utterance("audio-1", 6);
    ASSERT_TRUE(waitSessionsEnded(1));
    utterance("audio-2");
    ASSERT_TRUE(waitSessionsEnded(2));
    // Two begins for two utterances: the leftover blocks of audio-1 did not open a session of
    // their own.
    EXPECT_EQ(rzt.calls("QISRSessionBegin").size(), 2u);
    EXPECT_EQ(rzt.misuses(), 0u);
}

}  // namespace
