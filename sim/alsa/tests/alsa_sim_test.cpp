// The stand-in capture device as ALSA serves it: the file's samples in order, then silence; only
// the configured rates; a missing file refused at open.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim_alsa_rc.h"

namespace fs = std::filesystem;
using corvane::simalsa::Device;

namespace {

class AlsaSim : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("alsa_sim_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (pcm_) snd_pcm_close(pcm_);
        fs::remove_all(dir_);
    }
    std::string fixture(size_t bytes) {
        std::string path = (dir_ / "audio.pcm").string();
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < bytes; ++i) out.put(static_cast<char>(i * 7 + 3));
        return path;
    }
    // A new file each time: ALSA rereads its configuration when the list of files changes.
    void use(const std::vector<Device>& devices) {
        static int n = 0;
        std::string rc = (dir_ / ("asoundrc." + std::to_string(++n))).string();
        ASSERT_TRUE(corvane::simalsa::write_asoundrc(rc, devices));
        setenv("ALSA_CONFIG_PATH", rc.c_str(), 1);
    }
    // Opens name for capture at the rate nearest to `rate`; the granted rate in *granted.
    int open(const char* name, unsigned rate, unsigned* granted) {
        int err = snd_pcm_open(&pcm_, name, SND_PCM_STREAM_CAPTURE, 0);
        if (err < 0) return err;
        snd_pcm_hw_params_t* hw;
        snd_pcm_hw_params_alloca(&hw);
        snd_pcm_hw_params_any(pcm_, hw);
        snd_pcm_hw_params_set_access(pcm_, hw, SND_PCM_ACCESS_RW_INTERLEAVED);
        snd_pcm_hw_params_set_format(pcm_, hw, SND_PCM_FORMAT_S16_LE);
        snd_pcm_hw_params_set_channels(pcm_, hw, 1);
        *granted = rate;
        snd_pcm_hw_params_set_rate_near(pcm_, hw, granted, nullptr);
        unsigned period = 100000;
        snd_pcm_hw_params_set_period_time_near(pcm_, hw, &period, nullptr);
        return snd_pcm_hw_params(pcm_, hw);
    }
    fs::path dir_;
    snd_pcm_t* pcm_ = nullptr;
};

TEST_F(AlsaSim, ServesTheFileInOrderThenSilence) {
    std::string path = fixture(5000);  // 2500 frames: one 1600-frame period and a part of the next
    use({Device{"default", path, {16000}, 1, false}});
    unsigned rate = 0;
    ASSERT_EQ(open("default", 16000, &rate), 0);
    EXPECT_EQ(rate, 16000u);
    ASSERT_EQ(snd_pcm_start(pcm_), 0);
    std::vector<int16_t> got(3200);
    ASSERT_EQ(snd_pcm_readi(pcm_, got.data(), 1600), 1600);
    ASSERT_EQ(snd_pcm_readi(pcm_, got.data() + 1600, 1600), 1600);

    std::ifstream in(path, std::ios::binary);
    std::vector<char> want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    want.resize(6400, 0);
    EXPECT_EQ(0, memcmp(got.data(), want.data(), want.size()));
}

TEST_F(AlsaSim, GrantsOnlyItsRates) {
    std::string path = fixture(64);
    use({Device{"only44k", path, {44100}}, Device{"two", path, {8000, 16000}}});
    unsigned rate = 0;
    ASSERT_EQ(open("only44k", 16000, &rate), 0);
    EXPECT_EQ(rate, 44100u);
    snd_pcm_close(pcm_);
    pcm_ = nullptr;
    ASSERT_EQ(open("two", 8000, &rate), 0);
    EXPECT_EQ(rate, 8000u);
}

TEST_F(AlsaSim, RefusesAMissingFileOrDevice) {
    use({Device{"gone", (dir_ / "no_such.pcm").string()}});
    EXPECT_EQ(snd_pcm_open(&pcm_, "gone", SND_PCM_STREAM_CAPTURE, 0), -ENOENT);
    EXPECT_LT(snd_pcm_open(&pcm_, "not_configured", SND_PCM_STREAM_CAPTURE, 0), 0);
    pcm_ = nullptr;
}

}  // namespace
