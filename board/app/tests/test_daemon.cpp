// The daemon as a process: its test build (on the engine doubles) runs on a capture FIFO and the
// virtual cable, and a host speaks the frame protocol to it through the cable's socket.
#include "daemon_fixture.h"

#include "protocol_catalogue.h"
#include "protocol_proc_unit.h"
#include "scene.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace scene = corvane::scene;

constexpr int kFrameValues = 4096;
constexpr int kFrameSamples = 512;
constexpr int kChannels = 8;
constexpr int kMainMic = 3;  // the array double passes microphone 3 through as the main channel
constexpr int kLeds = 12;
constexpr int kLedGpio[kLeds] = {95, 94, 71, 63, 64, 65, 66, 67, 68, 69, 59, 60};

// ---- capture fixtures ----

// Capture frames as the driver delivers them: speech from 100 degrees on the microphones, noise on
// the references.
std::vector<int32_t> MakeCapture(int nFrames, uint32_t seed) {
    const size_t n = static_cast<size_t>(nFrames) * kFrameSamples;
    scene::Channels mics = scene::PlaneWave(scene::SpeechLike(n, seed, 6000.0), 100.0);
    scene::Channels refs = {scene::WhiteNoise(n, seed + 1, 300.0), scene::WhiteNoise(n, seed + 2, 300.0)};
    return scene::InterleaveCapture(mics, refs);
}

Bytes FrameBytes(const std::vector<int32_t>& capture, int frame) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(capture.data() + static_cast<size_t>(frame) * kFrameValues);
    return Bytes(p, p + kFrameValues * sizeof(int32_t));
}

// The main channel the daemon should stream for a frame: the 24 significant bits of the capture
// sample on the 16-bit scale, rounded half away from zero and saturated.
Bytes ExpectedMainChannel(const std::vector<int32_t>& capture, int frame) {
    std::vector<int16_t> pcm(kFrameSamples);
    for (int n = 0; n < kFrameSamples; ++n) {
        const int32_t s =
            capture[static_cast<size_t>(frame) * kFrameValues + static_cast<size_t>(n) * kChannels + kMainMic];
        long v = std::lround(std::floor(static_cast<double>(s) / 256.0) / 256.0);
        pcm[static_cast<size_t>(n)] = static_cast<int16_t>(std::min(32767L, std::max(-32768L, v)));
    }
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pcm.data());
    return Bytes(p, p + pcm.size() * sizeof(int16_t));
}

bool WriteFrames(DaemonRun& run, const std::vector<int32_t>& capture, int first, int count) {
    return run.WriteCapture(capture.data() + static_cast<size_t>(first) * kFrameValues,
                            static_cast<size_t>(count) * kFrameValues * sizeof(int32_t));
}

bool IsNotification(const HostFrame& f, uint8_t mod, uint8_t msg) {
    return f.nOpcode == OPCODE_NOTIFICATION && f.nModId == mod && f.nMsgId == msg;
}

std::string Answer(int code, const std::string& text) {
    return "{\"errcode\":" + std::to_string(code) + ",\"errstring\":\"" + text + "\"}";
}

const std::string kOk = Answer(0, "ok");
const std::string kParamErr = Answer(30001, "param error");
const std::string kModErr = Answer(30002, "Mod_id error");
const std::string kMsgErr = Answer(30003, "Msg_id error");
const std::string kFail = Answer(30004, "fail");
const std::string kNoAnswer;

using DaemonProcessTest = DaemonTest;

// ---- The whole command catalogue ----

struct Row {
    uint8_t nMod;
    uint8_t nMsg;
    enum Body { kEmpty, kText, kRawNoNul } eBody;
    std::string sBody;
    std::string sAnswer;  // empty: no answer at all
    uint8_t nOpcode = OPCODE_REQUEST;
    uint32_t nHandle = 0;
};

TEST_F(DaemonProcessTest, EveryCommandOfTheCatalogueGetsItsAnswer) {
    DaemonRun::Config config;
    // The second wake-word change fails when the engine compiles the keyword.
    config.sIvwScript = "fail wIvwResourceSave 60011 1 1\n";
    DaemonRun& run = Start(config);

    const std::vector<Row> rows = {
        {1, 7, Row::kEmpty, "", "{\"beam\":-1}"},  // no beam chosen or set yet
        {1, 1, Row::kEmpty, "", kOk},
        {1, 3, Row::kEmpty, "", kOk},
        {1, 4, Row::kText, "{\"ori\":1}", kOk},
        {1, 4, Row::kText, "{\"ori\":0}", kOk},
        {1, 4, Row::kText, "{\"beam\":1}", kParamErr},
        {1, 4, Row::kEmpty, "", kParamErr},
        {1, 5, Row::kText, "{\"beam\":2,\"led\":4}", kOk},
        {1, 7, Row::kEmpty, "", "{\"beam\":2}"},
        {1, 5, Row::kText, "{\"beam\":2}", kParamErr},
        {1, 5, Row::kText, "{\"led\":3}", kParamErr},
        {1, 5, Row::kText, "{\"beam\":6,\"led\":1}", kParamErr},
        {1, 5, Row::kText, "{\"beam\":-2,\"led\":1}", kParamErr},
        {1, 5, Row::kText, "{\"beam\":1,\"led\":12}", kParamErr},
        {1, 7, Row::kEmpty, "", "{\"beam\":2}"},  // refused commands changed nothing
        {1, 8, Row::kText, "{\"beam\":5}", kOk},
        {1, 7, Row::kEmpty, "", "{\"beam\":5}"},
        {1, 8, Row::kText, "{\"beam\":-1}", kOk},
        {1, 7, Row::kEmpty, "", "{\"beam\":-1}"},
        {1, 8, Row::kText, "{\"beam\":\"three\"}", kOk},  // not a number: reads as 0
        {1, 7, Row::kEmpty, "", "{\"beam\":0}"},
        {1, 8, Row::kText, "{\"beam\":6}", kParamErr},
        {1, 8, Row::kEmpty, "", kParamErr},
        {1, 8, Row::kRawNoNul, "{\"beam\":1}", kParamErr},  // a body without its NUL is not read
        {1, 8, Row::kText, "{not json", kParamErr},
        {1, 9, Row::kText, "{\"led\":12}", kParamErr},
        {1, 9, Row::kText, "{\"led\":-1}", kParamErr},
        {1, 9, Row::kEmpty, "", kParamErr},
        {1, 9, Row::kText, "{\"led\":4}", kOk},
        {1, 2, Row::kEmpty, "", kMsgErr},
        {1, 6, Row::kEmpty, "", kMsgErr},
        {1, 0, Row::kEmpty, "", kMsgErr},
        {1, 10, Row::kEmpty, "", kMsgErr},
        {2, 1, Row::kEmpty, "", kNoAnswer},
        {2, 2, Row::kEmpty, "", kNoAnswer},
        {2, 3, Row::kText, "{\"keyword\":\"x\"}", kNoAnswer},
        {2, 8, Row::kEmpty, "", kNoAnswer},
        {2, 8, Row::kText, "{bad", kNoAnswer},
        {2, 8, Row::kText, "{}", kParamErr},
        {2, 8, Row::kText, "{\"keyword\":5}", kParamErr},
        {2, 8, Row::kText, "{\"keyword\":\"a\\u0000b\"}", kFail},  // an escaped NUL: not taken as "a"
        {2, 8, Row::kText, "{\"keyword\":\"hello;nCM:700\"}", kOk},
        {2, 8, Row::kText, "{\"keyword\":\"other;nCM:700\"}", kFail},  // the engine refuses this one
        {3, 1, Row::kEmpty, "", "{\"status\":0,\"type\":\"3605R\",\"version\":\"1.1.3\"}"},
        {3, 1, Row::kEmpty, "", "{\"status\":0,\"type\":\"3605R\",\"version\":\"1.1.3\"}", OPCODE_INDICATION, 0x1234},
        {3, 2, Row::kEmpty, "", kMsgErr},
        {3, 4, Row::kEmpty, "", kMsgErr},
        {0, 1, Row::kEmpty, "", kModErr},
        {4, 1, Row::kEmpty, "", kModErr},
        {9, 9, Row::kText, "{\"beam\":1}", kModErr},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE("row " + std::to_string(i) + ": (" + std::to_string(r.nMod) + ", " + std::to_string(r.nMsg) +
                     ") " + r.sBody);
        Bytes body(r.sBody.begin(), r.sBody.end());
        if (r.eBody == Row::kText) body.push_back(0);
        ASSERT_TRUE(run.Send(r.nMod, r.nMsg, body, r.nOpcode, r.nHandle));
        if (r.sAnswer.empty()) continue;
        // Answers come in the order of the requests: a request that must not be answered would
        // show up here as the answer with the wrong ids.
        HostFrame f;
        ASSERT_TRUE(run.NextFrame(&f, [](const HostFrame& h) { return h.nOpcode == OPCODE_RESPONSE; }));
        EXPECT_EQ(f.nModId, r.nMod);
        EXPECT_EQ(f.nMsgId, r.nMsg);
        EXPECT_EQ(f.nHandle, 0u);
        ASSERT_FALSE(f.body.empty());
        EXPECT_EQ(f.body.back(), '\0');
        EXPECT_TRUE(SameJson(f.Text(), r.sAnswer));
    }

    // (1, 9) with LED 4 left only GPIO 64 on.
    for (int led = 0; led < kLeds; ++led)
        EXPECT_EQ(run.GpioValue(kLedGpio[led]), led == 4 ? "1" : "0") << "LED " << led;
    // The accepted wake word is the keyword file now; the refused one left it alone.
    std::ifstream keyword(run.SystemFile("keyword.irf"), std::ios::binary);
    std::stringstream content;
    content << keyword.rdbuf();
    EXPECT_EQ(content.str(), "IRF1\nhello;nCM:700\n");
    std::ifstream temp(run.SystemFile("keyword.irf.tmp"));
    EXPECT_FALSE(temp.good());

    // (3, 3): no answer; the daemon ends with status 0.
    ASSERT_TRUE(run.Send(3, 3, {}));
    int status = 0;
    ASSERT_TRUE(run.WaitExit(&status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(run.CountLog("[DEBUG] exit;"), 1u);
    size_t nAnswers = 0;
    for (const HostFrame& f : run.Frames()) nAnswers += (f.nModId == 3 && f.nMsgId == 3) ? 1 : 0;
    EXPECT_EQ(nAnswers, 0u);
}

// ---- LEDs that cannot be set ----

// What is wrong with one GPIO line in the board's GPIO folder. The tests run as root, for whom
// permissions refuse nothing: the faults are made of what is in place of the files.
enum class Line { kWorks, kValueIsAFolder, kValueRefusesWrites, kNotExported };

bool MakeLine(const std::string& sRoot, int gpio, Line state) {
    namespace fs = std::filesystem;
    const std::string sDir = sRoot + "/gpio" + std::to_string(gpio);
    std::error_code ec;
    fs::remove_all(sDir, ec);
    if (state == Line::kNotExported) return !ec;
    if (!fs::create_directory(sDir, ec)) return false;
    std::ofstream(sDir + "/direction") << "out";
    const std::string sValue = sDir + "/value";
    switch (state) {
    case Line::kValueIsAFolder: return fs::create_directory(sValue, ec);
    case Line::kValueRefusesWrites:
        fs::create_symlink("/dev/full", sValue, ec);  // opens, but takes no write
        return !ec;
    default: return static_cast<bool>(std::ofstream(sValue) << "0");
    }
}

TEST_F(DaemonProcessTest, LedCommandsFailWhenAnLedCannotBeSet) {
    DaemonRun& run = Start(DaemonRun::Config());
    const std::string sGpio = run.Folder() + "/gpio";
    struct LedRow {
        const char* sWhat;
        int nLed;  // the LED whose line is at fault, -1 for none
        Line eLine;
        uint8_t nMsg;
        std::string sBody;
        std::string sAnswer;
    };
    const std::vector<LedRow> rows = {
        {"every line works", -1, Line::kWorks, 9, "{\"led\":4}", kOk},
        {"the LED to light has a folder for value", 4, Line::kValueIsAFolder, 9, "{\"led\":4}", kFail},
        {"the LED to light refuses writes", 4, Line::kValueRefusesWrites, 9, "{\"led\":4}", kFail},
        {"the LED to light is not exported", 4, Line::kNotExported, 9, "{\"led\":4}", kFail},
        {"an LED to switch off refuses writes", 7, Line::kValueRefusesWrites, 9, "{\"led\":4}", kFail},
        {"every line works again", -1, Line::kWorks, 9, "{\"led\":4}", kOk},
        {"beam: the LED to light refuses writes", 4, Line::kValueRefusesWrites, 5, "{\"beam\":2,\"led\":4}", kFail},
        {"beam: an LED to switch off is not exported", 0, Line::kNotExported, 5, "{\"beam\":2,\"led\":4}", kFail},
        {"beam: the LED to light has a folder for value", 4, Line::kValueIsAFolder, 5, "{\"beam\":2,\"led\":4}", kFail},
        {"beam: every line works", -1, Line::kWorks, 5, "{\"beam\":2,\"led\":4}", kOk},
        {"beam without LED: the LEDs are not touched", 4, Line::kValueRefusesWrites, 8, "{\"beam\":3}", kOk},
    };
    int nBroken = -1;
    for (const LedRow& r : rows) {
        SCOPED_TRACE(r.sWhat);
        if (nBroken >= 0) {
            ASSERT_TRUE(MakeLine(sGpio, kLedGpio[nBroken], Line::kWorks));
        }
        nBroken = r.nLed;
        if (nBroken >= 0) {
            ASSERT_TRUE(MakeLine(sGpio, kLedGpio[nBroken], r.eLine));
        }
        EXPECT_TRUE(Ask(1, r.nMsg, r.sBody, r.sAnswer));
        // Every other LED was still switched: LED 4 alone is on.
        for (int led = 0; led < kLeds; ++led) {
            if (led == nBroken) continue;
            EXPECT_EQ(run.GpioValue(kLedGpio[led]), led == 4 ? "1" : "0") << "LED " << led;
        }
    }
}

// ---- Audio streams ----

// Scripted wake-ups mark that every frame before them has passed the whole pipeline: what the
// daemon sent for those frames is in the stream ahead of the marker.
TEST_F(DaemonProcessTest, RawFramesAreTheCapturedBytesAndTheMainChannelFlowsOnlyWhileStreaming) {
    constexpr int kSegment = 8;
    DaemonRun::Config config;
    config.sIvwScript =
        "wake ivw_handle_1 4 10 20 900 marker\n"
        "wake ivw_handle_1 12 50 20 900 marker\n"
        "wake ivw_handle_1 20 100 20 900 marker\n"
        "wake ivw_handle_1 28 150 20 900 marker\n";
    DaemonRun& run = Start(config);
    const std::vector<int32_t> capture = MakeCapture(28, 3);

    struct Segment {
        int nFirst;  // frame index
        int nCount;
        bool bStreaming;
        bool bRaw;
    };
    const Segment segments[] = {
        {0, 4, false, false}, {4, kSegment, true, false}, {12, kSegment, true, true}, {20, kSegment, false, false}};
    size_t nMarker = 0;
    size_t nAfterPrevious = 0;
    for (const Segment& s : segments) {
        SCOPED_TRACE("frames from " + std::to_string(s.nFirst));
        if (nMarker == 1) {
            ASSERT_TRUE(Ask(1, 1, "", kOk));
        } else if (nMarker == 2) {
            ASSERT_TRUE(Ask(1, 4, "{\"ori\":1}", kOk));
        } else if (nMarker == 3) {
            ASSERT_TRUE(Ask(1, 3, "", kOk));
            ASSERT_TRUE(Ask(1, 4, "{\"ori\":0}", kOk));
        }
        ASSERT_TRUE(WriteFrames(run, capture, s.nFirst, s.nCount));
        ++nMarker;
        ASSERT_TRUE(run.WaitFrameCount([](const HostFrame& f) { return IsNotification(f, 2, 1); }, nMarker));

        const std::vector<HostFrame> frames = run.Frames();
        size_t end = nAfterPrevious;
        while (!IsNotification(frames[end], 2, 1)) ++end;
        std::vector<Bytes> main;
        std::vector<Bytes> raw;
        for (size_t i = nAfterPrevious; i < end; ++i) {
            if (IsNotification(frames[i], 1, 2)) {
                main.push_back(frames[i].body);
            }
            if (IsNotification(frames[i], 1, 6)) {
                raw.push_back(frames[i].body);
            }
        }
        nAfterPrevious = end + 1;
        ASSERT_EQ(main.size(), s.bStreaming ? static_cast<size_t>(s.nCount) : 0u);
        ASSERT_EQ(raw.size(), s.bRaw ? static_cast<size_t>(s.nCount) : 0u);
        for (size_t k = 0; k < main.size(); ++k) {
            EXPECT_EQ(main[k], ExpectedMainChannel(capture, s.nFirst + static_cast<int>(k))) << "main channel " << k;
        }
        for (size_t k = 0; k < raw.size(); ++k) {
            EXPECT_EQ(raw[k], FrameBytes(capture, s.nFirst + static_cast<int>(k))) << "raw frame " << k;
        }
    }
}

// A capture writer that leaves mid-frame costs that partial frame only: the frames of the next
// writer are streamed whole, none shifted.
TEST_F(DaemonProcessTest, ACaptureWriterLeavingMidFrameCostsOnlyItsPartialFrame) {
    DaemonRun& run = Start(DaemonRun::Config());
    ASSERT_TRUE(Ask(1, 4, "{\"ori\":1}", kOk));
    const std::vector<int32_t> capture = MakeCapture(4, 17);
    ASSERT_TRUE(run.WriteCapture(capture.data(), kFrameValues * sizeof(int32_t) / 2));
    run.CloseCapture();
    ASSERT_TRUE(run.WaitLog("[WARN] capture writer left 8192 bytes into a frame of 16384, dropped them;"));
    ASSERT_TRUE(WriteFrames(run, capture, 1, 3));
    auto isRaw = [](const HostFrame& f) { return IsNotification(f, 1, 6); };
    ASSERT_TRUE(run.WaitFrameCount(isRaw, 3));
    int k = 1;
    for (const HostFrame& f : run.Frames()) {
        if (isRaw(f)) {
            EXPECT_EQ(f.body, FrameBytes(capture, k)) << "raw frame " << k;
            ++k;
        }
    }
    EXPECT_EQ(k, 4);
    EXPECT_EQ(run.CountLog("record len is not"), 0u);
}

// ---- A host's first requests ----

// The board answers before its pipeline runs (the engines take a while to start). Here the engine
// start is held until the host's first requests are answered, so they surely come before it.
DaemonRun::Config HeldEngineStart() {
    DaemonRun::Config config;
    config.bHoldEngineStart = true;
    return config;
}

// A host that reads the version and at once asks for both streams gets both from the first frame.
TEST_F(DaemonProcessTest, StreamsAskedForBeforeThePipelineRunsFlowOnceItDoes) {
    constexpr int kFrames = 3;
    DaemonRun& run = Start(HeldEngineStart(), DaemonRun::kListeningLine);
    ASSERT_TRUE(Ask(3, 1, "", "{\"status\":0,\"type\":\"3605R\",\"version\":\"1.1.3\"}"));
    ASSERT_TRUE(run.Send(1, 1, {}));
    ASSERT_TRUE(run.SendText(1, 4, "{\"ori\":1}"));
    for (uint8_t msg : {1, 4}) {
        HostFrame f;
        ASSERT_TRUE(run.NextAnswer(1, msg, &f)) << "(1, " << int(msg) << ")";
        EXPECT_TRUE(SameJson(f.Text(), kOk)) << "(1, " << int(msg) << ")";
    }
    EXPECT_EQ(run.CountLog(DaemonRun::kCaptureThreadLine), 0u);

    ASSERT_TRUE(run.ReleaseEngineStart());
    const std::vector<int32_t> capture = MakeCapture(kFrames, 21);
    ASSERT_TRUE(WriteFrames(run, capture, 0, kFrames));
    auto isMain = [](const HostFrame& f) { return IsNotification(f, 1, 2); };
    auto isRaw = [](const HostFrame& f) { return IsNotification(f, 1, 6); };
    ASSERT_TRUE(run.WaitFrameCount(isRaw, kFrames));
    ASSERT_TRUE(run.WaitFrameCount(isMain, kFrames));
    int nMain = 0;
    int nRaw = 0;
    for (const HostFrame& f : run.Frames()) {
        if (isMain(f)) {
            EXPECT_EQ(f.body, ExpectedMainChannel(capture, nMain)) << "main channel " << nMain;
            ++nMain;
        }
        if (isRaw(f)) {
            EXPECT_EQ(f.body, FrameBytes(capture, nRaw)) << "raw frame " << nRaw;
            ++nRaw;
        }
    }
}

// Beam settings before the pipeline are kept too (the LED is lit at once), and of two settings of
// one kind the later holds.
TEST_F(DaemonProcessTest, BeamAndStreamSettingsBeforeThePipelineRunsAreKeptTheLaterHolding) {
    DaemonRun::Config config = HeldEngineStart();
    config.sIvwScript = "wake ivw_handle_1 3 10 20 900 marker\n";
    DaemonRun& run = Start(config, DaemonRun::kListeningLine);
    const struct {
        uint8_t nMsg;
        std::string sBody;
        std::string sAnswer;
    } rows[] = {
        {7, "", "{\"beam\":-1}"},
        {8, "{\"beam\":5}", kOk},
        {7, "", "{\"beam\":5}"},
        {5, "{\"beam\":2,\"led\":4}", kOk},
        {5, "{\"beam\":6,\"led\":1}", kParamErr},  // refused: changes nothing
        {7, "", "{\"beam\":2}"},
        {4, "{\"ori\":1}", kOk},
        {4, "{\"ori\":0}", kOk},
        {1, "", kOk},
        {3, "", kOk},
    };
    for (const auto& r : rows)
        EXPECT_TRUE(Ask(1, r.nMsg, r.sBody, r.sAnswer)) << "(1, " << int(r.nMsg) << ") " << r.sBody;
    for (int led = 0; led < kLeds; ++led)
        EXPECT_EQ(run.GpioValue(kLedGpio[led]), led == 4 ? "1" : "0") << "LED " << led;
    EXPECT_EQ(run.CountLog(DaemonRun::kCaptureThreadLine), 0u);

    ASSERT_TRUE(run.ReleaseEngineStart());
    ASSERT_TRUE(run.WaitLog(DaemonRun::kCaptureThreadLine));
    EXPECT_TRUE(Ask(1, 7, "", "{\"beam\":2}"));
    // The wake-up marks that the frames before it have passed the pipeline: neither stream was on.
    const std::vector<int32_t> capture = MakeCapture(3, 23);
    ASSERT_TRUE(WriteFrames(run, capture, 0, 3));
    ASSERT_TRUE(run.WaitFrameCount([](const HostFrame& f) { return IsNotification(f, 2, 1); }, 1));
    for (const HostFrame& f : run.Frames()) {
        EXPECT_FALSE(IsNotification(f, 1, 2) || IsNotification(f, 1, 6)) << "stream frame (1, " << int(f.nMsgId) << ")";
    }
}

// ---- Wake-ups ----

TEST_F(DaemonProcessTest, WakeUpsReportTheChosenBeamAndAngleAndRepetitionsAreDropped) {
    DaemonRun::Config config;
    // Output beams 0, 1, 2 stand for fixed beams 4, 2, 0 at first, later for 3, 1, 5.
    config.sCaeScript =
        "status 1 4 0.5 2 2.0 0 0.7\n"
        "status 40 3 1.0 1 0.3 5 1.1\n"
        "status 48 3 1.0 1 0.3 5 2.0\n"
        "angle 123\nangle 200\nangle 350\n";
    config.sIvwScript =
        "wake ivw_handle_2 10 10 15 900 derid\n"    // beam 1 alone: reported
        "wake ivw_handle_1 15 40 15 900 derid\n"    // 5 frames later: dropped
        "wake ivw_handle_3 23 80 15 900 derid\n"    // 8 frames after the dropped one: reported
        "wake ivw_handle_1 31 85 15 900 derid\n"    // starts 50 ms after the last: dropped
        "wake ivw_handle_1 40 120 15 1000 derid\n"  // beams 0 and 2 in one frame: score 1000 / power 1.0
        "wake ivw_handle_3 40 121 15 800 derid\n"   //   against 800 / 1.1: the score wins, beam 0
        "wake ivw_handle_1 48 200 15 1000 derid\n"  // 1000 / 1.0 against 950 / 2.0:
        "wake ivw_handle_3 48 201 15 950 derid\n";  //   the power wins, beam 2
    DaemonRun& run = Start(config);
    const std::vector<int32_t> capture = MakeCapture(48, 5);
    ASSERT_TRUE(WriteFrames(run, capture, 0, 48));
    auto isWakeUp = [](const HostFrame& f) { return IsNotification(f, 2, 1); };
    ASSERT_TRUE(run.WaitFrameCount(isWakeUp, 4));

    std::vector<std::string> reports;
    for (const HostFrame& f : run.Frames()) {
        if (isWakeUp(f)) {
            EXPECT_EQ(f.body.back(), '\0');
            reports.push_back(f.Text());
        }
    }
    const std::vector<std::string> expected = {"{\"beam\":2,\"angle\":123}", "{\"beam\":0,\"angle\":200}",
                                               "{\"beam\":3,\"angle\":350}", "{\"beam\":5,\"angle\":350}"};
    ASSERT_EQ(reports.size(), expected.size());
    for (size_t i = 0; i < reports.size(); ++i) EXPECT_TRUE(SameJson(reports[i], expected[i])) << "wake-up " << i;
    EXPECT_TRUE(Ask(1, 7, "", "{\"beam\":5}"));

    // The log comes through its own pipe: its lines may still be on their way when the reports are in.
    EXPECT_TRUE(run.WaitLog("bDrop=1", 2));
    EXPECT_TRUE(run.WaitLog("bDrop=0", 4));
    EXPECT_EQ(run.CountLog("bDrop=1"), 2u);
    EXPECT_EQ(run.CountLog("bDrop=0"), 4u);
    // The first wake-up: a 150 ms keyword from 100 ms on, decided in frame 10: 4 frames long,
    // ended 3 frames ago, in the sector of fixed beam 2.
    const std::string sFirstDoa = "[DEBUG] dmr when wakeup doa info  Chief_Beam 2 Len_WakeUP:4, Len_KickOff:3;";
    EXPECT_TRUE(run.WaitLog(sFirstDoa));
    EXPECT_EQ(run.CountLog(sFirstDoa), 1u);
}

// ---- One keyword, one wake-up ----

// The beams beside the talker's finish a keyword some frames after it, often past the repetition span
// and with starts further apart than its 99 ms: such a wake-up of another beam on the keyword already
// reported must not become a second notification; nor must the reported beam's own, when its instance
// woke on the keyword's first sounds and then on the rest. Every case ends with a wake-up on output beam 2
// (fixed beam 5 from frame 60 on, fixed beam 0 before), well apart from the rest: its notification is
// the last, so the ones before it are all there once it is.
struct KeywordCase {
    const char* sName;
    int nReportedLength;     // of the keyword reported first: beam 1's, from 100 ms, decided in frame 10
    std::string sOthers;     // the wake-ups after it; keyword spans are in 10 ms of each instance's audio
    int nNotifications;      // before the last one
    size_t nSpanDrops;       // wake-ups dropped as the keyword already reported
    size_t nRepeats;         // wake-ups dropped as repetitions
    bool bChangeWakeWord;    // a wake word change after frame 10 restarts the instances' clocks
};

void PrintTo(const KeywordCase& c, std::ostream* os) { *os << c.sName; }

class DaemonKeywordTest : public DaemonTest, public ::testing::WithParamInterface<KeywordCase> {};

constexpr char kSpanDropLine[] = "is the keyword reported on beam";
constexpr int kLastFrame = 60;
constexpr char kLastWakeUp[] = "wake ivw_handle_3 60 150 40 900 derid\n";

TEST_P(DaemonKeywordTest, AnotherBeamsWakeUpOnTheReportedKeywordIsDropped) {
    const KeywordCase& c = GetParam();
    DaemonRun::Config config;
    // No beam reports power: each wake-up is decided in its own frame.
    config.sCaeScript =
        "status 1 4 0 2 0 0 0\n"
        "status 60 4 0 2 0 5 0\n"
        "angle 123\n";
    config.sIvwScript = "wake ivw_handle_2 10 10 " + std::to_string(c.nReportedLength) + " 900 derid\n" +
                        c.sOthers + kLastWakeUp;
    DaemonRun& run = Start(config);
    const std::vector<int32_t> capture = MakeCapture(kLastFrame, 17);
    auto isWakeUp = [](const HostFrame& f) { return IsNotification(f, 2, 1); };
    int nWritten = 0;
    if (c.bChangeWakeWord) {
        // The first keyword is decided in frame 10, the last one written: the restart comes after it.
        ASSERT_TRUE(WriteFrames(run, capture, 0, 10));
        ASSERT_TRUE(run.WaitFrameCount(isWakeUp, 1));
        ASSERT_TRUE(Ask(2, 8, "{\"keyword\":\"hello\"}", kOk));
        nWritten = 10;
    }
    ASSERT_TRUE(WriteFrames(run, capture, nWritten, kLastFrame - nWritten));
    HostFrame last;
    ASSERT_TRUE(run.NextFrame(&last, [&](const HostFrame& f) {
        return isWakeUp(f) && SameJson(f.Text(), "{\"beam\":5,\"angle\":123}");
    }));
    std::vector<std::string> reports;
    for (const HostFrame& f : run.Frames()) {
        if (isWakeUp(f)) reports.push_back(f.Text());
    }
    ASSERT_EQ(reports.size(), static_cast<size_t>(c.nNotifications) + 1);
    // Fixed beams 4, 2, 0 for the output beams before frame 60.
    for (int i = 0; i < c.nNotifications; ++i) {
        EXPECT_TRUE(SameJson(reports[static_cast<size_t>(i)], "{\"beam\":2,\"angle\":123}") ||
                    SameJson(reports[static_cast<size_t>(i)], "{\"beam\":4,\"angle\":123}"))
            << reports[static_cast<size_t>(i)];
    }
    // The last decision's line is out once its notification is.
    ASSERT_TRUE(run.WaitLog("wakeUpCurrentFrame:60,"));
    EXPECT_EQ(run.CountLog(kSpanDropLine), c.nSpanDrops);
    EXPECT_EQ(run.CountLog("bDrop=1"), c.nRepeats);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DaemonKeywordTest,
    ::testing::Values(
        // 100-700 ms on beam 1, reported in frame 10; beam 0 ends the same keyword 12 frames later,
        // starting 150 ms after beam 1's start.
        KeywordCase{"another beam 12 frames later on the same keyword",
                    60, "wake ivw_handle_1 22 25 60 880 derid\n",
                    1, 1, 0, false},
        KeywordCase{"another beam 0.5 s later on the same keyword",
                    60, "wake ivw_handle_3 26 40 50 880 derid\n",
                    1, 1, 0, false},
        KeywordCase{"two beams on the same keyword, then a third",
                    60, "wake ivw_handle_1 20 20 60 880 derid\n"
                        "wake ivw_handle_3 30 30 55 870 derid\n",
                    1, 2, 0, false},
        // 100-400 ms, then 400-700 ms: two keywords said back to back.
        KeywordCase{"another beam on a keyword that starts where the reported one ends",
                    30, "wake ivw_handle_1 26 40 30 880 derid\n",
                    2, 0, 0, false},
        KeywordCase{"another beam on a later keyword",
                    30, "wake ivw_handle_1 40 100 30 880 derid\n",
                    2, 0, 0, false},
        // The repetition test within the span: as before, also for another beam.
        KeywordCase{"the same beam 5 frames later",
                    30, "wake ivw_handle_2 15 60 30 880 derid\n",
                    1, 0, 1, false},
        KeywordCase{"another beam 5 frames later",
                    30, "wake ivw_handle_1 15 60 30 880 derid\n",
                    1, 0, 1, false},
        // Restarted after frame 10, beam 0's 100-250 ms is 420-570 ms of the pipeline: past the
        // reported 100-250 ms, which it would overlap on the instance's own clock.
        KeywordCase{"another beam after a wake word change, same times on the new clock",
                    15, "wake ivw_handle_1 22 10 15 880 derid\n",
                    2, 0, 0, true},
        // The tone pattern once from 37 degrees at 10 dB SNR, T60 0.3 s, on the pattern resources: an
        // instance woke on the pattern's first 90 ms; reset by that wake-up, it woke again 15 frames
        // later on the rest, from 20 ms after the first keyword's end, in the frame where the other
        // beams finished the whole pattern over both.
        KeywordCase{"the same beam on the keyword's first sounds, then on the rest",
                    9, "wake ivw_handle_1 25 9 62 470 derid\n"
                       "wake ivw_handle_2 25 21 49 550 derid\n",
                    1, 2, 0, false},
        // Beam 2 shows the whole keyword after beams 0 and 1 have been looked at.
        KeywordCase{"the same beam on the rest of the keyword, another beam heard it whole",
                    9, "wake ivw_handle_1 25 22 45 500 derid\n"
                       "wake ivw_handle_2 25 21 49 550 derid\n"
                       "wake ivw_handle_3 25 0 71 470 derid\n",
                    1, 3, 0, false},
        // 100-400 ms, and beam 0 finishes it past the repetition span, its end 20 ms later; said again
        // from 410 ms, it is heard by the same beam.
        KeywordCase{"the same beam on the keyword said again right after",
                    30, "wake ivw_handle_1 18 0 42 880 derid\n"
                        "wake ivw_handle_2 26 41 30 900 derid\n",
                    2, 1, 0, false}),
    [](const ::testing::TestParamInfo<KeywordCase>& info) { return "Case" + std::to_string(info.index); });

// ---- Overload ----

TEST_F(DaemonProcessTest, AStalledStageDropsFramesWithItsLogLineWhileCaptureGoesOn) {
    constexpr int kFrames = 110;
    DaemonRun::Config config;
    config.sCaeScript = "stall_step1 2\n";  // step 1 never returns from the second frame
    DaemonRun& run = Start(config);
    ASSERT_TRUE(Ask(1, 4, "{\"ori\":1}", kOk));
    const std::vector<int32_t> capture = MakeCapture(kFrames, 9);
    ASSERT_TRUE(WriteFrames(run, capture, 0, kFrames));

    // Every captured frame is streamed raw, the dropped ones included: capture never waited.
    auto isRaw = [](const HostFrame& f) { return IsNotification(f, 1, 6); };
    ASSERT_TRUE(run.WaitFrameCount(isRaw, kFrames));
    ASSERT_TRUE(run.WaitLog("[ERROR] record queue message has readched its limit, limit number = 100;"));
    EXPECT_TRUE(run.WaitLog("[ERROR] record queue element num = 30;"));
    EXPECT_TRUE(run.WaitLog("[ERROR] record queue element num = 90;"));
    int k = 0;
    for (const HostFrame& f : run.Frames()) {
        if (isRaw(f)) {
            EXPECT_EQ(f.body, FrameBytes(capture, k)) << "raw frame " << k;
            ++k;
        }
    }
}

// ---- Ends of the daemon ----

TEST_F(DaemonProcessTest, AFramingErrorIsLoggedAndTheDaemonServesOn) {
    DaemonRun& run = Start(DaemonRun::Config());
    ASSERT_TRUE(Ask(3, 1, "", "{\"status\":0,\"type\":\"3605R\",\"version\":\"1.1.3\"}"));
    // A request whose CRC byte is wrong.
    Bytes frame = {0x00, 0x55, 0xAA, 0xFF, 0, 0, 0, 0, 1, 1, 3, 0, 0, 0, 1, 1, 0x27};
    frame.back() ^= 0x5A;
    ASSERT_TRUE(run.SendRaw(frame));
    ASSERT_TRUE(run.WaitLog("[ERROR] framing error 1: checksum error, resynchronising;"));
    ASSERT_TRUE(Ask(3, 1, "", "{\"status\":0,\"type\":\"3605R\",\"version\":\"1.1.3\"}"));
    EXPECT_EQ(run.CountLog("[ERROR] framing error"), 1u);
    EXPECT_EQ(run.CountLog("[ERROR] parse error, exit;"), 0u);
}

// ---- Without the pieces ----

TEST_F(DaemonProcessTest, WithoutTheWakeWordEngineEverythingElseWorks) {
    DaemonRun::Config config;
    config.sExe = DaemonNoWakeupPath();
    DaemonRun& run = Start(config);
    ASSERT_TRUE(run.WaitLog("wake-up is off"));
    EXPECT_EQ(run.CountLog("wake-up is off"), 1u);
    ASSERT_TRUE(Ask(1, 1, "", kOk));
    const std::vector<int32_t> capture = MakeCapture(5, 11);
    ASSERT_TRUE(WriteFrames(run, capture, 0, 5));
    auto isMain = [](const HostFrame& f) { return IsNotification(f, 1, 2); };
    ASSERT_TRUE(run.WaitFrameCount(isMain, 5));
    int k = 0;
    for (const HostFrame& f : run.Frames()) {
        if (isMain(f)) {
            EXPECT_EQ(f.body, ExpectedMainChannel(capture, k++));
        }
    }
    EXPECT_TRUE(Ask(2, 8, "{\"keyword\":\"hello\"}", kFail));
    EXPECT_TRUE(Ask(1, 8, "{\"beam\":3}", kOk));
    EXPECT_TRUE(Ask(1, 7, "", "{\"beam\":3}"));
}

TEST_F(DaemonProcessTest, WithoutThePipelineTheCommandsThatNeedItFailAndTheRestWork) {
    DaemonRun::Config config;
    config.sCaeScript = "create_fail 1 1\n";
    DaemonRun& run = Start(config);
    ASSERT_TRUE(run.WaitLog("[ERROR] CAECreate CAE1 fail!, iStatus = 1;"));
    const std::vector<int32_t> capture = MakeCapture(3, 13);
    ASSERT_TRUE(WriteFrames(run, capture, 0, 3));
    EXPECT_TRUE(Ask(1, 7, "", "{\"beam\":-1}"));
    EXPECT_TRUE(Ask(1, 4, "{\"ori\":1}", kFail));
    EXPECT_TRUE(Ask(1, 5, "{\"beam\":1,\"led\":1}", kFail));
    EXPECT_TRUE(Ask(1, 8, "{\"beam\":1}", kFail));
    EXPECT_TRUE(Ask(1, 9, "{\"led\":2}", kOk));
    EXPECT_TRUE(Ask(2, 8, "{\"keyword\":\"hello\"}", kFail));
    EXPECT_TRUE(Ask(3, 1, "", "{\"status\":0,\"type\":\"3605R\",\"version\":\"1.1.3\"}"));
}

}  // namespace
