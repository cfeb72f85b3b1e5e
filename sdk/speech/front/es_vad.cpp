/*
 * Finds speech segments in a stream of audio frames from their energy. Each full frame loses its
 * DC offset and is reduced to an energy; once the first 50 frames have set floor and scale, log
 * energies go into a ring. One of two four-state machines reads the ring frame by frame, and the
 * code of a transition selects an action that moves the search position or opens, extends or
 * closes the segment in tResult. The frame function turns that result into return codes by
 * counting frames since the end. Create comes first; Reset begins a new stream and keeps the time
 * limits.
 */
#include "es_vad.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "es_denoise.h"
#include "fix_assert.h"
#include "fix_math.h"
#include "iv_heap.h"

namespace {

constexpr int32_t kStatsFrames = 50;
constexpr int32_t kLoudRecompute = 150;
constexpr int32_t kEnergySamples = 160;
constexpr int32_t kPauseConfirm = 40;  // quiet frames after which a tentative end is taken
constexpr int32_t kPendingLife = 40;   // frames a short burst is remembered
constexpr int32_t kEndTail = 30;       // frames of audio kept after the last loud one
constexpr int32_t kMinSegment = 20;    // loud frames that make a speech start

inline int32_t RingIndex(const VadEnergyBuffer& b, int32_t frame) {
    const int32_t i = frame % b.nSize;
    return i < 0 ? i + b.nSize : i;
}

inline int32_t Energy(const FixXELUVAD* p, int32_t frame) {
    return p->m_tVADBuffer.pFrameEnergy[RingIndex(p->m_tVADBuffer, frame)];
}

inline int32_t Abs(int32_t v) { return v < 0 ? -v : v; }

// nSpread sums the distances from the mean and nFit those from the nearer of two centres, both
// scaled by the same factor, so Thresholds can compare them. w divides the sums and has to be
// above zero.
void Statistics(const FixXELUVAD* p, VadEndpointer* ep, int32_t start, int32_t w) {
    int64_t sum = 0;
    for (int32_t i = 0; i < w; ++i) sum += Energy(p, start + i);
    const int32_t m = static_cast<int32_t>(sum / w);
    int64_t spread = 0, var = 0;
    for (int32_t i = 0; i < w; ++i) {
        const int32_t d = Energy(p, start + i) - m;
        spread += Abs(d);
        const int64_t d3 = d >> 3;
        var += (d3 * d3) >> 4;
    }
    const int32_t v = static_cast<int32_t>(std::min<int64_t>(var / w, std::numeric_limits<int32_t>::max()));
    const int64_t g = (int64_t{1} << 30) / std::max<int64_t>(int64_t{w} * (FixSqrt(v) >> 5), 1);

    // Two means: a low and a high centre, moved until neither changes.
    int32_t a = m - 205, b = m + 205;
    int64_t fit = 0;
    // A tie counts as high, and a centre without frames goes back to the mean: 50 equal energies
    // leave the low side empty, both centres settle on the mean and fit ends at 0. The round limit
    // bounds the work when the centres keep moving.
    for (int round = 0; round < 11; ++round) {
        int64_t lowSum = 0, highSum = 0;
        int32_t lowCount = 0, highCount = 0;
        fit = 0;
        for (int32_t i = 0; i < w; ++i) {
            const int32_t x = Energy(p, start + i);
            const int32_t da = Abs(x - a), db = Abs(x - b);
            if (da < db) {
                lowSum += x;
                ++lowCount;
                fit += da;
            } else {
                highSum += x;
                ++highCount;
                fit += db;
            }
        }
        const int32_t na = lowCount ? static_cast<int32_t>(lowSum / lowCount) : m;
        const int32_t nb = highCount ? static_cast<int32_t>(highSum / highCount) : m;
        const bool changed = na != a || nb != b;
        a = na;
        b = nb;
        if (!changed) break;
    }
    ep->nMean = m;
    ep->nLowMean = a;
    ep->nHighMean = b;
    ep->nSpread = FixWrap((g * spread) >> 15);
    ep->nFit = FixWrap((g * fit) >> 15);
}

// Picks the thresholds by how the energies are spread; D is the distance between the two centres.
// The offsets grow with nSensitivity, so a higher value demands louder frames. For machine A the
// fall-back level t[2] lies between t[0] and t[1]; machine B gets three rising levels and leaves
// t[3] alone.
void Thresholds(VadEndpointer* ep, bool isA) {
    const int64_t s = ep->nSensitivity;
    const int32_t m = ep->nMean;
    const int32_t L = ep->nLowMean;
    const int64_t D = static_cast<int64_t>(ep->nHighMean) - L;
    // k is a fraction of D in Q11 at sensitivity 4, so 205 is about 0.1. With D = 28672 (14 dB)
    // and s = 4, P(205) gives 2870, about 1.4 dB.
    auto P = [&](int64_t k) { return static_cast<int32_t>((D * k * s / 4) >> 11); };
    int32_t* t = ep->pThreshold;
    const int32_t s32 = static_cast<int32_t>(s);
    // Two centres fit hardly better than the mean and lie less than 7 dB apart, so the frames
    // count as one level around the mean. At sensitivity 4 the offsets of machine A are 2, 5, 3
    // and 8 dB.
    if (static_cast<int64_t>(ep->nFit) + 818 >= ep->nSpread && D <= 14335) {
        if (isA) {
            t[0] = m + 1024 * s32, t[1] = m + 2560 * s32, t[2] = m + 1536 * s32, t[3] = m + 4096 * s32;
        } else {
            t[0] = m, t[1] = m + 1024 * s32, t[2] = m + 2560 * s32;
        }
    } else if (static_cast<int64_t>(ep->nFit) + 819 < ep->nSpread && D > 24576) {
        if (isA) {
            t[0] = L + P(205), t[1] = L + P(614), t[2] = L + P(410), t[3] = L + P(1229);
        } else {
            t[0] = L, t[1] = L + P(205), t[2] = L + P(614);
        }
    } else {
        // In between, the mean is the base only while it lies within a fifth of D above the low
        // centre; a mean pulled further up by loud frames gives way to that centre.
        const int32_t base = m > L + static_cast<int32_t>((D * 410) >> 11) ? L : m;
        if (isA) {
            t[0] = base + 512 * s32, t[1] = base + 2048 * s32, t[2] = base + 1024 * s32, t[3] = base + 4096 * s32;
        } else {
            t[0] = base, t[1] = base + 512 * s32, t[2] = base + 2048 * s32;
        }
    }
}

// Opens a segment at candidate c, moved back by the pre-roll but not before the search start: c =
// 100, a pre-roll of 30 and a search start of 50 give frame 70. Clearing nFramesSinceEnd also
// stops a running pause or end count.
void StartStep(FixXELUVAD* p, VadEndpointer* ep, int32_t c) {
    VadEnergyBuffer& b = p->m_tVADBuffer;
    VadSegmentResult& r = p->tResult;
    r.nStartFrame = std::max(c - ep->nPreroll, b.nSearchStart);
    if (r.nStartFrame == 0) r.nStartFrame = 1;
    r.bStartFound = 1;
    if (r.nBosPhase == 1) r.nBosPhase = 0;
    r.nFramesSinceEnd = 0;
    r.nEosPhase = 0;
    r.nEosCount = 0;
    r.nEndFrame = std::min(b.nSearchStart + kEndTail, b.nFrames);
    ep->nSpeechState = 1;
}

// In speech nSearchStart marks where the last loud stretch ended, so the tail and nFramesSinceEnd
// are measured from it and have to be taken before it moves. With nSearchStart 100 and 141 frames
// received, the end becomes 130 and nFramesSinceEnd 42.
void EndStep(FixXELUVAD* p, VadEndpointer* ep, bool isA) {
    VadEnergyBuffer& b = p->m_tVADBuffer;
    VadSegmentResult& r = p->tResult;
    const int32_t end = std::min(b.nSearchStart + kEndTail, b.nFrames);
    r.nEndFrame = std::max(r.nEndFrame, end);
    r.nFramesSinceEnd = b.nFrames - b.nSearchStart + 1;
    if (r.nFramesSinceEnd == 0) r.nFramesSinceEnd = 1;
    r.bEndFound = 1;
    ep->nSpeechState = 2;
    ep->nState = 1;
    ep->nPrevState = 1;
    ep->nCode = 0;
    ep->bLoudSeen = 0;
    if (isA) {
        // The frames after the end are scanned again for a new start.
        b.nScanned = end;
        b.nSearchStart = end;
    } else {
        // Machine B goes on with new frames, and nFloor keeps its 20-frame look-back from reaching
        // across the end.
        b.nSearchStart = b.nScanned + 1;
        b.nFloor = b.nScanned + 1;
    }
}

void CheckPending(const FixXELUVAD* p, VadEndpointer* ep) {
    const VadEnergyBuffer& b = p->m_tVADBuffer;
    if (ep->nPendStart < b.nSearchStart || b.nScanned - ep->nPendEnd >= kPendingLife) ep->bPending = 0;
}

// Within a segment this measures the silence q since the last loud stretch, announces it from 10
// frames on and closes the segment at 40. Outside one it drags the search start along, a pre-roll
// behind the current frame or behind a remembered burst, so a later start can still reach back
// that far.
void QuietStep(FixXELUVAD* p, VadEndpointer* ep, bool isA) {
    VadEnergyBuffer& b = p->m_tVADBuffer;
    if (ep->nSpeechState == 1) {
        const int32_t q = b.nScanned - b.nSearchStart;
        if (q < 10) return;
        if (p->tResult.nEosPhase == 0) {
            p->tResult.nEosPhase = 1;
            // The frame function counts this down once per frame: set to 30 at q = 10, it runs out
            // just as q reaches 40.
            p->tResult.nEosCount = kPauseConfirm - q;
        }
        if (q >= kPauseConfirm) {
            ep->bPending = 0;
            EndStep(p, ep, isA);
        }
        return;
    }
    int32_t c;
    if (b.nScanned - ep->nPendEnd >= kPendingLife) {
        ep->bPending = 0;
        c = b.nScanned;
    } else {
        c = ep->bPending ? ep->nPendStart : b.nScanned;
    }
    b.nSearchStart = std::max(b.nSearchStart, c - ep->nPreroll);
}

// Within a segment the end follows the loud frame, and a silence count still running is cancelled.
// Outside one a segment opens once 20 frames separate the candidate start from now and the confirm
// level was reached. A remembered burst lends its start: begun at 100, with a new loud frame at
// 125, it gives 25, enough even if the new burst is short.
void LoudStep(FixXELUVAD* p, VadEndpointer* ep) {
    VadEnergyBuffer& b = p->m_tVADBuffer;
    VadSegmentResult& r = p->tResult;
    if (ep->nSpeechState == 1) {
        b.nSearchStart = r.nEndFrame = b.nScanned;
        if (r.nEosPhase == 1 || r.nEosPhase == 2) {
            r.nEosPhase = 0;
            r.nEosCount = 0;
        }
        return;
    }
    const int32_t c = ep->bPending ? ep->nPendStart : ep->nCandStart;
    if (b.nScanned - c >= kMinSegment && ep->bLoudSeen != 0) {
        StartStep(p, ep, c);
        ep->bPending = 0;
        b.nSearchStart = r.nEndFrame = b.nScanned;
    } else if (ep->bPending) {
        CheckPending(p, ep);
    }
}

// Handles the end of a loud stretch. Outside a segment its length d decides: up to 9 frames are
// dropped, 20 or more with the confirm level reached open a segment, and the rest is remembered so
// that LoudStep can join it to the next burst.
void DecayStep(FixXELUVAD* p, VadEndpointer* ep, bool isA) {
    VadEnergyBuffer& b = p->m_tVADBuffer;
    VadSegmentResult& r = p->tResult;
    if (ep->nSpeechState == 1) {
        int32_t v = ep->nDecayFrame + 1;
        // In machine A a drop of at most 2 frames starts the silence after the fall, a slower one
        // after the decay began: with the decay at 200, a fall at 202 gives 203, but a fall at 203
        // gives 201.
        if (isA && ep->nFallFrame - ep->nDecayFrame <= 2) v = ep->nFallFrame + 1;
        b.nSearchStart = r.nEndFrame = v;
        return;
    }
    const int32_t d = ep->nCandEnd - ep->nCandStart;
    if (d <= 9) {
        b.nSearchStart = std::max(b.nSearchStart, b.nScanned - ep->nPreroll);
        if (ep->bPending) CheckPending(p, ep);
    } else if (d >= kMinSegment && ep->bLoudSeen != 0) {
        ep->bPending = 0;
        StartStep(p, ep, ep->nCandStart);
        b.nSearchStart = r.nEndFrame = b.nScanned;
    } else {
        ep->bPending = -1;
        ep->nPendStart = ep->nCandStart;
        ep->nPendEnd = ep->nCandEnd;
        CheckPending(p, ep);
    }
}

// The code holds the old state in its tens digit and the new one in its units, so 34 is the step
// from loud to decaying. Recovering from state 4 takes t[1] but falling back takes less than t[2],
// so energies between the two do not make the state flutter.
int32_t TransitionA(VadEndpointer* ep, int32_t x) {
    const int32_t* t = ep->pThreshold;
    // One frame is enough, and the flag lasts until EndStep or a reset; without it no segment
    // opens.
    if (x >= t[3]) ep->bLoudSeen = -1;
    int32_t next = ep->nState, code = 0;
    auto to = [&](int32_t state, int32_t transition) {
        next = state;
        code = transition;
    };
    switch (ep->nState) {
    case 1:
        next = x < t[0] ? 1 : 2;
        code = x < t[0] ? 11 : 12;
        ep->nQuietCount += 1;
        break;
    case 2:
        if (x >= t[1]) {
            to(3, 23);
        } else if (x < t[0]) {
            to(1, 21);
        } else {
            to(2, 22);
        }
        ep->nQuietCount += 1;
        break;
    case 3:
        next = x >= t[1] ? 3 : 4;
        code = x >= t[1] ? 33 : 34;
        ep->nQuietCount = 0;
        break;
    default:
        if (x >= t[1]) {
            to(3, 43);
            ep->nQuietCount = 0;
        } else if (x < t[2]) {
            to(1, 41);
        } else {
            to(4, 44);
        }
        break;
    }
    ep->nPrevState = ep->nState;
    ep->nState = next;
    ep->nCode = code;
    return code;
}

// First frame j in [from, from + count) that completes a run of `run` frames at or above `level`; -1 if none.
int32_t RunEnd(const FixXELUVAD* p, int32_t from, int32_t count, int32_t run, int32_t level) {
    // One frame below the level restarts the run. The result is the last frame of the run, so
    // callers subtract the run length to get the frame before it: a run of 5 over frames 103 to
    // 107 returns 107, and 107 - 5 = 102.
    int32_t length = 0;
    for (int32_t j = from; j < from + count; ++j) {
        length = Energy(p, j) >= level ? length + 1 : 0;
        if (length == run) return j;
    }
    return -1;
}

// Machine B judges by runs inside a window rather than by single energies: 5 frames at tl to rise,
// 4 at th to become loud, 3 at th to recover from a decay. nAnchor marks where the window of
// states 2 and 4 begins, so the steps into them have to set it.
int32_t TransitionB(FixXELUVAD* p, VadEndpointer* ep, int32_t x) {
    VadEnergyBuffer& b = p->m_tVADBuffer;
    const int32_t tl = ep->pThreshold[1], th = ep->pThreshold[2];
    if (x >= th) ep->bLoudSeen = -1;
    const int32_t n = b.nScanned;
    int32_t next = ep->nState, code = 0;
    auto to = [&](int32_t state, int32_t transition) {
        next = state;
        code = transition;
    };
    switch (ep->nState) {
    case 1:
        // With nFloor = 1 after a reset, the first look-back happens at n = 21 and covers frames 1
        // to 20.
        if (n - b.nFloor < 20) {
            to(1, 11);
        } else {
            b.nAnchor = n - 20;
            const int32_t j = RunEnd(p, b.nAnchor, 20, 5, tl);
            if (j >= 0) {
                to(2, 12);
                b.nAnchor = j - 5;
            } else {
                to(1, 11);
            }
            ep->nQuietCount += 1;
        }
        break;
    case 2:
        if (n - b.nAnchor < 20) {
            to(2, 22);
        } else {
            const int32_t j = RunEnd(p, b.nAnchor, 20, 4, th);
            if (j >= 0) {
                to(3, 23);
                b.nAnchor = j - 4;
            } else {
                to(1, 21);
            }
        }
        ep->nQuietCount += 1;
        break;
    case 3:
        if (x < tl) {
            to(4, 34);
            b.nAnchor = n + 1;
        } else {
            to(3, 33);
        }
        ep->nQuietCount = 0;
        break;
    default: {
        // The window grows from the frame after the fall up to 40 frames. Giving up only beyond a
        // span of 41 leaves QuietStep, which runs on code 44, time to confirm the pause: after a
        // fall within a segment q is span - 1, so q reaches 40 at span 41.
        const int32_t span = n - b.nAnchor + 1;
        int32_t r = span;
        if (r > 40) {
            b.nAnchor = n - 40;
            r = 40;
        }
        const int32_t j = r > 0 ? RunEnd(p, b.nAnchor, r, 3, th) : -1;
        if (j >= 0) {
            to(3, 43);
            b.nAnchor = j - 3;
        } else if (span > 41) {
            to(1, 41);
        } else {
            to(4, 44);
        }
        ep->nQuietCount += 1;
        break;
    }
    }
    ep->nPrevState = ep->nState;
    ep->nState = next;
    ep->nCode = code;
    return code;
}

void ActA(FixXELUVAD* p, VadEndpointer* ep, int32_t code, int32_t n) {
    switch (code) {
    case 11:
    case 21:
    case 22: QuietStep(p, ep, true); break;
    case 12:
        ep->nRiseFrame = n;
        QuietStep(p, ep, true);
        break;
    case 23:
        ep->nLoudFrame = n;
        // A rise of under 3 frames belongs to the burst: with the rise at 100, loud at 102 starts
        // the candidate at 100, but loud at 103 starts it at 103.
        ep->nCandStart = n - ep->nRiseFrame < 3 ? ep->nRiseFrame : n;
        break;
    case 33: LoudStep(p, ep); break;
    case 34: ep->nDecayFrame = n; break;
    case 41:
        ep->nFallFrame = n;
        // A decay of up to 10 frames counts as part of the burst; a longer one ends the burst
        // where the decay began.
        ep->nCandEnd = n - ep->nDecayFrame < 11 ? n : ep->nDecayFrame;
        DecayStep(p, ep, true);
        break;
    default: break;
    }
}

void ActB(FixXELUVAD* p, VadEndpointer* ep, int32_t code, int32_t n) {
    VadEnergyBuffer& b = p->m_tVADBuffer;
    switch (code) {
    case 12: ep->nRiseFrame = ep->nCandStart = b.nAnchor; break;
    case 23: ep->nLoudFrame = b.nAnchor; break;
    case 33: LoudStep(p, ep); break;
    case 34:
        ep->nDecayFrame = ep->nCandEnd = n;
        DecayStep(p, ep, false);
        break;
    case 44: QuietStep(p, ep, false); break;
    default: break;
    }
}

// Scans the frames not yet seen. The first statistics need 50 frames from the search start, so the
// call that completes them catches up on all of these at once. The transition has to run before
// the action, because EndStep may overwrite the state just set.
void RunEndpointer(FixXELUVAD* p, VadEndpointer* ep, bool isA) {
    VadEnergyBuffer& b = p->m_tVADBuffer;
    while (b.nFrames > b.nScanned && b.nFrames - b.nSearchStart > 0) {
        if (ep->bStatsReady == 0) {
            if (b.nFrames - b.nSearchStart < kStatsFrames) break;
            Statistics(p, ep, b.nSearchStart, kStatsFrames);
            Thresholds(ep, isA);
            ep->bStatsReady = -1;
        } else if (isA && ep->nLoudRun >= kLoudRecompute) {
            Statistics(p, ep, b.nFrames - kLoudRecompute, kLoudRecompute);
            Thresholds(ep, isA);
            ep->nLoudRun = 0;
        }
        const int32_t n = b.nScanned;
        const int32_t x = Energy(p, n);
        const int32_t code = isA ? TransitionA(ep, x) : TransitionB(p, ep, x);
        ep->nLoudRun = x < ep->pThreshold[isA ? 3 : 2] ? 0 : ep->nLoudRun + 1;
        if (isA)
            ActA(p, ep, code, n);
        else
            ActB(p, ep, code, n);
        // For machine A, EndStep may have set nScanned back to the segment end; scanning then
        // resumes at the frame after it.
        b.nScanned += 1;
    }
}

// The early-start flag and the sensitivity survive. nPreroll is derived only here, so a changed
// bEarlyStart alters the pre-roll with the next reset.
void ResetEndpointer(VadEndpointer* ep) {
    const int32_t early = ep->bEarlyStart;
    const int32_t sensitivity = ep->nSensitivity;
    std::memset(ep, 0, sizeof(*ep));
    ep->nPendStart = ep->nPendEnd = ep->nCandStart = ep->nCandEnd = -1;
    ep->nRiseFrame = ep->nLoudFrame = ep->nDecayFrame = ep->nFallFrame = -1;
    ep->bEarlyStart = early;
    ep->nSensitivity = sensitivity;
    ep->nPreroll = early != 0 ? 20 : 30;
    ep->nState = ep->nPrevState = 1;
}

// Gives the energy at two scales, e in full and e8 for input too loud for e. Outside mode 2 only
// the first 160 of the 256 samples count, which is one frame shift at 16 kHz, and pNoiseLevel is
// left unwritten.
void FrameEnergies(FixXELUVAD* p, int32_t* pE, int32_t* pE8, int32_t* pNoiseLevel) {
    const int16_t* s = p->m_pPCMFrame;
    int32_t e = 0, e8 = 0;
    if (p->nEnergyMode == 2) {
        int32_t noise = 0;
        ivXELUFixFrontVAD_AiNR_Process(p->pNR, s, 256, &e, &e8, &noise);
        if (pNoiseLevel) *pNoiseLevel = noise;
    } else if (p->nEnergyMode == 1) {
        int32_t w1 = p->nW1, w2 = p->nW2, y1 = p->nY1;
        for (int i = 0; i < kEnergySamples; ++i) {
            const int32_t w = FixSub(FixSub(FixMul(s[i], 16866), FixMulW(2, FixMul(w1, -31200))), FixMul(w2, 30097));
            const int32_t t = FixAdd(FixAdd(w2, w), FixMulW(2, FixMul(w1, -32743)));
            const int32_t y = FixSub(FixMulW(4, FixMul(t, 14116)), FixMul(y1, -14015));
            const int32_t d = FixSub(y, y1);
            w2 = w1;
            w1 = w;
            y1 = y;
            e = FixAdd(e, FixMulW(d, d));
            const int32_t d2 = d >> 2;
            e8 = FixAdd(e8, FixAdd(FixMulW(d2, d2), 8) >> 4);
        }
        p->nW1 = w1;
        p->nW2 = w2;
        p->nY1 = y1;
    } else {
        for (int i = 0; i < kEnergySamples; ++i) {
            e = FixAdd(e, s[i] * s[i]);
            // The two shifts divide the square by about 256: a sample of 100 becomes 25, and (625
            // + 8) >> 4 is 39, against 10000 / 256 = 39.06.
            const int32_t s2 = s[i] >> 2;
            e8 = FixAdd(e8, (s2 * s2 + 8) >> 4);
        }
    }
    *pE = e;
    *pE8 = e8;
}

// Adding the floor first keeps an energy of zero away from the logarithm of zero and flattens
// differences far below the floor.
int32_t LogEnergy(const FixXELUVAD* p, int32_t x) { return FixVadDb(FixLn(FixAdd(x, p->nEnergyFloor), p->nEnergyQ)); }

// The first 50 frames fix the energy floor and the scale, then their log energies are stored.
void LearnFloor(FixXELUVAD* p) {
    // An overflowed sum switches the stream to the scaled energies until the next reset. Floor and
    // scale have to be set before the loop, because LogEnergy reads both. Plain indices suffice
    // there, since Create demands at least 50 ring slots.
    if (p->bSumOverflow == 1) {
        p->nEnergyQ = -8;
        p->nEnergyFloor = std::min(std::max(p->nSumEnergyQ8 / 3000, 1), 2400);
    } else {
        p->nEnergyQ = 0;
        const int32_t a = p->nSumEnergy / 3000;
        if (a > 2400)
            p->nEnergyFloor = 614400;
        else if (a >= 1)
            p->nEnergyFloor = a * 256;
        else
            p->nEnergyFloor = std::max(1, ((p->nSumEnergy / 50) * 256) / 60);
    }
    const int32_t* x = p->nEnergyQ == -8 ? p->m_nVADBufferEnergyQ8 : p->m_nVADBufferEnergy;
    for (int32_t i = 0; i < kVadFirstFrames; ++i) p->m_tVADBuffer.pFrameEnergy[i] = LogEnergy(p, x[i]);
}

template <typename T>
void FreeBlock(void* pOSW, T*& block) {
    if (block == nullptr) return;
    const int err = ivFreeMem(pOSW, block);
    URVO_FRONT_ASSERT((0) == err);
    block = nullptr;
}

}  // namespace

VadEndpointer* FixXELUVADEndpointer(FixXELUVAD* pThis) {
    if (pThis->nEndpointerKind == 0) return &pThis->tEndpointerA;
    if (pThis->nEndpointerKind == 1) return &pThis->tEndpointerB;
    return nullptr;
}

// Sensitivity and time limits have to be in place before FixXELUVADReset, which carries the first
// over and derives the start countdown from nBosMs: 20000 ms give 2000 frames. FixXELUVADDestroy
// relies on the order of the allocations here.
int FixXELUVADCreate(FixXELUVAD* pThis, void* pOSW, int32_t nSampleRate, int32_t nRingFrames) {
    URVO_FRONT_ASSERT(pThis && pOSW);
    URVO_FRONT_ASSERT(nRingFrames >= kVadFirstFrames);
    pThis->pOSW = pOSW;
    pThis->nSampleRate = nSampleRate;
    std::memset(&pThis->tEndpointerA, 0, sizeof(pThis->tEndpointerA));
    std::memset(&pThis->tEndpointerB, 0, sizeof(pThis->tEndpointerB));
    pThis->tEndpointerA.nSensitivity = pThis->tEndpointerB.nSensitivity = 4;
    pThis->m_pPCMFrame = static_cast<int16_t*>(ivReallocMem(pOSW, nullptr, kVadFrameBytes));
    URVO_FRONT_ASSERT(pThis->m_pPCMFrame);
    pThis->m_tVADBuffer.nSize = nRingFrames;
    pThis->m_tVADBuffer.pFrameEnergy = static_cast<int32_t*>(ivReallocMem(pOSW, nullptr, 4u * nRingFrames));
    URVO_FRONT_ASSERT(pThis->m_tVADBuffer.pFrameEnergy);
    pThis->m_nVADBufferEnergy = static_cast<int32_t*>(ivReallocMem(pOSW, nullptr, 4 * kVadFirstFrames));
    URVO_FRONT_ASSERT(pThis->m_nVADBufferEnergy);
    pThis->m_nVADBufferEnergyQ8 = static_cast<int32_t*>(ivReallocMem(pOSW, nullptr, 4 * kVadFirstFrames));
    URVO_FRONT_ASSERT(pThis->m_nVADBufferEnergyQ8);
    int32_t size = 0;
    // Without a block the call reports the size needed and answers 1; the second call sets the
    // block up and answers 0.
    ivFixFrontNRStatus rt = ivXELUFixFrontVAD_AiNR_Create(nullptr, &size);
    URVO_FRONT_ASSERT(rt == ((ivFixFrontNRStatus)1));
    pThis->pNR = ivReallocMem(pOSW, nullptr, static_cast<uint32_t>(size));
    rt = ivXELUFixFrontVAD_AiNR_Create(pThis->pNR, &size);
    URVO_FRONT_ASSERT(rt == ((ivFixFrontNRStatus)0));
    pThis->nBosMs = 20000;
    pThis->nEosMs = 1200;
    pThis->nPauseMs = 400;
    pThis->nEnergyMode = 2;
    pThis->nSpeechTimeoutMs = 20000;
    pThis->nReserved = 30;
    FixXELUVADReset(pThis);
    return 0;
}

int FixXELUVADReset(FixXELUVAD* pThis) {
    URVO_FRONT_ASSERT(pThis);
    VadEnergyBuffer& b = pThis->m_tVADBuffer;
    b.nSearchStart = b.nFrames = b.nScanned = b.nAnchor = 0;
    b.nFloor = 1;
    pThis->nEnergyFloor = 0;
    pThis->nEnergyQ = 0;
    pThis->bSumOverflow = 0;
    pThis->nSumEnergy = pThis->nSumEnergyQ8 = 0;
    std::memset(&pThis->tResult, 0, sizeof(pThis->tResult));
    pThis->tResult.nBosPhase = 1;
    pThis->tResult.nBosCount = pThis->nBosMs / 10;
    // Kinds other than 1 become 0, so the lookup below cannot hand null to ResetEndpointer. Only
    // the chosen machine is reset, so a changed kind needs a reset before use.
    if (pThis->nEndpointerKind != 1) pThis->nEndpointerKind = 0;
    pThis->nNoSpeechFrames = pThis->nSpeechFrames = 0;
    pThis->bSpeechStarted = 0;
    pThis->nW1 = pThis->nW2 = pThis->nY1 = 0;
    pThis->nStatus = 0;
    ivXELUFixFrontVAD_AiNR_Reset(pThis->pNR);
    ResetEndpointer(FixXELUVADEndpointer(pThis));
    return 0;
}

// Takes in one frame and reports at most one event. Fewer than 512 bytes are refused before any
// state changes. Once nStatus holds an end or a time-out, later calls return it until a reset;
// they still record energies and counters but neither run the machine nor write the two frame
// outputs.
int FixXELUVADProcessOneFrameData(FixXELUVAD* pThis, const void* pData, int32_t nBytes, int32_t* pStartFrame,
                                  int32_t* pEndFrame, int32_t* pNoiseLevel) {
    URVO_FRONT_ASSERT(pThis);
    URVO_FRONT_ASSERT(pData && "(0)");
    if (nBytes < kVadFrameBytes) return FIX_VAD_SHORT;
    VadEnergyBuffer& b = pThis->m_tVADBuffer;
    VadSegmentResult& r = pThis->tResult;
    if (pThis->nNoSpeechFrames > pThis->nBosMs / 10) pThis->nStatus = FIX_VAD_BOS_TIMEOUT;

    // The frame without its DC offset.
    const uint8_t* bytes = static_cast<const uint8_t*>(pData);
    int32_t sum = 0;
    for (int i = 0; i < 256; ++i) {
        pThis->m_pPCMFrame[i] = static_cast<int16_t>(static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        sum += pThis->m_pPCMFrame[i];
    }
    const int32_t mean = (sum + 128) / 256;
    for (int i = 0; i < 256; ++i) pThis->m_pPCMFrame[i] = static_cast<int16_t>(pThis->m_pPCMFrame[i] - mean);

    int32_t e = 0, e8 = 0;
    FrameEnergies(pThis, &e, &e8, pNoiseLevel);
    if (b.nFrames <= kVadFirstFrames - 1) {
        pThis->m_nVADBufferEnergy[b.nFrames] = e;
        pThis->m_nVADBufferEnergyQ8[b.nFrames] = e8;
        pThis->nSumEnergy = FixAdd(pThis->nSumEnergy, e);
        pThis->nSumEnergyQ8 = FixAdd(pThis->nSumEnergyQ8, e8);
        // A negative sum is taken as overflow and remembered, because later additions may lift the
        // sum above zero again.
        if (pThis->nSumEnergy < 0) pThis->bSumOverflow = 1;
        if (b.nFrames == kVadFirstFrames - 1) LearnFloor(pThis);
    } else {
        b.pFrameEnergy[RingIndex(b, b.nFrames)] = LogEnergy(pThis, pThis->nEnergyQ == -8 ? e8 : e);
    }

    b.nFrames += 1;
    if (r.nFramesSinceEnd != 0) r.nFramesSinceEnd += 1;
    if (r.nBosPhase == 1 && --r.nBosCount <= 0) r.nBosPhase = 2;
    // A countdown that starts at zero or below (an end silence under 410 ms) ends on its first frame.
    if (r.nEosPhase == 1) {
        if (--r.nEosCount <= 0) {
            r.nEosPhase = 2;
            // The 40 confirming frames already belong to the end silence, so 1200 ms leave 120 -
            // 40 = 80.
            r.nEosCount = pThis->nEosMs / 10 - 40;
        }
    } else if (r.nEosPhase == 2) {
        if (--r.nEosCount <= 0) r.nEosPhase = 3;
    }
    if (pThis->nStatus != 0) return pThis->nStatus;

    if (pThis->nEndpointerKind == 0)
        RunEndpointer(pThis, &pThis->tEndpointerA, true);
    else if (pThis->nEndpointerKind == 1)
        RunEndpointer(pThis, &pThis->tEndpointerB, false);
    if (pStartFrame) *pStartFrame = r.nStartFrame;
    if (pEndFrame) *pEndFrame = r.nEndFrame;

    const int32_t since = r.nFramesSinceEnd;
    // With the default limits a confirmed silence arrives here as 42, over the 40 frames of
    // nPauseMs, so the pause is reported in the same call and the end 79 frames later, at 121. An
    // end silence of 400 ms would report the end at once, with no pause before it.
    if (since > pThis->nEosMs / 10) {
        pThis->nStatus = FIX_VAD_END;
        r.nEosPhase = 3;
        r.nEosCount = 0;
        if (r.bStartFound == 1) {
            r.bStartFound = r.bEndFound = 0;
            pThis->bSpeechStarted = -1;
            return FIX_VAD_START_END;
        }
        return FIX_VAD_END;
    }
    if (since > pThis->nPauseMs / 10) {
        if (r.bStartFound == 1) {
            r.bStartFound = r.bEndFound = 0;
            pThis->bSpeechStarted = -1;
            pThis->nSpeechFrames = 0;
            return FIX_VAD_START_PAUSE;
        }
        if (r.bEndFound == 1) {
            r.bEndFound = 0;
            r.nEosPhase = 2;
            r.nEosCount = pThis->nEosMs / 10 - since;
            pThis->nSpeechFrames = 0;
            return FIX_VAD_PAUSE;
        }
    } else if (r.bStartFound == 1) {
        r.bStartFound = 0;
        pThis->bSpeechStarted = -1;
        pThis->nSpeechFrames = 0;
        return FIX_VAD_START;
    }
    // bSpeechStarted stays set until a reset, so frames without speech are no longer counted after
    // the first start. nSpeechFrames restarts at a reported start or pause and so limits one
    // stretch, not the whole stream.
    if (pThis->bSpeechStarted != 0)
        pThis->nSpeechFrames += 1;
    else
        pThis->nNoSpeechFrames += 1;
    if (pThis->nSpeechFrames > pThis->nSpeechTimeoutMs / 10) {
        pThis->nStatus = FIX_VAD_TOO_LONG;
        return FIX_VAD_TOO_LONG;
    }
    return pThis->nStatus;
}

// Closes a segment still open when the input stops, as if its silence had been confirmed. Without
// an open segment it returns 0; FIX_VAD_START_END means that the start had not been reported
// before.
int FixXELUVADFlush(FixXELUVAD* pThis, int32_t* pStartFrame, int32_t* pEndFrame) {
    URVO_FRONT_ASSERT(pThis);
    VadEndpointer* ep = FixXELUVADEndpointer(pThis);
    if (ep == nullptr || ep->nSpeechState != 1) return 0;
    EndStep(pThis, ep, pThis->nEndpointerKind == 0);
    VadSegmentResult& r = pThis->tResult;
    if (pStartFrame) *pStartFrame = r.nStartFrame;
    if (pEndFrame) *pEndFrame = r.nEndFrame;
    if (r.nFramesSinceEnd <= 1) return 0;
    if (r.bStartFound != 1) return FIX_VAD_END;
    r.bStartFound = 0;
    pThis->nStatus = FIX_VAD_END;
    return FIX_VAD_START_END;
}

int FixXELUVADDestroy(FixXELUVAD* pThis) {
    if (pThis == nullptr) return 0;
    // Newest block first: the heap frees in reverse order of allocation.
    FreeBlock(pThis->pOSW, pThis->pNR);
    FreeBlock(pThis->pOSW, pThis->m_nVADBufferEnergyQ8);
    FreeBlock(pThis->pOSW, pThis->m_nVADBufferEnergy);
    FreeBlock(pThis->pOSW, pThis->m_tVADBuffer.pFrameEnergy);
    FreeBlock(pThis->pOSW, pThis->m_pPCMFrame);
    return 0;
}
