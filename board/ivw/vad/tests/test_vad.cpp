// The energy VAD's interface: module and instance states, parameters, and the refusals that keep
// its 40-frame history sound. Its detection is checked against numpy in ref_vad.py.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "cfg_vad.h"
#include "ivw_test_util.h"
#include "wvad_api.h"

namespace {

// Gives each test an initialised module and one fresh instance. The process-wide record is saved
// before the module is initialised and put back after it is closed, so a test that loads other
// settings does not affect the next. Some tests write and read without wIvwVadStart; that works
// because the instance's constructor already clears its counters.
class Vad : public ivw_test::LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        saved_ = CFG_VAD::get_inst();
        ASSERT_EQ(0, wIvwVadInitialize("/nonexistent/ivw_g.cfg"));
        ASSERT_EQ(0, wIvwVadCreateInst(&inst_));
    }
    void TearDown() override {
        wIvwVadDestroyInst(inst_);
        wIvwVadUninitialize();
        CFG_VAD::get_inst() = saved_;
        LogTest::TearDown();
    }
    // Frames of one constant sample value.
    static std::vector<char> frames(int count, short value) {
        std::vector<char> b(static_cast<size_t>(count) * 320);
        for (size_t i = 0; i < b.size(); i += 2) {
            // Low byte first, the order push_wav reads: 3000 is 0x0BB8 and is stored as B8 0B.
            b[i] = static_cast<char>(value & 0xff);
            b[i + 1] = static_cast<char>((value >> 8) & 0xff);
        }
        return b;
    }
    // Writes frame by frame with one read after each; the states read.
    std::vector<int> paced(const std::vector<char>& audio) {
        std::vector<int> states;
        // 1024 bytes take at most three frames a read, so a start's backlog is spread over several
        // reads. With loud audio from frame 0, read 6 finds the start and hands out frames 1-3,
        // read 7 hands out 4-6 without judging anything, and read 8 judges frames 7 and 8
        // together. From then on state i belongs to frame i.
        char buf[1024];
        for (size_t p = 0; p < audio.size(); p += 320) {
            EXPECT_EQ(0, wIvwVadWrite(inst_, audio.data() + p, 320));
            int got = 0;
            VadReadStatus st;
            EXPECT_EQ(0, wIvwVadRead(inst_, buf, sizeof(buf), &got, &st));
            states.push_back(st.nVadState);
        }
        return states;
    }

    CFG_VAD saved_;
    VadInst* inst_ = nullptr;
};

}  // namespace

TEST_F(Vad, ModuleStatesAndTheSecondInitialise) {
    // The log must be open before the refused call, as the test looks for the line that call
    // writes.
    open_log(0);
    EXPECT_EQ(WVAD_ERROR_ALREADY_INIT, wIvwVadInitialize(nullptr));
    std::vector<std::string> lines = logged_lines();
    ASSERT_FALSE(lines.empty());
    bool found = false;
    for (const std::string& l : lines)
        found = found || l == std::string(prefix_) + "WVADAPI wVadInitialize | g_bInit != Null ERROR: ret = 40002";
    EXPECT_TRUE(found);
    // The instance is still alive here, so the refusals below come from the module's state and not
    // from a bad handle.
    ASSERT_EQ(0, wIvwVadUninitialize());
    char buf[1024];
    int got = 0;
    VadReadStatus st;
    EXPECT_EQ(WVAD_ERROR_NOT_INIT, wIvwVadWrite(inst_, buf, 320));
    EXPECT_EQ(WVAD_ERROR_NOT_INIT, wIvwVadRead(inst_, buf, 1024, &got, &st));
    // TearDown destroys the instance and closes the module, so it is opened again.
    ASSERT_EQ(0, wIvwVadInitialize(nullptr));
}

TEST_F(Vad, InstanceStatesAndNullArguments) {
    char buf[1024];
    int got = 0;
    VadReadStatus st;
    EXPECT_EQ(WVAD_ERROR_NULL_OUT, wIvwVadCreateInst(nullptr));
    EXPECT_EQ(WVAD_ERROR_NULL_HANDLE, wIvwVadDestroyInst(nullptr));
    EXPECT_EQ(WVAD_ERROR_NULL_HANDLE, wIvwVadStart(nullptr));
    EXPECT_EQ(WVAD_ERROR_NULL_HANDLE, wIvwVadStop(nullptr));
    EXPECT_EQ(WVAD_ERROR_NULL_HANDLE, wIvwVadFlush(nullptr));
    EXPECT_EQ(WVAD_ERROR_INVALID_PARA, wIvwVadWrite(inst_, nullptr, 2));
    EXPECT_EQ(WVAD_ERROR_NULL_HANDLE, wIvwVadWrite(nullptr, buf, 2));
    EXPECT_EQ(WVAD_ERROR_NULL_HANDLE, wIvwVadRead(nullptr, buf, 1024, &got, &st));
    EXPECT_EQ(WVAD_ERROR_INVALID_PARA, wIvwVadRead(inst_, nullptr, 1024, &got, &st));
    EXPECT_EQ(WVAD_ERROR_INVALID_PARA, wIvwVadRead(inst_, buf, 1024, nullptr, &st));
    EXPECT_EQ(WVAD_ERROR_INVALID_PARA, wIvwVadRead(inst_, buf, 1024, &got, nullptr));
    EXPECT_EQ(WVAD_ERROR_NOT_START, wIvwVadStop(inst_));
    // Start also resets the counters, so the 5-byte write further down begins at sample 0.
    EXPECT_EQ(0, wIvwVadStart(inst_));
    EXPECT_EQ(WVAD_ERROR_ALREADY_START, wIvwVadStart(inst_));
    EXPECT_EQ(0, wIvwVadStop(inst_));
    // A write of 5 bytes keeps 2 samples: 158 more complete the frame.
    std::vector<char> loud = frames(8, 3000);
    ASSERT_EQ(0, wIvwVadWrite(inst_, loud.data(), 5));
    ASSERT_EQ(0, wIvwVadWrite(inst_, loud.data() + 4, 316));
    ASSERT_EQ(0, wIvwVadWrite(inst_, loud.data() + 320, 6 * 320));
    // A frame is handed out only when strictly more than 320 bytes are free, so exactly 320 gives
    // nothing and leaves the frames for the next read.
    EXPECT_EQ(0, wIvwVadRead(inst_, buf, 320, &got, &st));  // room for no frame: nothing judged
    EXPECT_EQ(0, got);
    EXPECT_EQ(VAD_STATE_NONE, st.nVadState);
    EXPECT_EQ(0, wIvwVadRead(inst_, buf, 1024, &got, &st));
    // Frame 0 is the base the start test subtracts, so frame 6 is the first with more than 5 loud
    // frames behind it. The reported start, 6 - 15, is floored at 0.
    EXPECT_EQ(VAD_STATE_BEGIN, st.nVadState);
    EXPECT_EQ(0, st.nFrameID);
    // Frames 1-6 are due, but a fourth frame would need more than 1280 bytes: three go out and
    // three stay for a later read.
    EXPECT_EQ(960, got);
}

TEST_F(Vad, Parameters) {
    // The cases run in order on one instance. 20 is the last gap accepted, and the refused keys
    // after it must leave it alone, which the read-back below checks. Both ends of the gap's
    // range, 1 to 39, are crossed with 0 and 40.
    struct Case {
        const char* key;
        const char* value;
        int code;
    } cases[] = {
        {"wvad_param_sampleRate", "8000", 0},
        {"wvad_param_nEnergyThreshold", "abc", WVAD_ERROR_INVALID_PARA_VALUE},
        {"wvad_param_isDebugOn", "yes", WVAD_ERROR_INVALID_PARA_VALUE},
        {"wvad_param_isLogVadFileIn", "TRUE", 0},
        {"wvad_param_nEndGap", "0", WVAD_ERROR_INVALID_PARA_VALUE},
        {"wvad_param_nEndGap", "40", WVAD_ERROR_INVALID_PARA_VALUE},
        {"wvad_param_nEndGap", "x", WVAD_ERROR_INVALID_PARA_VALUE},
        {"wvad_param_nEndGap", "39", 0},
        {"wvad_param_nEndGap", "20", 0},
        {"wvad_param_normal_none", "1", WVAD_ERROR_INVALID_PARA},
        {"wvad_param_special_none", "1", WVAD_ERROR_INVALID_PARA},
        {"wvad_param_normal_count", "1", WVAD_ERROR_INVALID_PARA},
        {"wfea_param_feaType", "4", WVAD_ERROR_INVALID_PARA},
    };
    for (const Case& c : cases) EXPECT_EQ(c.code, wIvwVadSetParameter(inst_, c.key, c.value)) << c.key << c.value;
    char buf[64];
    EXPECT_EQ(0, wIvwVadGetParameter(inst_, "wvad_param_nEndGap", buf, sizeof(buf)));
    EXPECT_STREQ("20", buf);
    // "false" needs 6 bytes with its zero. For a key of the normal group a short buffer gives the
    // general parameter error, unlike wvad_param_sid, which reports WVAD_ERROR_BUFFER_SMALL.
    EXPECT_EQ(WVAD_ERROR_INVALID_PARA, wIvwVadGetParameter(inst_, "wvad_param_isDebugOn", buf, 5));
    EXPECT_EQ(0, wIvwVadGetParameter(inst_, "wvad_param_isDebugOn", buf, 6));
    EXPECT_STREQ("false", buf);
    // This key has no value to return: with room for a byte it is an invalid parameter, and the
    // length is checked before that.
    EXPECT_EQ(WVAD_ERROR_INVALID_PARA, wIvwVadGetParameter(inst_, "wvad_param_special_none", buf, 4));
    EXPECT_EQ(WVAD_ERROR_BUFFER_SMALL, wIvwVadGetParameter(inst_, "wvad_param_special_none", buf, 0));
    // The id text starts empty and is handed back only with room for its zero.
    EXPECT_EQ(0, wIvwVadGetParameter(inst_, "wvad_param_sid", buf, 1));
    EXPECT_STREQ("", buf);
    ASSERT_EQ(0, wIvwVadSetParameter(inst_, "wvad_param_sid", "dir/utt1.wav"));
    // The text has 12 characters, so 13 bytes are the least that work.
    EXPECT_EQ(WVAD_ERROR_BUFFER_SMALL, wIvwVadGetParameter(inst_, "wvad_param_sid", buf, 12));
    EXPECT_EQ(0, wIvwVadGetParameter(inst_, "wvad_param_sid", buf, 13));
    EXPECT_STREQ("dir/utt1.wav", buf);
    // Stop brings the singleton's values back.
    ASSERT_EQ(0, wIvwVadStart(inst_));
    ASSERT_EQ(0, wIvwVadStop(inst_));
    EXPECT_EQ(0, wIvwVadGetParameter(inst_, "wvad_param_nEndGap", buf, sizeof(buf)));
    EXPECT_STREQ("30", buf);

    // The parameter calls answer a null instance with WVAD_ERROR_NULL_OUT, where the calls tested
    // above give WVAD_ERROR_NULL_HANDLE.
    EXPECT_EQ(WVAD_ERROR_NULL_OUT, wIvwVadSetParameter(nullptr, "k", "v"));
    EXPECT_EQ(WVAD_ERROR_INVALID_PARA_VALUE, wIvwVadSetParameter(inst_, nullptr, "v"));
    EXPECT_EQ(WVAD_ERROR_INVALID_PARA_VALUE, wIvwVadSetParameter(inst_, "k", nullptr));
    EXPECT_EQ(WVAD_ERROR_NULL_OUT, wIvwVadGetParameter(nullptr, "k", buf, 4));
    EXPECT_EQ(WVAD_ERROR_INVALID_PARA_VALUE, wIvwVadGetParameter(inst_, nullptr, buf, 4));
    EXPECT_EQ(WVAD_ERROR_INVALID_PARA_VALUE, wIvwVadGetParameter(inst_, "k", nullptr, 4));
}

TEST_F(Vad, AGapSetActsAtTheNextJudgement) {
    ASSERT_EQ(0, wIvwVadSetParameter(inst_, "wvad_param_nEndGap", "20"));
    std::vector<char> audio = frames(20, 3000);
    std::vector<char> quiet = frames(40, 0);
    audio.insert(audio.end(), quiet.begin(), quiet.end());
    std::vector<int> states = paced(audio);
    // Last loud frame 19: the end comes 20 frames later.
    for (int i = 20; i < 39; ++i) EXPECT_NE(VAD_STATE_END, states[i]) << i;
    // Frame 39 looks at frames 20-39, all quiet. Frame 38 still has the loud frame 19 in its
    // window of 19-38.
    EXPECT_EQ(VAD_STATE_END, states[39]);
}

TEST_F(Vad, AnEndGapOutsideTheHistoryIsNotTakenFromTheSettingsFile) {
    // SetUp has already opened the module, and a second initialise would be refused before it read
    // the file.
    wIvwVadUninitialize();
    ivw_test::write_file("ivw_g.cfg", "[vad]\nwvad_param_nEndGap=45\nwvad_param_nEnergyThreshold=7\n");
    ASSERT_EQ(0, wIvwVadInitialize("ivw_g.cfg"));
    // 45 would look back past the 40 frames of history, so the gap stays at 30, while the valid
    // threshold from the same file is taken.
    EXPECT_EQ(30, CFG_VAD::get_inst().wvad_param_nEndGap);
    EXPECT_EQ(7, CFG_VAD::get_inst().wvad_param_nEnergyThreshold);
}

TEST_F(Vad, WritesTooFarAheadOfTheReadsAreRefused) {
    std::vector<char> loud = frames(60, 3000);
    // Nothing read yet: 40 frames fit, the 41st would overwrite frame 0.
    ASSERT_EQ(0, wIvwVadWrite(inst_, loud.data(), 40 * 320));
    // One sample more completes no frame, so the frame count is still 40; it is the limit on
    // samples, 6401 against 6400, that refuses it.
    EXPECT_EQ(WVAD_ERROR_INVALID_PARA, wIvwVadWrite(inst_, loud.data(), 2));
    char buf[1 << 15];
    int got = 0;
    VadReadStatus st;
    ASSERT_EQ(0, wIvwVadRead(inst_, buf, sizeof(buf), &got, &st));
    // Every frame held went out: the segment opened at frame 0 and frames 1-39 were delivered.
    EXPECT_EQ(39 * 320, got);
    EXPECT_EQ(0, memcmp(buf, loud.data(), static_cast<size_t>(got)));
    // Read up to frame 40: now 10 frames more (40 - the gap of 30) may be written, not 11.
    EXPECT_EQ(WVAD_ERROR_INVALID_PARA, wIvwVadWrite(inst_, loud.data(), 11 * 320));
    EXPECT_EQ(0, wIvwVadWrite(inst_, loud.data(), 10 * 320));
    // With a gap of 5 the loud counts are needed from frame 30 and the audio from frame 26, which
    // allows 70 and 66 frames in all, so the 51st fits.
    ASSERT_EQ(0, wIvwVadSetParameter(inst_, "wvad_param_nEndGap", "5"));
    EXPECT_EQ(0, wIvwVadWrite(inst_, loud.data(), 320));  // the start test still looks back 10
    ASSERT_EQ(0, wIvwVadRead(inst_, buf, sizeof(buf), &got, &st));
    EXPECT_EQ(11 * 320, got);
    // With a short gap the 14 frames a start hands out before its frame bind: 26 frames ahead.
    EXPECT_EQ(0, wIvwVadWrite(inst_, loud.data(), 26 * 320));
    EXPECT_EQ(WVAD_ERROR_INVALID_PARA, wIvwVadWrite(inst_, loud.data(), 320));
}

TEST_F(Vad, DebugLineAndSpeechFile) {
    ASSERT_EQ(0, wIvwVadSetParameter(inst_, "wvad_param_isDebugOn", "1"));
    ASSERT_EQ(0, wIvwVadSetParameter(inst_, "wvad_param_isLogVadFileOut", "1"));
    ASSERT_EQ(0, wIvwVadSetParameter(inst_, "wvad_param_sid", "rec/utt1.wav"));
    // Start opens the speech file and builds its name from the id, so the switches and the id have
    // to be set first.
    ASSERT_EQ(0, wIvwVadStart(inst_));
    std::vector<char> audio = frames(8, 3000);
    std::vector<char> quiet = frames(2, 0);
    audio.insert(audio.begin(), quiet.begin(), quiet.end());
    paced(audio);
    // All ten frames are already judged, so the read after this flush delivers no audio and just
    // closes the open segment.
    ASSERT_EQ(0, wIvwVadFlush(inst_));
    char buf[4096];
    int got = 0;
    VadReadStatus st;
    ASSERT_EQ(0, wIvwVadRead(inst_, buf, sizeof(buf), &got, &st));
    ASSERT_EQ(0, wIvwVadStop(inst_));
    std::vector<std::string> lines = ivw_test::lines_of(ivw_test::read_file("vad_debug.txt"));
    ASSERT_EQ(1u, lines.size());
    // Six loud frames are reached at frame 7, and 7 - 15 is floored at 0; the flush closes the
    // segment at 10, the number of frames read. Silence has the logarithm of zero, -inf, and a
    // constant 3000 gives ln(9000000), about 16.0.
    EXPECT_EQ(0u, lines[0].find("rec/utt1.wav|vad:0 10 |energy:-inf -inf 16.0 16.0 ")) << lines[0];
    // The speech file holds what the reads delivered: frames 1-9.
    std::string found;
    // The name has a random part, so the file is found by its prefix in the directory listing.
    FILE* ls = popen("ls", "r");
    char name[256];
    while (fgets(name, sizeof(name), ls) != nullptr)
        if (strncmp(name, "out_", 4) == 0) found = std::string(name, strcspn(name, "\n"));
    pclose(ls);
    ASSERT_FALSE(found.empty());
    // Of the id rec/utt1.wav just the base name, without directory and extension, ends the file's
    // name.
    EXPECT_EQ(std::string("_utt1"), found.substr(found.size() - 5));
    std::string speech = ivw_test::read_file(found);
    ASSERT_EQ(9u * 320, speech.size());
    EXPECT_EQ(0, memcmp(speech.data(), audio.data() + 320, speech.size()));
}
