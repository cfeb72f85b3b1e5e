// The engine over the real feature, scoring and VAD modules (the network decoder scripted, the
// keyword decoder and voiceprint modules still doubles): speech found by the detector reaches the
// feature chain and the scorer, every score frame reaches the decoder, and the speech end flushes
// and resets them.
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "cfg_vad.h"
#include "ivw_engine_fixture.h"
#include "scripted_decoder.h"
#include "w_ivw_def.h"

namespace {

using ivw_engine_test::EngineTest;
using ivw_engine_test::key;
using ivw_engine_test::remember;
using ivw_engine_test::Seen;

class RealModules : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        saved_fea_ = CFG_FEA::get_inst();
        saved_mlp_ = CFG_MLP::get_inst();
        saved_vad_ = CFG_VAD::get_inst();
    }
    void TearDown() override {
        if (inst_ != nullptr) {
            inst_->wIvwStop();
            for (const IVW_RES_SET& k : keys_) mgr_->wIvwResourceDelete(k);
        }
        EngineTest::TearDown();
        CFG_FEA::get_inst() = saved_fea_;
        CFG_MLP::get_inst() = saved_mlp_;
        CFG_VAD::get_inst() = saved_vad_;
    }
    void start() {
        ASSERT_EQ(add(100, "IVW_MLP", "mlp"), 0);
        ASSERT_EQ(add(200, "IVW_FILLER", "filler"), 0);
        ASSERT_EQ(add(300, "IVW_KEYWORD", "keyword"), 0);
        keys_ = {key(100, "IVW_MLP"), key(200, "IVW_FILLER"), key(300, "IVW_KEYWORD")};
        inst_ = create();
        ASSERT_NE(inst_, nullptr);
        ASSERT_EQ(inst_->wIvwRegisterCallBacks(IVW::CallBackFuncNameTable[3], remember<3>, &seen_), 0);
        ASSERT_EQ(inst_->wIvwStart(keys_.data(), static_cast<int>(keys_.size())), 0);
        ivw_doubles::clear_trace();
    }
    // Frames of 160 samples: silent, or a loud tone.
    static std::vector<short> scene(int frames, int loud_from, int loud_to) {
        std::vector<short> s(static_cast<size_t>(frames) * 160, 0);
        for (int f = loud_from; f < loud_to; ++f)
            for (int i = 0; i < 160; ++i)
                s[static_cast<size_t>(f) * 160 + i] =
                    static_cast<short>(6000 * sin(2 * M_PI * 440 * (f * 160 + i) / 16000.0));
        return s;
    }

    CFG_FEA saved_fea_;
    CFG_MLP saved_mlp_;
    CFG_VAD saved_vad_;
    ivw_test::ScriptedDecoders makers_;
    IvwInstBase* inst_ = nullptr;
    std::vector<IVW_RES_SET> keys_;
    Seen seen_;
};

TEST_F(RealModules, SpeechSegmentsFlowThroughTheDetectorFeaturesAndScorer) {
    CFG_IVW::get_inst().wivw_param_bVadOn = true;
    init();
    start();
    // Loud from frame 50 to 119: the start is judged at frame 55 and reported 15 frames earlier;
    // the end comes 30 frames after the last loud frame.
    std::vector<short> audio = scene(200, 50, 120);
    for (size_t p = 0; p < audio.size(); p += 160)
        ASSERT_EQ(inst_->wIvwWrite(reinterpret_cast<const char*>(&audio[p]), 320, 0), 0);
    EXPECT_EQ(seen_.lines, std::vector<std::string>{"func_vad_begin:{\"rlt\":[\"ibegin\":40]}"});
    // Frames 41-149 reached the features: 109 frames of 10 ms give 107 frames of 25 ms, every one
    // scored once, then the segment end flushed and reset the decoder.
    EXPECT_EQ(traced({"dec_frame"}).size(), 107u);
    EXPECT_EQ(traced({"dec_flush", "dec_reset"}), (std::vector<std::string>{"dec_flush", "dec_reset 1"}));
    const ivw_test::ScriptedDecoder* dec = ivw_test::ScriptedDecoder::last;
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(dec->nframe_, 107);
    EXPECT_EQ(dec->nread_, 107);
    EXPECT_EQ(dec->resets, 1);
    EXPECT_EQ(dec->misuse, 0);
}

TEST_F(RealModules, WithoutTheDetectorEveryFrameIsScored) {
    init();
    start();
    std::vector<short> audio = scene(100, 0, 100);
    for (size_t p = 0; p < audio.size(); p += 160)
        ASSERT_EQ(inst_->wIvwWrite(reinterpret_cast<const char*>(&audio[p]), 320, 0), 0);
    ASSERT_EQ(inst_->wIvwWrite(reinterpret_cast<const char*>(audio.data()), 0, 1), 0);  // the end flushes
    EXPECT_EQ(traced({"dec_frame"}).size(), 98u);
    EXPECT_EQ(ivw_test::ScriptedDecoder::last->nread_, 98);
    EXPECT_TRUE(seen_.lines.empty());
}

}  // namespace
