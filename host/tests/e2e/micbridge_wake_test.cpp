// End to end with both real engines: the board daemon corvane_main, in a board folder holding the
// wake-word resources that tools/gen_ivw_res designs (a keyword of four tones), hears synthesised
// rooms of tools/scene through its capture FIFO at real time, and libmicbridge (over
// the stand-in libusb) receives its wake-up notifications and changes its wake word.
//
// The count of wake-ups is exact: after the scenes the capture is padded to a whole timing period
// of the daemon's wake-word thread (it logs once per 625 frames), and once that line is in the log a
// beam query is answered behind every notification the thread sent.
#include <gtest/gtest.h>

#include <stdio.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gen_cae_ini.h"
#include "host_side.h"
#include "micbridge.h"
#include "wake_board.h"
#include "wake_fixture.h"

using namespace host_test;

namespace {

struct SceneSpec {
    double angle = 0.0;
    double snr = 20.0;
    double t60 = 0.0;
    int repeat = 1;
    bool reversed = false;
    unsigned seed = 1;
    bool loudspeaker = false;  // the loudspeaker plays the pattern, echo_db over the talker's level
    double echo_db = 0.0;
};

class Board : public WakeBoard {
public:
    // The designed resources: the keyword and model into the system folder, the engine's settings into
    // the daemon's working folder; the reversed pattern beside the forward one.
    bool write_resources() {
        const std::string res = dir().file("res");
        if (Run(std::string(CORVANE_PYTHON) + " " + Quote(CORVANE_GEN_IVW_RES) + " pattern " + Quote(res) +
                " hold=8 cm=500") != 0)
            return false;
        if (!install_resources(res)) return false;
        std::vector<std::string> lines;
        std::istringstream in(Contents(res + "/pattern.txt"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.insert(lines.begin(), line);
        std::ofstream out(res + "/reversed.txt");
        for (const std::string& line : lines) out << line << "\n";
        std::string error;
        return corvane::caeini::WriteCaeIni(system_file("cae.ini"), {}, &error) && static_cast<bool>(out);
    }

    bool scene(const SceneSpec& s, Scene* out) {
        const std::string pattern = dir().file(s.reversed ? "res/reversed.txt" : "res/pattern.txt");
        if (!synthesise(CORVANE_SCENE_TOOL, "--pattern " + Quote(pattern), s, out)) return false;
        out->patterns = s.reversed || s.loudspeaker ? 0 : s.repeat;
        return true;
    }
};

class MicbridgeWake : public WakeTest<Board> {
protected:
    MicbridgeWake() : WakeTest<Board>("patterns") {}

    // Plays the scene and waits until the wake-ups it must give have come: one per forward pattern
    // for the pattern's own keyword, else nWakes.
    ::testing::AssertionResult play(const SceneSpec& spec, int nWakes = -1) {
        Scene s;
        if (!board_.scene(spec, &s)) return ::testing::AssertionFailure() << "cannot synthesise the scene";
        return play_scene(s, spec.angle, nWakes);
    }
};

// Noise alone and the reversed pattern wake nothing; the pattern twice from each direction at 20 dB
// SNR and from a fourth in a reverberant room (T60 0.3 s) at 10 dB.
const std::vector<SceneSpec> kRoom = {{0, 20, 0, 0, false, 1},   {0, 20, 0, 1, true, 2},   {0, 20, 0, 2, false, 3},
                                      {130, 20, 0, 2, false, 4}, {130, 20, 0, 1, true, 5}, {250, 20, 0, 2, false, 6},
                                      {60, 10, 0.3, 2, false, 7}};

// One run of the rooms for both checks, the count first, so a failure still says which went wrong.
// Each wake-up faces its source. The direction is looked for around the chosen beam: a wake-up
// decided on a beam beside the talker (whose instance finished the keyword first) faces away from it.
TEST_F(MicbridgeWake, OneWakeUpPerPatternFacingItsSourceAndNoneForNoiseOrTheReversedPattern) {
    for (const SceneSpec& s : kRoom) ASSERT_TRUE(play(s)) << s.angle << " deg";
    EXPECT_TRUE(settle(true));
}

TEST_F(MicbridgeWake, TheWakeWordChangedFromTheHost) {
    const std::string original = Contents(board_.system_file("keyword.irf"));
    ASSERT_TRUE(play({0, 20, 0, 1, false, 11}));

    // Through the host library: the keyword that reads as the tones in reverse order.
    HostFrame f;
    ASSERT_EQ(set_awake_word("dcba"), 0);
    ASSERT_EQ(change_answer(&f), 0) << f.body;
    // The answer can overtake the log line on its way through the pipe to the reader thread.
    EXPECT_TRUE(board_.wait_log("wIvwStop start nLastResID=600, nLastResID=2500", 1, std::chrono::seconds(30)));
    EXPECT_EQ(board_.count_log("wIvwStop start nLastResID=600, nLastResID=2500"), 1u);
    const std::string first = Contents(board_.system_file("keyword.irf"));
    EXPECT_NE(first, original);
    EXPECT_FALSE(first.empty());
    // The old pattern no longer wakes; the new one does.
    EXPECT_TRUE(play({0, 20, 0, 1, false, 12}, 0));
    EXPECT_TRUE(play({130, 20, 0, 1, true, 13}, 1));
    EXPECT_TRUE(settle(false));

    // A request frame of the host's own making: the forward tones again, as Chinese text.
    const std::string body = "{\"keyword\":\"甲乙丙丁;nCM:500\"}";
    ASSERT_EQ(
        send_request_message(WAKEUP_MODULE_ID, SET_IVW, body.c_str(), static_cast<int>(body.size() + 1), &audioService),
        0);
    ASSERT_EQ(change_answer(&f), 0) << f.body;
    EXPECT_TRUE(board_.wait_log("wIvwStop start nLastResID=601, nLastResID=2501", 1, std::chrono::seconds(30)));
    EXPECT_EQ(board_.count_log("wIvwStop start nLastResID=601, nLastResID=2501"), 1u);
    const std::string second = Contents(board_.system_file("keyword.irf"));
    EXPECT_NE(second, first);
    EXPECT_TRUE(play({130, 20, 0, 1, true, 14}, 0));
    EXPECT_TRUE(play({250, 20, 0, 1, false, 15}, 1));
    EXPECT_TRUE(settle(false));

    // A text the grammar cannot read: the failure answer, the file and the keyword stay.
    const std::string cat = "{\"keyword\":\"猫;nCM:500\"}";
    ASSERT_EQ(
        send_request_message(WAKEUP_MODULE_ID, SET_IVW, cat.c_str(), static_cast<int>(cat.size() + 1), &audioService),
        0);
    EXPECT_EQ(change_answer(&f), ACKFLAG_UNKNOW_ERR) << f.body;
    EXPECT_NE(f.body.find("\"fail\""), std::string::npos) << f.body;
    EXPECT_EQ(Contents(board_.system_file("keyword.irf")), second);
    EXPECT_TRUE(play({130, 20, 0, 1, true, 16}, 0));
    EXPECT_TRUE(play({0, 20, 0, 1, false, 17}, 1));
    EXPECT_TRUE(settle(false));
}

// A measurement, not a check (run it with --gtest_also_run_disabled_tests, and for the daemon's share
// of one core at real time with CORVANE_WAKE_TEST_PACE=1, pinned with taskset -c N): wake-ups caused
// by the loudspeaker alone playing the pattern 10 times at +0 and +10 dB over the talker's level, and
// the daemon's CPU time over a minute of the pattern said 40 times.
TEST_F(MicbridgeWake, DISABLED_MeasureLoudspeakerWakeUpsAndLoad) {
    for (double echo : {0.0, 10.0}) {
        const size_t before = wakes_.size();
        SceneSpec s;
        s.repeat = 10;
        s.seed = 21 + static_cast<unsigned>(echo);
        s.loudspeaker = true;
        s.echo_db = echo;
        ASSERT_TRUE(play(s, 0));
        ASSERT_TRUE(board_.drain());
        HostFrame f;
        ASSERT_TRUE(get_major_mic_id() == 0 && answer(RECORD_MODULE_ID, GET_BEAM, &f));
        printf("MEASURE loudspeaker alone, echo %+.0f dB: %zu wake-ups for 10 patterns\n", echo,
               wakes_.size() - before);
        expected_.resize(wakes_.size(), 0.0);
    }
    const double cpu0 = board_.cpu_seconds();
    const size_t frames0 = board_.frames();
    const auto t0 = std::chrono::steady_clock::now();
    const size_t before = wakes_.size();
    SceneSpec s;
    s.repeat = 40;
    s.angle = 120;
    s.seed = 31;
    ASSERT_TRUE(play(s, 0));
    ASSERT_TRUE(board_.drain());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = board_.cpu_seconds() - cpu0;
    printf(
        "MEASURE %.1f s of capture in %.1f s: daemon CPU %.2f s (%.1f %% of one core), %zu wake-ups for 40 "
        "patterns, %zu frames dropped at a queue's bound\n",
        0.032 * double(board_.frames() - frames0), wall, cpu, 100.0 * cpu / wall, wakes_.size() - before,
        board_.count_log("message has readched its limit"));
}

}  // namespace
