// The feature module's flat interface and instances: start, stop and parameter rules, the frame
// queue in scoring and feature-only operation, the refusals of broken chains, and the frame dump.
// The scorer is the real module over its scripted decoder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "fea_inst.h"
#include "fea_test_util.h"
#include "ivw_test_util.h"
#include "scripted_decoder.h"
#include "wfea_api.h"
#include "wmlp_api.h"

using IVW::FeaInst;

namespace {

// Fixture that runs the whole module for each test. Both settings singletons are copied first and
// put back last, so a global parameter set in one test can't leak into the next.
class FeaModule : public ivw_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        saved_ = CFG_FEA::get_inst();
        saved_mlp_ = CFG_MLP::get_inst();
        // The path doesn't exist on purpose: initialization must return 0 without a configuration
        // file.
        ASSERT_EQ(0, wIvwFeaInitialize("/nonexistent/ivw_g.cfg"));
        set_.pModel = &model_;
        strcpy(set_.szType, "MLP_DNN");
        set_.nResID = 3;
        std::vector<short> a = fea_test::audio(16000, 5);
        // The interface takes audio as bytes, so the 16-bit samples are viewed as chars. Two bytes
        // make one sample, and a 320-byte chunk is 160 samples.
        audio_.assign(reinterpret_cast<const char*>(a.data()), reinterpret_cast<const char*>(a.data() + a.size()));
    }
    // The instance goes before the module is uninitialized, and the singletons are restored after
    // both, so neither step runs on settings that were already swapped back.
    void TearDown() override {
        if (inst_ != nullptr) wIvwFeaDestroyInst(inst_);
        wIvwFeaUninitialize();
        CFG_FEA::get_inst() = saved_;
        CFG_MLP::get_inst() = saved_mlp_;
        TempDirTest::TearDown();
    }
    // Overwrites inst_ without destroying an earlier instance, so a test that makes several must
    // destroy the old one itself. The result is null when the module made another class than
    // FeaInst.
    FeaInst* make() {
        EXPECT_EQ(0, wIvwFeaCreateInst(&inst_));
        return dynamic_cast<FeaInst*>(inst_);
    }
    // Writes 320-byte chunks of the test audio, from byte from to byte to.
    void write(size_t from, size_t to) {
        // Each step passes a full 320 bytes, so to - from must be a multiple of 320 and to must
        // lie within audio_. A failed ASSERT leaves this helper but not the test that called it.
        for (size_t p = from; p < to; p += 320) ASSERT_EQ(0, wIvwFeaAudioWrite(inst_, audio_.data() + p, 320));
    }
    // Reads score frames 8 at a time until none comes; the first value of each.
    std::vector<int> drain() {
        std::vector<int> got;
        const short* f[8];
        int n;
        // The read hands back pointers, not copies, so the values are taken before the next read.
        // A zero or negative count ends the loop.
        while ((n = wIvwFeaFeatureRead(inst_, f, 8)) > 0)
            for (int i = 0; i < n; ++i) got.push_back(f[i][0]);
        return got;
    }

    CFG_FEA saved_;
    CFG_MLP saved_mlp_;
    // As a member it is built before SetUp runs and outlives TearDown, so the scripted decoders
    // are in place for as long as an instance can exist.
    ivw_test::ScriptedDecoders makers_;
    // Null means there is nothing for TearDown to destroy; a test that destroys its instance must
    // reset it.
    FeaInstBase* inst_ = nullptr;
    tagIVW_FEA_SET set_ = {};
    // Its address is what matters: a test compares it with the pointer that arrives at the
    // decoder.
    int model_ = 0;
    std::vector<char> audio_;
};

}  // namespace

// Two limits guard the list. The instance refuses 33 entries before the scorer sees them, while 9
// entries get as far as the scorer and come back with the scorer's own code.
TEST_F(FeaModule, StartAndStopRules) {
    FeaInst* fea = make();
    ASSERT_NE(nullptr, fea);
    ASSERT_NE(nullptr, fea->scorer());
    std::vector<tagIVW_FEA_SET> list(33, set_);
    EXPECT_EQ(WFEA_ERROR_NULL_HANDLE, wIvwFeaStart(nullptr, list.data(), 1));
    EXPECT_EQ(WFEA_ERROR_INVALID_PARA_VALUE, wIvwFeaStart(inst_, nullptr, 1));
    EXPECT_EQ(WFEA_ERROR_INVALID_PARA_VALUE, wIvwFeaStart(inst_, list.data(), 33));
    EXPECT_FALSE(ivw_test::ScriptedDecoder::last->started);   // the scorer was left alone
    // The same code answers both wrong states: a stop while stopped and a start while started.
    EXPECT_EQ(WFEA_ERROR_ALREADY_START, wIvwFeaStop(inst_));  // and the instance stayed stopped
    // The scorer keeps 8 entries: a longer list is refused there.
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA_VALUE, wIvwFeaStart(inst_, list.data(), 9));
    // This start follows one the scorer refused, so it also shows that a failed start leaves the
    // instance stopped and usable.
    ASSERT_EQ(0, wIvwFeaStart(inst_, list.data(), 1));
    EXPECT_EQ(&model_, ivw_test::ScriptedDecoder::last->model);
    EXPECT_EQ(WFEA_ERROR_ALREADY_START, wIvwFeaStart(inst_, list.data(), 1));
    // Parameters are locked while the instance runs; the same key and value are accepted before a
    // start.
    EXPECT_EQ(WFEA_ERROR_ALREADY_START, wIvwFeaSetParameter(inst_, "wfea_param_isPitch", "1"));
    ASSERT_EQ(0, wIvwFeaStop(inst_));
    EXPECT_FALSE(ivw_test::ScriptedDecoder::last->started);
    EXPECT_EQ(WFEA_ERROR_ALREADY_START, wIvwFeaStop(inst_));
}

TEST_F(FeaModule, WithoutAScorerOnlyFeatureOnlyOperationStarts) {
    // Must come before make(), because the instance gets its scorer when it is created.
    IVW::set_decoder_maker(8, nullptr);  // the kind has no network decoder
    FeaInst* fea = make();
    ASSERT_NE(nullptr, fea);
    EXPECT_EQ(nullptr, fea->scorer());
    // The value is a valid one. The refusal comes from the absent scorer, since an instance with a
    // scorer accepts this very call.
    EXPECT_EQ(WFEA_ERROR_INVALID_PARA_VALUE, wIvwFeaSetParameter(inst_, "wfea_param_isPitch", "1"));
    // The entry count picks the operation: one entry asks for scoring, which needs a scorer, and
    // zero entries asks for features alone.
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA_VALUE, wIvwFeaStart(inst_, &set_, 1));
    ASSERT_EQ(0, wIvwFeaStart(inst_, &set_, 0));
    write(0, 320 * 12);
    void* out = nullptr;
    EXPECT_EQ(1, wIvwFeaReadFrontFea(inst_, &out, "fb_40"));
    const short* f[8];
    // No scores exist in this operation, so the read reports a count of 0 rather than an error.
    EXPECT_EQ(0, wIvwFeaFeatureRead(inst_, f, 8));
    ASSERT_EQ(0, wIvwFeaStop(inst_));
}

// Setting accepts every type here, even 9 and -1, and the start judges the combination. For type
// 8, normalization together with recursion is refused, and changing either flag makes it start;
// type 5 starts with the same pair of flags.
TEST_F(FeaModule, BrokenChainsAreRefusedAtStart) {
    struct Case {
        const char* type;
        bool noCmn;
        bool recursion;
        int code;
    } cases[] = {
        {"3", true, true, WFEA_ERROR_INVALID_PARA_VALUE},
        {"6", true, true, WFEA_ERROR_INVALID_PARA_VALUE},
        {"0", true, true, WFEA_ERROR_INVALID_PARA_VALUE},
        {"9", true, true, WFEA_ERROR_INVALID_PARA_VALUE},
        {"-1", true, true, WFEA_ERROR_INVALID_PARA_VALUE},
        {"7", true, true, WFEA_ERROR_INVALID_PARA_VALUE},
        {"8", false, true, WFEA_ERROR_INVALID_PARA_VALUE},
        {"8", true, true, 0},
        {"8", false, false, 0},
        {"1", true, true, 0},
        {"2", true, true, 0},
        {"5", false, true, 0},
    };
    make();
    // One instance serves all cases, so each refused start must leave it fit for the next. All
    // three parameters are set again each time because a stop restores the module's settings.
    for (const Case& c : cases) {
        ASSERT_EQ(0, wIvwFeaSetParameter(inst_, "wfea_param_feaType", c.type));
        ASSERT_EQ(0, wIvwFeaSetParameter(inst_, "wfea_param_isNoCMN", c.noCmn ? "1" : "0"));
        ASSERT_EQ(0, wIvwFeaSetParameter(inst_, "wfea_param_isCMNRecursion", c.recursion ? "1" : "0"));
        EXPECT_EQ(c.code, wIvwFeaStart(inst_, &set_, 1)) << c.type << c.noCmn << c.recursion;
        // A refusal must not leave the scorer running behind a stopped instance.
        EXPECT_EQ(c.code == 0, ivw_test::ScriptedDecoder::last->started) << c.type;
        if (c.code == 0) {
            write(0, 6400);
            drain();
            // Needed before the next case, whose parameter calls would be refused on a running
            // instance.
            ASSERT_EQ(0, wIvwFeaStop(inst_));
        }
    }
}

// The calls that return a status report the wrong state, while the two reads return a count and so
// answer 0. A caller can't tell from a read that the instance was never started.
TEST_F(FeaModule, AnInstanceNeverStartedRefusesItsCalls) {
    make();
    const short* f[8];
    void* front = nullptr;
    EXPECT_EQ(WFEA_ERROR_ALREADY_START, wIvwFeaAudioWrite(inst_, audio_.data(), 320));
    EXPECT_EQ(WFEA_ERROR_ALREADY_START, wIvwFeaFlush(inst_));
    EXPECT_EQ(WFEA_ERROR_ALREADY_START, wIvwFeaReset(inst_));
    EXPECT_EQ(0, wIvwFeaFeatureRead(inst_, f, 8));
    EXPECT_EQ(0, wIvwFeaReadFrontFea(inst_, &front, "fb_40"));
    EXPECT_EQ(0, wIvwFeaReadFrontFea(inst_, &front, "qh_fb24"));
    EXPECT_EQ(WFEA_ERROR_NULL_HANDLE, wIvwFeaAudioWrite(nullptr, audio_.data(), 320));
    // The instance is stopped here too, yet the code names the argument: the null audio pointer is
    // judged before the state.
    EXPECT_EQ(WFEA_ERROR_INVALID_PARA, wIvwFeaAudioWrite(inst_, nullptr, 320));
    EXPECT_EQ(0, wIvwFeaFeatureRead(nullptr, f, 8));
    EXPECT_EQ(0, wIvwFeaReadFrontFea(nullptr, &front, "fb_40"));
}

TEST_F(FeaModule, InstanceParameters) {
    make();
    // Keys starting with wmlp_param_ can reach the scorer, whose own codes then come back, as for
    // a stride of 0. A key nobody knows and a value that can't be parsed give different codes.
    struct Case {
        const char* key;
        const char* value;
        int code;
    } cases[] = {
        {"wfea_param_feaType", "abc", WFEA_ERROR_INVALID_PARA_VALUE},
        {"wfea_param_isPitch", "yes", WFEA_ERROR_INVALID_PARA_VALUE},
        {"wfea_param_isNoCMN", "0", 0},
        {"wfea_param_normal_none", "1", WFEA_ERROR_INVALID_PARA},
        {"wmlp_param_normal_none", "1", WFEA_ERROR_INVALID_PARA},
        {"wfea_param_special_none", "1", WFEA_ERROR_INVALID_PARA},
        {"wfea_param_unknown", "1", WFEA_ERROR_INVALID_PARA},
        {"wmlp_param_mlp_type", "5", 0},
        {"wmlp_param_nframe_stride", "0", WMLP_ERROR_INVALID_PARA_VALUE},
        {"wmlp_param_do_softmax", "maybe", WMLP_ERROR_INVALID_PARA_VALUE},
        {"wfea_param_sid", "rec/utt1.wav", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.code, wIvwFeaSetParameter(inst_, c.key, c.value)) << c.key << c.value;
    char buf[64];
    // The scorer has the type; the instance's copy still answers its own.
    ASSERT_EQ(0, wIvwMLPParameterGet(dynamic_cast<FeaInst*>(inst_)->scorer(), "wmlp_param_mlp_type", buf, 8));
    EXPECT_STREQ("5", buf);
    ASSERT_EQ(0, wIvwFeaGetParameter(inst_, "wmlp_param_mlp_type", buf, sizeof(buf)));
    EXPECT_STREQ("8", buf);
    // The id was set under the instance's key, and the scorer received it as well.
    ASSERT_EQ(0, wIvwMLPParameterGet(dynamic_cast<FeaInst*>(inst_)->scorer(), "wmlp_param_sid", buf, 64));
    EXPECT_STREQ("rec/utt1.wav", buf);
    // The id text: a buffer of exactly its length is too small.
    EXPECT_EQ(WFEA_ERROR_BUFFER_SMALL, wIvwFeaGetParameter(inst_, "wfea_param_sid", buf, 12));
    // The id has 12 characters, so 13 bytes hold it with its terminator.
    ASSERT_EQ(0, wIvwFeaGetParameter(inst_, "wfea_param_sid", buf, 13));
    EXPECT_STREQ("rec/utt1.wav", buf);
    // The same key gives two codes: a length of 4 is answered as a bad parameter, but a length of
    // 0 is reported as a small buffer.
    EXPECT_EQ(WFEA_ERROR_INVALID_PARA, wIvwFeaGetParameter(inst_, "wmlp_param_sid", buf, 4));
    EXPECT_EQ(WFEA_ERROR_BUFFER_SMALL, wIvwFeaGetParameter(inst_, "wmlp_param_sid", buf, 0));
    // Unlike the id, a flag that doesn't fit is answered as a bad parameter. The text "false"
    // takes 6 bytes with its terminator, so 5 is one short.
    EXPECT_EQ(WFEA_ERROR_INVALID_PARA, wIvwFeaGetParameter(inst_, "wfea_param_isNoCMN", buf, 5));
    ASSERT_EQ(0, wIvwFeaGetParameter(inst_, "wfea_param_isNoCMN", buf, 6));
    EXPECT_STREQ("false", buf);
    // A start and stop bring the singleton's values back.
    ASSERT_EQ(0, wIvwFeaStart(inst_, &set_, 1));
    ASSERT_EQ(0, wIvwFeaStop(inst_));
    // Five bytes are enough this time, because "true" is one character shorter.
    ASSERT_EQ(0, wIvwFeaGetParameter(inst_, "wfea_param_isNoCMN", buf, 5));
    EXPECT_STREQ("true", buf);

    EXPECT_EQ(WFEA_ERROR_NULL_HANDLE, wIvwFeaSetParameter(nullptr, "k", "v"));
    EXPECT_EQ(WFEA_ERROR_INVALID_PARA, wIvwFeaSetParameter(inst_, nullptr, "v"));
    // The key is unknown as well, but the null value decides the code.
    EXPECT_EQ(WFEA_ERROR_INVALID_PARA_VALUE, wIvwFeaSetParameter(inst_, "k", nullptr));
    EXPECT_EQ(WFEA_ERROR_NULL_HANDLE, wIvwFeaGetParameter(nullptr, "k", buf, 4));
    EXPECT_EQ(WFEA_ERROR_INVALID_PARA, wIvwFeaGetParameter(inst_, nullptr, buf, 4));
    EXPECT_EQ(WFEA_ERROR_INVALID_PARA_VALUE, wIvwFeaGetParameter(inst_, "k", nullptr, 4));
}

// The global calls fold their failures into one code each: an unknown name and an unparsable value
// both give SET_PARAM, and a short buffer and an unreadable key both give GET_PARAM. Null
// arguments keep their own codes.
TEST_F(FeaModule, GlobalParameters) {
    char buf[8];
    EXPECT_EQ(WFEA_ERROR_SET_PARAM, wIvwFeaSetParam("wfea_param_normal_none", "1"));
    EXPECT_EQ(WFEA_ERROR_SET_PARAM, wIvwFeaSetParam("wfea_param_feaType", "four"));
    EXPECT_EQ(WFEA_ERROR_INVALID_PARA, wIvwFeaSetParam(nullptr, "1"));
    EXPECT_EQ(WFEA_ERROR_INVALID_PARA_VALUE, wIvwFeaSetParam("wfea_param_feaType", nullptr));
    // Two bytes just hold the default "4" and its terminator; one byte is refused below.
    ASSERT_EQ(0, wIvwFeaGetParam("wfea_param_feaType", buf, 2));
    EXPECT_STREQ("4", buf);
    EXPECT_EQ(WFEA_ERROR_GET_PARAM, wIvwFeaGetParam("wfea_param_feaType", buf, 1));
    EXPECT_EQ(WFEA_ERROR_GET_PARAM, wIvwFeaGetParam("wfea_param_sid", buf, 8));
    // The singleton reaches an instance when it is made.
    ASSERT_EQ(0, wIvwFeaSetParam("wfea_param_feaType", "8"));
    make();
    char text[8];
    ASSERT_EQ(0, wIvwFeaGetParameter(inst_, "wfea_param_feaType", text, sizeof(text)));
    EXPECT_STREQ("8", text);
}

// Follows one frame count through the queue: what the decoder was given, less what was read as
// scores, must still be waiting in the instance.
TEST_F(FeaModule, ScoringOperationQueuesFramesUntilTheirScoresAreRead) {
    FeaInst* fea = make();
    ASSERT_EQ(0, wIvwFeaStart(inst_, &set_, 1));
    write(0, 320 * 20);
    std::vector<int> scores = drain();
    // The scripted decoder scores blocks of 4: the queue holds what it has not scored yet.
    const int pushed = ivw_test::ScriptedDecoder::last->nframe_;
    // More than 8 frames means at least two full blocks were scored before the flush.
    ASSERT_GT(pushed, 8);
    // With 18 frames pushed, 18 / 4 * 4 = 16 scores come out and 18 % 4 = 2 frames stay queued.
    EXPECT_EQ(static_cast<size_t>(pushed / 4 * 4), scores.size());
    EXPECT_EQ(pushed % 4, fea->queued());
    // The flush lets the last incomplete block be scored, so the next drain can empty the queue.
    ASSERT_EQ(0, wIvwFeaFlush(inst_));
    scores = drain();
    EXPECT_EQ(0, fea->queued());
    EXPECT_EQ(ivw_test::ScriptedDecoder::last->nframe_, ivw_test::ScriptedDecoder::last->nread_);
    void* front = nullptr;
    EXPECT_EQ(0, wIvwFeaReadFrontFea(inst_, &front, "fb_40"));
    // Reset drops the flush's padding: the next utterance's scores are its own frames'.
    ASSERT_EQ(0, wIvwFeaReset(inst_));
    write(320 * 20, 320 * 40);
    scores = drain();
    ASSERT_FALSE(scores.empty());
    // Holds again after the reset, which shows that the queue and the decoder's counters were
    // brought back in step.
    EXPECT_EQ(fea->queued(), ivw_test::ScriptedDecoder::last->nframe_ - ivw_test::ScriptedDecoder::last->nread_);
    ASSERT_EQ(0, wIvwFeaStop(inst_));
    // Frames still waiting for scores are dropped by the stop.
    EXPECT_EQ(0, fea->queued());
}

// The instance gets 12 small chunks and the reference chain gets the same bytes in one push, so
// equal frames also show that the chunk size doesn't matter.
TEST_F(FeaModule, FeatureOnlyOperationHandsOutFrontFramesOldestFirst) {
    const struct {
        const char* type;
        int values;
    } kinds[] = {{"4", 40}, {"5", 40}, {"8", 64}};
    make();
    for (const auto& k : kinds) {
        ASSERT_EQ(0, wIvwFeaSetParameter(inst_, "wfea_param_feaType", k.type));
        ASSERT_EQ(0, wIvwFeaStart(inst_, &set_, 0));
        write(0, 320 * 12);
        const short* f[8];
        // Asking for scores must not use up a front frame: the comparison below still begins with
        // the first.
        EXPECT_EQ(0, wIvwFeaFeatureRead(inst_, f, 8));
        // The chain on its own gives the reference frames.
        CFG_FEA cfg = fea_test::settings(atoi(k.type));
        IVW::FeaFront chain(&cfg);
        chain.start();
        chain.push_wav_build_fea(audio_.data(), 320 * 12, 0);
        std::vector<std::vector<int>> want;
        // Sized for the widest kind, 64 values; the narrower kinds use the first 40.
        int frame[64];
        while (chain.read_front_fea(frame, 0)) want.emplace_back(frame, frame + k.values);
        ASSERT_GT(want.size(), 3u);
        for (size_t i = 0; i < want.size(); ++i) {
            void* out = nullptr;
            // Both names are accepted for every kind and neither changes the frame's width, so the
            // number in the name doesn't choose the values.
            ASSERT_EQ(1, wIvwFeaReadFrontFea(inst_, &out, i % 2 ? "fb_64" : "fb_40")) << i;
            EXPECT_EQ(want[i], std::vector<int>(static_cast<int*>(out), static_cast<int*>(out) + k.values)) << i;
        }
        void* out = nullptr;
        EXPECT_EQ(0, wIvwFeaReadFrontFea(inst_, &out, "fb_40"));
        // Fresh audio goes in first, so the 0 for the next name is not just the answer of a
        // drained queue.
        write(0, 320 * 3);
        EXPECT_EQ(0, wIvwFeaReadFrontFea(inst_, &out, "fb_80"));
        ASSERT_EQ(0, wIvwFeaStop(inst_));
    }
}

// A pitch frame is 11 rows of 75 ints, 825 in all. The last three columns of each row must be
// zero: entries 72 to 74 in row 0 and 822 to 824 in row 10.
TEST_F(FeaModule, PitchRowsFitTheirBufferAndTheirGapsAreZero) {
    make();
    ASSERT_EQ(0, wIvwFeaSetParameter(inst_, "wfea_param_feaType", "1"));
    ASSERT_EQ(0, wIvwFeaSetParameter(inst_, "wfea_param_isPitch", "1"));
    ASSERT_EQ(0, wIvwFeaStart(inst_, &set_, 0));
    write(0, 320 * 30);
    void* out = nullptr;
    int frames = 0;
    while (wIvwFeaReadFrontFea(inst_, &out, "fb_40") == 1) {
        const int* v = static_cast<const int*>(out);
        for (int row = 0; row < 11; ++row)
            for (int k = 72; k < 75; ++k) EXPECT_EQ(0, v[row * 75 + k]) << row;
        ++frames;
    }
    // Without this the test would pass even if no frame came and the loop never ran.
    EXPECT_GT(frames, 5);
}

// The cleared frame an instance keeps between writes belongs to its pool: a stop (which empties
// the pool) must drop it, or it would share memory with a frame of the next run. The pool hands
// out its fresh frames first: a short first run leaves the kept frame among the first, and a
// longer second run that holds all its frames comes to it.
TEST_F(FeaModule, FramesOfARunAfterStopAndStartAreTheFirstRunsFrames) {
    make();
    std::vector<std::vector<int>> runs[2];
    const int writes[2] = {20, 60};
    for (int r = 0; r < 2; ++r) {
        // A stop returns the instance's settings to the module's.
        ASSERT_EQ(0, wIvwFeaSetParameter(inst_, "wfea_param_feaType", "1"));
        ASSERT_EQ(0, wIvwFeaSetParameter(inst_, "wfea_param_isPitch", "1"));
        ASSERT_EQ(0, wIvwFeaStart(inst_, &set_, 0));
        // All audio is written before the first read, so the frames of a run are held at the same
        // time and reach deep into the pool.
        write(0, 320 * writes[r]);
        void* out = nullptr;
        while (wIvwFeaReadFrontFea(inst_, &out, "fb_40") == 1) {
            const int* v = static_cast<const int*>(out);
            // Copied out, since the pointer leads to memory of the instance that the second run
            // may use again.
            runs[r].emplace_back(v, v + 11 * 75);
        }
        ASSERT_EQ(0, wIvwFeaStop(inst_));
    }
    ASSERT_GT(runs[0].size(), 2u);
    ASSERT_GT(runs[1].size(), runs[0].size() + 10);
    // Both runs start at the same audio byte, so the longer run must begin with exactly the
    // shorter run's frames.
    runs[1].resize(runs[0].size());
    EXPECT_EQ(runs[1], runs[0]);
}

// The stem is what lies between the last slash or backslash and the last dot, so "utt2.x.wav"
// keeps "utt2.x". An id without a separator gives an empty stem, and the file is just "_ftr.txt".
TEST_F(FeaModule, FrameDumpFileNames) {
    struct Case {
        const char* sid;
        const char* file;
    } cases[] = {{"utt1", "_ftr.txt"}, {"rec/utt1.wav", "utt1_ftr.txt"}, {"rec\\\\deep//utt2.x.wav", "utt2.x_ftr.txt"}};
    for (const Case& c : cases) {
        make();
        ASSERT_EQ(0, wIvwFeaSetParameter(inst_, "wfea_param_isDumpFtr", "1"));
        ASSERT_EQ(0, wIvwFeaSetParameter(inst_, "wfea_param_sid", c.sid));
        ASSERT_EQ(0, wIvwFeaStart(inst_, &set_, 1));
        write(0, 320 * 10);
        // Taken while the instance and its decoder still exist; the instance is destroyed before
        // the file is compared.
        const int frames = ivw_test::ScriptedDecoder::last->nframe_;
        ASSERT_EQ(0, wIvwFeaStop(inst_));
        wIvwFeaDestroyInst(inst_);
        // Keeps TearDown from destroying the same instance again.
        inst_ = nullptr;
        std::vector<std::string> lines = ivw_test::lines_of(ivw_test::read_file(c.file));
        ASSERT_EQ(static_cast<size_t>(frames), lines.size()) << c.sid;
        // The type was left at its default of 4, whose frames have 40 values: one space for each
        // value in the line.
        EXPECT_EQ(40, std::count(lines[0].begin(), lines[0].end(), ' '));
        remove(c.file);
    }
}

// Type 7 set globally before creation yields another class, without a scorer. The same type set on
// a FeaInst is accepted but refused at its start.
TEST_F(FeaModule, SpeakerOnlyInstance) {
    ASSERT_EQ(0, wIvwFeaSetParam("wfea_param_feaType", "7"));
    ASSERT_EQ(0, wIvwFeaCreateInst(&inst_));
    EXPECT_EQ(nullptr, dynamic_cast<FeaInst*>(inst_));
    // Any scoring entry is refused here, so this instance starts with a count of 0.
    EXPECT_EQ(WFEA_ERROR_INVALID_PARA_VALUE, wIvwFeaStart(inst_, &set_, 1));
    // There is no scorer to pass the key to, so it counts as unknown.
    EXPECT_EQ(WFEA_ERROR_INVALID_PARA, wIvwFeaSetParameter(inst_, "wmlp_param_mlp_type", "5"));
    ASSERT_EQ(0, wIvwFeaSetParameter(inst_, "wfea_param_sid", "a/b.wav"));
    ASSERT_EQ(0, wIvwFeaStart(inst_, &set_, 0));
    write(0, 320 * 30);
    const short* f[8];
    EXPECT_EQ(0, wIvwFeaFeatureRead(inst_, f, 8));
    void* out = nullptr;
    // This instance doesn't check the name of the feature kind: "anything" still returns its
    // frames.
    int n = 0;
    while (wIvwFeaReadFrontFea(inst_, &out, "anything") == 1) ++n;
    EXPECT_GT(n, 0);
    ASSERT_EQ(0, wIvwFeaStop(inst_));
    EXPECT_EQ(WFEA_ERROR_ALREADY_START, wIvwFeaStop(inst_));
}
