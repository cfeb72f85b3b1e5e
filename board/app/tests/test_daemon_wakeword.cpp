// The product daemon (both real engines) with the shipped wake-word resources (the build's copy that
// is installed, written by tools/gen_ivw_res speech), as a process on the virtual cable:
// hostile keyword texts, board files that are no regular file or too large, damaged resources and
// settings, failed changes and the changes left, and the text of the wake-up's keyword.
#include "daemon_fixture.h"

#include "gen_cae_ini.h"
#include "scene.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace scene = corvane::scene;

const std::string kOk = "{\"errcode\":0,\"errstring\":\"ok\"}";
const std::string kParamErr = "{\"errcode\":30001,\"errstring\":\"param error\"}";
const std::string kFail = "{\"errcode\":30004,\"errstring\":\"fail\"}";
const std::string kVersion = "{\"status\":0,\"type\":\"3605R\",\"version\":\"1.1.3\"}";
// The shipped wake word (UTF-8), its GBK bytes as the shipped keyword.irf holds them, and a text the
// shipped grammar reads.
const std::string kShippedWord = "你好科瓦";
const std::string kShippedWordGbk = "\xC4\xE3\xBA\xC3\xBF\xC6\xCD\xDF";
const std::string kGoodChange = "{\"keyword\":\"打开灯光;nCM:600\"}";

std::string Quote(const std::string& s) { return "'" + s + "'"; }

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every byte sequence of the text is well-formed UTF-8 (at most 4 bytes a character).
bool IsUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t k = c < 0x80                   ? 1
                         : (c >= 0xC2 && c <= 0xDF) ? 2
                         : (c >= 0xE0 && c <= 0xEF) ? 3
                         : (c >= 0xF0 && c <= 0xF4) ? 4
                                                    : 0;
        if (k == 0 || i + k > text.size()) return false;
        for (size_t j = 1; j < k; ++j) {
            if ((static_cast<unsigned char>(text[i + j]) & 0xC0) != 0x80) return false;
        }
        i += k;
    }
    return true;
}

// Overwrites bytes of a file in place.
bool Spoil(const std::string& path, std::streamoff at, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(at);
    f << bytes;
    return static_cast<bool>(f);
}

// What stands in place of a board file.
enum class Stand { kFolder, kFifo, kHuge, kEmpty, kMissing };

bool PutInPlace(const std::string& path, Stand what) {
    std::error_code ec;
    fs::remove_all(path, ec);
    switch (what) {
    case Stand::kFolder: return fs::create_directory(path, ec);
    case Stand::kFifo: return mkfifo(path.c_str(), 0600) == 0;
    case Stand::kHuge: {
        // Its size reads as 0xFFFFFFFF, and it takes no room on the disk.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        bool ok = fd >= 0 && ftruncate(fd, 0xFFFFFFFFLL) == 0;
        if (fd >= 0) close(fd);
        return ok;
    }
    case Stand::kEmpty: return static_cast<bool>(std::ofstream(path));
    case Stand::kMissing: return true;
    }
    return false;
}

// The most memory the daemon has held, in kB (its VmHWM), or -1.
long PeakKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
    }
    return -1;
}

class DaemonWakeWordTest : public DaemonTest {
protected:
    // Only read: each daemon gets copies in its own board folder, which the tests spoil.
    void SetUp() override {
        // The shipped keyword file holds its text in GBK.
        ASSERT_NE(Contents(m_sRes + "/keyword.irf").size(), 0u);
    }

    // The product daemon on the shipped resources, with `prepare` run on its board folder first; waits
    // until the pipeline runs.
    DaemonRun& Start(std::function<bool(DaemonRun&)> prepare = nullptr, const std::string& pace = "0") {
        DaemonRun::Config config;
        config.sExe = CORVANE_MAIN_PATH;
        EXPECT_TRUE(corvane::caeini::CaeIniText({}, &config.sCaeIni));
        config.sIvwResDir = m_sRes;
        config.sPace = pace;
        config.prepare = std::move(prepare);
        m_nAnswered = 0;
        return DaemonTest::Start(std::move(config));
    }

    // A request and its answer, and then the log up to the answer: the answer can overtake the log
    // lines before it on their way through the daemon's output, and each answer is logged ("response
    // = ") once what led to it is.
    ::testing::AssertionResult Ask(uint8_t mod, uint8_t msg, const std::string& body, const std::string& expected) {
        ::testing::AssertionResult r = DaemonTest::Ask(mod, msg, body, expected);
        if (r && !m_run->WaitLog("] response = ", ++m_nAnswered)) return ::testing::AssertionFailure() << "no log line";
        return r;
    }

    // The request and its answer; the body is sent with its NUL.
    ::testing::AssertionResult Change(const std::string& body, const std::string& expected) {
        return Ask(2, 8, body, expected);
    }

    // The daemon's log lines that hold `text`.
    std::vector<std::string> LinesWith(const std::string& text) {
        std::vector<std::string> out;
        for (const std::string& line : m_run->LogLines()) {
            if (line.find(text) != std::string::npos) out.push_back(line);
        }
        return out;
    }

    const std::string m_sRes = CORVANE_SHIPPED_IVW_RES;
    size_t m_nAnswered = 0;  // answers of the daemon now running
};

// ---- 1. Hostile keyword texts ----

// Each text is refused as the malformed ones always were: the failure answer, the keyword file as it
// was, and a later good change takes the first change's ids, so the refused ones loaded nothing.
// Texts with a control character (an escaped NUL among them, which the JSON parser would otherwise
// end the text at, so that "a\u0000b" came out as "a") are refused before any instance stops.
TEST_F(DaemonWakeWordTest, HostileKeywordTextsAreRefusedAndLeaveTheShippedKeyword) {
    DaemonRun& run = Start();
    const std::string shipped = Contents(run.SystemFile("keyword.irf"));
    struct Row {
        std::string sBody;
        std::string sAnswer;
        bool bStopsInstances;  // the text reaches the engine, which refuses it
    };
    const std::string tooLong(200, 'x');
    const std::vector<Row> rows = {
        {R"({"keyword":"a\u0000b"})", kFail, false},
        {R"({"keyword":"\u0000"})", kFail, false},
        {R"({"keyword":"derid\u0000;nCM:1"})", kFail, false},
        {R"({"keyword":"你好\u0000科瓦;nCM:600"})", kFail, false},
        {R"({"keyword":"a\u0001b"})", kFail, false},
        {R"({"keyword":"line\nbreak"})", kFail, false},
        {R"({"keyword":"tab\there"})", kFail, false},
        {R"({"keyword":"\u001f;nCM:600"})", kFail, false},
        {R"({"keyword":"del\u007f"})", kFail, false},
        {R"({"keyword":""})", kFail, true},
        {R"({"keyword":";;;"})", kFail, true},
        {"{\"keyword\":\"\x80\x80\"}", kFail, true},
        {"{\"keyword\":\"" + tooLong + "\"}", kFail, true},
        {R"({"keyword":5})", kParamErr, false},
        {R"({"keyword":null})", kParamErr, false},
        {R"({})", kParamErr, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sBody);
        const size_t stops = run.CountLog("[INFO] wIvwStop stop;");
        EXPECT_TRUE(Change(r.sBody, r.sAnswer));
        EXPECT_EQ(run.CountLog("[INFO] wIvwStop stop;") > stops, r.bStopsInstances);
        EXPECT_EQ(Contents(run.SystemFile("keyword.irf")), shipped);
    }
    EXPECT_EQ(run.CountLog("[ERROR] keyword text refused: it holds the control character"), 9u);
    EXPECT_EQ(run.CountLog("can't update keyword"), 0u);
    EXPECT_TRUE(Change(kGoodChange, kOk));
    EXPECT_EQ(run.CountLog("wIvwStop start nLastResID=600, nLastResID=2500"), 1u);
    EXPECT_NE(Contents(run.SystemFile("keyword.irf")), shipped);
}

// ---- 2. Board files that are no regular file, or too large ----

// Nothing is read from them and nothing of their size is allocated: the pipeline starts at once, the
// error line names the file and what stands there, the commands are answered, and the wake word
// cannot be changed while its grammar is missing.
TEST_F(DaemonWakeWordTest, BoardFilesThatAreNoRegularFileOrTooLargeAreRefusedByName) {
    struct Row {
        const char* sFile;
        Stand eStand;
        const char* sProblem;
    };
    const Row rows[] = {
        {"mlp.bin", Stand::kFolder, "is a folder, not a regular file: the daemon does not wake"},
        {"mlp.bin", Stand::kFifo, "is a FIFO, not a regular file: the daemon does not wake"},
        {"mlp.bin", Stand::kHuge, "holds 4294967295 bytes, more than the 33554432 a wake-word resource may hold"},
        {"filler.txt", Stand::kFolder, "is a folder, not a regular file: the daemon does not wake"},
        {"filler.txt", Stand::kFifo, "is a FIFO, not a regular file: the daemon does not wake"},
        {"keyword.irf", Stand::kHuge, "holds 4294967295 bytes, more than the 33554432 a wake-word resource may hold"},
        {"keyword.irf", Stand::kFifo, "is a FIFO, not a regular file: the daemon does not wake"},
        {"gram.bin", Stand::kFolder, "is a folder, not a regular file: the wake word is not changed"},
        {"gram.bin", Stand::kFifo, "is a FIFO, not a regular file: the wake word is not changed"},
        {"gram.bin", Stand::kHuge, "holds 4294967295 bytes, more than the 33554432 a wake-word resource may hold"},
        {"ivw_g.cfg", Stand::kFolder, "are a folder, not a regular file: the wake-word engine is not started"},
        {"ivw_g.cfg", Stand::kFifo, "are a FIFO, not a regular file: the wake-word engine is not started"},
        {"ivw_g.cfg", Stand::kHuge, "hold 4294967295 bytes, more than the 1048576 engine settings may hold"},
    };
    for (const Row& r : rows) {
        const std::string file = r.sFile;
        SCOPED_TRACE(file + " " + r.sProblem);
        const bool bSettings = file == "ivw_g.cfg";
        DaemonRun& run = Start([&](DaemonRun& d) {
            return PutInPlace(bSettings ? d.Folder() + "/" + file : d.SystemFile(file), r.eStand);
        });
        const std::string named = bSettings ? "[ERROR] wake-word engine settings ./ivw_g.cfg "
                                            : "[ERROR] wake-word resource " + run.SystemFile(file) + " ";
        EXPECT_TRUE(Ask(3, 1, "", kVersion));
        EXPECT_TRUE(Change(kGoodChange, kFail));
        EXPECT_EQ(run.CountLog(named + r.sProblem), 1u) << named;
        const long peak = PeakKb(run.Pid());
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 1024 * 1024) << "kB at the most";  // a 4 GiB allocation would show
        if (file == "gram.bin") {
            // The grammar back in its place: the change goes through on the first change's ids.
            std::error_code ec;
            fs::remove_all(run.SystemFile(file), ec);
            ASSERT_TRUE(fs::copy_file(m_sRes + "/gram.bin", run.SystemFile(file), ec));
            EXPECT_TRUE(Change(kGoodChange, kOk));
            EXPECT_EQ(run.CountLog("wIvwStop start nLastResID=600, nLastResID=2500"), 1u);
        }
        m_run->Stop();
        EXPECT_EQ(m_run->Problems(), "");
    }
}

// ---- 3. Damaged resources and settings ----

// Each gets an error line that names the file and what is wrong with it, beside the lines the
// daemon always gave ("[INFO] ... ret:600xx" and "wIvwResourceAdd Failed!").
TEST_F(DaemonWakeWordTest, DamagedResourcesAndSettingsAreNamedWithWhatIsWrong) {
    struct Row {
        const char* sName;
        std::function<bool(DaemonRun&)> prepare;
        std::vector<std::string> lines;  // "%s" stands for the system folder
        size_t nResourceErrors;          // error lines that name a resource
    };
    auto damage = [](const char* file, std::streamoff at) {
        return [file, at](DaemonRun& d) { return Spoil(d.SystemFile(file), at, "XXXX"); };
    };
    const Row rows[] = {
        {"acoustic model",
         damage("mlp.bin", 200),
         {"[INFO] wIvwResourceAdd ret:60008;", "wIvwResourceAdd Failed!",
          "[ERROR] wake-word resource %smlp.bin is damaged (its compressed content does not unpack) (60008): the "
          "daemon does not wake"},
         1},
        {"filler",
         damage("filler.txt", 100),
         {"[INFO] wIvwResourceAdd szPath_filler ret:60007;",
          "[ERROR] wake-word resource %sfiller.txt is damaged (a header or check value does not match its content) "
          "(60007): the daemon does not wake"},
         1},
        {"keyword",
         damage("keyword.irf", 20),
         {"[INFO] wIvwResourceAdd szPath_keyword ret:60007;",
          "[ERROR] wake-word resource %skeyword.irf is damaged (a header or check value does not match its content) "
          "(60007): the daemon does not wake"},
         1},
        {"empty keyword",
         [](DaemonRun& d) { return PutInPlace(d.SystemFile("keyword.irf"), Stand::kEmpty); },
         {"[ERROR] wake-word resource %skeyword.irf is empty: the daemon does not wake"},
         1},
        {"grammar",
         damage("gram.bin", 1000),
         {"wIvwResourceAdd Failed!",
          "[ERROR] wake-word resource %sgram.bin is damaged (a header or check value does not match its content) "
          "(60007): the wake word is not changed"},
         1},
        {"missing settings",
         [](DaemonRun& d) { return PutInPlace(d.Folder() + "/ivw_g.cfg", Stand::kMissing); },
         {"[ERROR] wake-word engine settings ./ivw_g.cfg are missing: the engine runs on its built-in settings",
          "[ERROR] wake-word instance ivw_handle_1 does not start on mlp.bin, filler.txt and keyword.irf (50003): "
          "the engine settings ./ivw_g.cfg do not suit them; the daemon does not wake"},
         0},
        {"empty settings",
         [](DaemonRun& d) { return PutInPlace(d.Folder() + "/ivw_g.cfg", Stand::kEmpty); },
         {"[ERROR] wake-word engine settings ./ivw_g.cfg are empty: the engine runs on its built-in settings",
          "[ERROR] wake-word instance ivw_handle_3 does not start on mlp.bin, filler.txt and keyword.irf (50003)"},
         0},
        {"broken settings",
         [](DaemonRun& d) {
             return static_cast<bool>(std::ofstream(d.Folder() + "/ivw_g.cfg")
                                      << "garbage\x01\x02\n[fea\nwfea_param_feaType=abc\n");
         },
         {"[ERROR] wake-word instance ivw_handle_2 does not start on mlp.bin, filler.txt and keyword.irf (20004): "
          "the engine settings ./ivw_g.cfg do not suit them; the daemon does not wake"},
         0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        DaemonRun& run = Start(r.prepare);
        EXPECT_TRUE(Change(kGoodChange, kFail));
        const std::string system = run.SystemFile("");
        for (std::string line : r.lines) {
            const size_t at = line.find("%s");
            if (at != std::string::npos) line.replace(at, 2, system);
            EXPECT_GE(run.CountLog(line), 1u) << line;
        }
        EXPECT_EQ(run.CountLog("[ERROR] wake-word resource"), r.nResourceErrors);
        m_run->Stop();
        EXPECT_EQ(m_run->Problems(), "");
    }
}

// ---- 4. Failed changes ----

// Each way a change can fail after it has taken its resource ids gives them back: the next change
// that takes effect uses the ids after the last one that did. So more failed changes than the limit
// of 1801 allows still leave every change to be made.
TEST_F(DaemonWakeWordTest, OnlyChangesThatTookEffectUseUpTheChangesLeft) {
    DaemonRun& run = Start();
    const std::string gram = run.SystemFile("gram.bin");
    auto restoreGram = [&] {
        std::error_code ec;
        fs::remove_all(gram, ec);
        return fs::copy_file(m_sRes + "/gram.bin", gram, ec);
    };
    struct Row {
        const char* sName;
        std::string sBody;
        std::function<bool()> before;  // what the board folder holds for the failing change
    };
    const std::vector<Row> rows = {
        {"text the compiler cannot read", R"({"keyword":";;;"})", nullptr},
        {"empty text", R"({"keyword":""})", nullptr},
        {"text too long", "{\"keyword\":\"" + std::string(200, 'x') + "\"}", nullptr},
        {"text neither UTF-8 nor GBK", "{\"keyword\":\"\x80\x80\"}", nullptr},
        {"grammar is a folder", kGoodChange, [&] { return PutInPlace(gram, Stand::kFolder); }},
        {"grammar is missing", kGoodChange, [&] { return PutInPlace(gram, Stand::kMissing); }},
    };
    ASSERT_TRUE(Change(kGoodChange, kOk));
    int id = 600;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        if (r.before) {
            ASSERT_TRUE(r.before());
        }
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(Change(r.sBody, kFail));
        ASSERT_TRUE(restoreGram());
        ASSERT_TRUE(Change(kGoodChange, kOk));
        ++id;
        const std::string ids =
            "wIvwStop start nLastResID=" + std::to_string(id) + ", nLastResID=" + std::to_string(id + 1900);
        EXPECT_EQ(run.CountLog(ids), 1u) << ids;
    }
    // As many failures as there are changes in all, and then some.
    for (int i = 0; i < 1900; ++i) ASSERT_TRUE(Change(R"({"keyword":";;;"})", kFail)) << i;
    ASSERT_TRUE(Change(kGoodChange, kOk));
    EXPECT_EQ(run.CountLog("wIvwStop start nLastResID=" + std::to_string(id + 1)), 1u);
    EXPECT_EQ(run.CountLog("can't update keyword"), 0u);
}

// ---- 5. The wake-up's keyword text ----

#ifdef CORVANE_SPEECH_SYNTH
// Capture frames of `text` said `repeat` times by a voice of the speech synthesiser from 90 degrees
// at 20 dB over diffuse noise, 1.5 s apart, with 0.8 s before the first; empty when it cannot be
// made. The model misses a word now and then: a test waits for one wake-up of several words.
std::vector<int32_t> SpokenCapture(const std::string& dir, const std::string& text, int repeat, uint32_t seed) {
    const std::string base = dir + "/said" + std::to_string(seed);
    std::ofstream(base + ".txt") << text << "\n";
    if (system((Quote(CORVANE_SPEECH_SYNTH) + " cmn-latn-pinyin+edward 140 50 " + Quote(base + ".txt") + " " +
                Quote(base) + " >/dev/null")
                   .c_str()) != 0)
        return {};
    const std::string pcm = Contents(base + "_0.raw");
    const size_t word = pcm.size() / 2;
    if (word == 0) return {};
    const size_t lead = 8 * scene::kSampleRate / 10;
    const size_t gap = 15 * scene::kSampleRate / 10;
    const size_t n = (lead + repeat * (word + gap) + 511) / 512 * 512;
    scene::Signal one(word);
    for (size_t i = 0; i < word; ++i) {
        int16_t v;
        memcpy(&v, pcm.data() + 2 * i, 2);
        one[i] = v;
    }
    const double gain = 3000.0 / scene::Rms(one);  // the talker's level of the other scenes
    scene::Signal said(n, 0.0f);
    for (int k = 0; k < repeat; ++k) {
        for (size_t i = 0; i < word; ++i) said[lead + k * (word + gap) + i] = static_cast<float>(one[i] * gain);
    }
    scene::Channels mics = scene::PlaneWave(said, 90.0);
    const scene::Channels noise = scene::DiffuseNoise(n, seed, 1.0);
    scene::AddScaled(mics, noise, scene::GainForSnr(said, noise[0], 20.0));
    return scene::InterleaveCapture(mics, {});
}

// The shipped keyword file holds its text in GBK and a keyword set at run time is held in UTF-8:
// the wake-up result and the log carry both in UTF-8, and no line of the log carries the GBK bytes.
TEST_F(DaemonWakeWordTest, TheWakeUpKeywordIsUtf8FromTheShippedFileAndFromAChange) {
    ASSERT_NE(Contents(m_sRes + "/keyword.irf").size(), 0u);
    DaemonRun& run = Start(nullptr, "1");
    const std::vector<int32_t> capture = SpokenCapture(run.Folder(), kShippedWord, 4, 7);
    ASSERT_FALSE(capture.empty());
    const std::string keywordLine = ", keyword:" + kShippedWord;
    const std::string resultField = "\"keyword\":\"" + kShippedWord + "\"";
    for (const char* when : {"shipped keyword file", "keyword set at run time"}) {
        SCOPED_TRACE(when);
        const size_t before = run.CountLog(keywordLine);
        ASSERT_TRUE(run.WriteCapture(capture.data(), capture.size() * sizeof(int32_t)));
        ASSERT_TRUE(run.WaitLog(keywordLine, before + 1));
        EXPECT_GE(run.CountLog(resultField), before + 1);
        // The same word, now compiled from its text.
        if (run.CountLog("wIvwStop start nLastResID=600") == 0) {
            ASSERT_TRUE(Change("{\"keyword\":\"" + kShippedWord + ";nCM:600\"}", kOk));
        }
    }
    EXPECT_EQ(run.CountLog("wIvwStop start nLastResID=600, nLastResID=2500"), 1u);
    for (const std::string& line : run.LogLines()) {
        EXPECT_TRUE(IsUtf8(line)) << line;
        EXPECT_EQ(line.find(kShippedWordGbk), std::string::npos) << line;
    }
}

// A fresh daemon wakes on the keyword within the first 10 s of audio it hears: nothing it learns
// from the audio may be needed before it can wake (the same words have been missed by a daemon that
// had just started and heard by one that had listened for minutes). Three words, so that the one
// the model may miss is not taken for a cold start; the wake-up's keyword end (in 32 ms frames of
// the capture) lies inside those 10 s.
TEST_F(DaemonWakeWordTest, AFreshDaemonWakesOnTheKeywordInItsFirstTenSeconds) {
    DaemonRun& run = Start(nullptr, "1");
    const std::vector<int32_t> capture = SpokenCapture(run.Folder(), kShippedWord, 3, 11);
    ASSERT_FALSE(capture.empty());
    const size_t kChannels = 8, kFrameSamples = 512;
    const size_t samples = capture.size() / kChannels;
    ASSERT_LE(samples, 10u * scene::kSampleRate);
    ASSERT_TRUE(run.WriteCapture(capture.data(), capture.size() * sizeof(int32_t)));
    ASSERT_TRUE(run.WaitLog(", keyword:" + kShippedWord));
    ASSERT_TRUE(run.WaitLog("ivw_pcm_index="));  // the wake-up decided, from what was heard by then
    const std::vector<std::string> ends = LinesWith("ivw_pcm_index=");
    ASSERT_FALSE(ends.empty());
    const long frame = atol(ends[0].c_str() + ends[0].find("ivw_pcm_index=") + strlen("ivw_pcm_index="));
    EXPECT_GE(frame, 0);
    EXPECT_LE(static_cast<size_t>(frame) * kFrameSamples, samples) << ends[0];
}
#endif

}  // namespace
