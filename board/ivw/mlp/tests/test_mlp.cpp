// The scorer's flat interface and instance over a scripted decoder, and the log-add functions.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "mlp_inst.h"
#include "mlp_ladd.h"
#include "scripted_decoder.h"
#include "wmlp_api.h"

using IVW::MlpInst;
using ivw_test::ScriptedDecoder;
using ivw_test::ScriptedDecoders;

namespace {

// Restores the CFG_MLP singleton after a test changed it.
struct MlpSingleton {
    // A copy by value, taken when the object is built, so it must be constructed before the test
    // writes to the singleton.
    CFG_MLP saved = CFG_MLP::get_inst();
    ~MlpSingleton() { CFG_MLP::get_inst() = saved; }
};

// Each test starts with an instance already created and started on one model, with dec_ pointing
// at the scripted decoder behind it. That lets a test push frames through the flat interface and
// check both what comes out and what the decoder recorded.
class Scorer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, wIvwMLPCreate(&inst_));
        // Picked up right after the create, before another create could replace it.
        dec_ = ScriptedDecoder::last;
        MLP_RES_SET set = {&model_, 7};
        ASSERT_EQ(0, wIvwMLPStart(inst_, &set, 1));
        // The first feature names its frame: a score value of 104 came from frames_[4].
        for (int i = 0; i < 64; ++i) frames_[i][0] = 100 + i;
    }
    // Runs before the fixture's members are destroyed, so the instance goes while the scripted
    // makers and the test's settings are still in place.
    void TearDown() override { wIvwMLPDestroy(inst_); }
    // Reads until nothing comes, 8 at a time; each read's frames as {value, task} pairs.
    std::vector<std::pair<int, int>> drain() {
        std::vector<std::pair<int, int>> got;
        const short* out[8];
        int n;
        // The values are copied out before the next read, so the test does not depend on how long
        // a returned frame pointer stays valid.
        while ((n = wIvwMLPReadMlpFea(inst_, out, 8)) > 0)
            for (int i = 0; i < n; ++i) got.push_back({out[i][0], out[i][1]});
        return got;
    }

    // Declared first, hence destroyed last: the settings return only after makers_ is gone.
    MlpSingleton singleton_;
    ScriptedDecoders makers_;
    MlpInst* inst_ = nullptr;
    ScriptedDecoder* dec_ = nullptr;
    int model_ = 0;
    int frames_[64][40] = {};
};

}  // namespace

TEST(ScorerCreate, KindsWithoutDecoderAreRefused) {
    MlpSingleton singleton;
    ScriptedDecoders makers;
    for (int type : {1, 9, -1}) {
        CFG_MLP::get_inst().wmlp_param_mlp_type = type;
        // A marker that is not null and not a real instance. Finding it unchanged shows that a
        // refused create does not write to its output, not even a null.
        MlpInst* inst = reinterpret_cast<MlpInst*>(0x1);
        EXPECT_EQ(WMLP_ERROR_INVALID_PARA, wIvwMLPCreate(&inst)) << type;
        EXPECT_EQ(reinterpret_cast<MlpInst*>(0x1), inst) << type;
    }
    CFG_MLP::get_inst().wmlp_param_mlp_type = 5;
    MlpInst* inst = nullptr;
    ASSERT_EQ(0, wIvwMLPCreate(&inst));
    wIvwMLPDestroy(inst);
    // Checked while the configured kind is one that was just created successfully, so the error
    // can only come from the null output pointer.
    EXPECT_EQ(WMLP_ERROR_INVALID_HANDLE, wIvwMLPCreate(nullptr));
}

TEST(ScorerCreate, AKindWhoseDecoderIsNotBuiltIsRefused) {
    MlpSingleton singleton;
    // Unlike the previous test, this one sets up no ScriptedDecoders before asking for the kind.
    CFG_MLP::get_inst().wmlp_param_mlp_type = 8;
    MlpInst* inst = nullptr;
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA, wIvwMLPCreate(&inst));
    EXPECT_EQ(nullptr, inst);
}

TEST_F(Scorer, StartChecksAndKeepsAtMostEightEntries) {
    MLP_RES_SET list[9] = {};
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA_VALUE, wIvwMLPStart(nullptr, list, 1));
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA_VALUE, wIvwMLPStart(inst_, nullptr, 1));
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA_VALUE, wIvwMLPStart(inst_, list, 0));
    // A second start is ignored: the first start's model stays bound.
    EXPECT_EQ(0, wIvwMLPStart(inst_, list, 1));
    // The entries of list are zeroed, so if the second start had bound its model, this pointer
    // would no longer be &model_.
    EXPECT_EQ(&model_, dec_->model);
    // Without the stop, started would still be true from SetUp and could not show that the
    // nine-entry start was refused.
    ASSERT_EQ(0, wIvwMLPStop(inst_));
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA_VALUE, wIvwMLPStart(inst_, list, 9));
    EXPECT_FALSE(dec_->started);
    EXPECT_EQ(0, wIvwMLPStart(inst_, list, 8));
    EXPECT_TRUE(dec_->started);
}

TEST_F(Scorer, TaskNumbersCountEveryPushAndReadsFollowPushes) {
    const short* out[8];
    EXPECT_EQ(0, wIvwMLPReadMlpFea(inst_, out, 8));
    for (int i = 0; i < 6; ++i) ASSERT_EQ(0, wIvwMLPPushTask(inst_, frames_[i]));
    // A read with room for no frames takes nothing: the drain after it still gets the whole block.
    EXPECT_EQ(0, wIvwMLPReadMlpFea(inst_, out, 0));
    std::vector<std::pair<int, int>> got = drain();
    ASSERT_EQ(4u, got.size());  // one block of four so far
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::make_pair(100 + i, i), got[i]);
    EXPECT_EQ(WMLP_ERROR_INVALID_HANDLE, wIvwMLPPushTask(nullptr, frames_[0]));
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA_VALUE, wIvwMLPPushTask(inst_, nullptr));
    EXPECT_EQ(0, dec_->misuse);
}

TEST_F(Scorer, AfterFlushReadsStopAtThePushedCountAndResetDropsOnlyTheSurplus) {
    // Six pushes make one block of four and leave frames 4 and 5 pending until the flush.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(0, wIvwMLPPushTask(inst_, frames_[i]));
    std::vector<std::pair<int, int>> got = drain();
    ASSERT_EQ(4u, got.size());
    ASSERT_EQ(0, wIvwMLPFlushTask(inst_));
    got = drain();  // the padded block made 4, two of them beyond the frames pushed
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(std::make_pair(104, 4), got[0]);
    EXPECT_EQ(std::make_pair(105, 5), got[1]);
    // Two blocks made 8 score frames and 6 were read. The surplus stays queued until the reset,
    // and would otherwise be read as the scores of frames 6 and 7.
    EXPECT_EQ(2u, dec_->score_queue_.size());

    wIvwMLPReset(inst_);
    EXPECT_EQ(1, dec_->resets);
    EXPECT_TRUE(dec_->score_queue_.empty());
    for (int i = 6; i < 10; ++i) ASSERT_EQ(0, wIvwMLPPushTask(inst_, frames_[i]));
    got = drain();
    ASSERT_EQ(4u, got.size());
    // The task number is 6, not 0: the reset does not restart the count of pushes.
    EXPECT_EQ(std::make_pair(106, 6), got[0]);  // the next utterance's own frames, not the padding
}

TEST_F(Scorer, ResetKeepsScoreFramesNotReadYet) {
    // Exactly one block, so there are as many score frames as pushes and the reset finds no
    // surplus to drop.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(0, wIvwMLPPushTask(inst_, frames_[i]));
    wIvwMLPReset(inst_);
    EXPECT_EQ(4u, drain().size());
}

TEST_F(Scorer, StrideTwoRepeatsEachOutputAndNeverOutrunsThePushes) {
    CFG_MLP::get_inst().wmlp_param_nframe_stride = 2;
    int reads = 0;
    std::vector<std::pair<int, int>> got;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(0, wIvwMLPPushTask(inst_, frames_[i]));
        std::vector<std::pair<int, int>> part = drain();
        got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_EQ(0, wIvwMLPFlushTask(inst_));
    std::vector<std::pair<int, int>> part = drain();
    got.insert(got.end(), part.begin(), part.end());
    reads = static_cast<int>(got.size());
    // Five outputs read twice make ten, one per push. The padding that the flush adds to the last
    // block must not raise this total.
    EXPECT_EQ(10, reads);
    // Frames 0, 2, 4, 6, 8 ran the network; each output comes twice in a row.
    for (int i = 0; i < reads; ++i) EXPECT_EQ(100 + 2 * (i / 2), got[i].first) << i;
}

TEST_F(Scorer, AStrideBelowOneIsRefusedWhenSetOrRead) {
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA_VALUE, wIvwMLPParameterSet(inst_, "wmlp_param_nframe_stride", "0"));
    // Written directly to the singleton to get past the setter's check, so the push has to refuse
    // the stride itself.
    CFG_MLP::get_inst().wmlp_param_nframe_stride = 0;
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA_VALUE, wIvwMLPPushTask(inst_, frames_[0]));
    // The refused push was not counted as a frame.
    EXPECT_EQ(0, dec_->nframe_);
}

TEST_F(Scorer, ParametersAsText) {
    // A settable key with unusable text gives INVALID_PARA_VALUE, while a key that cannot be set
    // gives INVALID_PARA. The rows run in order and the reads below depend on them: type 5 has to
    // survive the refused "abc", and "FALSE" is what the softmax read returns.
    struct Case {
        const char* key;
        const char* value;
        int code;
    } cases[] = {
        {"wmlp_param_mlp_type", "5", 0},
        {"wmlp_param_mlp_type", "abc", WMLP_ERROR_INVALID_PARA_VALUE},
        {"wmlp_param_do_softmax", "yes", WMLP_ERROR_INVALID_PARA_VALUE},
        {"wmlp_param_do_softmax", "FALSE", 0},
        {"wmlp_param_nframe_stride", "3", 0},
        {"wmlp_param_nframe_stride", "x", WMLP_ERROR_INVALID_PARA_VALUE},
        {"wmlp_param_normal_none", "1", WMLP_ERROR_INVALID_PARA},
        {"wmlp_param_special_none", "1", WMLP_ERROR_INVALID_PARA},
        {"wmlp_param_special_count", "1", WMLP_ERROR_INVALID_PARA},
        {"wfea_param_feaType", "4", WMLP_ERROR_INVALID_PARA},
    };
    for (const Case& c : cases) EXPECT_EQ(c.code, wIvwMLPParameterSet(inst_, c.key, c.value)) << c.key << c.value;
    char buf[64];
    // Two bytes are just enough for one digit and its terminator.
    EXPECT_EQ(0, wIvwMLPParameterGet(inst_, "wmlp_param_mlp_type", buf, 2));
    EXPECT_STREQ("5", buf);
    // "false" needs six bytes with its terminator. Too small a buffer gives INVALID_PARA here,
    // whereas the sid key reports BUFFER_SMALL.
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA, wIvwMLPParameterGet(inst_, "wmlp_param_do_softmax", buf, 5));
    EXPECT_EQ(0, wIvwMLPParameterGet(inst_, "wmlp_param_do_softmax", buf, 6));
    EXPECT_STREQ("false", buf);
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA, wIvwMLPParameterGet(inst_, "wmlp_param_special_none", buf, 4));
    // The same key gave INVALID_PARA with four bytes, so a size of zero is tested before the key
    // is.
    EXPECT_EQ(WMLP_ERROR_BUFFER_SMALL, wIvwMLPParameterGet(inst_, "wmlp_param_special_none", buf, 0));
    // The stop undoes every set: the singleton's values come back.
    ASSERT_EQ(0, wIvwMLPStop(inst_));
    EXPECT_EQ(0, wIvwMLPParameterGet(inst_, "wmlp_param_nframe_stride", buf, sizeof(buf)));
    EXPECT_STREQ("1", buf);
    EXPECT_EQ(0, wIvwMLPParameterGet(inst_, "wmlp_param_do_softmax", buf, 5));
    EXPECT_STREQ("true", buf);
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA, wIvwMLPParameterGet(inst_, "wmlp_param_do_softmax", buf, 4));

    // Each null argument has its own code: instance, then key, then value or buffer. The instance
    // is already stopped here, and the codes do not depend on it running.
    EXPECT_EQ(WMLP_ERROR_INVALID_HANDLE, wIvwMLPParameterSet(nullptr, "k", "v"));
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA, wIvwMLPParameterSet(inst_, nullptr, "v"));
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA_VALUE, wIvwMLPParameterSet(inst_, "k", nullptr));
    EXPECT_EQ(WMLP_ERROR_INVALID_HANDLE, wIvwMLPParameterGet(nullptr, "k", buf, 4));
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA, wIvwMLPParameterGet(inst_, nullptr, buf, 4));
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA_VALUE, wIvwMLPParameterGet(inst_, "k", nullptr, 4));
}

TEST_F(Scorer, SidKeepsSixtyThreeCharactersAndIsUndefinedAfterStop) {
    char buf[128];
    ASSERT_EQ(0, wIvwMLPParameterGet(inst_, "wmlp_param_sid", buf, sizeof(buf)));
    EXPECT_STREQ("undefined", buf);
    const std::string longer(100, 'q');
    // The set succeeds although only 63 of the 100 characters are kept. With the terminator they
    // need 64 bytes, so a read into 63 fails and one into 64 passes.
    ASSERT_EQ(0, wIvwMLPParameterSet(inst_, "wmlp_param_sid", longer.c_str()));
    EXPECT_EQ(WMLP_ERROR_BUFFER_SMALL, wIvwMLPParameterGet(inst_, "wmlp_param_sid", buf, 10));
    EXPECT_EQ(WMLP_ERROR_BUFFER_SMALL, wIvwMLPParameterGet(inst_, "wmlp_param_sid", buf, 63));
    ASSERT_EQ(0, wIvwMLPParameterGet(inst_, "wmlp_param_sid", buf, 64));
    EXPECT_EQ(std::string(63, 'q'), buf);
    ASSERT_EQ(0, wIvwMLPStop(inst_));
    ASSERT_EQ(0, wIvwMLPParameterGet(inst_, "wmlp_param_sid", buf, sizeof(buf)));
    EXPECT_STREQ("undefined", buf);
}

TEST_F(Scorer, NullInstancesAreRefusedWithoutHarm) {
    const short* out[1];
    // The result is a count, so a null instance reads as no frames and a loop like drain() simply
    // ends.
    EXPECT_EQ(0, wIvwMLPReadMlpFea(nullptr, out, 1));
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA_VALUE, wIvwMLPStop(nullptr));
    EXPECT_EQ(WMLP_ERROR_INVALID_PARA_VALUE, wIvwMLPFlushTask(nullptr));
    // These two return nothing to compare; the test is that they come back at all.
    wIvwMLPReset(nullptr);
    wIvwMLPDestroy(nullptr);
}

TEST(Ladd, GivenValues) {
    // The larger input plus a correction looked up by the difference. The CNN table steps every 8,
    // so 3071 takes entry 383 (49) and 3072 is past the end. The DNN table steps every 64, so 1023
    // takes entry 15 (21). For -5 and 3 the difference is 8: CNN entry 1 adds 705, DNN entry 0
    // adds 647.
    struct Case {
        int a, b, cnn, dnn;
    } cases[] = {
        {0, 0, 709, 647},
        {0, 3072, 3072, 3072},
        {0, 3071, 3071 + 49, 3071},
        {-2013265920, 0, 0, 0},
        {100, 100, 809, 747},
        {0, 1024, 1024 + 320, 1024},  // DNN index exactly 16 adds nothing
        {0, 1023, 1023 + 322, 1023 + 21},
        {-5, 3, 3 + 705, 3 + 647},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.cnn, IVW::LAdd_CNN(c.a, c.b)) << c.a << "," << c.b;
        EXPECT_EQ(c.cnn, IVW::LAdd_CNN(c.b, c.a)) << c.a << "," << c.b;
        EXPECT_EQ(c.dnn, IVW::LAdd_DNN(c.a, c.b)) << c.a << "," << c.b;
        EXPECT_EQ(c.dnn, IVW::LAdd_DNN(c.b, c.a)) << c.a << "," << c.b;
    }
}

TEST(Ladd, SymmetricOverARangeOfDifferences) {
    // The differences reach past 8000, well beyond both tables, and the steps 37 and 11 share no
    // factor, so they fall at varied places within a table step.
    for (int a = -5000; a <= 5000; a += 37) {
        for (int b = -3100; b <= 3100; b += 11) {
            ASSERT_EQ(IVW::LAdd_CNN(a, b), IVW::LAdd_CNN(b, a)) << a << "," << b;
            ASSERT_EQ(IVW::LAdd_DNN(a, b), IVW::LAdd_DNN(b, a)) << a << "," << b;
        }
    }
}

TEST(Ladd, TablesFollowTheirCurves) {
    // These entries are pinned exactly, because the curve check below allows an error of 2.
    const int anchors[][2] = {{0, 709}, {1, 705}, {2, 701},  {3, 697},  {4, 693}, {5, 689},
                              {6, 686}, {7, 682}, {17, 643}, {26, 610}, {383, 49}};
    for (const auto& a : anchors) EXPECT_EQ(a[1], IVW::g_fLaddTab_CNN[a[0]]) << a[0];
    // Entry k stands for a difference of 8k, both in units of 1/1024, so 384 entries end at 3072.
    for (int k = 0; k < 384; ++k) {
        const double curve = 1024.0 * log(1.0 + exp(-8.0 * k / 1024.0));
        EXPECT_LE(fabs(IVW::g_fLaddTab_CNN[k] - curve), 2.0) << k;
        // Near the end the curve falls by less than 1 per entry, so the tolerance alone would let
        // the table rise there.
        if (k > 0) {
            EXPECT_LE(IVW::g_fLaddTab_CNN[k], IVW::g_fLaddTab_CNN[k - 1]) << k;
        }
    }
    // Sampled at the middle of each step and rounded down, which is why equal inputs gain 647 here
    // but 709 from the CNN table.
    for (int k = 0; k < 16; ++k)
        EXPECT_EQ(static_cast<int>(floor(1024.0 * log(1.0 + exp(-(k + 0.5) / 4.0)))), IVW::g_fLaddTab_DNN[k]) << k;
}
