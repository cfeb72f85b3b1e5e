// The instance's audio path over the module doubles: pieces, per-frame decoding and polling,
// results and their callbacks, the VAD drain, the end of audio, write failures, the voiceprint
// modes and the dump file name.
#include <gtest/gtest.h>

#include "ivw_engine_fixture.h"
#include "w_ivw_def.h"

namespace {

using ivw_engine_test::EngineTest;
using ivw_engine_test::key;
using ivw_engine_test::remember;
using ivw_engine_test::Seen;

// Drives one engine instance through whole runs and compares the recorded calls of the module
// doubles with the expected order. Audio given to a write is cut into pieces, passes the detector
// if it is on, becomes frames in the front-end, and each frame is decoded and polled for results
// that reach the callbacks. Settings, scripted results and extra resources have to be in place
// before the helper starts the run, because it clears the trace once the instance is running.
// Stopping the run delivers what is still pending, and the fixture then removes the resources that
// were started with.
class AudioTest : public EngineTest {
protected:
    // Sets up the three resources a plain decoding run uses, then creates, wires and starts the
    // instance. Keys in extra are appended after those three, and the test must already have added
    // their resources itself.
    void start(const std::vector<IVW_RES_SET>& extra = {}) {
        ASSERT_EQ(add(100, "IVW_MLP", "mlp"), 0);
        ASSERT_EQ(add(200, "IVW_FILLER", "filler"), 0);
        ASSERT_EQ(add(300, "IVW_KEYWORD", "keyword"), 0);
        keys_ = {key(100, "IVW_MLP"), key(200, "IVW_FILLER"), key(300, "IVW_KEYWORD")};
        keys_.insert(keys_.end(), extra.begin(), extra.end());
        inst_ = create();
        // Callback i is its own instantiation of remember, paired with entry i of the name table,
        // so a recorded line can tell which callback was called.
        for (int i = 0; i < 7; ++i) {
            static const PIVWCallBack cbs[] = {remember<0>, remember<1>, remember<2>, remember<3>,
                                               remember<4>, remember<5>, remember<6>};
            ASSERT_EQ(inst_->wIvwRegisterCallBacks(IVW::CallBackFuncNameTable[i], cbs[i], &seen_), 0);
        }
        ASSERT_EQ(inst_->wIvwStart(keys_.data(), static_cast<int>(keys_.size())), 0);
        // The calls made while starting are dropped, so that traces in the tests begin with the
        // first write.
        ivw_doubles::clear_trace();
    }
    // The run is stopped before its resources are deleted, and both happen before the base fixture
    // is torn down. A test that has already stopped the run gets a second stop here; one that
    // failed before creating an instance skips this part.
    void TearDown() override {
        if (inst_ != nullptr) {
            inst_->wIvwStop();
            for (const IVW_RES_SET& k : keys_) mgr_->wIvwResourceDelete(k);
        }
        EngineTest::TearDown();
    }
    // One spare byte keeps the vector from being empty, so a write of 0 bytes still passes a real
    // pointer and is not taken for the null case.
    int write(int bytes, int flag = 0) {
        std::vector<char> pcm(static_cast<size_t>(bytes) + 1, 1);
        return inst_->wIvwWrite(pcm.data(), bytes, flag);
    }
    IvwInstBase* inst_ = nullptr;
    std::vector<IVW_RES_SET> keys_;
    Seen seen_;
};

TEST_F(AudioTest, PiecesOfAtMost320BytesEachDecodedAndPolledInOrder) {
    init();
    start();
    // 1000 bytes are three pieces of 320 and one of 40. A full piece yields one frame, and the
    // front-end is read again until it reports 0; the last 40 bytes yield none.
    ASSERT_EQ(write(1000), 0);
    std::vector<std::string> expected;
    for (int frame = 1; frame <= 3; ++frame) {
        const std::vector<std::string> one = {"fea_write 320", "fea_read 1", "dec_frame " + std::to_string(frame),
                                              "poll 3",        "poll 2",     "poll 0",
                                              "poll 1",        "fea_read 0"};
        expected.insert(expected.end(), one.begin(), one.end());
    }
    expected.push_back("fea_write 40");
    expected.push_back("fea_read 0");
    EXPECT_EQ(traced({"fea_write", "fea_read", "dec_frame", "poll"}), expected);
    ivw_doubles::clear_trace();
    ASSERT_EQ(write(0), 0);
    EXPECT_TRUE(ivw_doubles::trace().empty()) << "nothing to do";
}

TEST_F(AudioTest, ResultsOfOneFrameArriveInPollOrderWithinTheWrite) {
    init();
    // The results for frame 2 are queued as wake, pre, warm but are expected as pre, warm, wake,
    // so the order of delivery comes from polling and not from the order of queueing.
    ivw_doubles::dec_result(DEC_RLT_WAKE_UP, 2, 0, "wake");
    ivw_doubles::dec_result(DEC_RLT_PRE_WAKEUP, 2, 0, "pre");
    ivw_doubles::dec_result(DEC_RLT_WARM_UP, 2, 0, "warm");
    ivw_doubles::dec_result(DEC_RLT_LOG_PCM, 1, 0, "pcm");
    start();
    ASSERT_EQ(write(320), 0);
    EXPECT_EQ(seen_.lines, std::vector<std::string>{"func_log_pcm:pcm"});
    ASSERT_EQ(write(320), 0);
    EXPECT_EQ(seen_.lines, (std::vector<std::string>{"func_log_pcm:pcm", "func_pre_wakeup:pre", "func_warm_up:warm",
                                                     "func_wake_up:wake"}));
    char out[64];
    int len = 0;
    // The slots keep their results after the callbacks ran. The rlt_log_pcm text from frame 1 is
    // still there after frame 2.
    for (const char* slot : {"rlt_pre_wakeup", "rlt_warm_up", "rlt_wake_up", "rlt_log_pcm"}) {
        ASSERT_EQ(inst_->wIvwGetResult(slot, out, sizeof(out), len), 0);
        EXPECT_GT(len, 0) << slot;
    }
}

TEST_F(AudioTest, AFailingPieceEndsTheWrite) {
    init();
    start();
    // The trailing 1 lets one call succeed first. The second piece then fails, and the two
    // remaining pieces of the 1000 bytes are not attempted.
    ivw_doubles::fail("wIvwFeaAudioWrite", 20013, 1);
    EXPECT_EQ(write(1000), 20013);
    EXPECT_EQ(traced({"fea_write"}), (std::vector<std::string>{"fea_write 320", "fea_write 320"}));
    ivw_doubles::fail("wDecProcessFrame", 30013);
    // The earlier write decoded one frame before it failed, so the next frame to reach the decoder
    // is number 2.
    ivw_doubles::dec_result(DEC_RLT_WAKE_UP, 2, 0, "wake after a failed frame");
    EXPECT_EQ(write(320), 0) << "decoder frame failures are not the caller's";
    EXPECT_EQ(seen_.lines, std::vector<std::string>{"func_wake_up:wake after a failed frame"})
        << "the frame's results are polled all the same";
    EXPECT_EQ(inst_->wIvwWrite(nullptr, 4, 0), WIVW_ERROR_NULL_HANDLE);
    char byte = 0;
    EXPECT_EQ(inst_->wIvwWrite(&byte, -1, 0), WIVW_ERROR_INVALID_PARA_VALUE);
}

TEST_F(AudioTest, EndOfAudioFlushesAndDeliversTheDecoderState) {
    init();
    start();
    ASSERT_EQ(write(100, IVW_WRITE_STOP), 0);
    // 100 bytes are too few for a frame, so the front-end flush is what produces it. That frame
    // has to be decoded before the decoder is flushed, and the flush can bring out further
    // results, hence the second round of polling. The decoder state comes last.
    EXPECT_EQ(traced({"fea_", "dec_", "poll"}),
              (std::vector<std::string>{"fea_write 100", "fea_read 0", "fea_flush", "fea_read 1", "dec_frame 1",
                                        "poll 3", "poll 2", "poll 0", "poll 1", "fea_read 0", "dec_flush", "poll 3",
                                        "poll 2", "poll 0", "poll 1", "dec_state"}));
    EXPECT_EQ(seen_.lines, std::vector<std::string>{"func_dec_state:{\"dec_state\":\"end\"}"});
    ivw_doubles::clear_trace();
    ASSERT_EQ(write(0, IVW_WRITE_STOP), 0);
    EXPECT_EQ(traced({"fea_write", "fea_flush", "dec_flush"}), (std::vector<std::string>{"fea_flush", "dec_flush"}))
        << "no audio: only the flush";
}

TEST_F(AudioTest, DroppedAudioStillFlushesAtTheEnd) {
    CFG_IVW::get_inst().wivw_param_bUseAgc = true;
    init();
    // This result is bound to frame 1. As the audio is dropped no frame is made, and the wake-up
    // is not delivered even though the flush at the end still runs.
    ivw_doubles::dec_result(DEC_RLT_WAKE_UP, 1, 0, "wake");
    start();
    ASSERT_EQ(write(960), 0);
    EXPECT_TRUE(traced({"fea_write"}).empty());
    ASSERT_EQ(write(0, IVW_WRITE_STOP), 0);
    EXPECT_EQ(seen_.lines, std::vector<std::string>{"func_dec_state:{\"dec_state\":\"end\"}"});
}

TEST_F(AudioTest, SpeechStartOffsetsTheWakeUpAndSpeechEndResets) {
    CFG_IVW::get_inst().wivw_param_bVadOn = true;
    init();
    // Speech begins at 37 and the decoder reports a start of 5 relative to it, so the delivered
    // text has to say 42.
    ivw_doubles::vad_steps({{VAD_STATE_BEGIN, 37, -1}});
    ivw_doubles::dec_result(DEC_RLT_WAKE_UP, 2, 5, "{\"rlt\":[{\"istart\":%d}]}");
    start();
    ASSERT_EQ(write(320), 0);
    ASSERT_EQ(write(320), 0);
    EXPECT_EQ(seen_.lines, (std::vector<std::string>{"func_vad_begin:{\"rlt\":[\"ibegin\":37]}",
                                                     "func_wake_up:{\"rlt\":[{\"istart\":42}]}"}));
    // Speech end: the rest of the speech, a flush, and a fresh front-end and decoder.
    ivw_doubles::vad_steps({{VAD_STATE_END, 70, -1}});
    ivw_doubles::clear_trace();
    ASSERT_EQ(write(160), 0);
    // The remaining speech goes into the front-end before either flush, and both resets follow the
    // flushes. Resetting earlier would throw away frames and results that are still pending. The
    // detector is then read once more and has nothing left.
    EXPECT_EQ(traced({"vad_", "fea_write", "fea_flush", "fea_reset", "dec_flush", "dec_reset"}),
              (std::vector<std::string>{"vad_write 160", "vad_read 3 160", "fea_write 160", "fea_flush", "dec_flush",
                                        "fea_reset", "dec_reset 1", "vad_read 0 0"}));
    // Silence: the detector keeps it.
    ivw_doubles::clear_trace();
    ASSERT_EQ(write(320), 0);
    EXPECT_TRUE(traced({"fea_write"}).empty());
    // In contrast to a decoder frame failure, which the write swallows, the detector's error code
    // is returned unchanged, for reads and for writes.
    ivw_doubles::fail("wIvwVadRead", 40013);
    EXPECT_EQ(write(320), 40013) << "VAD failures reach the caller";
    ivw_doubles::fail("wIvwVadWrite", 40014);
    EXPECT_EQ(write(320), 40014);
}

TEST_F(AudioTest, VoiceprintAfterTheWakeUpInModeOne) {
    CFG_IVW::get_inst().wivw_param_mode = 1;
    init();
    // The voiceprint resources are added before the helper runs, since it starts the instance with
    // their keys.
    ASSERT_EQ(add(600, "IVW_VID", "vid"), 0);
    ASSERT_EQ(add(700, "IVW_IVECTOR", "ivec"), 0);
    ivw_doubles::dec_result(DEC_RLT_WAKE_UP, 1, 0, "wake");
    ivw_doubles::vpr_vector({1.5f, -2.0f});
    ivw_doubles::vpr_result("{\"rlt\":[{\"sid\":\"s\"}]}");
    start({key(600, "IVW_VID"), key(700, "IVW_IVECTOR")});
    ASSERT_EQ(write(320), 0);
    EXPECT_EQ(seen_.lines, (std::vector<std::string>{"func_wake_up:wake", "func_vpr_rlt:{\"rlt\":[{\"sid\":\"s\"}]}"}));
    // The wake-up text is handed to the voiceprint flush, so the vector and the result are fetched
    // only after the decoder has reported a wake-up.
    EXPECT_EQ(traced({"vpr_", "dec_frame"}),
              (std::vector<std::string>{"vpr_push " + std::to_string(ivw_doubles::front_value(1, 0)) + " 1",
                                        "dec_frame 1", "vpr_flush wake", "vpr_vector", "vpr_result"}))
        << "the frame goes to the voiceprint, then the decoder";
    char out[64];
    int len = 0;
    ASSERT_EQ(inst_->wIvwGetResult("rlt_vpr_ivec", out, sizeof(out), len), 0);
    // The slot holds raw floats, not text: two values of four bytes give a length of 8.
    ASSERT_EQ(len, 8);
    float vec[2];
    memcpy(vec, out, sizeof(vec));
    EXPECT_EQ(vec[0], 1.5f);
    EXPECT_EQ(vec[1], -2.0f);
}

TEST_F(AudioTest, VoiceprintResultsAtTheEndInModeTwo) {
    CFG_IVW::get_inst().wivw_param_mode = 2;
    ivw_doubles::vpr_type("1");
    init();
    ASSERT_EQ(add(600, "IVW_VPR_MLP", "vprmlp"), 0);
    ASSERT_EQ(add(700, "IVW_IVECTOR", "ivec"), 0);
    ivw_doubles::vpr_result("score");
    start({key(600, "IVW_VPR_MLP"), key(700, "IVW_IVECTOR")});
    ASSERT_EQ(write(640), 0);
    EXPECT_TRUE(seen_.lines.empty()) << "nothing before the end";
    // 640 bytes make two frames, and after each one the front-end is read again and returns 0.
    EXPECT_EQ(traced({"fea_front fb_40", "dec_"}), (std::vector<std::string>{"fea_front fb_40 1", "fea_front fb_40 0",
                                                                             "fea_front fb_40 2", "fea_front fb_40 0"}))
        << "model type 1 takes 40-value front frames; no decoder in mode 2";
    // In this mode the stop delivers the result, so the callback is checked after it and not after
    // the write.
    ASSERT_EQ(inst_->wIvwStop(), 0);
    EXPECT_EQ(seen_.lines, std::vector<std::string>{"func_vpr_rlt:score"});
}

// Model type and the front-frame stream its voiceprint front-end takes.
class VoiceprintStream : public AudioTest,
                         public ::testing::WithParamInterface<std::pair<std::string, std::string> > {};

TEST_P(VoiceprintStream, IsAsWideAsTheModelsFrontEnd) {
    // Kind 6 keeps 40 values a frame: a 64-value stream would be cut to its first 40 bands.
    CFG_IVW::get_inst().wivw_param_mode = 2;
    // The model type is scripted before the resource is added, and the stream name in the trace
    // shows which width was chosen for it.
    ivw_doubles::vpr_type(GetParam().first);
    init();
    ASSERT_EQ(add(600, "IVW_VPR_MLP", "vprmlp"), 0);
    ASSERT_EQ(add(700, "IVW_IVECTOR", "ivec"), 0);
    start({key(600, "IVW_VPR_MLP"), key(700, "IVW_IVECTOR")});
    ASSERT_EQ(write(320), 0);
    const std::string stream = "fea_front " + GetParam().second;
    EXPECT_EQ(traced({"fea_front"}), (std::vector<std::string>{stream + " 1", stream + " 0"}));
}

// Types 4, 5 and 7 take the 64-value stream, the others the 40-value one. The choice does not
// follow the numeric order: 6 lies between two wide types and is narrow.
INSTANTIATE_TEST_SUITE_P(Kinds, VoiceprintStream,
                         ::testing::Values(std::make_pair(std::string("1"), std::string("fb_40")),
                                           std::make_pair(std::string("2"), std::string("fb_40")),
                                           std::make_pair(std::string("3"), std::string("fb_40")),
                                           std::make_pair(std::string("4"), std::string("fb_64")),
                                           std::make_pair(std::string("5"), std::string("fb_64")),
                                           std::make_pair(std::string("6"), std::string("fb_40")),
                                           std::make_pair(std::string("7"), std::string("fb_64"))));

TEST_F(AudioTest, DumpsFollowTheInstancesOwnSettings) {
    init();
    ASSERT_EQ(add(600, "IVW_VPR_MLP", "vprmlp"), 0);
    ASSERT_EQ(add(700, "IVW_IVECTOR", "ivec"), 0);
    ivw_doubles::vpr_type("5");
    ASSERT_EQ(add(100, "IVW_MLP", "mlp"), 0);
    ASSERT_EQ(add(300, "IVW_KEYWORD", "keyword"), 0);
    keys_ = {key(100, "IVW_MLP"), key(300, "IVW_KEYWORD"), key(600, "IVW_VPR_MLP"), key(700, "IVW_IVECTOR")};
    inst_ = create();
    // Only the instance turns the front-feature dump on; the engine-wide setting stays off.
    ASSERT_EQ(inst_->wIvwSetParameter("wivw_param_mode", "2"), 0);
    ASSERT_EQ(inst_->wIvwSetParameter("wivw_param_bDumpFtrHtkOut", "1"), 0);
    // The dump is named after the bare file name in this setting: run/first.pcm gives
    // first_ftr_htk.bin, without the directory and the extension.
    ASSERT_EQ(inst_->wIvwSetParameter("wivw_param_sid", "run/first.pcm"), 0);
    ASSERT_EQ(inst_->wIvwStart(keys_.data(), 4), 0);
    ASSERT_EQ(write(960), 0);
    ASSERT_EQ(inst_->wIvwStop(), 0);
    const std::string dump = ivw_test::read_file("first_ftr_htk.bin");
    // A 12-byte header and three frames of 160 bytes make 492 bytes; the 960 bytes written are
    // three frames of 320.
    ASSERT_EQ(dump.size(), 12u + 3 * 160) << "written although the restored setting is off";
    // The header opens with the frame count in big-endian order, here 3. The explicit length of 4
    // is needed because the literal begins with zero bytes, where a plain conversion would stop.
    EXPECT_EQ(dump.substr(0, 4), std::string("\0\0\0\3", 4));
    // The next run has the engine-wide settings again (the mode set anew): no dump.
    ASSERT_EQ(inst_->wIvwSetParameter("wivw_param_mode", "2"), 0);
    ASSERT_EQ(inst_->wIvwSetParameter("wivw_param_sid", "run/second.pcm"), 0);
    ASSERT_EQ(inst_->wIvwStart(keys_.data(), 4), 0);
    ASSERT_EQ(write(960), 0);
    ASSERT_EQ(inst_->wIvwStop(), 0);
    // Values set on the instance last for one run. The dump switch was not set again after the
    // stop, so the second run writes no file.
    EXPECT_FALSE(ivw_test::exists("second_ftr_htk.bin"));
}

TEST_F(AudioTest, ScoreDumpAppendsTheFirstValuesOfEachFrame) {
    CFG_IVW::get_inst().wivw_param_bDumpMlpOut = true;
    // The dimension limits how many scores of a frame are written, which gives three columns in
    // the file.
    CFG_IVW::get_inst().wivw_param_mlpDim = 3;
    init();
    start();
    // The helper's run is ended first, so that the earlier text is in place when the run under
    // test starts; finding it again afterwards proves appending.
    ASSERT_EQ(inst_->wIvwStop(), 0);
    ivw_test::write_file("_mlp.txt", "earlier\n");
    ASSERT_EQ(inst_->wIvwStart(keys_.data(), 3), 0);
    ASSERT_EQ(write(700), 0);
    ASSERT_EQ(inst_->wIvwStop(), 0);
    // Column c of frame f holds f times c. 700 bytes give two full frames, and the remaining 60
    // become the third when the run stops.
    EXPECT_EQ(ivw_test::read_file("_mlp.txt"), "earlier\n1 2 3 \n2 4 6 \n3 6 9 \n")
        << "appended; the flushed rest of the audio made the third frame";
}

// A name comes out only when the path has both a separator and a dot after it. Either slash counts
// as a separator, and the cut is made at the last dot, so "/a/b.c.d" gives "b.c". A leading dot
// leaves nothing in front of it, so "dir/.hidden" gives an empty name.
TEST(PathName, BareFileNameWithoutExtension) {
    const struct {
        const char* path;
        const char* name;
    } rows[] = {
        {"\\\\srv\\d\\f.wav", "f"},
        {"dir/name.ext", "name"},
        {"name.ext", ""},
        {"dir/name", ""},
        {"/a/b.c.d", "b.c"},
        {"a//b///c.x", "c"},
        {"ivw_handle_0", ""},
        {"/x.y", "x"},
        {"dir/.hidden", ""},
        {"a\\b/c.d", "c"},
        {"", ""},
    };
    for (const auto& row : rows) EXPECT_EQ(spIvw::pathname_to_noextname(row.path), row.name) << row.path;
    EXPECT_EQ(spIvw::pathname_to_noextname(nullptr), "");
}

}  // namespace
