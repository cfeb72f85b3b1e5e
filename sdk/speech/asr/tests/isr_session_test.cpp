// The recogniser session over the stand-in library: the calls it passes through, the ones it answers
// itself, and its session mutex keeping audio and session ends from overlapping.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "capture_sink.h"
#include "isr_session.h"
#include "logger.h"
#include "rzt_script.h"

namespace {

// The library's callbacks are plain functions and run on its threads, so they record into these
// globals, and the test thread reads them under the same mutex.
std::mutex gMutex;
std::condition_variable gChanged;
std::vector<std::string> gSeen;  // guarded by gMutex

// Notifies while holding the mutex under which waitSeen tests its condition, so a wake-up cannot
// fall between that test and the wait.
void seen(const std::string& what) {
    std::lock_guard<std::mutex> lock(gMutex);
    gSeen.push_back(what);
    gChanged.notify_all();
}
// The text is taken by its length and not up to a terminator. A null result is recorded as
// "(null)", since a string cannot be built from a null pointer.
void onResult(const char*, const char* result, int length, int, void*) {
    seen("result " + (result ? std::string(result, static_cast<size_t>(length)) : std::string("(null)")));
}
void onStatus(const char*, int, int status, int, const void*, void*) { seen("status " + std::to_string(status)); }
void onError(const char*, int code, const char*, void*) { seen("error " + std::to_string(code)); }
int onGrammar(int code, const char* info, void*) {
    seen("grammar " + std::to_string(code) + " " + (info ? info : "(null)"));
    return 0;
}
int onLexicon(int code, const char* info, void*) {
    seen("lexicon " + std::to_string(code) + " " + (info ? info : "(null)"));
    return 0;
}
// Waits until `count` entries have been recorded since SetUp, and gives false after 20 seconds.
bool waitSeen(size_t count) {
    std::unique_lock<std::mutex> lock(gMutex);
    return gChanged.wait_for(lock, std::chrono::seconds(20), [&] { return gSeen.size() >= count; });
}
std::vector<std::string> seenSoFar() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gSeen;
}

// Drives the session wrapper directly. Each test checks three sides: the return values, the log
// lines, and the journal of calls that reached the library.
class IsrSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        xelu::Logger::setLogLevel(0);
        std::lock_guard<std::mutex> lock(gMutex);
        // The globals outlive a test, and the counts given to waitSeen start from zero.
        gSeen.clear();
    }
    int logged(const std::string& text) {
        int n = 0;
        for (const LoggedLine& line : sink.lines()) n += line.text == text ? 1 : 0;
        return n;
    }
    // For lines with a part that changes from run to run, such as an elapsed time; the pattern
    // must match the whole line.
    int loggedMatching(const std::string& pattern) {
        int n = 0;
        for (const LoggedLine& line : sink.lines()) n += std::regex_match(line.text, std::regex(pattern)) ? 1 : 0;
        return n;
    }
    RztScript rzt;
    CaptureSink sink;
};

// Follows the order a session needs: begin, register the handlers, audio, last audio, end. It also
// tries each step too early, with bad arguments or once too often, where the wrapper answers
// without asking the library.
TEST_F(IsrSessionTest, OneUtteranceFromBeginToASecondEnd) {
    rzt.set("session result={\"rc\":0,\"w\":\"call\"}\n");
    android::StrongRef<xelu::IsrSession> session(new xelu::IsrSession());
    EXPECT_EQ(logged("load librzt success."), 1);

    EXPECT_EQ(session->registerNotify(onResult, onStatus, onError), -1);  // no session yet
    EXPECT_EQ(logged("registerNotify error, entry exception."), 1);
    EXPECT_EQ(session->writeLastAudio(), -1);
    EXPECT_EQ(logged("AsrUnit stopped."), 1);

    ASSERT_EQ(session->sessionBegin("", "engine_type=local,"), 0);
    // One missing handler is enough to be refused, even with a session open.
    EXPECT_EQ(session->registerNotify(onResult, onStatus, nullptr), -1);
    EXPECT_EQ(session->registerNotify(onResult, onStatus, onError), 0);
    char audio[640] = {};
    EXPECT_EQ(session->writeAudio(nullptr, 640), -1);
    EXPECT_EQ(session->writeAudio(audio, 0), -1);
    EXPECT_EQ(logged("data is null."), 2);
    EXPECT_EQ(session->writeAudio(audio, 640), 0);
    EXPECT_EQ(logged("audioWrite done, length:640."), 1);
    // Sends a write of no bytes marked as the last one, which makes the scripted library give its
    // answer.
    EXPECT_EQ(session->writeLastAudio(), 0);
    ASSERT_TRUE(waitSeen(1));
    EXPECT_EQ(seenSoFar()[0], "result {\"rc\":0,\"w\":\"call\"}");

    EXPECT_EQ(session->sessionEnd("5"), 0);
    EXPECT_EQ(logged("sessionEnd done."), 1);
    // With no session left the end counts as done: 0 is returned, and the journal below holds a
    // single QISRSessionEnd.
    EXPECT_EQ(session->sessionEnd("5"), 0);
    EXPECT_EQ(logged("sessionEnd has done."), 1);
    EXPECT_EQ(session->writeAudio(audio, 640), -1);  // the session is gone

    // The library saw an empty grammar list as none, only the good writes, and one end.
    EXPECT_EQ(rzt.calls("QISRSessionBegin"),
              std::vector<std::string>{"QISRSessionBegin grammar=(null) params=engine_type=local, -> sim-isr-1"});
    EXPECT_EQ(rzt.calls("QISRAudioWrite"),
              (std::vector<std::string>{"QISRAudioWrite sim-isr-1 640 2", "QISRAudioWrite sim-isr-1 0 4"}));
    EXPECT_EQ(rzt.calls("QISRSessionEnd"), std::vector<std::string>{"QISRSessionEnd sim-isr-1 hints=5 -> 0"});
    EXPECT_EQ(rzt.misuses(), 0u);
}

// A begin that fails with 10129 passes the code on and leaves no session, so registering is
// refused and an end has nothing to do. An end that fails with 10133 keeps the session, so the
// second attempt reaches the library again.
TEST_F(IsrSessionTest, LibraryCodesPassThroughAndAFailedEndKeepsTheSession) {
    rzt.set("session begin=10129 empty\nsession end=10133 silent\n");
    android::StrongRef<xelu::IsrSession> session(new xelu::IsrSession());
    EXPECT_EQ(session->sessionBegin("g", "a=1,"), 10129);
    EXPECT_EQ(session->registerNotify(onResult, onStatus, onError), -1);
    EXPECT_EQ(session->sessionEnd("0"), 0);  // nothing open
    EXPECT_EQ(logged("sessionEnd has done."), 1);

    ASSERT_EQ(session->sessionBegin("g", "a=2,"), 0);
    EXPECT_EQ(session->sessionEnd("1"), 10133);
    EXPECT_EQ(session->sessionEnd("2"), 10133);  // still open: the library is asked again
    EXPECT_EQ(loggedMatching("sessionEnd error, time=[0-9]+ms, errorCode:10133"), 2);
    EXPECT_EQ(rzt.calls("QISRSessionEnd").size(), 2u);
    // Still the one line from the end after the failed begin; neither failed end was taken for a
    // finished one.
    EXPECT_EQ(logged("sessionEnd has done."), 1);
    EXPECT_EQ(rzt.misuses(), 0u);
}

// Separates the two outcomes of a call: when the library takes the request the error text is
// untouched and the callback comes later; when it refuses, its code is returned, the error text is
// filled and no callback comes.
TEST_F(IsrSessionTest, GrammarAndLexiconResultsAndTheirErrorTexts) {
    android::StrongRef<xelu::IsrSession> session(new xelu::IsrSession());
    struct Row {
        std::string script;
        bool lexicon;
        int result;
        std::string errorText;  // left as it was ("-") on success
        std::string callback;   // empty: none
    } rows[] = {
        {"build 0\n", false, 0, "-", "grammar 0 call"},
        {"build 23002\n", false, 23002, "build grammar fail.", ""},
        {"lexicon 0\n", true, 0, "-", "lexicon 0 (null)"},
        {"lexicon 10106\n", true, 10106, "update local lexicon fail.", ""},
    };
    size_t expected = 0;
    for (const Row& row : rows) {
        rzt.set(row.script + "session result=marker\n");
        // Starts as "-" so that a successful call which wrote to it would be noticed.
        std::string error = "-";
        int result = row.lexicon ? session->updateLexicon("contact", "Ann", "b=1,", onLexicon, error)
                                 : session->buildGrammar("bnf", "!grammar call;\n", "b=1,", onGrammar, error);
        EXPECT_EQ(result, row.result) << row.script;
        EXPECT_EQ(error, row.errorText) << row.script;
        // A marker utterance: the library answers in order, so the completion (if any) comes first.
        ASSERT_EQ(session->sessionBegin("g", "m"), 0);
        ASSERT_EQ(session->registerNotify(onResult, onStatus, onError), 0);
        ASSERT_EQ(session->writeLastAudio(), 0);
        // A running total: the marker adds one entry and a completion one more, so the four rows
        // wait for 2, 3, 5 and 6.
        expected += row.callback.empty() ? 1 : 2;
        ASSERT_TRUE(waitSeen(expected)) << row.script;
        std::vector<std::string> so = seenSoFar();
        // The exact size also shows that a refused call brought no late callback.
        ASSERT_EQ(so.size(), expected);
        if (!row.callback.empty()) {
            // The marker is the last entry, so the completion is the one before it.
            EXPECT_EQ(so[so.size() - 2], row.callback) << row.script;
        }
        EXPECT_EQ(session->sessionEnd("0"), 0);
    }
    EXPECT_EQ(logged("qisrBuildGrammar leave: 0"), 1);
    EXPECT_EQ(logged("qisrBuildGrammar leave: 23002"), 1);
    EXPECT_EQ(rzt.calls("QISRBuildGrammar")[0], "QISRBuildGrammar type=bnf params=b=1, content=!grammar call;\\n -> 0");
    EXPECT_EQ(rzt.misuses(), 0u);
}

// Audio from one thread and session ends from another, as the grammar unit's two threads make them:
// the library never sees two calls on a session at once, nor a call on a session already ended.
TEST_F(IsrSessionTest, AudioAndSessionEndsFromTwoThreadsNeverOverlap) {
    // A silent library gives no answers, so the sessions are ended by the two threads of this test
    // alone.
    rzt.set("session silent\n");
    xelu::Logger::setLogLevel(xelu::Logger::LEVEL_OFF);  // thousands of lines otherwise
    android::StrongRef<xelu::IsrSession> session(new xelu::IsrSession());
    std::atomic<bool> done{false};
    // Ends sessions without pause; while none is open the call returns 0 and the loop goes on.
    std::thread ender([&] {
        while (!done.load()) session->sessionEnd("0");
    });
    char audio[320] = {};
    // Return values are ignored on purpose: the other thread may end the session between any two
    // calls, and a write then properly gives -1. What counts is the library's own tally of
    // misuses.
    for (int i = 0; i < 200; ++i) {
        session->sessionBegin("g", "p");
        for (int j = 0; j < 3; ++j) session->writeAudio(audio, sizeof(audio));
        session->writeLastAudio();
    }
    done.store(true);
    ender.join();
    // The other thread has been joined by now, so this ends the last session if it is still open;
    // 0 comes back either way.
    EXPECT_EQ(session->sessionEnd("0"), 0);
    EXPECT_GE(rzt.calls("QISRSessionEnd").size(), 1u);
    EXPECT_EQ(rzt.misuses(), 0u);
}

}  // namespace
