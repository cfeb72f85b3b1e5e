// The front-end: parameters, the PCM ring and its overflow, early start and the hand-out of speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "front_signals.h"

namespace {

struct ReadResult {
    int code;
    std::vector<uint8_t> speech;
    int32_t nearSpeech, eosPhase, eosLeft, bosPhase, bosLeft;
};

ReadResult Read(Front& front) {
    ReadResult r{};
    const void* speech = nullptr;
    uint32_t bytes = 0;
    r.code = UrvoXELUFixFrontRead(front.get(), &speech, &bytes, &r.nearSpeech, &r.eosPhase, &r.eosLeft, &r.bosPhase,
                                  &r.bosLeft);
    if (speech) r.speech.assign(static_cast<const uint8_t*>(speech), static_cast<const uint8_t*>(speech) + bytes);
    return r;
}

int Write(Front& front, const std::vector<uint8_t>& bytes, size_t from, size_t count) {
    return UrvoXELUFixFrontWrite(front.get(), bytes.data() + from, static_cast<uint32_t>(count));
}

}  // namespace

TEST(FrontEnd, SetParamCodes) {
    Front front;
    EXPECT_EQ(UrvoXELUFixFrontSetParam(nullptr, URVO_FRONT_PARAM_EOS_MS, 800), 1);
    EXPECT_EQ(UrvoXELUFixFrontSetParam(front.get(), 9, 1), 14);
    EXPECT_EQ(UrvoXELUFixFrontSetParam(front.get(), 1000, 1), 14);
    EXPECT_EQ(UrvoXELUFixFrontSetParam(front.get(), -1, 1), 14);
    struct Case {
        int32_t code, value;
        int32_t UrvoXELUFixFront::*field;
        int32_t FixXELUVAD::*vadField;
        int32_t expect;
    };
    const Case cases[] = {
        {0, 5000, nullptr, &FixXELUVAD::nBosMs, 5000}, {1, 800, nullptr, &FixXELUVAD::nEosMs, 800},
        {2, 1, nullptr, &FixXELUVAD::nEnergyMode, 1},  {3, 9000, nullptr, &FixXELUVAD::nSpeechTimeoutMs, 9000},
        {7, 55, nullptr, &FixXELUVAD::nReserved, 55},  {8, 0, &UrvoXELUFixFront::bKeepEnd, nullptr, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UrvoXELUFixFrontSetParam(front.get(), c.code, c.value), 0) << c.code;
        const int32_t got = c.field ? front.get()->*c.field : front->tVAD.*c.vadField;
        EXPECT_EQ(got, c.expect) << c.code;
    }
    // Sensitivity is clamped to 1..10 on the selected endpointer.
    const int32_t sensitivities[][2] = {{0, 1}, {-5, 1}, {1, 1}, {7, 7}, {10, 10}, {11, 10}};
    for (const auto& s : sensitivities) {
        EXPECT_EQ(UrvoXELUFixFrontSetParam(front.get(), 5, s[0]), 0);
        EXPECT_EQ(front->tVAD.tEndpointerA.nSensitivity, s[1]) << s[0];
    }
    EXPECT_EQ(UrvoXELUFixFrontSetParam(front.get(), 6, 1), 0);
    EXPECT_EQ(UrvoXELUFixFrontSetParam(front.get(), 5, 3), 0);
    EXPECT_EQ(front->tVAD.tEndpointerB.nSensitivity, 3);
    EXPECT_EQ(front->tVAD.tEndpointerA.nSensitivity, 10);
    // Sensitivity and early start survive a reset.
    UrvoXELUFixFrontReset(front.get());
    EXPECT_EQ(front->tVAD.tEndpointerB.nSensitivity, 3);
}

TEST(FrontEnd, BadArgumentsAreRefused) {
    Front front;
    const uint8_t byte = 1;
    EXPECT_EQ(UrvoXELUFixFrontWrite(nullptr, &byte, 1), 1);
    EXPECT_EQ(UrvoXELUFixFrontWrite(front.get(), nullptr, 1), 1);
    EXPECT_EQ(UrvoXELUFixFrontWrite(front.get(), &byte, 0), 1);
    EXPECT_EQ(UrvoXELUFixFrontRead(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(UrvoXELUFixFrontReset(nullptr), 0);
    // Null outputs are skipped.
    EXPECT_EQ(UrvoXELUFixFrontRead(front.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 11);
}

TEST(FrontEnd, TwoOneByteWritesMakeOneSampleLowByteFirst) {
    Front front;
    const uint8_t lo = 0x34, hi = 0x92;
    EXPECT_EQ(UrvoXELUFixFrontWrite(front.get(), &lo, 1), 0);
    EXPECT_EQ(front->nWriteIdx, 0);
    EXPECT_EQ(front->bOddPending, 1);
    EXPECT_EQ(UrvoXELUFixFrontWrite(front.get(), &hi, 1), 0);
    EXPECT_EQ(front->nWriteIdx, 1);
    EXPECT_EQ(front->bOddPending, 0);
    EXPECT_EQ(static_cast<uint16_t>(front->m_pPCMBuffer[0]), 0x9234);
    // An odd write leaves its last byte waiting; the next write completes it.
    const uint8_t three[] = {0x01, 0x02, 0x03};
    const uint8_t one[] = {0x04};
    EXPECT_EQ(UrvoXELUFixFrontWrite(front.get(), three, 3), 0);
    EXPECT_EQ(UrvoXELUFixFrontWrite(front.get(), one, 1), 0);
    EXPECT_EQ(front->nWriteIdx, 3);
    EXPECT_EQ(static_cast<uint16_t>(front->m_pPCMBuffer[1]), 0x0201);
    EXPECT_EQ(static_cast<uint16_t>(front->m_pPCMBuffer[2]), 0x0403);
}

TEST(FrontEnd, RingOverflowSticksUntilReset) {
    Front front;
    const std::vector<uint8_t> full(2 * 31999, 0);
    EXPECT_EQ(Write(front, full, 0, full.size()), 0);  // 31999 samples fit
    const std::vector<uint8_t> more(2, 0);
    EXPECT_EQ(Write(front, more, 0, 2), 4);
    EXPECT_EQ(front->nWriteIdx, 31999);  // nothing of the refused write went in
    EXPECT_EQ(Write(front, more, 0, 2), 4);
    EXPECT_EQ(Read(front).code, 4);
    EXPECT_EQ(Read(front).code, 4);
    // A write of every length is checked against the ring, whatever it claims.
    const std::vector<uint8_t> huge(2 * 40000, 0);
    UrvoXELUFixFrontReset(front.get());
    EXPECT_EQ(Write(front, huge, 0, huge.size()), 4);
    EXPECT_EQ(front->nWriteIdx, 0);
    UrvoXELUFixFrontReset(front.get());
    EXPECT_EQ(Write(front, more, 0, 2), 0);
    EXPECT_EQ(Read(front).code, 11);
    // The completing byte of a pending sample can overflow the ring on its own.
    UrvoXELUFixFrontReset(front.get());
    const std::vector<uint8_t> fullAndOne(2 * 31999 + 1, 0);
    EXPECT_EQ(Write(front, fullAndOne, 0, fullAndOne.size()), 0);  // 31999 samples and a lone byte
    EXPECT_EQ(Write(front, more, 0, 1), 4);
    EXPECT_EQ(front->nWriteIdx, 31999);
}

TEST(FrontEnd, EarlyStartHandsOutFromTheSecondFrame) {
    Front front;
    const std::vector<uint8_t> pcm = Signal().Quiet(10).Bytes();
    EXPECT_EQ(Write(front, pcm, 0, 512), 0);  // one frame
    ReadResult r = Read(front);
    EXPECT_EQ(r.code, 11);
    EXPECT_TRUE(r.speech.empty());
    EXPECT_EQ(r.bosPhase, 1);
    EXPECT_EQ(r.bosLeft, 1999);
    EXPECT_EQ(r.eosLeft, 120);
    EXPECT_EQ(Write(front, pcm, 512, 320), 0);  // the second frame
    r = Read(front);
    EXPECT_EQ(r.code, 5);
    ASSERT_EQ(r.speech.size(), 320u);
    EXPECT_TRUE(std::equal(r.speech.begin(), r.speech.end(), pcm.begin()));
    EXPECT_EQ(front->nSegStart, 0);
    // The start is reported once; then every read hands out what came since.
    EXPECT_EQ(Write(front, pcm, 832, 320), 0);
    r = Read(front);
    EXPECT_EQ(r.code, 0);
    ASSERT_EQ(r.speech.size(), 320u);
    EXPECT_TRUE(std::equal(r.speech.begin(), r.speech.end(), pcm.begin() + 320));
    EXPECT_EQ(Read(front).code, 11);
}

TEST(FrontEnd, TooMuchToHandOutLeavesThePositionsAlone) {
    Front front;
    const std::vector<uint8_t> pcm = Signal().Quiet(150).Bytes();
    ASSERT_EQ(Write(front, pcm, 0, 2 * (256 + 160 * 120)), 0);
    ASSERT_EQ(Read(front).code, 5);
    // A reader that lags by more than 200 frames (64,000 bytes) gets 12 and nothing moves; one that
    // lags by exactly 200 gets them all.
    const int32_t segEnd = front->nSegEnd;
    for (int32_t lag : {201, 300, 200}) {
        front->nOutFrame = segEnd - lag;
        const int32_t copyIdx = front->nCopyIdx;
        const ReadResult r = Read(front);
        if (lag > 200) {
            EXPECT_EQ(r.code, 12) << lag;
            EXPECT_TRUE(r.speech.empty());
            EXPECT_EQ(front->nOutFrame, segEnd - lag);
            EXPECT_EQ(front->nCopyIdx, copyIdx);
            EXPECT_EQ(front->nSegEnd, segEnd);
        } else {
            EXPECT_EQ(r.code, 0) << lag;
            EXPECT_EQ(r.speech.size(), 64000u);
            EXPECT_EQ(front->nOutFrame, segEnd);
        }
    }
}

TEST(FrontEnd, SpeechEndHandsOutUpToTheEndAndSticks) {
    // Without early start and keep-end the segment runs from the VAD's start to its end frame.
    Front front;
    UrvoXELUFixFrontSetParam(front.get(), URVO_FRONT_PARAM_ENERGY_MODE, 0);
    UrvoXELUFixFrontSetParam(front.get(), URVO_FRONT_PARAM_EARLY_START, 0);
    UrvoXELUFixFrontSetParam(front.get(), URVO_FRONT_PARAM_KEEP_END, 0);
    UrvoXELUFixFrontReset(front.get());
    const std::vector<uint8_t> pcm = Signal().Quiet(100).Loud(100).Quiet(300).Bytes();
    size_t total = 0;
    std::vector<int> codes;
    for (size_t at = 0; at < pcm.size(); at += 3200) {
        const int w = Write(front, pcm, at, std::min<size_t>(3200, pcm.size() - at));
        const ReadResult r = Read(front);
        total += r.speech.size();
        if (r.code != 0 && r.code != 11 && (codes.empty() || codes.back() != r.code)) codes.push_back(r.code);
        if (r.code == 8) {
            EXPECT_TRUE(w == 0 || w == 8);
        }
    }
    EXPECT_EQ(codes, (std::vector<int>{5, 6, 8}));
    // Start: rise at 100 less the 30-frame pre-roll; end: first quiet frame 200 + 2 + 30.
    EXPECT_EQ(front->nSegStart, 70);
    EXPECT_EQ(front->nSegEnd, 232);
    EXPECT_EQ(total, 2u * 160 * (232 - 70));
    EXPECT_EQ(Read(front).code, 8);
    const uint8_t byte = 0;
    EXPECT_EQ(UrvoXELUFixFrontWrite(front.get(), &byte, 1), 8);
}

TEST(FrontEnd, ChunkingDoesNotChangeTheOutcome) {
    // Default energy mode: after the loud parts the denoised quiet level takes a few seconds to settle,
    // so the file ends with a long silence.
    const std::vector<uint8_t> pcm = Signal().Quiet(100).Loud(60).Quiet(70).Loud(80).Quiet(450).Bytes();
    std::vector<int> reference;
    std::vector<uint8_t> referenceSpeech;
    for (size_t piece : {size_t{1}, size_t{511}, size_t{1280}}) {
        Front front;
        std::vector<int> codes;
        std::vector<uint8_t> speech;
        for (size_t at = 0; at < pcm.size(); at += piece) {
            Write(front, pcm, at, std::min(piece, pcm.size() - at));
            const ReadResult r = Read(front);
            speech.insert(speech.end(), r.speech.begin(), r.speech.end());
            if (r.code != 0 && r.code != 11 && (codes.empty() || codes.back() != r.code)) codes.push_back(r.code);
        }
        if (piece == 1) {
            reference = codes;
            referenceSpeech = speech;
            EXPECT_GE(codes.size(), 2u);
            EXPECT_EQ(codes.front(), 5);
            EXPECT_EQ(codes.back(), 8);
            continue;
        }
        EXPECT_EQ(codes, reference) << piece;
        EXPECT_EQ(speech, referenceSpeech) << piece;
    }
    // What was handed out is the file itself, from its start.
    ASSERT_LE(referenceSpeech.size(), pcm.size());
    EXPECT_TRUE(std::equal(referenceSpeech.begin(), referenceSpeech.end(), pcm.begin()));
}

TEST(FrontEnd, StartTimeoutWithAndWithoutEarlyStart) {
    // 2000 frames of silence are the 20 s start time-out. Without early start there is no segment:
    // the read that meets the time-out returns its status, 10, and so does every later call. With
    // early start the segment began at frame 0, so the time-out ends it: 8, with the audio so far.
    for (bool early : {false, true}) {
        Front front;
        UrvoXELUFixFrontSetParam(front.get(), URVO_FRONT_PARAM_ENERGY_MODE, 0);
        UrvoXELUFixFrontSetParam(front.get(), URVO_FRONT_PARAM_EARLY_START, early ? 1 : 0);
        UrvoXELUFixFrontReset(front.get());
        const std::vector<uint8_t> pcm = Signal().Quiet(2100).Bytes();
        std::vector<int> codes;
        size_t handedOut = 0;
        int firstFrameOfCode = -1;
        for (size_t at = 0; at < pcm.size(); at += 3200) {
            Write(front, pcm, at, std::min<size_t>(3200, pcm.size() - at));
            const ReadResult r = Read(front);
            handedOut += r.speech.size();
            if (r.code != 0 && r.code != 11 && r.code != 5 && (codes.empty() || codes.back() != r.code)) {
                codes.push_back(r.code);
                if (firstFrameOfCode < 0) firstFrameOfCode = front->nFrameCount;
            }
        }
        EXPECT_EQ(codes, std::vector<int>{early ? 8 : 10}) << early;
        EXPECT_GE(firstFrameOfCode, 2001) << early;
        EXPECT_LE(firstFrameOfCode, 2011) << early;  // within the read that met it (10 frames per read)
        if (early) {
            EXPECT_EQ(handedOut, 2u * 160 * front->nSegEnd);
        } else {
            EXPECT_EQ(handedOut, 0u);
        }
        const uint8_t byte = 0;
        EXPECT_EQ(UrvoXELUFixFrontWrite(front.get(), &byte, 1), early ? 8 : 10);
    }
}

TEST(FrontEnd, AnySequenceOfCallsStaysInsideItsBuffers) {
    // Random chunk lengths (up to more than the ring), random parameters (in and out of range), resets
    // and reads: every status is one of the documented ones and no hand-out exceeds the output buffer.
    // Run under the address sanitizer this is the overrun check.
    const std::vector<uint8_t> pcm = Signal().Quiet(300).Loud(200, 9000).Quiet(200).Loud(300, 20000).Quiet(400).Bytes();
    uint32_t seed = 99;
    auto next = [&](uint32_t bound) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % bound;
    };
    const std::vector<int> documented = {0, 1, 4, 5, 6, 8, 9, 10, 11, 12, 14};
    Front front;
    size_t at = 0;
    for (int call = 0; call < 6000; ++call) {
        const uint32_t what = next(100);
        int code = 0;
        if (what < 60) {
            const size_t len = next(4) == 0 ? next(70000) + 1 : next(2000) + 1;
            const size_t from = at % pcm.size();
            const size_t n = std::min(len, pcm.size() - from);
            code = Write(front, pcm, from, n);
            at += n;
        } else if (what < 92) {
            const ReadResult r = Read(front);
            code = r.code;
            ASSERT_LE(r.speech.size(), 64000u);
            ASSERT_EQ(r.speech.size() % 2, 0u);
        } else if (what < 98) {
            const int32_t values[] = {-100000, -1, 0, 1, 2, 3, 5, 11, 300, 401, 1200, 100000};
            code = UrvoXELUFixFrontSetParam(front.get(), static_cast<int32_t>(next(11)) - 1, values[next(12)]);
        } else {
            UrvoXELUFixFrontReset(front.get());
        }
        ASSERT_NE(std::find(documented.begin(), documented.end(), code), documented.end()) << "call " << call;
    }
}
