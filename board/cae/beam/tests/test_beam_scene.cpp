// Spatial gain of the beamforming chain on a synthesised scene: a talker on one beam's
// direction, an interferer on another and diffuse noise. The chain runs as the engine runs
// it (STFT of the six microphones, fixed beams, OM-LSA and CGMM as in step 1; multi-beam
// canceller and post-filters as in step 2). The talker, the interferer and the noise are
// also replayed, hop by hop, through the very filters and decisions the mixture produced
// (the chain is linear once they are fixed), so each part of the output is known exactly
// and the SINR needs no estimation.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <vector>

#include "ArrayGeometryTables.h"
#include "CGMM.h"
#include "FixBeam.h"
#include "MC_STFT.h"
#include "MultiGSC.h"
#include "VadByOmlsa.h"
#include "ivCAEConfig.h"
#include "ivPostFilter.h"
#include "scene.h"

namespace {

namespace sc = corvane::scene;
using cf = std::complex<float>;

constexpr int kBins = 257;
constexpr int kMics = 6;
constexpr int kBeams = 6;
constexpr int kOut = 3;
constexpr int kRefs = 5;
constexpr int kHop = 256;
constexpr int kFrame = 512;
constexpr int kFirstBin = 3;  // the beams are 0 below
constexpr int kParts = 3;     // talker, interferer, diffuse noise

using Spec = std::vector<cf>;  // rows of kBins

// Six 512-sample analysis windows of one signal set, shifted by a hop at a time.
struct Windows {
    std::vector<float> frames = std::vector<float>(kMics * kFrame, 0.0f);
    void Push(const sc::Channels &ch, size_t at) {
        for (int m = 0; m < kMics; ++m) {
            float *row = frames.data() + m * kFrame;
            std::copy(row + kHop, row + kFrame, row);
            std::copy(ch[m].begin() + at, ch[m].begin() + at + kHop, row + kHop);
        }
    }
};

Spec ToComplex(const float *re, const float *im, int rows) {
    Spec s(rows * kBins);
    for (int i = 0; i < rows * kBins; ++i) s[i] = cf(re[i], im[i]);
    return s;
}

// The linear part of one canceller call with weights held: E = Y - sum G (X - W Y), and Y
// where the mixture's call passed its primary.
Spec Cancel(const Spec &y, const std::array<Spec, kRefs> &x, const std::vector<cf> &w, const std::vector<cf> &g,
            const std::vector<bool> &passY) {
    Spec e(kBins);
    for (int k = 0; k < kBins; ++k) {
        cf z = 0.0f;
        for (int m = 0; m < kRefs; ++m) {
            const cf b = x[m][k] - w[m * kBins + k] * y[k];
            z += g[m * kBins + k] * b;
        }
        e[k] = passY[k] ? y[k] : y[k] - z;
    }
    return e;
}

std::vector<cf> Weights(const float *re, const float *im) {
    std::vector<cf> w(kRefs * kBins);
    for (int i = 0; i < kRefs * kBins; ++i) w[i] = cf(re[i], im[i]);
    return w;
}

double Energy(const cf *s, int from = kFirstBin, int to = kBins) {
    double e = 0.0;
    for (int k = from; k < to; ++k) e += std::norm(s[k]);
    return e;
}

double Db(double x) { return 10.0 * std::log10(x); }

struct Result {
    int chosen = -1;
    int slot = -1;
    double sinrMic = 0, sinrFixed = 0, sinrGsc = 0, sinrPost = 0;
    double talkerPost = 0, restPost = 0;  // post-filter's change of each part, dB
    double noisePost = 0;                 // post-filter's change of the diffuse noise, dB
    double replayError = 0;               // replayed parts against the mixture's output
};

struct Scene {
    const char *name;
    double talkerAz, interfAz;
    int talkerBeam;
    double t60;  // 0: free field
};

sc::Channels Source(const sc::Signal &s, double az, double t60, uint32_t seed) {
    return t60 > 0.0 ? sc::Reverberant(s, az, t60, static_cast<size_t>(t60 * sc::kSampleRate), seed)
                     : sc::PlaneWave(s, az);
}

Result RunScene(const Scene &scene) {
    const double talkerAz = scene.talkerAz, interfAz = scene.interfAz;
    const int talkerBeam = scene.talkerBeam;
    const size_t n = 12 * sc::kSampleRate;
    sc::Channels talker = Source(sc::SpeechLike(n, 101, 3000.0), talkerAz, scene.t60, 11);
    const sc::Channels interf = Source(sc::SpeechLike(n, 202, 1500.0), interfAz, scene.t60, 12);
    const sc::Channels noise = sc::DiffuseNoise(n, 303, 500.0);
    sc::Channels mix = talker;
    sc::AddScaled(mix, interf, 1.0);
    sc::AddScaled(mix, noise, 1.0);
    // Parts replayed through the chain: talker, interferer, noise.
    const sc::Channels *parts[kParts] = {&talker, &interf, &noise};

    MC_STFT stft;
    stft.Initialization(kFrame, kHop, kMics, 2, kOut);
    FixBeam fix;
    fix.Initialization(kMics, kFrame, kBeams, WeightR_mic6_35mm, WeightI_mic6_35mm);
    VadByOmlsa vad;
    vad.Initialization(kFrame);
    CGMM cgmm;
    cgmm.Initialization(kMics, kFrame, 12, kBeams, 1, RinvR_mic6_35mm, RinvI_mic6_35mm, DetRinv_mic6_35mm);
    MultiGSC gsc;
    gsc.Initialization(kBeams, kFrame, kRefs, kOut);
    POST_Config postConfig;
    std::vector<PostFilter> post(kBeams);
    for (auto &p : post) p.Initialize(kFrame, 0, 0, 1, &postConfig);

    Windows wMix;
    std::array<Windows, kParts> wPart;
    std::vector<float> micR(kMics * kBins), micI(kMics * kBins), beamR(kBeams * kBins), beamI(kBeams * kBins),
        sourceMask(kBeams * kBins), slotR(kBins), slotI(kBins), noIntf(kBins, 0.0f);
    std::vector<int> prevSel;

    const int hops = static_cast<int>(n / kHop);
    const int measureFrom = hops / 2;
    // Energies of each part at mic 0, after the fixed beam, the canceller and the post-filter.
    std::array<double, kParts> eMic{}, eFix{}, eGsc{}, ePost{};
    double replayErr = 0, replayRef = 0;
    Result res;
    res.chosen = -1;

    // Spectra of both parts after the fixed beams, per hop.
    auto fixedBeams = [&](Windows &w, Spec *mic0) {
        std::vector<float> r(kMics * kBins), i(kMics * kBins), br(kBeams * kBins), bi(kBeams * kBins);
        stft.Update_Input_data(w.frames.data(), r.data(), i.data(), kMics);
        FixBeamIO io{r.data(), i.data(), br.data(), bi.data()};
        fix.DoFix(&io);
        *mic0 = ToComplex(r.data(), i.data(), 1);
        return ToComplex(br.data(), bi.data(), kBeams);
    };

    for (int h = 0; h < hops; ++h) {
        const size_t at = static_cast<size_t>(h) * kHop;
        wMix.Push(mix, at);
        for (int part = 0; part < kParts; ++part) wPart[part].Push(*parts[part], at);

        // Step 1 on the mixture.
        stft.Update_Input_data(wMix.frames.data(), micR.data(), micI.data(), kMics);
        FixBeamIO fio{micR.data(), micI.data(), beamR.data(), beamI.data()};
        fix.DoFix(&fio);
        vad.UpdataVad(micR.data(), micI.data());
        CGMMIO cio{};
        cio.pMicR = micR.data();
        cio.pMicI = micI.data();
        cio.pSpeechFlag = vad.pSpeechFlag;
        cgmm.CalcMASK(&cio);
        std::copy(cio.pSourceMask, cio.pSourceMask + kBeams * kBins, sourceMask.begin());

        // The weights the canceller calls will use: canceller weights before the call, the
        // second stage's blocking weights before it, the first stage's after it.
        std::vector<std::vector<cf>> g1(kBeams), g2(kBeams), w2(kBeams), w1(kBeams);
        for (int b = 0; b < kBeams; ++b) {
            g1[b] = Weights(gsc.pStage1[b].pCancWR, gsc.pStage1[b].pCancWI);
            g2[b] = Weights(gsc.pStage2[b].pCancWR, gsc.pStage2[b].pCancWI);
            w2[b] = Weights(gsc.pStage2[b].pBlockWR, gsc.pStage2[b].pBlockWI);
        }

        // Step 2 on the mixture.
        MultiGSCIO mio{};
        mio.pBeamR = beamR.data();
        mio.pBeamI = beamI.data();
        mio.pBeamPostSmooth = cio.pBeamPostSmooth;
        mio.pBeamPostInst = cio.pBeamPostInst;
        mio.pBeamScore = cio.pBeamScore;
        mio.pBeamScore2 = cio.pBeamScore2;
        mio.pNoiseMask = cio.pNoiseMask;
        mio.pSourceMask = sourceMask.data();
        gsc.DoMultiGSC(&mio);
        for (int b = 0; b < kBeams; ++b) w1[b] = Weights(gsc.pStage1[b].pBlockWR, gsc.pStage1[b].pBlockWI);
        const std::vector<int> sel = {mio.pCurSel[0], mio.pCurSel[1], mio.pCurSel[2]};
        if (prevSel.empty()) prevSel = sel;

        // Replay of both parts.
        std::array<Spec, kParts> mic0, fixedPart;
        for (int part = 0; part < kParts; ++part) fixedPart[part] = fixedBeams(wPart[part], &mic0[part]);
        const Spec fMix = ToComplex(beamR.data(), beamI.data(), kBeams);
        const Spec s1Mix = ToComplex(gsc.pStage1R, gsc.pStage1I, kBeams);
        const Spec s2Mix = ToComplex(gsc.pStage2R, gsc.pStage2I, kBeams);
        std::array<Spec, kParts> s1, s2;
        for (int part = 0; part < kParts; ++part) {
            s1[part].assign(kBeams * kBins, 0.0f);
            s2[part].assign(kBeams * kBins, 0.0f);
        }
        for (int stage = 0; stage < 2; ++stage) {
            const Spec &inMix = stage == 0 ? fMix : s1Mix;
            const Spec &outMix = stage == 0 ? s1Mix : s2Mix;
            for (int b = 0; b < kBeams; ++b) {
                std::vector<bool> passY(kBins);
                for (int k = 0; k < kBins; ++k) passY[k] = outMix[b * kBins + k] == inMix[b * kBins + k];
                for (int part = 0; part < kParts; ++part) {
                    const Spec &in = stage == 0 ? fixedPart[part] : s1[part];
                    Spec y(in.begin() + b * kBins, in.begin() + (b + 1) * kBins);
                    std::array<Spec, kRefs> x;
                    for (int m = 0; m < kRefs; ++m) {
                        const int r = gsc.pRefTable[b * kRefs + m];
                        x[m].assign(in.begin() + r * kBins, in.begin() + (r + 1) * kBins);
                    }
                    const Spec e = stage == 0 ? Cancel(y, x, w1[b], g1[b], passY) : Cancel(y, x, w2[b], g2[b], passY);
                    Spec &out = stage == 0 ? s1[part] : s2[part];
                    std::copy(e.begin(), e.end(), out.begin() + b * kBins);
                }
            }
        }

        // Output slots, post-filtered in place like step 2 does, and the same gains on the parts.
        for (int j = 0; j < kOut; ++j) {
            const int cur = sel[j], prev = prevSel[j];
            std::array<Spec, kParts> slot;
            for (int part = 0; part < kParts; ++part) {
                slot[part].resize(kBins);
                for (int k = 0; k < kBins; ++k) {
                    const cf c = s2[part][cur * kBins + k], p = s2[part][prev * kBins + k];
                    slot[part][k] = cur == prev ? c : 0.75f * c + 0.25f * p;
                }
            }
            float *oR = mio.pOutR + j * kBins;
            float *oI = mio.pOutI + j * kBins;
            std::copy(oR, oR + kBins, slotR.begin());
            std::copy(oI, oI + kBins, slotI.begin());
            for (int k = kFirstBin; k < kBins; ++k) {
                replayErr += std::norm(slot[0][k] + slot[1][k] + slot[2][k] - cf(oR[k], oI[k]));
                replayRef += std::norm(cf(oR[k], oI[k]));
            }
            PFIO pio{oR, oI, oR, oI, nullptr, noIntf.data(), nullptr, 0};
            post[cur].PFProcess(&pio);
            std::array<Spec, kParts> filtered = slot;
            for (int k = 0; k < kBins; ++k) {
                const double in2 = double(slotR[k]) * slotR[k] + double(slotI[k]) * slotI[k];
                const float g =
                    in2 > 0.0 ? static_cast<float>((double(oR[k]) * slotR[k] + double(oI[k]) * slotI[k]) / in2) : 0.0f;
                for (auto &f : filtered) f[k] *= g;
            }
            if (h >= measureFrom && cur == talkerBeam && prev == talkerBeam) {
                for (int part = 0; part < kParts; ++part) {
                    eMic[part] += Energy(mic0[part].data());
                    eFix[part] += Energy(fixedPart[part].data() + talkerBeam * kBins);
                    eGsc[part] += Energy(slot[part].data());
                    ePost[part] += Energy(filtered[part].data());
                }
                res.slot = j;
            }
        }
        prevSel = sel;
    }
    res.chosen = gsc.Is_power_max(0);
    auto sinr = [](const std::array<double, kParts> &e) { return Db(e[0] / (e[1] + e[2])); };
    res.sinrMic = sinr(eMic);
    res.sinrFixed = sinr(eFix);
    res.sinrGsc = sinr(eGsc);
    res.sinrPost = sinr(ePost);
    res.talkerPost = Db(ePost[0] / eGsc[0]);
    res.restPost = Db((ePost[1] + ePost[2]) / (eGsc[1] + eGsc[2]));
    res.noisePost = Db(ePost[2] / eGsc[2]);
    res.replayError = replayErr / replayRef;
    return res;
}

}  // namespace

// A talker on a beam's direction, an interferer 6 dB weaker on another beam's direction and
// diffuse noise 15 dB below the talker; in the free field and in a room.
class BeamScene : public ::testing::TestWithParam<Scene> {};

TEST_P(BeamScene, TalkerBeamIsChosenAndCleaned) {
    const Scene &s = GetParam();
    const Result r = RunScene(s);
    std::printf(
        "%s: chosen beam %d (slot %d); SINR against mic 0: mic %.1f dB, fixed beam %.1f dB, "
        "canceller %.1f dB, post-filter %.1f dB; post-filter talker %.1f dB, "
        "interference+noise %.1f dB, noise %.1f dB; replay error %.1e\n",
        s.name, r.chosen, r.slot, r.sinrMic, r.sinrFixed, r.sinrGsc, r.sinrPost, r.talkerPost, r.restPost, r.noisePost,
        r.replayError);
    EXPECT_LT(r.replayError, 1e-6);  // the replayed parts add up to the chain's own output
    EXPECT_EQ(r.chosen, s.talkerBeam);
    ASSERT_GE(r.slot, 0);
    EXPECT_GE(r.sinrGsc - r.sinrMic, 6.0);
    // The post-filter takes out stationary noise the canceller left, not the talker.
    EXPECT_GE(r.sinrPost, r.sinrGsc);
    EXPECT_LE(r.noisePost - r.talkerPost, -2.0);
    EXPECT_GT(r.talkerPost, -3.0);
}

INSTANTIATE_TEST_SUITE_P(Scenes, BeamScene,
                         ::testing::Values(Scene{"FreeField", 120.0, 240.0, 2, 0.0}, Scene{"Room", 0.0, 120.0, 0, 0.3}),
                         [](const testing::TestParamInfo<Scene> &i) { return std::string(i.param.name); });
