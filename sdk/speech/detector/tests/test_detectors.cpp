// The VAD back-ends over their engines: block checks, the speech budget, how the model engine's codes
// become statuses and segment positions, the front library's parameter codes, and the model read
// once per process (those cases run in a fresh process each, as death tests in the threadsafe style,
// since the first detector of a process decides which model it keeps).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "audio_detectors.h"
#include "fix_front.h"
#include "fix_front_detector.h"
#include "meta_detector.h"
#include "metavad_model_writer.h"
#include "metavad_signals.h"

namespace fs = std::filesystem;
using xelu::AudioDetector;
using xelu::FixFrontDetector;
using xelu::MetaDetector;
using xelu::VadResult;

namespace {

// The test program's folder of model files, removed at the end.
class ModelFiles : public ::testing::Environment {
public:
    static std::string dir() {
        static const std::string d = [] {
            fs::path p = fs::temp_directory_path() / ("xelu_detector_tests_" + std::to_string(::getpid()));
            fs::create_directories(p);
            return p.string();
        }();
        return d;
    }
    static std::string energyModel() {
        const std::string path = dir() + "/energy.bin";
        if (!fs::exists(path)) mvw::WriteFile(path, mvw::WriteModel(mvw::EnergyModel()));
        return path;
    }
    void TearDown() override { fs::remove_all(dir()); }
};
::testing::Environment* const g_files = ::testing::AddGlobalTestEnvironment(new ModelFiles);

// Exposes what the back-ends keep for the VAD unit.
template <class D>
class Probe : public D {
public:
    using D::D;
    int64_t budget() const { return this->mSpeechTimeoutBytes; }
    void* engine() const { return this->mEngine; }
    int64_t speechBytes() const { return this->mSpeechBytes; }
};

Json::Value Section(int rate, const std::string& path = ModelFiles::energyModel()) {
    Json::Value v;
    v["sample_rate"] = std::to_string(rate);
    v["res_path"] = path;
    return v;
}

struct Block {
    int index;
    VadResult result;
};

// Feeds `bytes` in blocks of `block` bytes and keeps every result with a status or an error.
std::vector<Block> Feed(AudioDetector& d, const std::vector<uint8_t>& bytes, size_t block = 1280) {
    std::vector<Block> out;
    for (size_t at = 0, i = 0; at < bytes.size(); at += block, ++i) {
        VadResult r;
        const int32_t n = static_cast<int32_t>(std::min(block, bytes.size() - at));
        d.process(reinterpret_cast<const char*>(bytes.data() + at), n, false, &r);
        if (r.status != 0 || r.error != 0) out.push_back({static_cast<int>(i), r});
        if (r.status == VadResult::STATUS_END || r.status == VadResult::STATUS_BEGIN_TIMEOUT ||
            r.status == VadResult::STATUS_SPEECH_TIMEOUT)
            d.reset();  // the VAD unit's duty after every end
    }
    return out;
}

// Ends a death test's child: its own model folder goes first (the environment's tear-down does not
// run there).
[[noreturn]] void ChildExit(bool ok) {
    fs::remove_all(ModelFiles::dir());
    std::exit(ok ? 0 : 1);
}

std::unique_ptr<AudioDetector> Make(const char* type, int rate = 16000) {
    return std::unique_ptr<AudioDetector>(xelu::createAudioDetector(type, Section(rate)));
}

}  // namespace

TEST(VadBackEnds, FactoryMakesTheNamedBackEnd) {
    std::unique_ptr<AudioDetector> meta = Make("meta");
    std::unique_ptr<AudioDetector> front = Make("fixfront");
    EXPECT_NE(dynamic_cast<MetaDetector*>(meta.get()), nullptr);
    EXPECT_NE(dynamic_cast<FixFrontDetector*>(front.get()), nullptr);
    EXPECT_EQ(xelu::createAudioDetector("Meta", Section(16000)), nullptr);
    EXPECT_EQ(xelu::createAudioDetector("", Section(16000)), nullptr);
}

TEST(VadBackEnds, BlockChecks) {
    std::vector<char> data(40000, 0);
    struct Case {
        const char* type;
        bool null;
        int32_t length;
        bool last;
        int32_t error;
    } cases[] = {
        {"meta", false, 32769, false, 20012},  {"meta", false, 32768, false, 0},
        {"meta", false, 32769, true, 0},       {"meta", false, 0, false, 20012},
        {"meta", true, 640, false, 20012},     {"meta", false, -1, true, 20012},
        {"meta", false, 1, false, 0},          {"fixfront", false, 32769, false, 20012},
        {"fixfront", false, 32768, false, 0},  {"fixfront", false, 0, false, 20012},
        {"fixfront", true, 640, false, 20012}, {"fixfront", false, -1, true, 20012},
    };
    for (const Case& c : cases) {
        std::unique_ptr<AudioDetector> d = Make(c.type);
        VadResult r;
        d->process(c.null ? nullptr : data.data(), c.length, c.last, &r);
        EXPECT_EQ(r.error, c.error) << c.type << " " << c.length << (c.last ? " last" : "") << (c.null ? " null" : "");
    }
    // Without an engine every block gives 21003.
    Probe<FixFrontDetector> none(Section(44100));
    ASSERT_EQ(none.engine(), nullptr);
    VadResult r;
    none.process(data.data(), 640, false, &r);
    EXPECT_EQ(r.error, 21003);
    EXPECT_FALSE(none.release());
}

TEST(VadBackEnds, SpeechTimeoutBudget) {
    struct Case {
        int rate;
        const char* value;
        int64_t bytes;
    } cases[] = {{16000, "60000", 1920000},
                 {8000, "60000", 960000},
                 {16000, "1000", 32000},
                 {16000, "0", AudioDetector::NO_SPEECH_LIMIT},
                 {16000, "-20", AudioDetector::NO_SPEECH_LIMIT}};
    for (const Case& c : cases) {
        Probe<MetaDetector> meta(Section(c.rate));
        Probe<FixFrontDetector> front(Section(c.rate));
        meta.setParam("speech_timeout", c.value);
        front.setParam("speech_timeout", c.value);
        EXPECT_EQ(meta.budget(), c.bytes) << c.rate << " " << c.value;
        EXPECT_EQ(front.budget(), c.bytes) << c.rate << " " << c.value;
    }
}

// Write code 4 before any begin is a begin time-out; after a begin it is the end, and the segment read
// with it gives the utterance's positions and confidence.
TEST(VadBackEnds, MetaStatusesFromTheEngineCodes) {
    {
        Probe<MetaDetector> d(Section(16000));
        d.setParam("vad_bos", "500");  // 50 frames
        const std::vector<Block> got = Feed(d, FramePlan().Quiet(100).Bytes());
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].result.status, VadResult::STATUS_BEGIN_TIMEOUT);
        EXPECT_EQ(got[0].index, (49 + 9) * 320 / 1280);  // the write that classifies frame 49
    }
    {
        Probe<MetaDetector> d(Section(16000));
        d.setParam("vad_eos", "300");
        d.setParam("vad_reduce_flow", "0");
        const std::vector<Block> got = Feed(d, FramePlan().Quiet(20).Speech(40).Quiet(80).Bytes());
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].result.status, VadResult::STATUS_BEGIN);
        EXPECT_EQ(got[0].result.progress, 1);
        EXPECT_EQ(got[1].result.status, VadResult::STATUS_END);
        EXPECT_EQ(got[1].result.progress, 3);
        EXPECT_EQ(got[1].result.begin, 20 * 320);
        EXPECT_EQ(got[1].result.end, 59 * 320);
        // (1 + the 40 frames' scores, each close to 1) / 40.
        EXPECT_NEAR(got[1].result.confidence, 41.0f / 40.0f, 1e-3);
        EXPECT_EQ(got[1].result.error, 0);
    }
    {
        // The budget ends the utterance on the first block that reaches it, counted after the begin.
        Probe<MetaDetector> d(Section(16000));
        d.setParam("speech_timeout", "1000");
        const std::vector<Block> got = Feed(d, FramePlan().Quiet(20).Speech(300).Bytes());
        ASSERT_GE(got.size(), 2u);  // after the reset the speech that goes on begins again
        EXPECT_EQ(got[0].result.status, VadResult::STATUS_BEGIN);
        EXPECT_EQ(got[1].result.status, VadResult::STATUS_SPEECH_TIMEOUT);
        EXPECT_EQ(got[1].index - got[0].index, 32000 / 1280);
    }
}

TEST(VadBackEnds, MetaVolumeFollowsTheLevel) {
    Probe<MetaDetector> d(Section(16000));
    std::vector<char> loud(1280);
    for (size_t i = 0; i + 1 < loud.size(); i += 2) {
        const int16_t s = (i / 2) % 2 ? 1000 : -1000;  // variance 10^6: level 6
        loud[i] = static_cast<char>(s & 0xFF);
        loud[i + 1] = static_cast<char>((s >> 8) & 0xFF);
    }
    VadResult r;
    d.process(loud.data(), 1280, false, &r);
    EXPECT_EQ(r.volume, 25);  // 6 x 30 / 7
}

TEST(VadBackEnds, FrontParameterCodes) {
    Probe<FixFrontDetector> d(Section(16000));
    auto* front = static_cast<UrvoXELUFixFront*>(d.engine());
    ASSERT_NE(front, nullptr);
    d.setParam("threshold", "1");
    EXPECT_EQ(front->tVAD.nEndpointerKind, 1);
    d.setParam("threshold", "0.6");
    EXPECT_EQ(front->tVAD.nEndpointerKind, 0);
    d.setParam("vad_eos", "700");
    EXPECT_EQ(front->tVAD.nEosMs, 700);
    d.setParam("vad_bos", "3000");
    EXPECT_EQ(front->tVAD.nBosMs, 3000);
    d.setParam("speech_timeout", "9000");
    EXPECT_EQ(front->tVAD.nSpeechTimeoutMs, 9000);
    EXPECT_EQ(d.budget(), 288000);
    d.setParam("vad_reduce_flow", "1");  // not the front library's: ignored
    d.setParam("", "1");
    EXPECT_EQ(front->tVAD.nEosMs, 700);
}

// Each case in a fresh process: the first MetaDetector of a process reads the model.
TEST(VadBackEndsProcess, MetaModelIsReadOncePerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const std::string copy = ModelFiles::dir() + "/first.bin";
            fs::copy_file(ModelFiles::energyModel(), copy);
            Probe<MetaDetector> first(Section(16000, copy));
            fs::remove(copy);
            Probe<MetaDetector> second(Section(16000, ModelFiles::dir() + "/absent.bin"));
            const bool ok = first.engine() != nullptr && second.engine() != nullptr && second.getErrorCode() == 0 &&
                            MetaDetector::sharedModel() != nullptr;
            // One detector's release leaves the other's engine working.
            first.release();
            VadResult r;
            const std::vector<uint8_t> audio = FramePlan().Quiet(20).Bytes();
            second.process(reinterpret_cast<const char*>(audio.data()), 1280, false, &r);
            ChildExit(ok && r.error == 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(VadBackEndsProcess, MissingOrBrokenModelGives22002) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<uint8_t> good = mvw::WriteModel(mvw::EnergyModel());
    const std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
    mvw::Model brokenChain = mvw::EnergyModel();
    brokenChain.layers[1].cols = 15;
    brokenChain.layers[1].weights.resize(30);
    std::vector<uint8_t> pastEnd = good;
    mvw::PutU32(pastEnd, mvw::kOffBiases, static_cast<uint32_t>(good.size()));
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } files[] = {{"truncated", truncated}, {"broken chain", mvw::WriteModel(brokenChain)}, {"past the end", pastEnd}};
    for (const auto& f : files) {
        const std::string path = ModelFiles::dir() + "/bad.bin";
        ASSERT_TRUE(mvw::WriteFile(path, f.bytes));
        EXPECT_EXIT(
            {
                Probe<MetaDetector> d(Section(16000, path));
                VadResult r;
                const char block[640] = {};
                d.process(block, 640, false, &r);
                ChildExit(d.getErrorCode() == 22002 && d.engine() == nullptr && r.error == 21003);
            },
            ::testing::ExitedWithCode(0), "")
            << f.name;
    }
    EXPECT_EXIT(
        {
            Probe<MetaDetector> d(Section(16000, ModelFiles::dir() + "/absent.bin"));
            ChildExit(d.getErrorCode() == 22002 && d.engine() == nullptr && d.release());
        },
        ::testing::ExitedWithCode(0), "");
}

// A refused model (unreadable, not a regular file, or turned down by the engine) is not kept: a later
// detector of the same process with a good path gets its engine. A FIFO or a device is refused at
// once instead of holding the constructor. Run in a process of its own.
bool RefusedModelsThenAGoodOne() {
    const std::vector<uint8_t> good = mvw::WriteModel(mvw::EnergyModel());
    const std::string truncated = ModelFiles::dir() + "/truncated.bin";
    mvw::WriteFile(truncated, std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2));
    const std::string fifo = ModelFiles::dir() + "/model.fifo";
    const std::string zero = ModelFiles::dir() + "/model.zero";
    bool ok = mkfifo(fifo.c_str(), 0600) == 0 && symlink("/dev/zero", zero.c_str()) == 0;
    const std::vector<std::string> refused = {
        truncated, fifo, zero, ModelFiles::dir() + "/absent.bin", "fo|" + fifo + "|0|64", truncated};
    for (const std::string& path : refused) {
        Probe<MetaDetector> d(Section(16000, path));
        ok = ok && d.getErrorCode() == 22002 && d.engine() == nullptr && MetaDetector::sharedModel() == nullptr;
    }
    Probe<MetaDetector> later(Section(16000, ModelFiles::energyModel()));
    return ok && later.getErrorCode() == 0 && later.engine() != nullptr && MetaDetector::sharedModel() != nullptr;
}

TEST(VadBackEndsProcess, ARefusedModelDoesNotPoisonLaterLoads) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ChildExit(RefusedModelsThenAGoodOne()), ::testing::ExitedWithCode(0), "");
}

namespace {

// 16 kHz: `quiet` frames of low noise, `loud` frames of a 1 kHz tone, then `after` quiet frames.
std::vector<uint8_t> ToneBurst(int quiet, int loud, int after) {
    std::vector<uint8_t> out;
    uint32_t seed = 9;
    const int frames = quiet + loud + after;
    for (int n = 0; n < frames * 160; ++n) {
        const int frame = n / 160;
        seed = seed * 1664525u + 1013904223u;
        double v = static_cast<double>(static_cast<int32_t>((seed >> 8) % 129u) - 64);
        if (frame >= quiet && frame < quiet + loud) v = 3000.0 * std::sin(2.0 * M_PI * n / 16.0);
        const int16_t s = static_cast<int16_t>(std::lround(v));
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return out;
}

}  // namespace

// Early start off (it takes effect at the reset), so the begin comes with the tone rather than with
// the first block.
TEST(VadBackEnds, FrontStatusesFromTheReadCodes) {
    auto make = [] {
        auto d = std::make_unique<Probe<FixFrontDetector>>(Section(16000));
        d->setParam("early_start", "0");
        d->reset();
        return d;
    };
    {
        const auto detector = make();
        Probe<FixFrontDetector>& d = *detector;
        d.setParam("vad_eos", "500");
        const std::vector<Block> got = Feed(d, ToneBurst(100, 100, 400));
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0].result.status, VadResult::STATUS_BEGIN);
        EXPECT_GE(got[0].index * 1280, 100 * 320);
        EXPECT_EQ(got[1].result.status, VadResult::STATUS_END);
        EXPECT_GE(got[1].index * 1280, 200 * 320);
    }
    {
        const auto detector = make();
        Probe<FixFrontDetector>& d = *detector;
        d.setParam("vad_bos", "1000");
        const std::vector<Block> got = Feed(d, ToneBurst(300, 0, 0));
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].result.status, VadResult::STATUS_BEGIN_TIMEOUT);
    }
    {
        // The detector's own budget, counted from the block after the begin.
        const auto detector = make();
        Probe<FixFrontDetector>& d = *detector;
        d.setParam("speech_timeout", "1000");
        const std::vector<Block> got = Feed(d, ToneBurst(100, 300, 0));
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0].result.status, VadResult::STATUS_BEGIN);
        EXPECT_EQ(got[1].result.status, VadResult::STATUS_SPEECH_TIMEOUT);
        EXPECT_EQ(got[1].index - got[0].index, 32000 / 1280);
    }
}
