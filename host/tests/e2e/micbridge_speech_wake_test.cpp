// End to end with the trained wake-word model: the board daemon corvane_main, in a board folder
// holding the resources of the shipped model (tools/train_kws, written by tools/gen_ivw_res), hears
// a voice it was never trained on (espeak-ng through tools/speech_synth) say the wake word in rooms of
// tools/scene, through its capture FIFO at real time; libmicbridge (over the stand-in libusb) receives
// the wake-ups and changes the wake word to a text the model was never trained to wake on.
//
// The count of wake-ups is exact: after the scenes the capture is padded to a whole timing period of
// the daemon's wake-word thread (it logs once per 625 frames), and once that line is in the log a
// beam query is answered behind every notification the thread sent.
#include <gtest/gtest.h>

#include <stdint.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include "gen_cae_ini.h"
#include "host_side.h"
#include "micbridge.h"
#include "wake_board.h"
#include "wake_fixture.h"

using namespace host_test;

namespace {

// Held-out voices of the trained model (voice, rate in words per minute, pitch) and what they say:
// the shipped wake word, a sentence without it, and a text never trained as a wake word.
struct Said {
    const char* voice;
    const char* text;
};
const Said kTexts[] = {{"cmn-latn-pinyin+edward 140 50", "你好科瓦"},
                       {"cmn-latn-pinyin+edward 140 50", "今天的天气很好我们出去走走"},
                       {"cmn-latn-pinyin+f4 150 50", "打开灯光"}};
enum { kWakeWord = 0, kSentence = 1, kNewWord = 2 };

// 16 kHz mono 16-bit samples into a WAV file, for the scene tool.
bool RawToWav(const std::string& raw, const std::string& wav) {
    const std::string pcm = Contents(raw);
    if (pcm.empty()) return false;
    auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const std::string head = "RIFF" + u32(36 + uint32_t(pcm.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(1) +
                             u32(16000) + u32(32000) + u16(2) + u16(16) + "data" + u32(uint32_t(pcm.size()));
    std::ofstream out(wav, std::ios::binary);
    out << head << pcm;
    return static_cast<bool>(out);
}

struct SceneSpec {
    double angle = 0.0;
    double snr = 20.0;
    double t60 = 0.0;
    int repeat = 1;
    int text = kWakeWord;
    bool wakes = true;  // each utterance must wake the board once
    unsigned seed = 1;
    bool loudspeaker = false;
    double echo_db = 0.0;
};

class Board : public WakeBoard {
public:
    // The trained model's resources as shipped (the build's copy that is installed) into the system
    // folder, the engine's settings into the daemon's working folder; the utterances spoken by a voice
    // the model never heard.
    bool write_resources() {
        const std::string res = dir().file("res");
        if (mkdir(res.c_str(), 0700) != 0 || !install_resources(CORVANE_SHIPPED_IVW_RES)) return false;
        for (size_t k = 0; k < sizeof(kTexts) / sizeof(kTexts[0]); ++k) {
            const std::string base = res + "/said" + std::to_string(k);
            std::ofstream(base + ".txt") << kTexts[k].text << "\n";
            if (Run(Quote(CORVANE_SPEECH_SYNTH) + " " + kTexts[k].voice + " " + Quote(base + ".txt") + " " +
                    Quote(base)) != 0 ||
                !RawToWav(base + "_0.raw", res + "/said_" + std::to_string(k) + ".wav"))
                return false;
        }
        std::string error;
        return corvane::caeini::WriteCaeIni(system_file("cae.ini"), {}, &error);
    }

    bool scene(const SceneSpec& s, Scene* out) {
        const std::string spoken = dir().file("res/said_" + std::to_string(s.text) + ".wav");
        if (!synthesise(CORVANE_SCENE_TOOL, "--spoken " + Quote(spoken), s, out)) return false;
        out->patterns = s.wakes ? s.repeat : 0;
        return true;
    }
};

class MicbridgeSpeechWake : public WakeTest<Board> {
protected:
    MicbridgeSpeechWake() : WakeTest<Board>("utterances") {}

    // Plays the scene and waits until the wake-ups it must give have come: one per utterance that
    // must wake, else nWakes.
    ::testing::AssertionResult play(const SceneSpec& spec, int nWakes = -1) {
        Scene s;
        if (!board_.scene(spec, &s)) return ::testing::AssertionFailure() << "cannot synthesise the scene";
        return play_scene(s, spec.angle, nWakes);
    }
};

// Noise alone, a sentence without the wake word and the wake word from another speaker's mouth in
// a room: one wake-up per wake word said (20 dB SNR without reverberation and at 10 dB in a room of
// T60 0.4 s), none for the rest.
TEST_F(MicbridgeSpeechWake, OneWakeUpPerSpokenWakeWordAndNoneForOtherSpeech) {
    SceneSpec noise;
    noise.repeat = 0;
    ASSERT_TRUE(play(noise));
    ASSERT_TRUE(play({0, 20, 0, 2, kWakeWord, true, 2}));
    ASSERT_TRUE(play({130, 10, 0.4, 1, kWakeWord, true, 3}));
    ASSERT_TRUE(play({250, 20, 0.2, 2, kSentence, false, 4}));
    EXPECT_TRUE(settle());
}

// The host changes the wake word to a text the model was never trained to wake on: the grammar
// compiles it at run time; the new word wakes the board, the old one no longer does.
TEST_F(MicbridgeSpeechWake, AWakeWordNeverTrainedSetFromTheHost) {
    ASSERT_TRUE(play({0, 20, 0, 1, kWakeWord, true, 11}));
    HostFrame f;
    ASSERT_EQ(set_awake_word(kTexts[kNewWord].text), 0);
    ASSERT_EQ(change_answer(&f), 0) << f.body;
    EXPECT_TRUE(board_.wait_log("wIvwStop start nLastResID=600, nLastResID=2500", 1, std::chrono::seconds(30)));
    EXPECT_TRUE(play({0, 20, 0, 1, kWakeWord, false, 12}));
    EXPECT_TRUE(play({60, 20, 0.2, 1, kNewWord, true, 13}));
    EXPECT_TRUE(settle());
}

}  // namespace
