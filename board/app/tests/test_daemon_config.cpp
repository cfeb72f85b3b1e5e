// The board daemon (the product, on the real array engine) started with a bad or missing cae.ini:
// a value out of range refuses the pipeline, the daemon says which key and still answers the
// commands that do not need the pipeline; a missing file is named and the engine runs on its
// built-in defaults. Without its wake-word resources the daemon names the missing ones, folds the
// refused writes of its instances into one line per 10 s, and streams and answers as before. The
// cae.ini installed as the board's default is gen_cae_ini's default file, the one the demo and the
// benchmarks run.
#include "daemon_fixture.h"

#include "gen_cae_ini.h"
#include "protocol_proc_unit.h"
#include "scene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace scene = corvane::scene;

constexpr int kFrameValues = 4096;
constexpr int kFrameSamples = 512;

const std::string kOk = "{\"errcode\":0,\"errstring\":\"ok\"}";
const std::string kFail = "{\"errcode\":30004,\"errstring\":\"fail\"}";
const std::string kVersion = "{\"status\":0,\"type\":\"3605R\",\"version\":\"1.1.3\"}";

std::vector<int32_t> MakeCapture(int nFrames, uint32_t seed) {
    const size_t n = static_cast<size_t>(nFrames) * kFrameSamples;
    scene::Channels mics = scene::PlaneWave(scene::SpeechLike(n, seed, 6000.0), 100.0);
    scene::Channels refs = {scene::WhiteNoise(n, seed + 1, 300.0), scene::WhiteNoise(n, seed + 2, 300.0)};
    return scene::InterleaveCapture(mics, refs);
}

std::string BoardIni(const std::map<std::string, std::string>& overrides) {
    std::string text;
    EXPECT_TRUE(corvane::caeini::CaeIniText(overrides, &text));
    return text;
}

// The product daemon, on the real array engine.
class DaemonConfigTest : public DaemonTest {
protected:
    DaemonRun& Start(DaemonRun::Config config) {
        config.sExe = CORVANE_MAIN_PATH;
        return DaemonTest::Start(std::move(config));
    }

    bool WriteFrames(const std::vector<int32_t>& capture, int count) {
        return m_run->WriteCapture(capture.data(), static_cast<size_t>(count) * kFrameValues * sizeof(int32_t));
    }
};

TEST_F(DaemonConfigTest, AMicrophoneDistanceOutOfRangeRefusesThePipelineAndTheRestAnswers) {
    DaemonRun::Config config;
    config.sCaeIni = BoardIni({{"nMicDist", "1e19"}});
    DaemonRun& run = Start(config);
    ASSERT_TRUE(run.WaitLog("[ERROR] CAECreate CAE1 fail!, iStatus = 1;"));
    EXPECT_EQ(run.CountLog("[ERROR] configuration key nMicDist = 1e+19 "), 1u);
    const std::vector<int32_t> capture = MakeCapture(3, 17);
    ASSERT_TRUE(WriteFrames(capture, 3));
    EXPECT_TRUE(Ask(1, 7, "", "{\"beam\":-1}"));
    EXPECT_TRUE(Ask(1, 4, "{\"ori\":1}", kFail));
    EXPECT_TRUE(Ask(1, 8, "{\"beam\":1}", kFail));
    EXPECT_TRUE(Ask(1, 9, "{\"led\":2}", kOk));
    EXPECT_TRUE(Ask(3, 1, "", kVersion));
}

TEST_F(DaemonConfigTest, AMissingCaeIniIsNamedAndThePipelineRunsOnTheDefaults) {
    DaemonRun::Config config;
    config.bCaeIni = false;
    DaemonRun& run = Start(config);
    const std::string path = run.SystemFile("cae.ini");
    // Both engines of the pipeline read it.
    ASSERT_TRUE(
        run.WaitLog("[ERROR] configuration file \"" + path + "\" cannot be opened (No such file or directory)", 2));
    EXPECT_EQ(run.CountLog("CAECreate"), 0u);
    ASSERT_TRUE(Ask(1, 1, "", kOk));
    const std::vector<int32_t> capture = MakeCapture(6, 19);
    ASSERT_TRUE(WriteFrames(capture, 6));
    // The pipeline streams the main channel.
    auto isMain = [](const HostFrame& f) {
        return f.nOpcode == OPCODE_NOTIFICATION && f.nModId == 1 && f.nMsgId == 2 && f.body.size() == 2 * kFrameSamples;
    };
    EXPECT_TRUE(run.WaitFrameCount(isMain, 3));
    EXPECT_TRUE(Ask(3, 1, "", kVersion));
}

#if CORVANE_WITH_WAKEUP
TEST_F(DaemonConfigTest, WithoutWakeWordResourcesTheMissingOnesAreNamedAndRefusedWritesAreFolded) {
    // The board holds a filler and settings but no acoustic model, keyword or grammar: the instances
    // never start and refuse every write of every beam.
    const std::string res = ::testing::TempDir() + "/daemon_no_ivw_res";
    std::filesystem::create_directories(res);
    std::ofstream(res + "/filler.txt") << "filler";
    std::ofstream(res + "/ivw_g.cfg") << "[ivw]\nwivw_param_bVadOn=0\n";
    DaemonRun::Config config;
    config.sCaeIni = BoardIni({});
    config.sIvwResDir = res;
    const auto begin = std::chrono::steady_clock::now();
    DaemonRun& run = Start(config);
    for (const char* name : {"mlp.bin", "keyword.irf", "gram.bin"})
        EXPECT_EQ(run.CountLog("[ERROR] wake-word resource " + run.SystemFile(name) + " is missing"), 1u) << name;
    EXPECT_EQ(run.CountLog("filler.txt is missing"), 0u);

    ASSERT_TRUE(Ask(1, 1, "", kOk));
    constexpr int kFrames = 40;  // 120 refused writes
    const std::vector<int32_t> capture = MakeCapture(kFrames, 23);
    ASSERT_TRUE(WriteFrames(capture, kFrames));
    auto isMain = [](const HostFrame& f) {
        return f.nOpcode == OPCODE_NOTIFICATION && f.nModId == 1 && f.nMsgId == 2 && f.body.size() == 2 * kFrameSamples;
    };
    ASSERT_TRUE(run.WaitFrameCount(isMain, kFrames));
    EXPECT_TRUE(Ask(3, 1, "", kVersion));
    EXPECT_TRUE(Ask(2, 8, "{\"keyword\":\"abcd;nCM:300\"}", kFail));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // The first refusal is printed; the rest fold into at most one line per 10 s.
    const size_t lines = run.CountLog("wIvwWrite Failed!");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 1u + static_cast<size_t>(seconds / 10.0)) << seconds << " s";
}
#endif

// What is installed is what is measured: the demo and the benchmarks run the generator's default
// file, so the board's default must be that file to the byte.
TEST(InstalledCaeIniTest, IsTheGeneratorsDefaultFile) {
    std::ifstream in(CORVANE_CAE_INI_TEMPLATE, std::ios::binary);
    ASSERT_TRUE(in.good()) << "cannot read " << CORVANE_CAE_INI_TEMPLATE;
    const std::string installed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(installed, BoardIni({}));
}

}  // namespace
