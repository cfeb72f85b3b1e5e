// The first pipeline half: the block it fills (layout, what each array holds, against a direct
// DFT and the stored beam weights), the reference gate and its hold, the switches, and the hop
// records of the class masks.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstring>
#include <random>

#include "ArrayGeometryTables.h"
#include "test_engine_util.h"

using namespace engine_test;

namespace {

constexpr int kBins = 257;
constexpr int kHop = 256;
constexpr int kFft = 512;
constexpr size_t kHopSpec = static_cast<size_t>(kMics) * kBins;  // one hop of six channels

// Random microphone frames on the 16-bit scale, with a chosen reference.
std::vector<float> Frames(std::mt19937& g, float refValue) {
    std::normal_distribution<float> d(0.0f, 1000.0f);
    std::vector<float> f(static_cast<size_t>(kFrames) * kChannels);
    for (int i = 0; i < kFrames; ++i) {
        for (int m = 0; m < kMics; ++m) f[i * kChannels + m] = d(g);
        f[i * kChannels + 6] = f[i * kChannels + 7] = refValue;
    }
    return f;
}

int32_t Step1(const Handle& e, const std::vector<float>& frames, ParamBlock& block) {
    EXPECT_EQ(CAEAppendAudioData(e.get(), frames.data(), kFrames), 0);
    EXPECT_EQ(CAERunStep_Thread1(e.get(), block.param()), 0);
    return block.param()->bAecActive;
}

bool AllZero(const float* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0.0f) return false;
    return true;
}

TEST(EngineStep1, BlockLayout) {
    // Byte offsets of the arrays (six microphones, six beams) and of the hop records.
    const struct {
        const char* field;
        size_t offset, expected;
    } cases[] = {
        {"micSpecR", offsetof(CAEThreadParam, micSpecR), 0},
        {"micSpecI", offsetof(CAEThreadParam, micSpecI), 12336},
        {"derSpecR", offsetof(CAEThreadParam, derSpecR), 24672},
        {"derSpecI", offsetof(CAEThreadParam, derSpecI), 37008},
        {"beamSpecR", offsetof(CAEThreadParam, beamSpecR), 49344},
        {"beamSpecI", offsetof(CAEThreadParam, beamSpecI), 61680},
        {"echoBeamSpecR", offsetof(CAEThreadParam, echoBeamSpecR), 74016},
        {"echoBeamSpecI", offsetof(CAEThreadParam, echoBeamSpecI), 86352},
        {"bAecActive", offsetof(CAEThreadParam, bAecActive), 98688},
        {"hop[0]", offsetof(CAEThreadParam, hop), 98692},
        {"hop[1]", offsetof(CAEThreadParam, hop) + sizeof(CAEThreadHop), 136804},
        {"end", sizeof(CAEThreadParam), 174916},
        {"hop.sourceMask", offsetof(CAEThreadHop, sourceMask), 18552},
        {"hop.classFlag2", offsetof(CAEThreadHop, classFlag2), 30912},
        {"hop.speechFlag", offsetof(CAEThreadHop, speechFlag), 37080},
        {"hop.speechRatio", offsetof(CAEThreadHop, speechRatio), 38108},
        {"hop size", sizeof(CAEThreadHop), 38112},
        {"generic size", CaeBlockBytes(6, 6), 174916},
    };
    for (const auto& k : cases) EXPECT_EQ(k.offset, k.expected) << k.field;
    EXPECT_LE(sizeof(CAEThreadParam) + 2044, 176960u);  // what the daemon allocates
}

// With the canceller and the dereverberation off, the microphone spectra are the windowed
// 512-point DFT of the last two hops of raw samples, and the beams the stored weights applied.
TEST(EngineStep1, SpectraAndBeamsAgainstADirectDft) {
    Handle e(Ini({{"aec_on", "false"}, {"der_on", "false"}}));
    ASSERT_EQ(e.status(), 0);
    std::mt19937 g(5);
    const std::vector<float> f0 = Frames(g, 0.0f), f1 = Frames(g, 0.0f);
    ParamBlock block;
    Step1(e, f0, block);
    Step1(e, f1, block);
    const CAEThreadParam& p = *block.param();

    std::vector<double> win(kFft);
    for (int i = 0; i < kFft; ++i) win[i] = std::sqrt(0.5 * (1.0 - std::cos(2.0 * M_PI * (i + 1) / (kFft + 1))));
    auto sample = [&](int mic, int t) {  // t counts from the start of f0
        return t < kFrames ? f0[t * kChannels + mic] : f1[(t - kFrames) * kChannels + mic];
    };
    double worst = 0.0, scale = 0.0;
    std::vector<std::complex<double>> X(static_cast<size_t>(kMics) * kBins);
    for (int h = 0; h < 2; ++h) {
        for (int m = 0; m < kMics; ++m) {
            const int first = kFrames + kHop * h - kHop;  // window: previous hop, then this hop
            for (int k = 0; k < kBins; ++k) {
                std::complex<double> acc = 0.0;
                for (int n = 0; n < kFft; ++n)
                    acc += win[n] * sample(m, first + n) * std::polar(1.0, -2.0 * M_PI * k * n / kFft);
                X[m * kBins + k] = acc;
                const size_t at = h * kHopSpec + m * kBins + k;
                worst = std::max(worst, std::abs(acc - std::complex<double>(p.micSpecR[at], p.micSpecI[at])));
                scale = std::max(scale, std::abs(acc));
            }
        }
        for (int b = 0; b < kMics; ++b)
            for (int k = 0; k < kBins; ++k) {
                std::complex<double> y = 0.0;
                for (int m = 0; m < kMics; ++m) {
                    const size_t w = (static_cast<size_t>(b) * kMics + m) * kBins + k;
                    y += std::conj(std::complex<double>(WeightR_mic6_35mm[w], WeightI_mic6_35mm[w])) * X[m * kBins + k];
                }
                const size_t at = h * kHopSpec + b * kBins + k;
                worst = std::max(worst, std::abs(y - std::complex<double>(p.beamSpecR[at], p.beamSpecI[at])));
            }
    }
    EXPECT_LT(worst, 1e-4 * scale) << "largest error " << worst << " of " << scale;
    // Without dereverberation its spectra are the microphone spectra; without the canceller the
    // echo beams are zero and the flag is clear.
    EXPECT_EQ(std::memcmp(p.derSpecR, p.micSpecR, sizeof p.micSpecR), 0);
    EXPECT_EQ(std::memcmp(p.derSpecI, p.micSpecI, sizeof p.micSpecI), 0);
    EXPECT_TRUE(AllZero(p.echoBeamSpecR, 2 * kHopSpec));
    EXPECT_TRUE(AllZero(p.echoBeamSpecI, 2 * kHopSpec));
    EXPECT_EQ(p.bAecActive, 0);
}

TEST(EngineStep1, DereverberationLeavesTheTopBinZero) {
    Handle e(Ini());
    ASSERT_EQ(e.status(), 0);
    std::mt19937 g(9);
    ParamBlock block;
    for (int call = 0; call < 3; ++call) Step1(e, Frames(g, 0.0f), block);
    const CAEThreadParam& p = *block.param();
    for (int h = 0; h < 2; ++h)
        for (int c = 0; c < kMics; ++c) {
            const size_t top = h * kHopSpec + c * kBins + 256;
            EXPECT_EQ(p.derSpecR[top], 0.0f);
            EXPECT_EQ(p.derSpecI[top], 0.0f);
            EXPECT_EQ(p.beamSpecR[top], 0.0f);
            EXPECT_EQ(p.beamSpecI[top], 0.0f);
            EXPECT_NE(p.derSpecR[top - 1], 0.0f);
        }
}

// A reference frame with `loud` samples of `level` on reference channel 0 (and the rest 0).
std::vector<float> Reference(int loud, float level, int channel = 0) {
    std::vector<float> f(static_cast<size_t>(kFrames) * kChannels, 0.0f);
    for (int i = 0; i < loud; ++i) f[(i * 7 % kFrames) * kChannels + 6 + channel] = (i % 2 ? level : -level);
    return f;
}

TEST(EngineStep1, ReferenceGateHoldsTheCancellerForTenFrames) {
    Handle e(Ini());
    ASSERT_EQ(e.status(), 0);
    ParamBlock block;
    const std::vector<float> silent = Reference(0, 0.0f);
    // From initialisation the hold runs the canceller on the first 9 silent frames.
    for (int call = 1; call <= 12; ++call) {
        EXPECT_EQ(Step1(e, silent, block), call <= 9 ? 1 : 0) << "call " << call;
        if (call >= 10) {
            EXPECT_TRUE(AllZero(block.param()->echoBeamSpecR, 2 * kHopSpec));
            EXPECT_TRUE(AllZero(block.param()->echoBeamSpecI, 2 * kHopSpec));
        }
    }
    EXPECT_EQ(e.engine().nAecHold, 0);
    const struct {
        const char* frame;
        std::vector<float> f;
        int32_t active;
        int32_t hold;
    } steps[] = {
        {"41 loud", Reference(41, 21.0f), 1, 10},
        {"40 loud", Reference(40, 21.0f), 1, 9},
        {"samples of exactly 20", Reference(512, 20.0f), 1, 8},
        {"NaN", Reference(512, NAN), 1, 7},
        {"loud second reference", Reference(512, 1000.0f, 1), 1, 6},
        {"41 just beyond 20", Reference(41, 20.001f), 1, 10},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(Step1(e, s.f, block), s.active) << s.frame;
        EXPECT_EQ(e.engine().nAecHold, s.hold) << s.frame;
    }
    for (int call = 0; call < 9; ++call) EXPECT_EQ(Step1(e, silent, block), 1);
    EXPECT_EQ(Step1(e, silent, block), 0);  // the tenth quiet frame
    // While the canceller runs its echo estimate reaches the echo beams.
    EXPECT_EQ(Step1(e, Reference(512, 3000.0f), block), 1);
    EXPECT_FALSE(AllZero(block.param()->echoBeamSpecR, 2 * kHopSpec));
}

// While the canceller runs, a hop with a microphone sample at its saturation level is marked when
// the canceller's echo estimate is loud too (the loudspeaker clipped it); the mark is the hop's own
// and never outlives it. Neither a talker clipping over quiet playback nor a clipped hop without the
// loudspeaker is marked.
TEST(EngineStep1, ClippedHopsOfALoudLoudspeakerAreMarked) {
    Handle e(Ini());
    ASSERT_EQ(e.status(), 0);
    ParamBlock block;
    std::mt19937 g(5);
    // The loudspeaker heard at full strength on every microphone; level 0 is silence.
    auto frame = [&g](float level, int at = -1, int mic = 0, float v = 0.0f) {
        std::normal_distribution<float> d(0.0f, 1.0f);
        std::vector<float> f(static_cast<size_t>(kFrames) * kChannels, 0.0f);
        for (int i = 0; i < kFrames; ++i) {
            const float x = level * d(g);
            for (int c = 0; c < kChannels; ++c) f[i * kChannels + c] = x;
        }
        if (at >= 0) f[static_cast<size_t>(at) * kChannels + mic] = v;
        return f;
    };
    for (int call = 0; call < 60; ++call) Step1(e, frame(6000.0f), block);  // the canceller meets the path
    const int32_t ran = kCaeEchoRan, hop0 = kCaeHopClipped, hop1 = kCaeHopClipped << 1;
    const struct {
        const char* what;
        std::vector<float> f;
        int32_t flag;
    } steps[] = {
        {"loud playback", frame(6000.0f), ran},
        {"first hop at +32000", frame(6000.0f, 3, 5, 32000.0f), ran | hop0},
        {"second hop at -32000", frame(6000.0f, 511, 2, -32000.0f), ran | hop1},
        {"the next frame", frame(6000.0f), ran},
        {"just under the level", frame(6000.0f, 300, 1, 31999.9f), ran},
        {"beyond full scale", frame(6000.0f, 0, 0, -40000.0f), ran | hop0},
        {"a talker clipping over quiet playback", frame(200.0f, 100, 3, 32767.0f), ran},
    };
    for (const auto& s : steps) EXPECT_EQ(Step1(e, s.f, block), s.flag) << s.what;
    std::vector<float> both = frame(6000.0f, 0, 4, 32000.0f);
    both[static_cast<size_t>(kHop + 7) * kChannels + 3] = -33000.0f;
    EXPECT_EQ(Step1(e, both, block), ran | hop0 | hop1);
    for (int call = 0; call < 10; ++call) Step1(e, frame(0.0f), block);  // past the canceller's hold
    EXPECT_EQ(Step1(e, frame(0.0f, 10, 0, 32767.0f), block), 0) << "no loudspeaker";
}

// While the canceller runs, hops are marked adrift from soon after the echo path moves away from
// the filter it had learnt until about a second after it has learnt the new one; never while the
// filter matches the path.
TEST(EngineStep1, HopsOfACancellerAdriftOfTheEchoPathAreMarked) {
    Handle e(Ini());
    ASSERT_EQ(e.status(), 0);
    ParamBlock block;
    std::mt19937 g(9);
    std::normal_distribution<float> d(0.0f, 3000.0f);
    std::vector<float> played(64, 0.0f);  // the reference so far, with silence before it
    // Each microphone hears the loudspeaker `delay` + its index samples late, scaled by `gain`.
    auto frame = [&](float gain, int delay) {
        std::vector<float> f(static_cast<size_t>(kFrames) * kChannels);
        for (int i = 0; i < kFrames; ++i) {
            played.push_back(d(g));
            const size_t now = played.size() - 1;
            for (int m = 0; m < kMics; ++m) f[i * kChannels + m] = gain * played[now - delay - m];
            f[i * kChannels + 6] = f[i * kChannels + 7] = played[now];
        }
        return f;
    };
    const int32_t adrift = kCaeHopAdrift | kCaeHopAdrift << 1;
    auto marked = [&](float gain, int delay) { return (Step1(e, frame(gain, delay), block) & adrift) != 0; };
    for (int call = 0; call < 80; ++call) marked(0.5f, 3);  // the canceller meets the first path
    for (int call = 0; call < 20; ++call) EXPECT_FALSE(marked(0.5f, 3)) << "first path, call " << call;
    int first = -1, last = -1;
    for (int call = 0; call < 200; ++call) {
        if (!marked(-0.4f, 17)) continue;
        if (first < 0) first = call;
        last = call;
    }
    EXPECT_GE(first, 0);
    EXPECT_LE(first, 20);  // within two thirds of a second
    EXPECT_GE(last - first, CAEEngine::kAdriftHoldHops / 2 - 1);
    EXPECT_LT(last, 150);
    for (int call = 0; call < 20; ++call) EXPECT_FALSE(marked(-0.4f, 17)) << "second path, call " << call;

    // A quiet loudspeaker under a talker: the leak estimate learns slowly and stays high, but the
    // echo it implies is a small part of the canceller's error.
    Handle quiet(Ini());
    for (int call = 0; call < 40; ++call) {
        std::vector<float> f = frame(0.02f, 3);
        for (int i = 0; i < kFrames; ++i)
            for (int m = 0; m < kMics; ++m) f[i * kChannels + m] += d(g);
        EXPECT_EQ(Step1(quiet, f, block) & adrift, 0) << "quiet loudspeaker, call " << call;
    }
}

// A room whose reverberant tail is drawn anew while the direct path stays (someone walks past): the
// canceller's background filter overtakes its foreground within a few hops and the error follows the
// echo estimate, so hops are marked adrift long before the careful leak estimate would say so. A
// talker who starts over the same loudspeaker on an unchanged path is never marked.
TEST(EngineStep1, AMovedRoomIsMarkedAdriftAtOnceAndATalkerIsNot) {
    namespace sc = corvane::scene;
    constexpr size_t kBlocks = 250, kChange = 160;  // 8 s, the change at 5.1 s
    const size_t n = kBlocks * kFrames, at = kChange * kFrames;
    const sc::Signal speaker = sc::SpeechLike(n, 21);
    const sc::Loudspeaker place{30.0};
    sc::Channels direct;
    const sc::Channels before = sc::LoudspeakerEcho(speaker, place, 0.3, 4800, 22, sc::kConverterLatency, &direct);
    const sc::Channels after = sc::LoudspeakerEcho(speaker, place, 0.3, 4800, 23);
    sc::Channels moved = before, talking = before;
    for (int m = 0; m < kMics; ++m) std::copy(after[m].begin() + at, after[m].end(), moved[m].begin() + at);
    sc::Signal talker = sc::SpeechLike(n, 24, 1500.0);
    std::fill(talker.begin(), talker.begin() + at, 0.0f);
    sc::AddScaled(talking, sc::PlaneWave(talker, 240.0), 1.0);
    const int32_t adrift = kCaeHopAdrift | kCaeHopAdrift << 1;
    const struct {
        const char* what;
        const sc::Channels& mics;
        bool marked;
    } scenes[] = {{"tail drawn anew", moved, true}, {"talker starting", talking, false}};
    for (const auto& s : scenes) {
        Handle e(Ini());
        ASSERT_EQ(e.status(), 0);
        ParamBlock block;
        size_t first = kBlocks;
        for (size_t b = 0; b < kBlocks; ++b) {
            const bool marked = (Step1(e, Block(s.mics, sc::Channels{speaker, speaker}, b), block) & adrift) != 0;
            if (marked && b >= kChange - 10 && first == kBlocks) first = b;
        }
        if (s.marked) {
            EXPECT_GE(first, kChange) << s.what;
            EXPECT_LE(first, kChange + 4) << s.what << ": within an eighth of a second";
        } else {
            EXPECT_EQ(first, kBlocks) << s.what << ": marked at block " << first;
        }
    }
}

TEST(EngineStep1, WithoutTheCancellerTheGateNeverRuns) {
    Handle e(Ini({{"aec_on", "false"}}));
    ASSERT_EQ(e.status(), 0);
    ParamBlock block;
    for (int call = 0; call < 12; ++call) {
        EXPECT_EQ(Step1(e, Reference(512, 3000.0f), block), 0);
        EXPECT_TRUE(AllZero(block.param()->echoBeamSpecR, 2 * kHopSpec));
    }
    EXPECT_EQ(e.engine().nAecHold, 10);
}

TEST(EngineStep1, UnzeroedBlockGetsTheSameContent) {
    const std::string ini = Ini();
    Handle a(ini), b(ini);
    ParamBlock zeroed, dirty;
    std::memset(dirty.bytes.data(), 0xAB, dirty.bytes.size());
    std::mt19937 g1(3), g2(3);
    for (int call = 0; call < 3; ++call) {
        Step1(a, Frames(g1, 500.0f), zeroed);
        Step1(b, Frames(g2, 500.0f), dirty);
    }
    EXPECT_EQ(std::memcmp(zeroed.bytes.data(), dirty.bytes.data(), sizeof(CAEThreadParam)), 0);
    for (size_t i = sizeof(CAEThreadParam); i < dirty.bytes.size(); ++i) ASSERT_EQ(dirty.bytes[i], 0xAB);
}

// The hop records hold, in order, what the speech-presence estimator and the class masks give for
// hop 0 and then hop 1 of the dereverberated spectra: a second pair of these stages fed the same
// spectra reproduces them.
TEST(EngineStep1, HopRecordsFollowSuccessiveMaskUpdates) {
    Handle e(Ini());
    ASSERT_EQ(e.status(), 0);
    VadByOmlsa vad;
    CGMM cgmm;
    vad.Initialization(kFft);
    cgmm.Initialization(kMics, kFft, 12, 6, 1, RinvR_mic6_35mm, RinvI_mic6_35mm, DetRinv_mic6_35mm);
    std::mt19937 g(21);
    ParamBlock block;
    for (int call = 0; call < 4; ++call) {
        Step1(e, Frames(g, 0.0f), block);
        const CAEThreadParam& p = *block.param();
        for (int h = 0; h < 2; ++h) {
            vad.UpdataVad(p.derSpecR + h * kHopSpec, p.derSpecI + h * kHopSpec);
            CGMMIO io = {};
            io.pMicR = p.derSpecR + h * kHopSpec;
            io.pMicI = p.derSpecI + h * kHopSpec;
            io.pSpeechFlag = vad.pSpeechFlag;
            cgmm.CalcMASK(&io);
            const CAEThreadHop& r = p.hop[h];
            SCOPED_TRACE(testing::Message() << "call " << call << " hop " << h);
            EXPECT_EQ(std::memcmp(r.beamPostSmooth, io.pBeamPostSmooth, sizeof r.beamPostSmooth), 0);
            EXPECT_EQ(std::memcmp(r.beamPostInst, io.pBeamPostInst, sizeof r.beamPostInst), 0);
            EXPECT_EQ(std::memcmp(r.beamScore, io.pBeamScore, sizeof r.beamScore), 0);
            EXPECT_EQ(std::memcmp(r.noiseMask, io.pNoiseMask, sizeof r.noiseMask), 0);
            EXPECT_EQ(std::memcmp(r.sourceMask, io.pSourceMask, sizeof r.sourceMask), 0);
            EXPECT_EQ(std::memcmp(r.beamFlag2, io.pBeamFlag2, sizeof r.beamFlag2), 0);
            EXPECT_EQ(std::memcmp(r.classFlag2, io.pClassFlag2, sizeof r.classFlag2), 0);
            EXPECT_EQ(std::memcmp(r.speechFlag, vad.pSpeechFlag, sizeof r.speechFlag), 0);
            EXPECT_EQ(r.speechRatio, vad.fSpeechRatio);
        }
    }
}

// The frame splitting against its per-value loop, bit for bit (NaNs with payloads, infinities,
// subnormals and -0 included), for the board's six microphones and two references and for other
// layouts, every frame count up to a few vectors.
TEST(EngineStep1, FramesSplitAsThePerValueLoopSplitsThem) {
    std::mt19937 rng(7);
    const uint32_t edges[] = {0x7fc00001u, 0xffa00000u, 0x7f800000u, 0xff800000u,
                              0x00000001u, 0x80000000u, 0x007fffffu};
    const int layouts[][2] = {{6, 2}, {6, 0}, {4, 1}, {8, 2}};
    for (const auto& l : layouts)
        for (int frames = 1; frames <= 9; ++frames) {
            const int stride = l[0] + l[1];
            std::vector<uint32_t> bits(static_cast<size_t>(frames) * stride);
            for (auto& b : bits) b = rng() % 4 == 0 ? edges[rng() % 7] : static_cast<uint32_t>(rng());
            std::vector<float> in(bits.size());
            std::memcpy(in.data(), bits.data(), bits.size() * sizeof(float));
            std::vector<float> mic(frames * l[0] + 1, 3.0f), ref(frames * l[1] + 1, 3.0f);
            std::vector<float> micRef(mic), refRef(ref);
            CAEEngine::SplitFrames(in.data(), frames, l[0], l[1], mic.data(), ref.data());
            CAEEngine::SplitFramesRef(in.data(), frames, l[0], l[1], micRef.data(), refRef.data());
            EXPECT_EQ(0, std::memcmp(mic.data(), micRef.data(), mic.size() * sizeof(float))) << l[0] << "+" << l[1];
            EXPECT_EQ(0, std::memcmp(ref.data(), refRef.data(), ref.size() * sizeof(float))) << l[0] << "+" << l[1];
        }
}

// The feature kernels against their per-value loops. Powers: random spectra bit for bit (their
// products are normal). Band features: band values of every kind (NaN, infinities, subnormals, -0,
// random words) with the network's kind of means and scales, bit for bit, as the logarithm reads
// only bit patterns; every tail length.
TEST(EngineStep1, FeatureKernelsAgreeWithTheirPerValueLoops) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-3000.0f, 3000.0f), pos(0.1f, 4.0f);
    const uint32_t edges[] = {0x7fc00000u, 0xffc00001u, 0x7f800000u, 0xff800000u, 0x00000001u,
                              0x80000000u, 0xbf800000u, 0xbf7fffffu, 0x3f800000u};
    for (int n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 128, 131, 512}) {
        std::vector<float> re(n), im(n), band(n), mean(n), scale(n);
        for (int i = 0; i < n; ++i) {
            re[i] = u(rng);
            im[i] = u(rng);
            mean[i] = u(rng) / 300.0f;
            scale[i] = pos(rng);
            uint32_t b = rng() % 3 == 0 ? edges[rng() % 9] : static_cast<uint32_t>(rng());
            if (rng() % 3 == 0) b &= 0x7fffffffu;
            std::memcpy(&band[i], &b, sizeof b);
        }
        std::vector<float> p(n + 1, 5.0f), pRef(p), f(n + 1, 5.0f), fRef(f);
        CAEEngine::BinPowers(re.data(), im.data(), p.data(), n);
        CAEEngine::BinPowersRef(re.data(), im.data(), pRef.data(), n);
        EXPECT_EQ(0, std::memcmp(p.data(), pRef.data(), p.size() * sizeof(float))) << n;
        CAEEngine::BandFeatures(band.data(), mean.data(), scale.data(), f.data(), n);
        CAEEngine::BandFeaturesRef(band.data(), mean.data(), scale.data(), fRef.data(), n);
        EXPECT_EQ(0, std::memcmp(f.data(), fRef.data(), f.size() * sizeof(float))) << n;
    }
}

}  // namespace
