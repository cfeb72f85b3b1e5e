// The float ShuffleNetV2 scorer's frame schedule, with a stand-in network whose output k is the
// first feature of the frame at position k of the batch: the score then names the frame it came from.
#include <gtest/gtest.h>

#include <vector>

#include "decoder_shufflenet_v2_float.h"
#include "ivw_cfg.h"
#include "resloader_ivw_cnn.h"

namespace {

const int kFea = 2;
const int kOut = 3;

class EchoNet : public IVW::DecoderCNNFloatShuffleV2 {
public:
    int passes = 0;

protected:
    void forward(int a) override {
        ++passes;
        std::vector<float> out(static_cast<size_t>(kOut) * kBatch, 0.0f);
        for (int k = 0; k < kBatch; ++k) out[k] = window_row(frames_in - kBatch + 1 + k)[0];
        calculate_softmax_pri(out.data(), a, kBatch);
    }
};

class FloatShuffleV2Schedule : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = CFG_MLP::get_inst();
        CFG_MLP::get_inst().wmlp_param_do_softmax = false;
        CFG_MLP::get_inst().wmlp_param_nframe_stride = 1;
        m_.fea_dim = kFea;
        m_.outdim = kOut;
        m_.mean = zeros_;
        m_.var = ones_;
        m_.prior = zeros_;
        frames_.reserve(1000);
        d_.start_imp(&m_);
    }
    void TearDown() override { CFG_MLP::get_inst() = saved_; }

    // Offers frames first..last (feature 0 normalises to the frame's number) and decodes after each.
    void offer(int first, int last, bool flush_at_end) {
        for (int n = first; n <= last; ++n) {
            frames_.push_back({n * 16384, 0});
            d_.tasks_[d_.ntask_] = IVW::MLPTASK{n, frames_.back().data()};
            ++d_.ntask_;
            d_.decode_imp(flush_at_end && n == last);
        }
    }
    std::vector<int> scores() {
        std::vector<int> s;
        for (const short* f : d_.score_queue_) s.push_back(f[0] / 256);
        return s;
    }

    CFG_MLP saved_;
    float zeros_[kOut] = {0, 0, 0};
    float ones_[kFea] = {1, 1};
    IVW::CNNMemResFloat m_;
    EchoNet d_;
    std::vector<std::vector<int> > frames_;  // reserved: tasks keep pointers into it
};

TEST_F(FloatShuffleV2Schedule, PrimingPassesQueueNothing) {
    offer(1, 1, false);
    // Three priming passes and the first real batch ran; only the real batch is queued, its frame last.
    EXPECT_EQ(d_.passes, 4);
    EXPECT_EQ(scores(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1}));
    offer(2, 9, false);
    EXPECT_EQ(d_.passes, 5);
    EXPECT_EQ(scores(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(FloatShuffleV2Schedule, FlushScoresPendingFramesOnceAndTakesItsPaddingBack) {
    offer(1, 12, true);  // 1, then 2..9 as a batch, then 10..12 pending at the flush
    std::vector<int> s = scores();
    ASSERT_GE(s.size(), 19u);
    EXPECT_EQ(std::vector<int>(s.begin() + 16, s.begin() + 19), (std::vector<int>{10, 11, 12}));
    for (size_t i = 19; i < s.size(); ++i) EXPECT_EQ(s[i], 0) << i;
    EXPECT_EQ(d_.frames_in, 33u + 8 + 3);  // 25 priming, 7 + 1, 8, 3: no flush padding left
    const size_t after = s.size();
    d_.decode_imp(1);
    EXPECT_EQ(d_.score_queue_.size(), after);  // a second flush adds nothing
    offer(13, 20, true);
    s = scores();
    ASSERT_GE(s.size(), after + 8);
    EXPECT_EQ(std::vector<int>(s.begin() + after, s.begin() + after + 8),
              (std::vector<int>{13, 14, 15, 16, 17, 18, 19, 20}));
}

TEST_F(FloatShuffleV2Schedule, StopAndStartPrimesAgain) {
    offer(1, 9, false);
    d_.stop_imp();
    d_.score_queue_.clear();
    d_.start_imp(&m_);
    d_.passes = 0;
    offer(1, 1, false);
    EXPECT_EQ(d_.passes, 4);
    EXPECT_EQ(scores(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1}));
}

}  // namespace
