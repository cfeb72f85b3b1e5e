// The second pipeline half: output timing of the frame pairs, the 16-bit conversion, the chief
// beam's channel, what decides whether the neural stage runs, the direction ring and the dumps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>

#include "OutputGate.h"
#include "test_engine_util.h"

using namespace engine_test;
namespace sc = corvane::scene;

namespace {

constexpr int kPair = kOutChannels * kFrames;  // one output frame of all channels

// Step 1 of a fresh engine over `count` blocks of the microphones, the loudspeaker on both references.
std::vector<ParamBlock> StepOneBlocks(const sc::Channels& mics, const sc::Signal& speaker, size_t count) {
    Handle first(Ini());
    std::vector<ParamBlock> out(count);
    for (size_t b = 0; b < count; ++b) {
        const std::vector<float> f = Block(mics, sc::Channels{speaker, speaker}, b);
        CAEAppendAudioData(first.get(), f.data(), kFrames);
        CAERunStep_Thread1(first.get(), out[b].param());
    }
    return out;
}

// The microphones hear the loudspeaker 2 ms after the reference plays it.
void AfterTheReference(sc::Channels& mics, size_t n) {
    for (sc::Signal& m : mics) {
        m.insert(m.begin(), 32, 0.0f);
        m.resize(n);
    }
}

// Step-1 blocks of a scene with the loudspeaker playing throughout (the canceller runs).
std::vector<ParamBlock> Blocks(size_t count, uint32_t seed = 4, float level = 1.0f) {
    const size_t n = count * kFrames;
    const sc::Signal speaker = sc::SpeechLike(n, seed + 1);
    sc::Channels mics = sc::PlaneWave(sc::SpeechLike(n, seed), 240.0);
    sc::AddScaled(mics, sc::Reverberant(speaker, 0.0, 0.2, 1024, seed + 2), 1.0);
    sc::AddScaled(mics, sc::DiffuseNoise(n, seed + 3, 200.0), 1.0);
    for (sc::Signal& m : mics)
        for (float& v : m) v *= level;
    return StepOneBlocks(mics, speaker, count);
}

// Step 2 of one block (a copy: step 2 rewrites parts of its block); the output frame.
std::vector<int16_t> Step2(const Handle& e, const ParamBlock& block, int16_t** where = nullptr) {
    ParamBlock copy = block;
    ivPointer out = nullptr;
    ivInt16 n = 0, c = 0;
    EXPECT_EQ(CAERunStep_Thread2(e.get(), copy.param(), &out, &n, &c), 0);
    EXPECT_EQ(n, kFrames);
    EXPECT_EQ(c, kOutChannels);
    if (where != nullptr) *where = static_cast<int16_t*>(out);
    const int16_t* p = static_cast<const int16_t*>(out);
    return std::vector<int16_t>(p, p + kPair);
}

// Step 2 of an engine with chief beam 2, set up by `set`, over every block; the output frames.
template <typename Set>
std::vector<std::vector<int16_t>> StepTwoOutputs(const std::vector<ParamBlock>& blocks, Set set) {
    Handle e(Ini({{"nChiefBeam", "2"}}));
    set(e.engine());
    std::vector<std::vector<int16_t>> out;
    for (const ParamBlock& b : blocks) out.push_back(Step2(e, b));
    return out;
}

bool ChannelZero(const std::vector<int16_t>& frame, int c) {
    for (int i = 0; i < kFrames; ++i)
        if (frame[c * kFrames + i] != 0) return false;
    return true;
}

void LoadModel(const Handle& e) {
    const std::vector<uint8_t> model = SyntheticModel();
    ASSERT_EQ(
        CAEAddResource(e.get(), 0, reinterpret_cast<const char*>(model.data()), static_cast<ivUInt32>(model.size())),
        0);
}

// Step 2 of an engine with chief beam 1, the synthetic model when `model`, set up by `set`, over
// every block with the echo flag flagOf(call); the output frames one after the other.
template <typename Set, typename Flag>
std::vector<int16_t> FramesInARow(const std::vector<ParamBlock>& blocks, bool model, Set set, Flag flagOf) {
    Handle e(Ini({{"nChiefBeam", "1"}}));
    if (model) LoadModel(e);
    set(e.engine());
    std::vector<int16_t> all;
    for (size_t call = 0; call < blocks.size(); ++call) {
        ParamBlock b = blocks[call];
        b.param()->bAecActive = flagOf(call);
        const std::vector<int16_t> f = Step2(e, b);
        all.insert(all.end(), f.begin(), f.end());
    }
    return all;
}

// Output frame `frame` of frames in a row: the three wake beams, or the chief beam.
std::vector<int16_t> WakePart(const std::vector<int16_t>& frames, size_t frame) {
    const auto at = frames.begin() + frame * kPair;
    return std::vector<int16_t>(at, at + 3 * kFrames);
}
std::vector<int16_t> ChiefPart(const std::vector<int16_t>& frames, size_t frame) {
    const auto at = frames.begin() + frame * kPair + 3 * kFrames;
    return std::vector<int16_t>(at, at + kFrames);
}

TEST(EngineStep2, ConversionTo16Bits) {
    const struct {
        float gain, x;
        int16_t pcm;
    } cases[] = {
        {1.0f, 32766.5f, 32767}, {1.0f, -32767.6f, -32768}, {1.0f, 0.4f, 0},     {1.0f, -0.5f, -1},
        {1.0f, 0.5f, 1},         {1.0f, -0.4f, 0},          {1.0f, 1e9f, 32767}, {1.0f, -1e9f, -32768},
        {2.0f, 20000.0f, 32767}, {0.5f, 3.0f, 2},           {0.5f, -3.0f, -2},   {1.0f, 32767.0f, 32767},
        {1.0f, NAN, 0},
    };
    for (const auto& k : cases) EXPECT_EQ(CAEEngine::ToPcm16(k.gain, k.x), k.pcm) << k.gain << " * " << k.x;
}

TEST(EngineStep2, PairsOfFramesAndTheirTiming) {
    const std::vector<ParamBlock> blocks = Blocks(12);
    Handle e(Ini({{"nChiefBeam", "4"}}));
    ASSERT_EQ(e.status(), 0);
    // The canceller of these blocks starts cold, so step 1 marks their hops adrift and the chief
    // beam's gate would drop what is not well over the echo estimate: this test is about timing.
    e.engine().fAdriftGate = 0.0f;
    int16_t* at = nullptr;
    // The first call returns zeros.
    std::vector<int16_t> frame = Step2(e, blocks[0], &at);
    for (int c = 0; c < kOutChannels; ++c) EXPECT_TRUE(ChannelZero(frame, c)) << c;
    std::vector<int16_t> second;
    for (size_t call = 1; call < blocks.size(); ++call) {
        frame = Step2(e, blocks[call], &at);
        if (call % 2 == 1) {
            // An odd call synthesises the pair and returns its first frame; the second waits.
            EXPECT_EQ(at, e.engine().pOutPcm);
            second.assign(e.engine().pOutPcm + kPair, e.engine().pOutPcm + 2 * kPair);
        } else {
            EXPECT_EQ(at, e.engine().pOutPcm + kPair);
            EXPECT_EQ(frame, second) << "call " << call;
        }
        EXPECT_EQ(e.engine().nFrameCount, static_cast<int32_t>(call + 1));
    }
    EXPECT_FALSE(ChannelZero(frame, 0));
    EXPECT_FALSE(ChannelZero(frame, 3));
}

TEST(EngineStep2, ChiefBeamChannel) {
    const std::vector<ParamBlock> blocks = Blocks(24);
    Handle e(Ini());
    ASSERT_EQ(e.status(), 0);
    size_t call = 0;
    // No chief beam from initialisation on: channel 3 stays zero and its filter never runs.
    for (; call < 8; ++call) EXPECT_TRUE(ChannelZero(Step2(e, blocks[call]), 3)) << call;
    EXPECT_EQ(e.engine().pOutPost[0].nFrame, 0);
    const ivInt32 beam = 4, none = -1;
    ASSERT_EQ(CAESetParam(e.get(), CAE_PARAM_CHIEF_BEAM, &beam), 0);
    bool sound = false;
    std::vector<int16_t> f;
    for (; call < 16; ++call) {
        f = Step2(e, blocks[call]);
        sound = sound || !ChannelZero(f, 3);
    }
    EXPECT_TRUE(sound);
    EXPECT_EQ(e.engine().pOutPost[0].nFrame, 16);  // both hops of eight calls
    // Cleared again: channel 3 repeats the two frames it last held.
    ASSERT_EQ(CAESetParam(e.get(), CAE_PARAM_CHIEF_BEAM, &none), 0);
    std::vector<int16_t> last[2];
    for (int k = 0; k < 2; ++k)
        last[k].assign(e.engine().pOutPcm + k * kPair + 3 * kFrames, e.engine().pOutPcm + k * kPair + 4 * kFrames);
    for (; call < blocks.size(); ++call) {
        f = Step2(e, blocks[call]);
        const std::vector<int16_t> ch3(f.begin() + 3 * kFrames, f.end());
        EXPECT_EQ(ch3, last[call % 2 == 1 ? 0 : 1]) << "call " << call;
    }
    EXPECT_EQ(e.engine().pOutPost[0].nFrame, 16);
}

// Only the odd call's echo flag decides whether the network runs; without it, or without a
// model, the output is that of the post-filtered beams. (Each call's flag also decides whether the
// chief beam keeps its talker over the echo, which the test after this one covers: off here.)
TEST(EngineStep2, WhatRunsTheNeuralStage) {
    std::vector<ParamBlock> blocks = Blocks(10);
    for (const ParamBlock& b : blocks) ASSERT_EQ(b.bytes[offsetof(CAEThreadParam, bAecActive)] & kCaeEchoRan, 1);
    auto run = [&](bool model, int evenFlag, int oddFlag, float floor = outgate::kMaskFloor,
                   float guard = outgate::kTalkerGuard, float stretch = outgate::kChiefStretch) {
        return FramesInARow(
            blocks, model,
            [&](CAEEngine& e) {
                e.fMaskFloor = floor;
                e.fTalkerGuard = guard;
                e.fChiefStretch = stretch;
                e.bChiefKeepsTalker = false;
            },
            [&](size_t call) { return call % 2 ? oddFlag : evenFlag; });
    };
    const std::vector<int16_t> plain = run(false, 1, 1);
    const std::vector<int16_t> neural = run(true, 1, 1);
    EXPECT_NE(neural, plain);
    EXPECT_EQ(run(true, 0, 1), neural);
    EXPECT_EQ(run(true, 1, 0), plain);
    // Masks never exceed 1: a floor of 1 leaves every beam, the chief's too, as it was.
    EXPECT_EQ(run(true, 1, 1, 1.0f), plain);
    // A guard that every bin passes is a floor at its gain on the three wake beams, and the chief
    // beam keeps the masks as they are.
    const std::vector<int16_t> guardAll = run(true, 1, 1, 0.0f, 1e-30f);
    const std::vector<int16_t> floorAll = run(true, 1, 1, outgate::kTalkerGuardGain, 0.0f);
    const std::vector<int16_t> bare = run(true, 1, 1, 0.0f, 0.0f);
    ASSERT_NE(floorAll, bare);
    // The stretch of the masks is the chief beam's alone.
    const std::vector<int16_t> unstretched = run(true, 1, 1, 0.0f, 0.0f, 1.0f);
    bool stretched = false;
    for (size_t f = 0; f < guardAll.size() / kPair; ++f) {
        EXPECT_EQ(WakePart(guardAll, f), WakePart(floorAll, f)) << f;
        EXPECT_EQ(ChiefPart(guardAll, f), ChiefPart(bare, f)) << f;
        EXPECT_EQ(WakePart(unstretched, f), WakePart(bare, f)) << f;
        stretched = stretched || ChiefPart(unstretched, f) != ChiefPart(bare, f);
    }
    EXPECT_TRUE(stretched);
    // With the network switched off in the configuration a loaded model changes nothing.
    Handle off(Ini({{"aes_on", "false"}}));
    LoadModel(off);
    std::vector<int16_t> offOut;
    Handle offPlain(Ini({{"aes_on", "false"}}));
    std::vector<int16_t> offPlainOut;
    for (const ParamBlock& b : blocks) {
        const std::vector<int16_t> f1 = Step2(off, b), f2 = Step2(offPlain, b);
        offOut.insert(offOut.end(), f1.begin(), f1.end());
        offPlainOut.insert(offPlainOut.end(), f2.begin(), f2.end());
    }
    EXPECT_EQ(offOut, offPlainOut);
}

// The chief beam takes its fixed beam back in the talker's bins only while the loudspeaker plays and
// the canceller follows the echo path, and the wake beams never: they are in their slots before it.
TEST(EngineStep2, OnlyTheChiefBeamKeepsItsTalkerOverTheEcho) {
    const std::vector<ParamBlock> blocks = Blocks(10);
    auto run = [&](bool keep, int flag) {
        return FramesInARow(
            blocks, true, [&](CAEEngine& e) { e.bChiefKeepsTalker = keep; }, [&](size_t) { return flag; });
    };
    EXPECT_EQ(run(true, 0), run(false, 0));
    const int adrift = kCaeEchoRan | kCaeHopAdrift | kCaeHopAdrift << 1;
    EXPECT_EQ(run(true, adrift), run(false, adrift));
    const std::vector<int16_t> kept = run(true, 1), left = run(false, 1);
    bool changed = false;
    for (size_t f = 0; f < kept.size() / kPair; ++f) {
        EXPECT_EQ(WakePart(kept, f), WakePart(left, f)) << f;
        changed = changed || ChiefPart(kept, f) != ChiefPart(left, f);
    }
    EXPECT_TRUE(changed);
}

// In frames step 1 marked adrift the chief beam's gate drops what stands under the adrift ratio times
// the held echo estimate, and only there; the wake beams keep their own gate.
TEST(EngineStep2, FramesAdriftGateTheChiefBeamHarder) {
    const std::vector<ParamBlock> blocks = Blocks(10);
    auto run = [&](float adriftGate, int flag) {
        return FramesInARow(
            blocks, true, [&](CAEEngine& e) { e.fAdriftGate = adriftGate; }, [&](size_t) { return flag; });
    };
    const int ran = kCaeEchoRan;
    const int adrift = ran | kCaeHopAdrift | kCaeHopAdrift << 1;
    EXPECT_EQ(run(outgate::kAdriftEchoGate, ran), run(0.0f, ran));
    const std::vector<int16_t> hard = run(outgate::kAdriftEchoGate, adrift), plain = run(0.0f, adrift);
    double hardPower = 0.0, plainPower = 0.0;
    for (size_t f = 0; f < hard.size() / kPair; ++f) {
        EXPECT_EQ(WakePart(hard, f), WakePart(plain, f)) << f;
        for (int16_t v : ChiefPart(hard, f)) hardPower += double(v) * v;
        for (int16_t v : ChiefPart(plain, f)) plainPower += double(v) * v;
    }
    EXPECT_GT(plainPower, 0.0);
    EXPECT_LT(hardPower, plainPower);
}

// The harder gate outlasts the adrift mark by its hold, and then lets go: once the hold's last frame
// has left the synthesis (it overlaps one frame) the chief beam is what the plain gate gives.
TEST(EngineStep2, TheHardGateOutlastsTheAdriftMarkByItsHold) {
    const size_t marked = 3;                             // calls marked adrift
    const size_t hold = outgate::kAdriftGateFrames / 2;  // two gate frames a call
    const std::vector<ParamBlock> blocks = Blocks(marked + hold + 6);
    const int ran = kCaeEchoRan;
    const int adrift = ran | kCaeHopAdrift | kCaeHopAdrift << 1;
    auto run = [&](float adriftGate) {
        return FramesInARow(
            blocks, true, [&](CAEEngine& e) { e.fAdriftGate = adriftGate; },
            [&](size_t call) { return call < marked ? adrift : ran; });
    };
    const std::vector<int16_t> hard = run(outgate::kAdriftEchoGate), plain = run(0.0f);
    // The chief beam comes out three calls after the frames its gate was set for.
    const size_t first = marked + 3, frames = hard.size() / kPair;
    ASSERT_GT(frames, first + hold + 2);
    double hardPower = 0.0, plainPower = 0.0;
    for (size_t f = first; f < first + hold; ++f) {
        for (int16_t v : ChiefPart(hard, f)) hardPower += double(v) * v;
        for (int16_t v : ChiefPart(plain, f)) plainPower += double(v) * v;
    }
    EXPECT_GT(plainPower, 0.0);
    EXPECT_LT(hardPower, plainPower);
    for (size_t f = first + hold + 1; f < frames; ++f) EXPECT_EQ(ChiefPart(hard, f), ChiefPart(plain, f)) << f;
}

// The chief beam's post-filter takes its gains from bands whose other bins may hold echo: the bins
// the beam took back below 4 kHz pass it as the fixed beam gave them.
TEST(EngineStep2, TheChiefPostFilterLeavesTheBinsTakenBack) {
    const int chief = 1;
    Handle e(Ini({{"nChiefBeam", "1"}}));
    const CAEEngine& en = e.engine();
    size_t kept = 0;
    for (ParamBlock b : Blocks(10)) {
        b.param()->bAecActive = kCaeEchoRan;
        Step2(e, b);
        // The block's second hop is the last the engine filtered.
        const size_t row = (static_cast<size_t>(en.nBeam) + chief) * en.nBin;
        for (int k = 0; k < CAEEngine::kKeptBinsPastPost; ++k) {
            if (en.aKeptBins[k] == 0) continue;
            ++kept;
            EXPECT_EQ(en.multiGsc.pStage2R[chief * en.nBin + k], b.param()->beamSpecR[row + k]) << k;
            EXPECT_EQ(en.multiGsc.pStage2I[chief * en.nBin + k], b.param()->beamSpecI[row + k]) << k;
        }
    }
    EXPECT_GT(kept, 0u);
}

TEST(EngineStep2, OutputGainFollowsTheSwitch) {
    // A talker with nothing playing, past the canceller's start-up hold: the gain is free to move.
    const size_t count = 24, n = count * kFrames;
    sc::Channels mics = sc::PlaneWave(sc::SpeechLike(n, 4), 240.0);
    sc::AddScaled(mics, sc::DiffuseNoise(n, 7, 200.0), 1.0);
    const std::vector<ParamBlock> blocks = StepOneBlocks(mics, sc::Signal(n, 0.0f), count);
    Handle on(Ini({{"agc_on", "true"}})), off(Ini());
    std::vector<int16_t> a, b;
    for (const ParamBlock& blk : blocks) {
        a = Step2(on, blk);
        b = Step2(off, blk);
    }
    EXPECT_NE(a, b);
    EXPECT_NE(on.engine().agc[0].fOutGain, 1.0f);
    EXPECT_EQ(off.engine().agc[0].fOutGain, 1.0f);  // never asked
}

// While the loudspeaker plays, the speech in the beams is mostly its echo: the output gain neither
// rises on it nor lifts it, though a quiet talker before raised it; the gain comes back once the
// loudspeaker stops.
TEST(EngineStep2, OutputGainLiftsNothingWhileTheLoudspeakerPlays) {
    const std::vector<ParamBlock> blocks = Blocks(90, 4, 0.05f);
    Handle on(Ini({{"agc_on", "true"}})), off(Ini());
    auto energy = [](const std::vector<int16_t>& frame) {
        double e = 0.0;
        for (int i = 0; i < kFrames; ++i) e += double(frame[i]) * frame[i];  // channel 0
        return e;
    };
    double before = 0.0;
    for (size_t k = 0; k < blocks.size(); ++k) {
        const int phase = static_cast<int>(k / 30);  // silent, playing, silent again
        ParamBlock blk = blocks[k];
        blk.param()->bAecActive = phase == 1 ? 1 : 0;
        const double lifted = energy(Step2(on, blk)), plain = energy(Step2(off, blk));
        SCOPED_TRACE(k);
        if (phase == 0 && k == 29) {
            before = on.engine().agc[0].fGain;
            EXPECT_GT(before, 1.5f);
            EXPECT_GT(lifted, 2.0 * plain);
        }
        if (phase == 1 && k >= 32) {  // the pair in flight at the change was gained before it
            EXPECT_LE(lifted, plain * 1.001 + kFrames);
            EXPECT_LE(on.engine().agc[0].fGain, before);
        }
        if (phase == 2 && k >= 62) {
            EXPECT_GT(lifted, 2.0 * plain);
        }
    }
}

// The loudspeaker alone comes out far quieter with the gate than without it, once the canceller has
// met its path; a talker over the same playback keeps nearly all of its output.
TEST(EngineStep2, ResidualEchoGateSparesTheTalker) {
    constexpr size_t kCalls = 120, kFrom = 60;
    auto blocks = [](float talker) {
        const size_t n = kCalls * kFrames;
        const sc::Signal speaker = sc::SpeechLike(n, 9);
        sc::Channels mics = sc::Reverberant(speaker, 0.0, 0.2, 1024, 10);
        AfterTheReference(mics, n);
        if (talker > 0.0f) sc::AddScaled(mics, sc::PlaneWave(sc::SpeechLike(n, 11), 240.0), talker);
        sc::AddScaled(mics, sc::DiffuseNoise(n, 12, 30.0), 1.0);
        return StepOneBlocks(mics, speaker, kCalls);
    };
    auto energy = [](const std::vector<ParamBlock>& in, float gate) {
        Handle e(Ini());
        e.engine().fEchoGate = gate;
        double sum = 0.0;
        for (size_t k = 0; k < in.size(); ++k) {
            const std::vector<int16_t> f = Step2(e, in[k]);
            if (k >= kFrom)
                for (int c = 0; c < 3; ++c)
                    for (int i = 0; i < kFrames; ++i) sum += double(f[c * kFrames + i]) * f[c * kFrames + i];
        }
        return sum;
    };
    const std::vector<ParamBlock> alone = blocks(0.0f), talking = blocks(1.0f);
    const double aloneGated = energy(alone, outgate::kEchoGate), aloneOpen = energy(alone, 0.0f);
    const double talkGated = energy(talking, outgate::kEchoGate), talkOpen = energy(talking, 0.0f);
    RecordProperty("alone_db", std::to_string(10.0 * std::log10(aloneGated / aloneOpen)));
    RecordProperty("talker_db", std::to_string(10.0 * std::log10(talkGated / talkOpen)));
    EXPECT_LT(aloneGated, 0.1 * aloneOpen);
    EXPECT_GT(talkGated, 0.8 * talkOpen);
    EXPECT_GT(talkOpen, 10.0 * aloneOpen);
}

// The loudspeaker starts again on another path after a quiet stretch: for the onset gate's frames
// the wake beams let less of it through than with the plain gate alone, the chief beam the same;
// before the quiet and once the onset frames are over, every channel comes out as without it.
TEST(EngineStep2, OnsetGateAfterTheLoudspeakerWasQuiet) {
    constexpr size_t kPlay = 60, kQuiet = 40, kCalls = 2 * kPlay + kQuiet;
    const size_t n = kCalls * kFrames, resume = (kPlay + kQuiet) * kFrames;
    const sc::Signal speech = sc::SpeechLike(n, 21);
    sc::Signal first(speech), second(speech);
    std::fill(first.begin() + kPlay * kFrames, first.end(), 0.0f);
    std::fill(second.begin(), second.begin() + resume, 0.0f);
    sc::Channels mics = sc::Reverberant(first, 0.0, 0.2, 1024, 22);
    sc::AddScaled(mics, sc::Reverberant(second, 0.0, 0.2, 1024, 23), 1.0);  // the board was moved
    AfterTheReference(mics, n);
    sc::AddScaled(mics, sc::DiffuseNoise(n, 24, 30.0), 1.0);
    sc::Signal speaker(first);
    for (size_t i = resume; i < n; ++i) speaker[i] = second[i];
    std::vector<ParamBlock> blocks = StepOneBlocks(mics, speaker, kCalls);
    ASSERT_NE(blocks[kPlay - 1].param()->bAecActive & kCaeEchoRan, 0);
    ASSERT_EQ(blocks[kPlay + kQuiet - 1].param()->bAecActive & kCaeEchoRan, 0);
    ASSERT_NE(blocks[kPlay + kQuiet].param()->bAecActive & kCaeEchoRan, 0);

    const auto gated = StepTwoOutputs(blocks, [](CAEEngine& e) { e.fOnsetGate = outgate::kOnsetEchoGate; });
    const auto plain = StepTwoOutputs(blocks, [](CAEEngine& e) { e.fOnsetGate = 0.0f; });
    auto energy = [](const std::vector<std::vector<int16_t>>& out, size_t from, size_t to, int c) {
        double sum = 0.0;
        for (size_t k = from; k < to; ++k)
            for (int i = 0; i < kFrames; ++i) sum += double(out[k][c * kFrames + i]) * out[k][c * kFrames + i];
        return sum;
    };
    // The pair in flight ends a frame later, and its synthesis overlaps the next one.
    const size_t onset = kPlay + kQuiet, over = onset + kCaeOnsetFrames + 3;
    for (size_t k = kCaeOnsetFrames + 3; k < kPlay; ++k) EXPECT_EQ(gated[k], plain[k]) << k;
    for (size_t k = over; k < kCalls; ++k) EXPECT_EQ(gated[k], plain[k]) << k;
    double gatedSum = 0.0, plainSum = 0.0;
    for (int c = 0; c < kOutChannels - 1; ++c) {
        const double g = energy(gated, onset, over, c), p = energy(plain, onset, over, c);
        RecordProperty("onset_db_" + std::to_string(c), std::to_string(10.0 * std::log10(g / p)));
        EXPECT_GT(p, 1e6) << c;
        EXPECT_LT(g, 0.95 * p) << c;  // 0.4 / 1.7 / 4.9 dB less on the three wake beams
        gatedSum += g;
        plainSum += p;
    }
    RecordProperty("onset_db", std::to_string(10.0 * std::log10(gatedSum / plainSum)));
    EXPECT_LT(gatedSum, 0.8 * plainSum);
    for (size_t k = 0; k < kCalls; ++k)
        EXPECT_TRUE(std::equal(gated[k].begin() + (kOutChannels - 1) * kFrames, gated[k].end(),
                               plain[k].begin() + (kOutChannels - 1) * kFrames))
            << k;
}

// The chief beam's gate holds the echo estimate from frame to frame: while the loudspeaker plays,
// what the canceller leaves between its syllables is dropped there, and the wake beams come out
// exactly as with the plain gate (a fall of 0 is the plain gate).
TEST(EngineStep2, TheChiefBeamsGateHoldsTheEchoEstimate) {
    constexpr size_t kCalls = 80;
    const size_t n = kCalls * kFrames;
    const sc::Signal speech = sc::SpeechLike(n, 31);
    sc::Channels mics = sc::Reverberant(speech, 0.0, 0.5, 4096, 32);
    AfterTheReference(mics, n);
    sc::AddScaled(mics, sc::DiffuseNoise(n, 33, 30.0), 1.0);
    const std::vector<ParamBlock> blocks = StepOneBlocks(mics, speech, kCalls);
    const auto held = StepTwoOutputs(blocks, [](CAEEngine& e) { e.fEchoHoldDecay = outgate::kEchoHoldDecay; });
    const auto plain = StepTwoOutputs(blocks, [](CAEEngine& e) { e.fEchoHoldDecay = 0.0f; });
    const int chief = kOutChannels - 1;
    double heldSum = 0.0, plainSum = 0.0;
    for (size_t k = 0; k < kCalls; ++k) {
        EXPECT_TRUE(std::equal(held[k].begin(), held[k].begin() + chief * kFrames, plain[k].begin())) << k;
        for (int i = 0; i < kFrames; ++i) {
            heldSum += double(held[k][chief * kFrames + i]) * held[k][chief * kFrames + i];
            plainSum += double(plain[k][chief * kFrames + i]) * plain[k][chief * kFrames + i];
        }
    }
    RecordProperty("chief_db", std::to_string(10.0 * std::log10(heldSum / plainSum)));
    EXPECT_GT(plainSum, 0.0);
    EXPECT_LT(heldSum, 0.9 * plainSum);  // 6.6 dB less on this scene
}

// After loud echo, a long silence: what the chief beam's gate and the post-filters hold of the echo
// estimate, falling by a factor a frame or hop, comes to 0 without passing through subnormal floats,
// which cost many cycles each on the board's VFP and on a PC without flush-to-zero.
TEST(EngineStep2, HeldEchoFallsToZeroWithoutSubnormals) {
    constexpr size_t kLoud = 30, kCalls = kLoud + 450;
    const size_t n = kCalls * kFrames;
    sc::Signal speaker = sc::SpeechLike(kLoud * kFrames, 51);
    speaker.resize(n, 0.0f);
    sc::Channels mics = sc::Reverberant(speaker, 0.0, 0.3, 2048, 52);
    AfterTheReference(mics, n);
    sc::AddScaled(mics, sc::DiffuseNoise(n, 53, 30.0), 1.0);
    Handle h(Ini({{"nChiefBeam", "2"}}));
    ASSERT_EQ(h.status(), CAE_SUCCESS);
    const CAEEngine& e = h.engine();
    struct Held {
        const char* what;
        const float* values;
        int count;
    };
    std::vector<Held> held = {{"chief beam's gate", e.pChiefEchoHeld, e.nBin1024},
                              {"chief beam's post-filter", e.pOutPost[0].pIntfHold, e.pOutPost[0].nElem}};
    for (int b = 0; b < e.nBeam; ++b)
        held.push_back({"a beam's post-filter", e.pBeamPost[b].pIntfHold, e.pBeamPost[b].nElem});
    std::vector<float> loudest(held.size(), 0.0f);
    for (size_t call = 0; call < kCalls; ++call) {
        const std::vector<float> f = Block(mics, sc::Channels{speaker, speaker}, call);
        ASSERT_EQ(CAEAppendAudioData(h.get(), f.data(), kFrames), CAE_SUCCESS);
        ivPInt16 pcm = nullptr;
        ivInt16 ns = 0, nc = 0;
        ASSERT_EQ(CAERunStep(h.get(), &pcm, &ns, &nc), CAE_SUCCESS);
        for (size_t k = 0; k < held.size(); ++k)
            for (int i = 0; i < held[k].count; ++i) {
                const float v = held[k].values[i];
                ASSERT_NE(std::fpclassify(v), FP_SUBNORMAL) << held[k].what << " [" << i << "] call " << call;
                if (call < kLoud) loudest[k] = std::max(loudest[k], v);
            }
    }
    for (size_t k = 0; k < held.size(); ++k) {
        EXPECT_GT(loudest[k], 1e6f) << held[k].what;  // the echo was held loud
        for (int i = 0; i < held[k].count; ++i) ASSERT_EQ(held[k].values[i], 0.0f) << held[k].what << " [" << i << "]";
    }
}

// Hops marked clipped leave the wake beams silent: inside a stretch of marked frames they fall to
// nothing; the chief beam and what came before are untouched.
TEST(EngineStep2, ClippedHopsLeaveTheWakeBeamsSilent) {
    const std::vector<ParamBlock> blocks = Blocks(40);
    constexpr size_t kFrom = 20, kTo = 30;
    auto run = [&](bool mark, bool mute = true) {
        Handle e(Ini({{"nChiefBeam", "2"}}));
        e.engine().bMuteClipped = mute;
        std::vector<std::vector<int16_t>> out;
        for (size_t k = 0; k < blocks.size(); ++k) {
            ParamBlock b = blocks[k];
            if (mark && k >= kFrom && k < kTo) b.param()->bAecActive |= kCaeHopClipped | kCaeHopClipped << 1;
            out.push_back(Step2(e, b));
        }
        return out;
    };
    const std::vector<std::vector<int16_t>> plain = run(false), marked = run(true);
    for (size_t k = 0; k < kFrom; ++k) EXPECT_EQ(marked[k], plain[k]) << k;
    EXPECT_EQ(run(true, false), run(false, false));  // unmuted, as the trainer's dumps hear them
    for (int c = 0; c < kOutChannels; ++c) {
        if (c == kOutChannels - 1) {
            for (size_t k = 0; k < blocks.size(); ++k)
                EXPECT_TRUE(std::equal(marked[k].begin() + c * kFrames, marked[k].begin() + (c + 1) * kFrames,
                                       plain[k].begin() + c * kFrames))
                    << k;
            continue;
        }
        double before = 0.0, after = 0.0;
        for (size_t k = kFrom + 4; k < kTo; ++k)
            for (int i = 0; i < kFrames; ++i) {
                before += double(plain[k][c * kFrames + i]) * plain[k][c * kFrames + i];
                after += double(marked[k][c * kFrames + i]) * marked[k][c * kFrames + i];
            }
        EXPECT_GT(before, 1e4) << c;
        EXPECT_LT(after, 1e-3 * before) << c;
    }
}

// Once the loudspeaker has played past its onset frames with no hop adrift, the wake beams'
// post-filters are given no residual echo; a hop marked adrift gives it back for that frame and the
// two after it. The chief beam keeps its residual and comes out as it would without the rule.
TEST(EngineStep2, TheWakeBeamsDropTheResidualEchoOnceTheCancellerHoldsTheRoom) {
    const size_t adriftCall = kCaeOnsetFrames + 6;
    const std::vector<ParamBlock> blocks = Blocks(adriftCall + 8);
    const int ran = kCaeEchoRan;
    const int adrift = ran | kCaeHopAdrift | kCaeHopAdrift << 1;
    struct Run {
        std::vector<std::vector<int16_t>> out;
        std::vector<double> wake, chief;  // residual echo power the post-filters took in the call's last hop
    };
    auto run = [&](bool drop) {
        Handle e(Ini({{"nChiefBeam", "2"}}));
        CAEEngine& en = e.engine();
        en.bWakeDropsResidual = drop;
        Run r;
        for (size_t call = 0; call < blocks.size(); ++call) {
            ParamBlock b = blocks[call];
            b.param()->bAecActive = call == adriftCall ? adrift : ran;
            r.out.push_back(Step2(e, b));
            const size_t wakeBins = static_cast<size_t>(en.nOut) * en.nBin;
            r.wake.push_back(std::accumulate(en.pResidualPow, en.pResidualPow + wakeBins, 0.0));
            r.chief.push_back(std::accumulate(en.pResidualPow + wakeBins, en.pResidualPow + wakeBins + en.nBin, 0.0));
        }
        return r;
    };
    const Run dropped = run(true), kept = run(false);
    for (size_t call = 8; call < blocks.size(); ++call) {
        const bool held = call >= static_cast<size_t>(kCaeOnsetFrames) && (call < adriftCall || call > adriftCall + 2);
        EXPECT_GT(kept.wake[call], 0.0) << call;
        EXPECT_GT(dropped.chief[call], 0.0) << call;
        EXPECT_EQ(dropped.chief[call], kept.chief[call]) << call;
        if (held) {
            EXPECT_EQ(dropped.wake[call], 0.0) << call;
        } else {
            EXPECT_EQ(dropped.wake[call], kept.wake[call]) << call;
        }
    }
    // The wake beams are the same until the onset frames' last pair has left the synthesis.
    bool changed = false;
    for (size_t call = 0; call < blocks.size(); ++call) {
        const auto chiefAt = (kOutChannels - 1) * kFrames;
        EXPECT_TRUE(
            std::equal(dropped.out[call].begin() + chiefAt, dropped.out[call].end(), kept.out[call].begin() + chiefAt))
            << call;
        if (call < static_cast<size_t>(kCaeOnsetFrames)) {
            EXPECT_EQ(dropped.out[call], kept.out[call]) << call;
        }
        changed = changed || dropped.out[call] != kept.out[call];
    }
    EXPECT_TRUE(changed);
}

TEST(EngineStep2, DirectionRing) {
    const std::vector<ParamBlock> blocks = Blocks(70);
    Handle e(Ini());
    ASSERT_EQ(e.status(), 0);
    Step2(e, blocks[0]);
    // The first call writes entry 1.
    EXPECT_EQ(e.engine().nFrameCount, 1);
    EXPECT_EQ(e.engine().pDoaRing[1], e.engine().nDoaAngle);
    EXPECT_EQ(e.engine().pDoaRing[0], 0);
    for (size_t call = 1; call < blocks.size(); ++call) {
        Step2(e, blocks[call]);
        const int32_t a = e.engine().pDoaRing[(call + 1) % 64];
        EXPECT_EQ(a, e.engine().nDoaAngle);
        EXPECT_GE(a, 0);  // negative directions are turned into 0..359
        EXPECT_LT(a, 360);
    }
    ivInt32 angle = 0, region = 0;
    ASSERT_EQ(CAEGetAngle_Beam(e.get(), &angle, &region), 0);
    EXPECT_EQ(angle, e.engine().nDoaAngle);
    // The power history the queries read is the canceller's.
    float newest = 0.0f;
    ASSERT_EQ(CAEGetBeamPower(e.get(), 3, nullptr, &newest), 0);
    EXPECT_EQ(newest, e.engine().multiGsc.pPowHist[3 * 60 + 59]);
}

TEST(EngineStep2, NeuralDumpsWithTheNetworkOff) {
    const std::vector<ParamBlock> blocks = Blocks(4);
    char dir[] = "/tmp/engine_dumpsXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    {
        Handle e(Ini({{"aes_debug", "true"}, {"nChiefBeam", "0"}}));
        ASSERT_EQ(CAESetParam(e.get(), CAE_PARAM_DUMP_DIR, dir), 0);
        for (const ParamBlock& b : blocks) Step2(e, b);
    }
    for (const char* name : {"aes_wk_00.pcm", "aes_wk_01.pcm", "aes_wk_02.pcm", "aes_rec_00.pcm"}) {
        const std::string path = std::string(dir) + "/" + name;
        FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr) << path;
        std::fseek(f, 0, SEEK_END);
        // Two odd calls, two 1024-point frames each, 512 new 16-bit samples per frame.
        EXPECT_EQ(std::ftell(f), 2 * 2 * 512 * 2) << path;
        std::fclose(f);
        std::remove(path.c_str());
    }
    rmdir(dir);
}

}  // namespace
