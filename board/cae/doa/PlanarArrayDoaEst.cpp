// Planar direction estimator: geometry set-up (pair families, distance groups, delay grid,
// steering tables), the per-hop cross-correlation and least-squares direction, and the
// source tracker behind the running direction.
#include "PlanarArrayDoaEst.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "DoaKernels.h"
#include "ivCAETypes.h"

namespace {

// Set-up turns microphone positions into families of parallel pairs and expresses pair lengths as
// multiples of the family's shortest, so one steering table per ratio serves several families. Per
// hop, UpdateDoaEst refreshes the speech flags, TDOA_Estimation leaves a normalised delay and a
// weight for a family, Doa_Estimation solves these for azimuth, elevation and confidence and
// appends them to the history, and UpdateTracker blends the azimuth into its sources. The steps
// hand results on through member fields, so their order is fixed. A successful Initialization must
// come first, because it sizes the tables and clears the histories.
constexpr float kSpeedOfSound = 340.0f;
constexpr float kSampleRate = 16000.0f;
constexpr double kPi = 3.14159265358979323846;
// 0.999 corresponds to about 2.6 degrees between two pairs.
constexpr float kParallel = 0.999f;    // |cos| above which two pairs are parallel
constexpr float kRatioTol = 0.01f;     // length ratios this close form one group
constexpr float kScoreMargin = 1.01f;  // a later family must score 1 % higher to win
constexpr float kMinPairLen = 1e-6f;   // shorter pairs carry no direction
constexpr int kVadFft = 512;
constexpr float kPhatFloor = 1e-16f;
constexpr float kPeakFloor = 1e-8f;
constexpr float kMinFamilyW = 0.001f;
constexpr float kDetFloor = 1e-8f;
constexpr float kDetInvFallback = 1e8f;
constexpr float kConfScale = 100.0f;
constexpr float kXFloor = 0.001f;
constexpr float kFlagThr = 0.3f;
constexpr float kSrcNear = 30.0f;  // degrees: a hop this close feeds an existing source
constexpr float kTieEps = 0.001f;
constexpr float kMinScore = 0.2f;  // confidence x speech ratio a hop needs to count
constexpr float kNewWeight = 0.9f;
constexpr float kMinDen = 0.001f;
constexpr float kFlagTaps[11] = {0.0111645f, 1.0f / 24, 1.0f / 12, 1.0f / 8,  0.1555021f, 1.0f / 6,
                                 0.1555021f, 1.0f / 8,  1.0f / 12, 1.0f / 24, 0.0111645f};

float RadToDeg(double r) { return static_cast<float>(r * 180.0 / kPi); }

// Wraps once, which suffices for inputs within -540 .. 540; both 180 and -180 pass unchanged.
float WrapDegrees(float a) {
    if (a > 180.0f) a -= 360.0f;
    if (a < -180.0f) a += 360.0f;
    return a;
}

// The order of a and b matters: the vector from a to b points along the family's direction, so
// delays of different members share one sign.
struct Member {
    int a, b;
    float len;
};

struct Family {
    float dx, dy;
    std::vector<Member> members;
    float minLen;
};

}  // namespace

PlanarArrayDoaEst::PlanarArrayDoaEst() {}

PlanarArrayDoaEst::~PlanarArrayDoaEst() { FreeTables(); }

// Resetting the pointers to null makes a repeated call harmless, as when Uninitialization is
// followed by the destructor.
void PlanarArrayDoaEst::FreeTables() {
    for (int g = 0; g < kMaxGroup; ++g) {
        delete[] pCosTab[g];
        delete[] pSinTab[g];
        delete[] pCosByBin[g];
        delete[] pSinByBin[g];
        pCosTab[g] = nullptr;
        pSinTab[g] = nullptr;
        pCosByBin[g] = nullptr;
        pSinByBin[g] = nullptr;
    }
}

int PlanarArrayDoaEst::IsInSelectMicSet(int /*mic*/) { return 1; }

// Decay and thresholds work together: a source fed score s on every hop settles near s / (1 -
// fDecay), about 33s at 0.97 and 20s at 0.95. With the default setting a steady 0.2 ends near 6.7,
// just above 6, while setting -1 needs a steady 0.35 to reach 7. Values other than 1 and -1 take
// the default.
int PlanarArrayDoaEst::SetSensitivityValue(int s) {
    if (s == 1) {
        fDecay = 0.97f;
        fOnThr = 4.0f;
        fSpeechThr = 0.45f;
    } else if (s == -1) {
        fDecay = 0.95f;
        fOnThr = 7.0f;
        fSpeechThr = 0.65f;
    } else {
        fDecay = 0.97f;
        fOnThr = 6.0f;
        fSpeechThr = 0.45f;
    }
    fOffThr = 2.0f;
    return 0;
}

int PlanarArrayDoaEst::Initialization(int mics, int nfft, const float *positions) {
    // The lower limit on nfft leaves at least one bin above kLowBin, and the upper one keeps nBin
    // within the fixed 257-bin buffers. A rejected call leaves nMic and nBin as they were.
    if (mics < 1 || nfft < 2 * (kLowBin + 1) || nfft / 2 + 1 > kMaxBin || !positions) return CAE_ERR_INVALID_PARAM;
    nMic = mics;
    nBin = nfft / 2 + 1;
    return Initialization(positions, 0);
}

int PlanarArrayDoaEst::Initialization(const float *positions, const char * /*path*/, int sensitivity) {
    return Initialization(positions, sensitivity);
}

// Fills the families, group ratios, delay grid and steering tables from (x, y, z) triples. The
// table pointers are overwritten here, so the caller must have released them first, as
// Initialization does with FreeTables; it also cleans up after a failure return. One microphone
// gives no pairs and succeeds with no families.
int PlanarArrayDoaEst::GetTdoaInfo(const float *pos) {
    // 1-2. Pairs in order, grouped into families of parallel pairs.
    std::vector<Family> fams;
    const int pairs = nMic * (nMic - 1) / 2;
    std::vector<float> ux(pairs), uy(pairs), len(pairs);
    std::vector<int> pa(pairs), pb(pairs);
    std::vector<char> claimed(pairs, 0);
    int idx = 0;
    for (int i = 0; i < nMic; ++i)
        for (int j = i + 1; j < nMic; ++j, ++idx) {
            const float dx = pos[3 * j] - pos[3 * i];
            const float dy = pos[3 * j + 1] - pos[3 * i + 1];
            const float dz = pos[3 * j + 2] - pos[3 * i + 2];
            const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
            pa[idx] = i;
            pb[idx] = j;
            len[idx] = d;
            ux[idx] = d > kMinPairLen ? dx / d : 0.0f;
            uy[idx] = d > kMinPairLen ? dy / d : 0.0f;
            // Coincident microphones count as claimed from the start, so they join no family and
            // the length ratios below cannot divide by zero.
            if (d <= kMinPairLen) claimed[idx] = 1;
        }
    // The first unclaimed pair founds a family and lends it its direction. Later pairs are
    // compared with that founder, not with an average, so the family's direction cannot drift as
    // members join.
    for (int p = 0; p < pairs; ++p) {
        if (claimed[p]) continue;
        claimed[p] = 1;
        Family f{ux[p], uy[p], {{pa[p], pb[p], len[p]}}, len[p]};
        for (int q = p + 1; q < pairs; ++q) {
            if (claimed[q]) continue;
            // The cosine between the two pair directions. Near -1 the pairs are antiparallel, and
            // swapping the microphones turns the second one round.
            const float c = ux[p] * ux[q] + uy[p] * uy[q];
            if (c > kParallel)
                f.members.push_back({pa[q], pb[q], len[q]});
            else if (c < -kParallel)
                f.members.push_back({pb[q], pa[q], len[q]});
            else
                continue;
            claimed[q] = 1;
            f.minLen = std::min(f.minLen, len[q]);
        }
        fams.push_back(f);
    }

    // 3. Distance groups by length ratio; the four with the most length survive.
    std::vector<float> ratios, acc;
    for (const Family &f : fams)
        for (const Member &m : f.members) {
            // At least 1, since minLen is the family's shortest length. Two sides of 0.04 m with a
            // parallel diagonal of 0.08 m give ratios 1, 1 and 2, hence two groups.
            const float r = m.len / f.minLen;
            size_t g = 0;
            while (g < ratios.size() && std::fabs(ratios[g] - r) > kRatioTol) ++g;
            if (g == ratios.size()) {
                if (ratios.size() == static_cast<size_t>(kMaxRatio)) return CAE_ERR_INVALID_PARAM;
                ratios.push_back(r);
                acc.push_back(0.0f);
            }
            acc[g] += m.len;
        }
    if (ratios.size() > static_cast<size_t>(kMaxGroup)) {
        std::vector<size_t> order(ratios.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // The sort is stable, so groups of equal total length keep the order in which they were
        // met and the choice is repeatable.
        std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return acc[x] > acc[y]; });
        std::vector<float> kept;
        for (int i = 0; i < kMaxGroup; ++i) kept.push_back(ratios[order[i]]);
        ratios = kept;
    }
    nGroupCount = static_cast<int32_t>(ratios.size());
    for (int g = 0; g < nGroupCount; ++g) fGroupRatio[g] = ratios[g];

    // 4. Family records with the members whose group survived.
    std::vector<DoaPairFamily> recs;
    for (const Family &f : fams) {
        DoaPairFamily r{};
        r.fDirX = f.dx;
        r.fDirY = f.dy;
        r.fDirZ = 0.0f;
        // The minimum comes from the whole family, even when the shortest pair's own group was
        // dropped, because the group ratios are expressed in this unit.
        r.fMinLen = f.minLen;
        for (const Member &m : f.members) {
            const float ratio = m.len / f.minLen;
            int g = 0;
            while (g < nGroupCount && std::fabs(fGroupRatio[g] - ratio) > kRatioTol) ++g;
            // A pair whose ratio did not survive is left out, as there is no steering table for
            // it.
            if (g == nGroupCount) continue;
            if (r.nMember == kMaxMember) return CAE_ERR_INVALID_PARAM;
            r.nMicA[r.nMember] = m.a;
            r.nMicB[r.nMember] = m.b;
            r.nGroup[r.nMember] = g;
            r.fMaxLen = std::max(r.fMaxLen, m.len);
            r.fTotalLen += m.len;
            ++r.nMember;
        }
        if (r.nMember == 0) continue;
        // Delays are measured on the family's shortest pair; longer members are reached through
        // their group ratio. A shortest length of 0.034 m gives 100 microseconds.
        r.fMaxTdoa = r.fMinLen / kSpeedOfSound;
        recs.push_back(r);
    }

    // 5. At most four families, chosen for length and for spread of directions.
    nFamily = 0;
    if (recs.size() <= static_cast<size_t>(kMaxFamily)) {
        for (const DoaPairFamily &r : recs) family[nFamily++] = r;
    } else {
        std::vector<float> score(recs.size());
        std::vector<char> taken(recs.size(), 0);
        for (size_t i = 0; i < recs.size(); ++i) score[i] = recs[i].fTotalLen;
        for (int n = 0; n < kMaxFamily; ++n) {
            int best = -1;
            for (size_t i = 0; i < recs.size(); ++i) {
                if (taken[i]) continue;
                // The margin lets the earlier family win when scores are nearly equal, so rounding
                // differences in symmetric arrays do not change the selection.
                if (best < 0 || score[i] > score[best] * kScoreMargin) best = static_cast<int>(i);
            }
            taken[best] = 1;
            score[best] = 0.0f;
            for (size_t i = 0; i < recs.size(); ++i) {
                const float c = recs[i].fDirX * recs[best].fDirX + recs[i].fDirY * recs[best].fDirY;
                const float ac = std::fabs(c);
                // Lowers the score of families that point like the one just taken: at 60 degrees
                // apart 87.5 % remains, at 30 degrees about 35 %, and a perpendicular family keeps
                // its full score.
                score[i] *= 1.0f - ac * ac * ac;
            }
            family[nFamily++] = recs[best];
        }
    }

    // 6. Delay grid spanning the longest reach of the kept families.
    float D = 0.0f;
    for (int k = 0; k < nFamily; ++k) D = std::max(D, family[k].fMaxTdoa);
    // Entry 0 is -D, entry 30 is zero delay and entry 60 is +D. Entries i and 60 - i are therefore
    // opposite delays, which TDOA_Estimation relies on to compute just one half.
    for (int i = 0; i < kGrid; ++i) fTdoaGrid[i] = D > 0.0f ? static_cast<float>(i) * D / kGridHalf - D : 0.0f;
    for (int k = 0; k < nFamily; ++k) {
        // Truncation rounds the start outwards, so the family's full reach stays inside its
        // window. With a reach of D/2 the start is 15 and the end 46, covering entries 15 to 45,
        // or -D/2 to +D/2.
        family[k].nGridStart = D > 0.0f ? static_cast<int32_t>((D - family[k].fMaxTdoa) / D * kGridHalf) : 0;
        family[k].nGridEnd = kGrid - family[k].nGridStart;
    }

    // 7. Steering rows of each group for the negative half of the grid.
    const float w0 = static_cast<float>(2.0 * kPi * kSampleRate) / static_cast<float>(2 * (nBin - 1));
    for (int g = 0; g < nGroupCount; ++g) {
        pCosTab[g] = new (std::nothrow) float[static_cast<size_t>(kGridHalf) * nBin]();
        pSinTab[g] = new (std::nothrow) float[static_cast<size_t>(kGridHalf) * nBin]();
        // The trailing parentheses zero the tables. Bins below kLowBin and the cells past
        // kGridHalf are not written later and rely on this.
        pCosByBin[g] = new (std::nothrow) float[static_cast<size_t>(kGridPad) * nBin]();
        pSinByBin[g] = new (std::nothrow) float[static_cast<size_t>(kGridPad) * nBin]();
        if (!pCosTab[g] || !pSinTab[g] || !pCosByBin[g] || !pSinByBin[g]) return CAE_ERR_INIT;
        for (int j = 0; j < kGridHalf; ++j)
            for (int b = kLowBin; b < nBin; ++b) {
                // The ratio stretches the shortest pair's delay to that of the group: at a grid
                // delay of -100 microseconds, ratio 2 steers for -200.
                const float ph = static_cast<float>(b) * w0 * fTdoaGrid[j] * fGroupRatio[g];
                pCosTab[g][j * nBin + b] = pCosByBin[g][b * kGridPad + j] = std::cos(ph);
                pSinTab[g][j * nBin + b] = pSinByBin[g][b * kGridPad + j] = -std::sin(ph);
            }
    }
    return 0;
}

// Rebuilds the whole state for the nMic and nBin already stored, so the overload taking a
// microphone count must have succeeded once before. If the geometry fails, the tables are freed
// and the counts zeroed, leaving no half-built set-up.
int PlanarArrayDoaEst::Initialization(const float *positions, int sensitivity) {
    if (!positions || nMic < 1 || nBin <= kLowBin || nBin > kMaxBin) return CAE_ERR_INVALID_PARAM;
    FreeTables();
    nFamily = 0;
    nGroupCount = 0;
    const int rc = GetTdoaInfo(positions);
    if (rc != 0) {
        FreeTables();
        nFamily = 0;
        nGroupCount = 0;
        return rc;
    }

    // 8. Histories, tracker and smoothing tables.
    nUpdate = 0;
    std::memset(nAzHist, 0, sizeof(nAzHist));
    std::memset(nElHist, 0, sizeof(nElHist));
    std::memset(fConfHist, 0, sizeof(fConfHist));
    std::memset(fAzHistogram, 0, sizeof(fAzHistogram));
    std::memset(fElHistogram, 0, sizeof(fElHistogram));
    std::memset(fSrcEnergy, 0, sizeof(fSrcEnergy));
    std::memset(fSrcAngle, 0, sizeof(fSrcAngle));
    // SmoothFlags writes just the nBin cells after the lead. The cells on either side must stay
    // zero, and clearing here also removes flags left by a larger nBin.
    std::memset(pFlagPad, 0, sizeof(pFlagPad));
    nCurSrc = nCandSrc = 1;
    fResult = 0.0f;
    bTracking = 0;
    SetSensitivityValue(sensitivity);
    for (int k = 0; k < kSmoothLen; ++k)
        fSmoothWin[k] = static_cast<float>((1.0 - std::cos(2.0 * kPi * (k + 1) / 12.0)) / 2.0);
    for (int a = 0; a < kAzCount; ++a) nAzTable[a] = a - 179;
    for (int e = 0; e < kElCount; ++e) nElTable[e] = e;
    nKernelHalf = 5;
    nKernelLen = 11;
    for (int k = 0; k < 11; ++k) pFlagKernel[k] = kFlagTaps[k];
    // The filter loop runs over twelve taps; the zero twelfth leaves the eleven-tap result
    // unchanged.
    pFlagKernel[11] = 0.0f;
    vad.Uninitialization();
    vad.Initialization(kVadFft);
    return 0;
}

// nMic and nBin survive, so the overloads that take only positions can start the estimator again.
void PlanarArrayDoaEst::Uninitialization() {
    FreeTables();
    nFamily = 0;
    nGroupCount = 0;
    vad.Uninitialization();
}

// ---- per hop ----------------------------------------------------------------------------

void PlanarArrayDoaEst::SmoothFlags(float *flags) {
    for (int b = 0; b < nBin; ++b) pFlagPad[kFlagPadLead + b] = flags[b];
    const int convLen = nBin + kFlagPadLead;
    for (int i = 0; i < convLen; ++i) {
        float s = 0.0f;
        for (int j = 0; j < 12; ++j) s += pFlagKernel[j] * pFlagPad[i + j];
        pFlagConv[i] = s;
    }
    const float *own = vad.pSpeechFlag;
    // The offset nKernelHalf centres the filter: pFlagConv[b + 5] starts at pad cell b + 5, which
    // holds flag b - 5, so the middle tap falls on flag b.
    for (int b = 1; b < nBin; ++b) flags[b] = (pFlagConv[b + nKernelHalf] > kFlagThr ? 1.0f : 0.0f) * own[b];
    fSpeechRatio = vad.fSpeechRatio;
}

// The spectra and flags are referenced, not copied, so they must stay valid throughout the call.
// The detector runs before SmoothFlags, which reads its flags and speech ratio, and the flags are
// rewritten before the correlation uses them.
int PlanarArrayDoaEst::UpdateDoaEst(const float *re, const float *im, float *flags) {
    ++nUpdate;
    pRe = re;
    pIm = im;
    pFlags = flags;
    vad.UpdataVad(re, im);
    SmoothFlags(flags);
    for (int k = 0; k < nFamily; ++k) TDOA_Estimation(k);
    Doa_Estimation();
    UpdateTracker();
    return 0;
}

// Finds one family's delay. Members of equal length ratio share a spectrum buffer, so the costly
// grid correlation runs once per group rather than once per pair. The groups can then add into one
// curve because the grid is in shortest-pair delays for each of them.
void PlanarArrayDoaEst::TDOA_Estimation(int k) {
    const DoaPairFamily &f = family[k];
    std::memset(fGcc, 0, sizeof(fGcc));
    std::memset(fGroupSpecR, 0, sizeof(fGroupSpecR));
    std::memset(fGroupSpecI, 0, sizeof(fGroupSpecI));
    bool used[kMaxGroup] = {};
    for (int m = 0; m < f.nMember; ++m) {
        const float *ar = pRe + f.nMicA[m] * kMaxBin, *ai = pIm + f.nMicA[m] * kMaxBin;
        const float *br = pRe + f.nMicB[m] * kMaxBin, *bi = pIm + f.nMicB[m] * kMaxBin;
        const int g = f.nGroup[m];
        used[g] = true;
        doakern::Phat(ar, ai, br, bi, pFlags, kPhatFloor, nBin, fGroupSpecR[g], fGroupSpecI[g]);
    }
    for (int g = 0; g < nGroupCount; ++g) {
        if (!used[g]) continue;
        const float *qr = fGroupSpecR[g], *qi = fGroupSpecI[g];
        float a[kGridHalf], s[kGridHalf];
        const int count = kGridHalf - f.nGridStart;
        doakern::Correlate(qr, qi, pCosByBin[g], pSinByBin[g], kGridPad, nBin, f.nGridStart, count, a, s);
        for (int i = 0; i < count; ++i) {
            const int j = f.nGridStart + i;
            // Reversing the delay flips only the sine part, so the same two sums serve both the
            // negative delay and its mirror image.
            fGcc[j] += a[i] - s[i];
            fGcc[kGrid - 1 - j] += a[i] + s[i];
        }
        // At zero delay the cosine is 1 and the sine 0, so the correlation is simply the sum of
        // the real parts. This centre entry has no row in the tables.
        float dc = 0.0f;
        for (int b = nLowBin; b < nBin; ++b) dc += qr[b];
        fGcc[kGridHalf] += dc;
    }
    float ratio = 0.0f;
    const int p = Rgcc_Peak_search(&ratio);
    fTdoa[k] = fTdoaGrid[p];
    // Dividing by the largest possible delay leaves a direction cosine along the family's axis,
    // which is what the least-squares step expects.
    fTdoaNorm[k] = fTdoa[k] / f.fMaxTdoa;
    // Maps peak distinctness to 0.5 .. 1.5 without jumps: ratio 1 gives 0.5, 1.5 gives 1 and 2 or
    // more gives 1.5.
    float fr;
    if (ratio < 1.0f)
        fr = 0.5f;
    else if (ratio < 2.0f)
        fr = ratio - 0.5f;
    else
        fr = 1.5f;
    // The raised cosine favours sources broadside to the pairs: delay 0 counts fully, half the
    // maximum counts 0.5 and the extreme delay counts nothing.
    const float w = fr * (0.5f * std::cos(static_cast<float>(kPi) * fTdoaNorm[k]) + 0.5f);
    // The floor keeps the sum of weights above zero, which Doa_Estimation divides by.
    fFamilyW[k] = std::max(w, kMinFamilyW);
}

// Returns the highest entry, the lowest index on a tie, and its ratio to the highest value outside
// its own lobe. The lobe extends on both sides for as long as the curve does not rise. A curve of
// zeros gives index 0 and ratio 0.
int PlanarArrayDoaEst::Rgcc_Peak_search(float *ratio) {
    int p = 0;
    for (int i = 1; i < kGrid; ++i)
        if (fGcc[i] > fGcc[p]) p = i;
    int lo = p, hi = p;
    while (lo > 0 && fGcc[lo - 1] <= fGcc[lo]) --lo;
    while (hi < kGrid - 1 && fGcc[hi + 1] <= fGcc[hi]) ++hi;
    // Starting from a small positive value avoids dividing by zero or by a negative side level.
    float side = kPeakFloor;
    for (int i = 0; i < kGrid; ++i)
        if ((i < lo || i > hi) && fGcc[i] > side) side = fGcc[i];
    if (ratio) *ratio = fGcc[p] / side;
    return p;
}

void PlanarArrayDoaEst::Doa_Estimation() {
    float X = 0.0f, Y = 0.0f;
    if (nFamily == 0) {
        fConf = 1.0f;
        fElevation = 90.0f;
    } else {
        float sum = 0.0f;
        for (int k = 0; k < nFamily; ++k) sum += fFamilyW[k];
        float Sxx = 0, Sxy = 0, Syy = 0, bx = 0, by = 0;
        float w[kMaxFamily];
        for (int k = 0; k < nFamily; ++k) {
            w[k] = fFamilyW[k] / sum;
            const float dx = family[k].fDirX, dy = family[k].fDirY, v = fTdoaNorm[k];
            Sxx += w[k] * dx * dx;
            Sxy += w[k] * dx * dy;
            Syy += w[k] * dy * dy;
            bx += w[k] * dx * v;
            by += w[k] * dy * v;
        }
        // Solves the 2 x 2 normal equations for the (X, Y) minimising the weighted squares of dir
        // . (X, Y) + v. Perpendicular unit families with equal weights and delays -0.6 and 0 give
        // X = 0.6, Y = 0, an elevation of 53 degrees and confidence 1.
        const float det = Sxx * Syy - Sxy * Sxy;
        // Families that share one direction make the matrix singular; capping the inverse avoids
        // dividing by zero or by a slightly negative rounding result.
        const float inv = det <= kDetFloor ? kDetInvFallback : 1.0f / det;
        X = -(Syy * bx - Sxy * by) * inv;
        Y = -(Sxx * by - Sxy * bx) * inv;
        float r = 0.0f;
        for (int k = 0; k < nFamily; ++k) {
            const float e = family[k].fDirX * X + family[k].fDirY * Y + fTdoaNorm[k];
            r += w[k] * e * e;
        }
        // The mean squared misfit r turns into a confidence: 0 gives 1, 0.001 gives 0.90 and 0.01
        // gives 0.37.
        fConf = std::exp(-kConfScale * r);
        // Spectra carrying values that are not numbers leave no usable direction: such a hop
        // counts for nothing rather than poisoning the tracker and the history.
        if (!std::isfinite(X) || !std::isfinite(Y) || !std::isfinite(fConf)) {
            X = Y = 0.0f;
            fConf = 0.0f;
        }
        const float rho = std::sqrt(X * X + Y * Y);
        // (X, Y) is the horizontal part of a unit vector, so a length above 1 is not physical. It
        // is scaled back to the circle, which keeps the azimuth and puts the source on the
        // horizon.
        if (rho > 1.0f) {
            X /= rho;
            Y /= rho;
            fElevation = 0.0f;
        } else {
            fElevation = RadToDeg(std::asin(std::sqrt(1.0f - rho * rho)));
        }
    }
    if (std::fabs(X) < kXFloor) {
        // Replacing a tiny X avoids dividing by zero: Y = 1 gives 89.9 degrees, and X = Y = 0
        // gives 0.
        fAzimuth = RadToDeg(std::atan(Y / kXFloor));
    } else {
        // The arctangent covers only the right half plane, so a negative X needs half a turn:
        // (-0.5, 0.5) goes from -45 to 135, and (-0.5, -0.5) from 45 to -135.
        fAzimuth = RadToDeg(std::atan(Y / X));
        if (X < 0.0f && Y > 0.0f)
            fAzimuth += 180.0f;
        else if (X < 0.0f)
            fAzimuth -= 180.0f;
    }

    // The newest hop sits at the end. Hops of low confidence are stored too, so that an index
    // distance equals a number of hops, as the wake-up window assumes.
    std::memmove(nAzHist, nAzHist + 1, sizeof(int32_t) * (kHistLen - 1));
    std::memmove(nElHist, nElHist + 1, sizeof(int32_t) * (kHistLen - 1));
    std::memmove(fConfHist, fConfHist + 1, sizeof(float) * (kHistLen - 1));
    int az = RoundDegrees(fAzimuth);
    // The histogram indexes azimuths from -179, so -180 is stored as its equal, 180.
    if (az <= -180) az += 360;
    nAzHist[kHistLen - 1] = az;
    nElHist[kHistLen - 1] = RoundDegrees(fElevation);
    fConfHist[kHistLen - 1] = fConf;
}

int PlanarArrayDoaEst::RoundDegrees(float v) {
    // The cast truncates toward zero and the remainder keeps the sign: 2.5 gives 2, 2.6 gives 3
    // and -2.6 gives -3.
    const int t = static_cast<int>(v);
    const float rem = v - static_cast<float>(t);
    if (rem > 0.5f) return t + 1;
    if (rem < -0.5f) return t - 1;
    return t;
}

void PlanarArrayDoaEst::UpdateTracker() {
    // Decay applies on silent hops as well, which is how an abandoned source fades.
    for (int s = 0; s < kSources; ++s) fSrcEnergy[s] *= fDecay;
    const float score = fConf * fSpeechRatio;
    if (fSpeechRatio >= fSpeechThr && score > kMinScore) {
        int nearest = -1;
        float best = 180.0f;
        for (int s = 0; s < kSources; ++s) {
            float d = std::fabs(fAzimuth - fSrcAngle[s]);
            // Takes the shorter way round: 170 and -170 differ by 340, which becomes 20.
            if (d > 180.0f) d = 360.0f - d;
            if (d < best - kTieEps) {
                best = d;
                nearest = s;
            }
        }
        int chosen;
        float m;
        if (nearest >= 0 && best < kSrcNear) {
            chosen = nearest;
            m = fSrcEnergy[nearest];
        } else {
            // No source is close enough, so the weakest is replaced. With m at 0 its old angle
            // gets no weight and the new azimuth is adopted outright.
            chosen = 0;
            for (int s = 1; s < kSources; ++s)
                if (fSrcEnergy[s] < fSrcEnergy[chosen] - kTieEps) chosen = s;
            m = 0.0f;
            fSrcEnergy[chosen] = 0.0f;
        }
        fSrcEnergy[chosen] = score + m;
        const float den = std::max(m + kNewWeight * score, kMinDen);
        float az = fAzimuth;
        // Brings the hop to the same side of the +-180 cut before averaging; otherwise 175 and
        // -178 would average to somewhere near 0.
        if (az - fSrcAngle[chosen] > 180.0f)
            az -= 360.0f;
        else if (az - fSrcAngle[chosen] < -180.0f)
            az += 360.0f;
        // An established source moves slowly: with energy 3 and score 0.5 the old angle keeps
        // 0.87, so a hop at 20 moves a source from 10 to about 11.3.
        const float keep = m / den;
        fSrcAngle[chosen] = WrapDegrees((1.0f - keep) * az + keep * fSrcAngle[chosen]);
    }

    int w = 0;
    if (fSrcEnergy[1] > fSrcEnergy[0] - kTieEps) w = 1;
    if (fSrcEnergy[2] > fSrcEnergy[w] - kTieEps) w = 2;
    // Start and stop use different thresholds, so the state does not flicker. When tracking stops,
    // fResult keeps the last direction.
    if (!bTracking) {
        if (fSrcEnergy[w] > fOnThr) {
            bTracking = 1;
            nCurSrc = nCandSrc = w;
            fResult = fSrcAngle[w];
        }
    } else if (fSrcEnergy[w] < fOffThr) {
        bTracking = 0;
    } else {
        // A rival must be strong itself and also lead the current source by fOffThr, unless the
        // latter has faded. At the default thresholds, a current source at 7 gives way only to one
        // at 9 or more.
        if (w != nCurSrc && fSrcEnergy[w] >= fOnThr &&
            (fSrcEnergy[nCurSrc] <= fOffThr || fSrcEnergy[w] >= fSrcEnergy[nCurSrc] + fOffThr))
            nCurSrc = w;
        fResult = fSrcAngle[nCurSrc];
    }
}

// Truncates toward zero, and returns 0 until tracking has first begun.
int PlanarArrayDoaEst::GetDoaEstResult() { return static_cast<int>(fResult); }
