// The stand-in speech-client library answers as its script says, on its own thread, never after a
// session has ended, and reports misuse in its journal.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rzt_speech_client.h"

namespace {

// One callback as the library made it.
struct Call {
    std::string kind;  // "result", "status", "error", "grammar", "lexicon"
    // Empty for grammar and lexicon callbacks, which carry no session id.
    std::string session;
    std::string text;  // result text or info; "(null)" for none
    int number = 0;    // result status, error code, end-point status or completion code
    // Only result callbacks fill this; the others leave 0.
    int length = 0;
    // Set by record(), which runs on whichever thread made the callback; the callbacks below
    // therefore pass {} here.
    std::thread::id thread;
};

// The callbacks run on the library's thread while the test body reads, so both sides go through
// this mutex. gChanged is notified after each change that a test or a held callback may be waiting
// for.
std::mutex gMutex;
std::condition_variable gChanged;
std::vector<Call> gCalls;  // guarded by gMutex
bool gBlockNext = false;   // guarded by gMutex: the next result callback waits for gUnblocked
bool gUnblocked = false;   // guarded by gMutex
bool gBlocked = false;     // guarded by gMutex

// A std::string must not be built from a null pointer, and the marker keeps a null text distinct
// from an empty one.
std::string shown(const char* text) { return text == nullptr ? "(null)" : text; }

// Stores a callback and, if a test asked for it, holds the calling thread inside that callback.
// The call is stored before the hold, so waiting tests can already count it.
void record(Call call) {
    std::unique_lock<std::mutex> lock(gMutex);
    call.thread = std::this_thread::get_id();
    gCalls.push_back(call);
    gChanged.notify_all();
    if (call.kind == "result" && gBlockNext) {
        // Cleared at once, so that just one result callback is held and later ones pass straight
        // through.
        gBlockNext = false;
        gBlocked = true;
        gChanged.notify_all();
        // The wait gives the mutex up, so the test can go on making sessions and reading calls
        // while the library's thread is stuck here.
        gChanged.wait(lock, [] { return gUnblocked; });
    }
}

void onResult(const char* id, const char* result, int length, int status, void*) {
    record({"result", shown(id), shown(result), status, length, {}});
}
void onStatus(const char* id, int, int status, int, const void*, void*) {
    record({"status", shown(id), "", status, 0, {}});
}
void onError(const char* id, int code, const char* detail, void*) {
    record({"error", shown(id), shown(detail), code, 0, {}});
}
int onGrammar(int code, const char* info, void*) {
    record({"grammar", "", shown(info), code, 0, {}});
    return 0;
}
int onLexicon(int code, const char* info, void*) {
    record({"lexicon", "", shown(info), code, 0, {}});
    return 0;
}

// Waits until count callbacks have come; a test that expects none waits for a later one instead.
bool waitCalls(size_t count) {
    std::unique_lock<std::mutex> lock(gMutex);
    // Returns false after 20 seconds, so a missing callback fails the test instead of hanging it.
    // More calls than count also satisfy it, which is why tests that need an exact number check
    // the size as well.
    return gChanged.wait_for(lock, std::chrono::seconds(20), [&] { return gCalls.size() >= count; });
}
// Hands out a copy, so a test can go through it without the lock while further callbacks may still
// arrive.
std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gCalls;
}

// Gives each test its own directory for script and journal and resets the shared callback state.
// The library learns both paths from the environment, so a test calls script() before the calls
// that should follow it.
class SpeechClientSimTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/rzt_sim_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        journal_ = dir_ + "/journal.txt";
        setenv("CORVANE_RZT_JOURNAL", journal_.c_str(), 1);
        std::lock_guard<std::mutex> lock(gMutex);
        gCalls.clear();
        gBlockNext = gUnblocked = gBlocked = false;
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(gMutex);
            // If a test stopped early at a failed assertion, a callback may still be held in
            // record(); this lets the library's thread go.
            gUnblocked = true;
            gChanged.notify_all();
        }
        std::string command = "rm -rf " + dir_;
        (void)system(command.c_str());
    }
    // Each script starts with the test's name, so that two tests never share a script text.
    void script(const std::string& text) {
        std::string path = dir_ + "/script.txt";
        std::ofstream(path) << "# " << ::testing::UnitTest::GetInstance()->current_test_info()->name() << "\n" << text;
        setenv("CORVANE_RZT_SCRIPT", path.c_str(), 1);
    }
    std::vector<std::string> journal() {
        std::ifstream in(journal_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    int misuses() {
        int n = 0;
        // Only lines that begin with "misuse:" count. A shorter line just compares unequal,
        // because compare cuts the range to what is there.
        for (const std::string& line : journal()) n += line.compare(0, 7, "misuse:") == 0 ? 1 : 0;
        return n;
    }
    // Begins a session, registers, writes chunks of `chunk` bytes `count` times and (last) the end.
    std::string utterance(int chunk, int count, bool last, int* epStatus = nullptr) {
        // Starts at -1 so that the check for 0 proves the library wrote the code itself.
        int error = -1;
        const char* id = QISRSessionBegin("g", "p=1,", &error);
        EXPECT_EQ(error, 0);
        if (id == nullptr) return std::string();
        EXPECT_EQ(QISRRegisterNotify(id, onResult, onStatus, onError, nullptr), 0);
        std::vector<char> audio(static_cast<size_t>(chunk), 1);
        int ep = 0;
        for (int i = 0; i < count; ++i) {
            int recog = RZT_REC_STATUS_INCOMPLETE;
            EXPECT_EQ(QISRAudioWrite(id, audio.data(), audio.size(), RZT_AUDIO_SAMPLE_CONTINUE, &ep, &recog), 0);
            // Notes the one-based number of the first write that reported the end of speech. The
            // caller must pass in 0, since any other value reads as already found.
            if (epStatus != nullptr && ep == RZT_EP_AFTER_SPEECH && *epStatus == 0) *epStatus = i + 1;
        }
        if (last) {
            int recog = RZT_REC_STATUS_INCOMPLETE;
            // The end is marked by a write without data, so it adds nothing to the bytes counted
            // towards an eos= limit.
            EXPECT_EQ(QISRAudioWrite(id, nullptr, 0, RZT_AUDIO_SAMPLE_LAST, &ep, &recog), 0);
        }
        return id;
    }
    std::string dir_;
    std::string journal_;
};

TEST_F(SpeechClientSimTest, EachSessionAnswersItsScriptLineOnTheLibrarysThread) {
    const std::string json = R"({"sn":1,"ws":[{"cw":[{"w":"open the door","sc":"41"}]}]})";
    const std::string xml = R"(<?xml version="1.0"?><nlp><rawtext>open</rawtext></nlp>)";
    // Six session lines serve seven rows: each new session takes the next line, and the seventh
    // finds none left and gets the last one again.
    script("session result=" + json + "\n" + "session status=2 result=" + xml + "\n" + "session empty\n" +
           "session error=20005\n" + "session error=23008 no match at all\n" + "session error=10118\n");
    struct Row {
        std::string kind;
        std::string text;
        // Holds the result status for a result row, 5 unless the line sets status=, and the error
        // code for an error row.
        int number;
        int length;
    } rows[] = {
        {"result", json, 5, static_cast<int>(json.size())},
        {"result", xml, 2, static_cast<int>(xml.size())},
        {"result", "(null)", 5, 0},
        {"error", "(null)", 20005, 0},
        {"error", "no match at all", 23008, 0},
        {"error", "(null)", 10118, 0},
        {"error", "(null)", 10118, 0},  // beyond the script: its last line again
    };
    size_t n = 0;
    for (const Row& row : rows) {
        std::string id = utterance(640, 3, true);
        // The answer has to be awaited before QISRSessionEnd, because an ended session no longer
        // calls back. The running count n works because each row brings exactly one callback.
        ASSERT_TRUE(waitCalls(++n)) << row.kind << " " << row.text;
        Call call = calls().back();
        EXPECT_EQ(call.kind, row.kind);
        EXPECT_EQ(call.session, id);
        EXPECT_EQ(call.text, row.text);
        EXPECT_EQ(call.number, row.number);
        EXPECT_EQ(call.length, row.length);
        // The callback must have come from a thread other than the one running the test.
        EXPECT_NE(call.thread, std::this_thread::get_id());
        EXPECT_EQ(QISRSessionEnd(id.c_str(), "0"), 0);
    }
    EXPECT_EQ(misuses(), 0);
}

TEST_F(SpeechClientSimTest, EndPointAfterItsBytesAnswersBeforeTheLastWrite) {
    script("session eos=3200 result={\"rc\":0}\n");
    // utterance() needs 0 here to recognise the first write that reports the end point.
    int writeOfEndPoint = 0;
    // No last write is sent, so only the end point can trigger the answer. The three writes after
    // the fifth must still return 0.
    std::string id = utterance(640, 8, false, &writeOfEndPoint);
    EXPECT_EQ(writeOfEndPoint, 5);  // 5 * 640 = 3200
    // The end point brings two callbacks, first the status and then the result, and their order is
    // checked below.
    ASSERT_TRUE(waitCalls(2));
    std::vector<Call> seen = calls();
    EXPECT_EQ(seen[0].kind, "status");
    EXPECT_EQ(seen[0].number, RZT_EP_AFTER_SPEECH);
    EXPECT_EQ(seen[1].kind, "result");
    EXPECT_EQ(seen[1].text, "{\"rc\":0}");
    EXPECT_EQ(QISRSessionEnd(id.c_str(), "5"), 0);
    EXPECT_EQ(calls().size(), 2u);  // the last write never came, the answer came once
}

TEST_F(SpeechClientSimTest, SilentSessionsAndEndedSessionsNeverCallBack) {
    // 1 answers and holds the library's thread; 2 ends while its answer is queued behind; 3 never
    // answers; 4 answers: the library's one thread delivers in order, so once 4 is seen, 2 and 3
    // had their chance.
    script("session result=first\nsession result=second\nsession silent\nsession result=fourth\n");
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Set before the first session begins; set later, its result could slip through without
        // being held.
        gBlockNext = true;
    }
    std::string first = utterance(320, 1, true);
    {
        std::unique_lock<std::mutex> lock(gMutex);
        // Only once gBlocked is seen is the library's thread known to be inside the first
        // callback, so the second session's answer has to queue behind it.
        ASSERT_TRUE(gChanged.wait_for(lock, std::chrono::seconds(20), [] { return gBlocked; }));
    }
    std::string second = utterance(320, 1, true);
    // Ending must succeed while the answer is still queued; the library then has to drop that
    // answer rather than deliver it late.
    EXPECT_EQ(QISRSessionEnd(second.c_str(), "0"), 0);
    std::string third = utterance(320, 1, true);
    std::string fourth = utterance(320, 1, true);
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gUnblocked = true;
        gChanged.notify_all();
    }
    ASSERT_TRUE(waitCalls(2));
    std::vector<Call> seen = calls();
    // Had the second or third session called back, its text would sit in seen[1] ahead of
    // "fourth", so the checks below would fail.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, "first");
    EXPECT_EQ(seen[1].text, "fourth");
    EXPECT_EQ(seen[1].session, fourth);
    EXPECT_EQ(misuses(), 0);
}

TEST_F(SpeechClientSimTest, GrammarBuildsAndLexiconUpdatesCompleteAsScripted) {
    // Each row builds this same grammar. Its "!grammar  call ;" has extra blanks, yet the default
    // info is expected to be plain "call".
    const std::string bnf = "#BNF+IAT 1.0 UTF-8;\n!grammar  call ;\n!slot <name>;\n!start <main>;\n<main>:<name>;\n";
    struct Row {
        std::string line;
        bool lexicon;
        int returned;
        std::string kind;  // empty: no callback
        int code;
        std::string info;
    } rows[] = {
        {"build 0", false, 0, "grammar", 0, "call"},  // the name that "!grammar " declares
        {"build 0 23001", false, 0, "grammar", 23001, "(null)"},
        {"build 0 23001 bad grammar", false, 0, "grammar", 23001, "bad grammar"},
        {"build 23002 0", false, 23002, "", 0, ""},
        {"build 0 none", false, 0, "", 0, ""},
        {"lexicon 0", true, 0, "lexicon", 0, "(null)"},
        {"lexicon 0 23003 slot unknown", true, 0, "lexicon", 23003, "slot unknown"},
        {"lexicon 10106", true, 10106, "", 0, ""},
    };
    size_t expected = 0;
    for (const Row& row : rows) {
        // A marker session after each row: once its answer is in, the row's callback had its turn.
        script(row.line + "\nsession result=marker\n");
        // 7 is the byte length of "Tom\nAnn", the line break counted as one byte.
        int returned = row.lexicon ? QISRUpdateLexicon("name", "Tom\nAnn", 7, "p=1,", onLexicon, nullptr)
                                   : QISRBuildGrammar("bnf", bnf.c_str(), bnf.size(), "p=1,", onGrammar, nullptr);
        EXPECT_EQ(returned, row.returned) << row.line;
        // The marker brings one callback and a completing row one more, so the total runs 2, 4, 6,
        // 7, 8, 10, 12, 13 over the eight rows.
        expected += row.kind.empty() ? 1 : 2;
        std::string marker = utterance(320, 1, true);
        ASSERT_TRUE(waitCalls(expected)) << row.line;
        std::vector<Call> seen = calls();
        // waitCalls() would accept a surplus, so this is what catches a callback from a row that
        // should have none.
        EXPECT_EQ(seen.size(), expected) << row.line;
        if (!row.kind.empty()) {
            // Delivery is in order, so the marker's result is last and the row's own callback
            // stands just before it.
            const Call& call = seen[seen.size() - 2];
            EXPECT_EQ(call.kind, row.kind) << row.line;
            EXPECT_EQ(call.number, row.code) << row.line;
            EXPECT_EQ(call.text, row.info) << row.line;
            EXPECT_NE(call.thread, std::this_thread::get_id());
        }
        EXPECT_EQ(QISRSessionEnd(marker.c_str(), "0"), 0);
    }
    // The journal keeps what the library was given, line breaks shown as \n.
    bool sawContent = false;
    for (const std::string& line : journal()) {
        sawContent |= line == "QISRUpdateLexicon name=name params=p=1, content=Tom\\nAnn -> 0";
    }
    EXPECT_TRUE(sawContent);
}

TEST_F(SpeechClientSimTest, ScriptedCodesAndMisuseReachTheJournal) {
    script(
        "login 11201\nsession begin=10129 empty\nsession register=10132 end=10133 write=10134 empty\n"
        "session empty\nbogus line here\nsession eos=x\n");
    EXPECT_EQ(KTWLogin("user", "secret", "appid=1"), 11201);
    EXPECT_EQ(KTWLogout(), 0);
    int error = -1;
    // A begin that fails as scripted still uses up its session line, so the next begin gets the
    // line with register, end and write codes. The null grammar is there for the journal check
    // below.
    EXPECT_EQ(QISRSessionBegin(nullptr, "a=1,", &error), nullptr);
    EXPECT_EQ(error, 10129);
    const char* id = QISRSessionBegin("g", "a=2,", &error);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(QISRRegisterNotify(id, onResult, onStatus, onError, nullptr), 10132);
    int ep = 0, recog = 0;
    char audio[4] = {};
    EXPECT_EQ(QISRAudioWrite(id, audio, 4, RZT_AUDIO_SAMPLE_CONTINUE, &ep, &recog), 10134);
    // A scripted non-zero end code leaves the session open. The second call therefore gets 10133
    // again and does not count as misuse.
    EXPECT_EQ(QISRSessionEnd(id, "x"), 10133);  // still open
    EXPECT_EQ(QISRSessionEnd(id, "x"), 10133);
    EXPECT_EQ(misuses(), 0);

    const char* next = QISRSessionBegin("g", "a=3,", &error);
    ASSERT_NE(next, nullptr);
    // This session runs on the plain "session empty" line, so any refusal after it comes from the
    // order of the calls and not from the script.
    EXPECT_EQ(QISRAudioWrite(next, nullptr, 0, RZT_AUDIO_SAMPLE_LAST, &ep, &recog), 0);
    EXPECT_NE(QISRAudioWrite(next, audio, 4, RZT_AUDIO_SAMPLE_CONTINUE, &ep, &recog), 0);  // after the last
    EXPECT_EQ(QISRSessionEnd(next, "0"), 0);
    EXPECT_NE(QISRSessionEnd(next, "0"), 0);  // ended
    EXPECT_NE(QISRAudioWrite("nobody", audio, 4, RZT_AUDIO_SAMPLE_CONTINUE, &ep, &recog), 0);
    // Three calls were refused above but two misuse lines are expected; the write after the last
    // audio is looked up further down by its own "refused:" text.
    EXPECT_EQ(misuses(), 2);

    std::vector<std::string> lines = journal();
    // Looks for a part of a line, so checks need not know what surrounds it, such as the number
    // that follows "sim-isr-".
    auto has = [&](const std::string& text) {
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(has("KTWLogin user=user password=(given) params=appid=1 -> 11201"));
    // The password must not reach the journal in any line; the login entry shows "(given)" in its
    // place.
    EXPECT_FALSE(has("secret"));
    EXPECT_TRUE(has("QISRSessionBegin grammar=(null) params=a=1, -> 10129"));
    EXPECT_FALSE(has("bogus"));  // directives of calls not answered yet are skipped
    EXPECT_TRUE(has("script: cannot read line 7: session eos=x"));
    EXPECT_TRUE(has("refused: QISRAudioWrite after the last audio of sim-isr-"));
}

// ---- Wake sessions ----

struct WakeCall {
    int msg;
    // Carries the error code when msg is RZT_IVW_MSG_ERROR.
    int param1;
    std::string info;
    long bytesWritten;  // what the test had written when the report came (inline reports only)
    std::thread::id thread;
};

std::vector<WakeCall> gWakeCalls;  // guarded by gMutex
// Counts the bytes handed over since the last forget(), including the piece whose write is still
// running.
long gWritten = 0;                 // guarded by gMutex

int onWake(const char*, int msg, int param1, int, const void* info, void*) {
    // An inline report runs on the test's own thread inside QIVWAudioWrite, so whoever calls that
    // function must not hold gMutex, or this would deadlock.
    std::lock_guard<std::mutex> lock(gMutex);
    gWakeCalls.push_back({msg, param1, shown(static_cast<const char*>(info)), gWritten, std::this_thread::get_id()});
    gChanged.notify_all();
    return 0;
}

std::vector<WakeCall> wakeCalls() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gWakeCalls;
}

bool waitWakeCalls(size_t count) {
    std::unique_lock<std::mutex> lock(gMutex);
    return gChanged.wait_for(lock, std::chrono::seconds(20), [&] { return gWakeCalls.size() >= count; });
}

// 16 kHz PCM: quiet noise with bursts of a tone from..to (in bytes), amplitude 8000.
std::string toneAudio(long bytes, int hz, long from, long to) {
    std::string out(static_cast<size_t>(bytes), '\0');
    // A fixed seed gives the same noise on each run, so the expected report positions stay
    // repeatable.
    unsigned seed = 7;
    // The bound i + 1 < bytes keeps the two-byte copy below inside the string; with an odd size
    // the final byte stays 0.
    for (long i = 0; i + 1 < bytes; i += 2) {
        seed = seed * 1103515245u + 12345u;
        // The remainder 0..60 becomes noise of -30..30. The cast comes before the subtraction,
        // which would otherwise wrap around in unsigned arithmetic.
        double x = static_cast<int>((seed >> 16) % 61) - 30;
        // i counts bytes, so i / 2 is the sample index; at 1000 Hz one period takes 16 samples.
        // With the noise added the peak is 8030, well within 16 bits.
        if (i >= from && i < to) x += 8000.0 * std::sin(2.0 * M_PI * hz * (i / 2) / 16000.0);
        const int16_t sample = static_cast<int16_t>(x);
        memcpy(&out[static_cast<size_t>(i)], &sample, 2);
    }
    return out;
}

class WakeSimTest : public SpeechClientSimTest {
protected:
    void SetUp() override {
        SpeechClientSimTest::SetUp();
        forget();
    }
    // Also called between the rows of a test, so that counts and byte totals start again from zero
    // for each new session.
    void forget() {
        std::lock_guard<std::mutex> lock(gMutex);
        gWakeCalls.clear();
        gWritten = 0;
    }
    std::string begin(const std::string& params = "ivw_res_path=fo|r,ivw_threshold=0:-20,sst=wakeup") {
        int error = -1;
        const char* id = QIVWSessionBegin(nullptr, params.c_str(), &error);
        EXPECT_EQ(error, 0);
        if (id == nullptr) return std::string();
        // The callback is registered before any audio is written, so no report can come due
        // without a receiver.
        EXPECT_EQ(QIVWRegisterNotify(id, onWake, nullptr), 0);
        return id;
    }
    // Writes audio in pieces of `piece` bytes, noting the total before each call returns.
    void write(const std::string& id, const std::string& audio, size_t piece) {
        for (size_t at = 0; at < audio.size(); at += piece) {
            const size_t n = std::min(piece, audio.size() - at);
            {
                std::lock_guard<std::mutex> lock(gMutex);
                // Added before the write, because an inline report arrives during it and must see
                // a total that includes this piece. The lock is released first, as onWake() takes
                // the same mutex.
                gWritten += static_cast<long>(n);
            }
            EXPECT_EQ(QIVWAudioWrite(id.c_str(), audio.data() + at, n, 2), 0);
        }
    }
};

TEST_F(WakeSimTest, ScriptedReportsComeOnceTheirByteOffsetIsWritten) {
    // Inline, so the report's place among the writes is exact.
    script("ivw inline\nwake at=3840 result={\"bos\":20,\"eos\":100}\nwake at=5000 error=10140\n");
    const std::string id = begin();
    // Eight writes of 960 bytes make 7680, which passes both scripted offsets.
    write(id, std::string(960 * 8, '\0'), 960);
    std::vector<WakeCall> seen = wakeCalls();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].msg, RZT_IVW_MSG_WAKEUP);
    EXPECT_EQ(seen[0].info, "{\"bos\":20,\"eos\":100}");
    // 3840 is exactly four pieces, so reaching the offset is enough and no byte beyond it is
    // needed.
    EXPECT_EQ(seen[0].bytesWritten, 3840);
    EXPECT_EQ(seen[1].msg, RZT_IVW_MSG_ERROR);
    EXPECT_EQ(seen[1].param1, 10140);
    // Offset 5000 lies inside the sixth piece, which runs from 4800 to 5760, so the report comes
    // with that write.
    EXPECT_EQ(seen[1].bytesWritten, 5760);
    EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
    // A new session plays the script anew; an ended one reports nothing more.
    QIVWSessionEnd(id.c_str(), nullptr);
    const std::string second = begin();
    EXPECT_NE(second, id);
    write(second, std::string(3840, '\0'), 960);
    // The second session writes only 3840 bytes and so reaches just the first report: 2 + 1 = 3.
    EXPECT_EQ(wakeCalls().size(), 3u);
    EXPECT_EQ(misuses(), 0);
}

TEST_F(WakeSimTest, ReportsComeFromTheLibrarysThreadByDefault) {
    script("wake at=960 result={\"bos\":0,\"eos\":30}\n");
    const std::string id = begin();
    write(id, std::string(960, '\0'), 960);
    // The report may arrive after the write has returned, so it has to be awaited here, unlike in
    // the inline tests.
    ASSERT_TRUE(waitWakeCalls(1));
    EXPECT_NE(wakeCalls()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(wakeCalls()[0].info, "{\"bos\":0,\"eos\":30}");
    QIVWSessionEnd(id.c_str(), nullptr);
    std::vector<std::string> lines = journal();
    // An assertion rather than an expectation, since the lines below index into the list.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "QIVWSessionBegin grammar=(null) params=ivw_res_path=fo|r,ivw_threshold=0:-20,sst=wakeup -> " + id);
    EXPECT_EQ(lines[1], "QIVWRegisterNotify " + id + " -> 0");
    EXPECT_EQ(lines[2], "QIVWAudioWrite " + id + " 960 2");
}

TEST_F(WakeSimTest, AToneBurstIsAWakeWordWhateverTheWriteSizes) {
    // Burst over chunks 30..59 (bytes 28800..57600): bos 900 ms, eos 1800 ms, reported with chunk 61.
    const std::string audio = toneAudio(960 * 80, 1000, 28800, 57600);
    struct Row {
        int hz;
        size_t piece;
        size_t reports;
        // The report is due once 61 * 960 = 58560 bytes are in, so this is the first multiple of
        // piece that reaches it: 59000 for pieces of 1000 and 58600 for pieces of 100. In the last
        // row the script listens for 3000 Hz while the audio holds 1000 Hz, so nothing is
        // reported.
        long reportedAt;
    } rows[] = {{1000, 960, 1, 58560}, {1000, 1000, 1, 59000}, {1000, 100, 1, 58600}, {3000, 960, 0, 0}};
    for (const Row& row : rows) {
        forget();
        // Three rows use the same tone; the piece size in a comment line keeps their script texts
        // different.
        script("ivw inline tone=" + std::to_string(row.hz) + "\n# " + std::to_string(row.piece) + "\n");
        const std::string id = begin();
        write(id, audio, row.piece);
        std::vector<WakeCall> seen = wakeCalls();
        ASSERT_EQ(seen.size(), row.reports) << row.hz << " " << row.piece;
        if (row.reports == 1) {
            EXPECT_EQ(seen[0].info, "{\"bos\":900,\"eos\":1800}") << row.piece;
            EXPECT_EQ(seen[0].bytesWritten, row.reportedAt) << row.piece;
        }
        QIVWSessionEnd(id.c_str(), nullptr);
    }
}

TEST_F(WakeSimTest, ScriptedCodesAndMisuse) {
    script("ivw begin=10119\n");
    int error = -1;
    EXPECT_EQ(QIVWSessionBegin(nullptr, "p", &error), nullptr);
    EXPECT_EQ(error, 10119);
    // Replaces the script within the test; the session begun next is expected to follow the new
    // codes.
    script("ivw register=10106 write=10107\n");
    error = -1;
    const char* id = QIVWSessionBegin(nullptr, "p", &error);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(QIVWRegisterNotify(id, onWake, nullptr), 10106);
    char audio[960] = {};
    EXPECT_EQ(QIVWAudioWrite(id, audio, sizeof audio, 2), 10107);
    EXPECT_EQ(QIVWSessionEnd(id, nullptr), 0);
    // Codes that the script asks for are ordinary answers and leave no misuse line, unlike the two
    // calls on the ended session below.
    EXPECT_EQ(misuses(), 0);
    EXPECT_NE(QIVWAudioWrite(id, audio, sizeof audio, 2), 0);
    EXPECT_NE(QIVWSessionEnd(id, nullptr), 0);
    EXPECT_EQ(misuses(), 2);
}

TEST(WakeSimBuildTest, TheSecondBuildLacksOnlyQIVWRegisterNotify) {
    // RTLD_LOCAL keeps this copy's symbols out of the global scope, so it cannot satisfy the
    // RTLD_DEFAULT lookup at the end. RTLD_NOW makes loading fail if a function it needs cannot be
    // resolved.
    void* handle = dlopen(RZT_NO_IVW_NOTIFY_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    for (const char* name : {"KTWLogin", "KTWLogout", "QIVWSessionBegin", "QIVWSessionEnd", "QIVWAudioWrite",
                             "QISRSessionBegin", "QISRRegisterNotify"}) {
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
    }
    EXPECT_EQ(dlsym(handle, "QIVWRegisterNotify"), nullptr);
    // The library the test itself is linked with does have the function, which shows that the null
    // above comes from the second build and not from a misspelt name.
    EXPECT_NE(dlsym(RTLD_DEFAULT, "QIVWRegisterNotify"), nullptr);
}

}  // namespace

// A caller without callbacks polls: the recognition status says when a result is ready, the text is
// handed out once, then everything is complete; errors come back as the fetch's error code.
TEST_F(SpeechClientSimTest, PolledSessionsHandTheirAnswerOutOnce) {
    script("session eos=1280 result=<rawtext>go</rawtext>\nsession empty\nsession error=10118\n");
    struct Row {
        const char* first;  // the first fetch's text, or null
        int firstStatus;
        // The code the first fetch is to store; that fetch then returns no text and leaves the
        // status incomplete.
        int error;
    } rows[] = {{"<rawtext>go</rawtext>", RZT_REC_STATUS_COMPLETE, 0},
                {nullptr, RZT_REC_STATUS_COMPLETE, 0},
                {nullptr, RZT_REC_STATUS_INCOMPLETE, 10118}};
    for (const Row& row : rows) {
        int error = -1;
        // No callbacks are registered for this session, so its answer can only be had through
        // QISRGetResult.
        const char* id = QISRSessionBegin(nullptr, "p=1,", &error);
        ASSERT_NE(id, nullptr);
        std::vector<char> audio(640, 1);
        int ep = 0, recog = 0, status = -1;
        ASSERT_EQ(QISRAudioWrite(id, audio.data(), audio.size(), RZT_AUDIO_SAMPLE_FIRST, &ep, &recog), 0);
        EXPECT_EQ(recog, RZT_REC_STATUS_INCOMPLETE);
        EXPECT_EQ(QISRGetResult(id, &status, 0, &error), nullptr);  // nothing due yet
        EXPECT_EQ(status, RZT_REC_STATUS_INCOMPLETE);
        EXPECT_EQ(error, 0);
        if (row.first != nullptr) {  // the end point after 1280 bytes
            // The second write brings the total to 640 + 640 = 1280, the scripted end point, so
            // the result is ready without a last write.
            ASSERT_EQ(QISRAudioWrite(id, audio.data(), audio.size(), RZT_AUDIO_SAMPLE_CONTINUE, &ep, &recog), 0);
            EXPECT_EQ(ep, RZT_EP_AFTER_SPEECH);
        } else {
            ASSERT_EQ(QISRAudioWrite(id, nullptr, 0, RZT_AUDIO_SAMPLE_LAST, &ep, &recog), 0);
        }
        // Holds for the error row too: the status says that an answer can be fetched, and only the
        // fetch tells whether it is an error.
        EXPECT_EQ(recog, RZT_REC_STATUS_SUCCESS);
        const char* text = QISRGetResult(id, &status, 0, &error);
        // EXPECT_STREQ accepts two null pointers as equal, which the rows without text rely on.
        EXPECT_STREQ(text, row.first);
        EXPECT_EQ(status, row.firstStatus);
        EXPECT_EQ(error, row.error);
        if (row.error == 0) {
            // The text was handed out by the fetch before, so a second one returns null while the
            // status stays complete.
            EXPECT_EQ(QISRGetResult(id, &status, 0, &error), nullptr);
            EXPECT_EQ(status, RZT_REC_STATUS_COMPLETE);
        }
        EXPECT_EQ(QISRSessionEnd(id, "normal"), 0);
    }
    EXPECT_EQ(misuses(), 0);
}
