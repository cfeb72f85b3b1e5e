// The energy VAD's codes on synthetic signals. Quiet frames are low noise, loud ones a 1 kHz tone
// that starts and stops on frame boundaries (any 16 samples of it sum to zero, so the DC removal
// leaves neighbouring quiet frames quiet). Expected frames follow from the endpointer's rules: with
// an abrupt stop after the last loud frame L, frame L + 1 is the decay frame and L + 2 the fall
// frame, so the end silence is counted from c0 = L + 3; the pause comes when 41 frames have passed
// since c0 - 1 (frame c0 + 40), the end when more than 120 have (frame c0 + 119), the segment ends
// at c0 + 30, and a start 20 loud frames after the rise is reported with the 20-frame pre-roll.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "fix_math.h"
#include "front_signals.h"

namespace {

void UsePlainEnergy(Front& front) {
    ASSERT_EQ(UrvoXELUFixFrontSetParam(front.get(), URVO_FRONT_PARAM_ENERGY_MODE, 0), 0);
    UrvoXELUFixFrontReset(front.get());
}

std::vector<int> Codes(const std::vector<FrameCode>& codes) {
    std::vector<int> out;
    for (const FrameCode& c : codes) out.push_back(c.code);
    return out;
}

}  // namespace

TEST(FrontVad, DefaultsAfterCreation) {
    Front front;
    ASSERT_NE(front.get(), nullptr);
    const FixXELUVAD& vad = front->tVAD;
    EXPECT_EQ(vad.nBosMs, 20000);
    EXPECT_EQ(vad.nEosMs, 1200);
    EXPECT_EQ(vad.nPauseMs, 400);
    EXPECT_EQ(vad.nEnergyMode, 2);
    EXPECT_EQ(vad.nSpeechTimeoutMs, 20000);
    EXPECT_EQ(vad.nEndpointerKind, 0);
    EXPECT_EQ(vad.tEndpointerA.nSensitivity, 4);
    EXPECT_EQ(vad.tEndpointerA.nPreroll, 20);  // early start is on
}

TEST(FrontVad, ShortFrameIsRefusedAndChangesNothing) {
    Front front;
    const std::vector<int16_t> pcm = Signal().Quiet(60).Samples();
    RunVad(front, pcm);  // past the first 50 frames, so the endpointer has state to lose
    std::vector<uint8_t> before(sizeof(FixXELUVAD));
    std::memcpy(before.data(), &front->tVAD, before.size());
    const std::vector<int32_t> ring(front->tVAD.m_tVADBuffer.pFrameEnergy, front->tVAD.m_tVADBuffer.pFrameEnergy + 500);
    uint8_t bytes[512] = {};
    int32_t start = 77, end = 88;
    EXPECT_EQ(FixXELUVADProcessOneFrameData(&front->tVAD, bytes, 511, &start, &end, nullptr), 1);
    EXPECT_EQ(start, 77);
    EXPECT_EQ(end, 88);
    EXPECT_EQ(std::memcmp(before.data(), &front->tVAD, before.size()), 0);
    EXPECT_EQ(ring,
              std::vector<int32_t>(front->tVAD.m_tVADBuffer.pFrameEnergy, front->tVAD.m_tVADBuffer.pFrameEnergy + 500));
}

TEST(FrontVad, SilenceTimesOutAfterTheStartTimeoutAndStaysThere) {
    Front front;  // default energy mode, with noise reduction
    const std::vector<FrameCode> codes = RunVad(front, Signal().Quiet(2102).Samples());
    // 2000 frames are 20000 ms: frame 2001 is the first to find more than 2000 frames without a start.
    for (const FrameCode& c : codes) {
        ASSERT_EQ(c.code, c.frame >= 2001 ? 10 : 0) << "frame " << c.frame;
    }
    EXPECT_EQ(front->tVAD.tResult.nBosPhase, 2);
}

TEST(FrontVad, SustainedSegmentStartsPausesAndEnds) {
    Front front;
    UsePlainEnergy(front);
    // Loud frames 100..199; the last loud frame L = 199, so c0 = 202.
    const std::vector<FrameCode> codes = RunVad(front, Signal().Quiet(100).Loud(100).Quiet(400).Samples());
    const std::vector<FrameCode> reported = Reported(codes);
    ASSERT_GE(reported.size(), 3u);
    EXPECT_EQ(reported[0].code, 5);
    EXPECT_EQ(reported[0].frame, 120);  // 20 loud frames after the rise at frame 100
    EXPECT_EQ(reported[0].start, 80);   // pre-roll of 20 frames
    EXPECT_EQ(reported[1].code, 6);
    EXPECT_EQ(reported[1].frame, 202 + 40);
    EXPECT_EQ(reported[2].code, 8);
    EXPECT_EQ(reported[2].frame, 202 + 119);  // 1200 ms of silence
    EXPECT_EQ(reported[2].end, 202 + 30);
    // The end is sticky.
    for (size_t i = 3; i < reported.size(); ++i) EXPECT_EQ(reported[i].code, 8);
    EXPECT_EQ(reported.back().frame, codes.back().frame);
}

TEST(FrontVad, PauseShorterThanTheEndSilenceKeepsOneUtterance) {
    Front front;
    UsePlainEnergy(front);
    // Loud 100..199, quiet 200..259 (longer than 400 ms), loud 260..359, then silence.
    const std::vector<FrameCode> codes =
        RunVad(front, Signal().Quiet(100).Loud(100).Quiet(60).Loud(100).Quiet(300).Samples());
    std::vector<FrameCode> reported = Reported(codes);
    ASSERT_GE(reported.size(), 5u);
    reported.resize(5);
    // The second start clears the tentative end; the final silence passes the pause threshold
    // before it reaches the end silence, so a pause precedes the end.
    EXPECT_EQ(Codes(reported), (std::vector<int>{5, 6, 5, 6, 8}));
    EXPECT_EQ(reported[1].frame, 242);
    EXPECT_EQ(reported[2].frame, 280);
    EXPECT_EQ(reported[2].start, 240);  // the search start had moved up to 20 frames before the rise
    EXPECT_EQ(reported[4].frame, 362 + 119);
    EXPECT_EQ(reported[4].end, 362 + 30);
}

TEST(FrontVad, ShortBurstMergesWithALongerOneThatFollowsSoon) {
    struct Case {
        int burst;
        int gap;
        int startFrame;  // frame reported with 5
        int32_t start;   // segment start
    };
    // A burst at frames 100.. followed by a 100-frame segment; the burst spans its loud frames plus
    // the decay and fall frames, and counts when that is 10 to 19 frames. Within 40 frames the start goes back
    // to the burst (100 - 20); after a longer gap, or with a burst under 10 frames, it is the
    // second segment's rise minus the pre-roll.
    const Case cases[] = {
        {15, 20, 137, 80},                      // rise of the second segment at 135
        {9, 20, 131, 80},                       // 9 loud frames: with the decay and fall frames a burst of 10
        {17, 30, 149, 80},  {18, 20, 140, 80},  // 18 loud frames: a burst of 19
        {15, 60, 195, 155},                     // burst forgotten
        {5, 20, 145, 105},                      // too short to remember: the search start moves on
    };
    for (const Case& c : cases) {
        Front front;
        UsePlainEnergy(front);
        const int second = 100 + c.burst + c.gap;
        const std::vector<FrameCode> reported =
            Reported(RunVad(front, Signal().Quiet(100).Loud(c.burst).Quiet(c.gap).Loud(100).Quiet(50).Samples()));
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ(reported[0].code, 5) << c.burst << "/" << c.gap;
        EXPECT_EQ(reported[0].frame, c.startFrame) << c.burst << "/" << c.gap << " second at " << second;
        EXPECT_EQ(reported[0].start, c.start) << c.burst << "/" << c.gap;
    }
}

TEST(FrontVad, RawEnergyOverflowSwitchesToTheScaledEnergy) {
    // Amplitudes doubling from frame to frame after the first 50: in the scaled energy each step
    // is 20 log10(2) = 6.02 dB; the raw 32-bit energy of the loudest would have wrapped.
    const int amplitudes[] = {2000, 4000, 8000, 16000, 32000};
    for (bool loudStart : {false, true}) {
        Front front;
        UsePlainEnergy(front);
        Signal s;
        if (loudStart)
            s.Loud(50, 6000);  // 160 x 6000^2 / 2 per frame: past 2^31 in the first frame
        else
            s.Quiet(50);
        for (int a : amplitudes) s.Loud(1, a);
        s.Quiet(2);
        RunVad(front, s.Samples());
        const FixXELUVAD& vad = front->tVAD;
        EXPECT_EQ(vad.bSumOverflow, loudStart ? 1 : 0);
        EXPECT_EQ(vad.nEnergyQ, loudStart ? -8 : 0);
        if (!loudStart) continue;
        // Floor from the 50 scaled energies: each (((s >> 2)^2 + 8) >> 4) is about s^2 / 256.
        const double scaled = 50 * 160 * (6000.0 * 6000.0 / 2) / 256;
        EXPECT_NEAR(vad.nEnergyFloor, std::min(2400.0, std::floor(scaled / 3000)), 1);
        for (int i = 1; i < 5; ++i) {
            const double step =
                (vad.m_tVADBuffer.pFrameEnergy[50 + i] - vad.m_tVADBuffer.pFrameEnergy[49 + i]) / 2048.0;
            EXPECT_NEAR(step, 20 * std::log10(2.0), 0.05) << "frame " << 50 + i;
        }
    }
}

TEST(FrontVad, WindowEndpointerFindsTheSameSegment) {
    Front front;
    UsePlainEnergy(front);
    ASSERT_EQ(UrvoXELUFixFrontSetParam(front.get(), URVO_FRONT_PARAM_ENDPOINTER, 1), 0);
    UrvoXELUFixFrontReset(front.get());
    const std::vector<FrameCode> reported = Reported(RunVad(front, Signal().Quiet(100).Loud(100).Quiet(300).Samples()));
    ASSERT_GE(reported.size(), 2u);
    // Five frames at or above TL (100..104) make the rise at 99; four at or above TH within 20 frames
    // of it the loud state; 20 frames after the rise the start, with the 30-frame pre-roll of an
    // endpointer without early start.
    EXPECT_EQ(reported[0].code, 5);
    EXPECT_EQ(reported[0].frame, 120);
    EXPECT_EQ(reported[0].start, 69);
    bool ended = false;
    for (const FrameCode& c : reported) ended |= c.code == 8;
    EXPECT_TRUE(ended);
}

TEST(FrontVad, SpeechLongerThanTheTimeoutEnds) {
    Front front;
    UsePlainEnergy(front);
    ASSERT_EQ(UrvoXELUFixFrontSetParam(front.get(), URVO_FRONT_PARAM_SPEECH_TIMEOUT, 500), 0);
    // Loud frames with short dips keep the segment open past 50 frames of speech.
    Signal s;
    s.Quiet(100);
    for (int i = 0; i < 6; ++i) s.Loud(30).Quiet(5);
    const std::vector<FrameCode> reported = Reported(RunVad(front, s.Quiet(20).Samples()));
    ASSERT_GE(reported.size(), 2u);
    EXPECT_EQ(reported[0].code, 5);
    EXPECT_EQ(reported[1].code, 12);
    EXPECT_EQ(reported[1].frame, reported[0].frame + 51);
}
