// The loudspeaker's drive curve before the echo canceller's filters: the curve, the reference hop
// through it with the curve's slopes in its two bends and its even term, those slopes through
// microphone 0's filter, and the learning of the three.
#include "ivDriveCurve.h"

#include <algorithm>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "ivECCommonCal.h"
#include "ivEC_Neon.h"

namespace {

// The curve's bends and even term are learnt together by Gauss-Newton steps on microphone 0's
// error, the bends' slope spectra kept prescaled to stay well inside float range.
constexpr float kDriveSlopeScale = 1.0f / (32768.0f * 32768.0f);
// q(x) = K tanh(x / K)^2, K the reference's active rms, through (1 - z^-1) / (1 - kDriveEvenPole z^-1):
// a corner near 13 Hz. It grows as x^2 / K on the quiet samples and flattens at K on the loud ones, as
// a loudspeaker's even bending does (a plain x^2 follows the quiet samples only: the loud ones, which
// carry most of the bending's power, would ask for another c). c is bounded by kDriveMaxEven.
constexpr float kDriveEvenPole = 0.995f;
constexpr float kDriveMaxEven = 8.0f;
constexpr float kDriveSeries = 0.01f;     // v x^2 under which the curve and slope come from their series
constexpr float kDriveStep = 0.05f;       // share of the Gauss-Newton step taken per hop
constexpr float kDriveForget = 0.95f;     // of the running correlations, per learning hop
constexpr float kDriveLevelRate = 0.02f;  // of the active level, per active hop
// The curve is engaged once its slope explains a share of microphone 0's error over the long run
// that a linear loudspeaker's echo leaves below, and released when its bends, its even term and
// that share have all gone.
constexpr float kDriveLongForget = 0.99f;   // of the long-run correlations deciding the engagement
constexpr float kDriveEngage = 0.04f;       // share of the error explained by the slope that engages the curve
constexpr float kDriveRelease = 0.01f;      // share under which, with the bend under kDriveReleaseBend, it is released
constexpr float kDriveReleaseBend = 0.05f;  // v times the active level
constexpr float kDriveReleaseEven = 0.03f;  // |c|: the even term at the active level is 0.58 c of the sample
constexpr float kDriveStartBend = 1.0f;     // v times the active level on engaging: steps from 0 climb too slowly
constexpr int32_t kDriveWarmHops = 20;      // learning hops before the long-run share is trusted
constexpr float kDriveLeakMax = 0.5f;       // microphone 0's leak estimate over which nothing is learnt
constexpr float kDriveMaxV = 1e-5f;         // a limit no lower than 316
// Each slope's power is raised by this share of itself before the terms are solved for, so that
// the step stays bounded where two filtered slopes come near one another (a reference that
// seldom changes sign leaves one of them faint).
constexpr double kDriveRidge = 1e-3;

// The bends, the level they start from and the running correlations are all finite numbers.
bool DriveLearntFinite(const tagEC_Neon *ec) {
    bool finite = isfinite(ec->drive_level) && isfinite(ec->drive_long_err) && isfinite(ec->drive_even);
    for (int h = 0; h < kDriveHalves; ++h) finite = finite && isfinite(ec->drive_v[h]);
    for (int h = 0; h < kDriveTerms; ++h) finite = finite && isfinite(ec->drive_num[h]) && isfinite(ec->drive_long_num[h]);
    for (int c = 0; c < kDriveCross; ++c) finite = finite && isfinite(ec->drive_den[c]) && isfinite(ec->drive_long_den[c]);
    return finite;
}

// The least-squares weights of the slopes for their correlations num with the error and their
// powers den (as DriveTerms lays them out), each power raised by kDriveRidge; only the terms marked
// free are fitted, the others get no weight. A term whose slope has no power gets none either, and
// where the free terms' powers leave no unique fit none gets any.
void SolveTerms(const float num[kDriveTerms], const float den[kDriveCross], const bool free[kDriveTerms],
                double x[kDriveTerms]) {
    int index[kDriveTerms];
    int n = 0;
    for (int a = 0; a < kDriveTerms; ++a) {
        x[a] = 0.0;
        if (free[a] && den[DriveCrossIndex(a, a)] > 0.0f) index[n++] = a;
    }
    // Cholesky on the free terms' powers, then the two triangular solves.
    double l[kDriveTerms][kDriveTerms] = {};
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c <= r; ++c) {
            double sum = den[DriveCrossIndex(index[r], index[c])];
            if (r == c) sum *= 1.0 + kDriveRidge;
            for (int k = 0; k < c; ++k) sum -= l[r][k] * l[c][k];
            if (r == c) {
                if (!(sum > 0.0)) return;
                l[r][r] = sqrt(sum);
            } else {
                l[r][c] = sum / l[c][c];
            }
        }
    }
    double y[kDriveTerms];
    for (int r = 0; r < n; ++r) {
        double sum = num[index[r]];
        for (int k = 0; k < r; ++k) sum -= l[r][k] * y[k];
        y[r] = sum / l[r][r];
    }
    for (int r = n - 1; r >= 0; --r) {
        double sum = y[r];
        for (int k = r + 1; k < n; ++k) sum -= l[k][r] * x[index[k]];
        x[index[r]] = sum / l[r][r];
    }
}

// The fit of the curve's terms from the correlations num and powers den: the least-squares weights of
// the slopes, where a term at a bound that its weight would push past stays there (its weight 0) and
// the others' weights are fitted without it: the joint fit would move the others to make up for one
// that cannot move. Before the curve is engaged the bends are 0, so a half that would want to expand
// rather than compress adds nothing to the share that engages the curve; the even term follows it.
void FitTerms(const tagEC_Neon *ec, const float num[kDriveTerms], const float den[kDriveCross], double x[kDriveTerms]) {
    bool free[kDriveTerms] = {true, true, true};
    SolveTerms(num, den, free, x);
    const auto held = [&](int h) {
        if (h == kDriveEven) {
            return (ec->drive_even <= -kDriveMaxEven && x[h] < 0.0) || (ec->drive_even >= kDriveMaxEven && x[h] > 0.0);
        }
        return (ec->drive_v[h] <= 0.0f && x[h] < 0.0) || (ec->drive_v[h] >= kDriveMaxV && x[h] > 0.0);
    };
    bool any = false;
    for (int h = 0; h < kDriveTerms; ++h) {
        free[h] = !held(h);
        any = any || !free[h];
    }
    if (!any) return;
    SolveTerms(num, den, free, x);
    for (int h = 0; h < kDriveTerms; ++h) {
        if (held(h)) x[h] = 0.0;
    }
}

}  // namespace

float ECDriveCurve(float x, float v_pos, float v_neg, float *slope) {
    const float v = x >= 0.0f ? v_pos : v_neg;
    const float u = v * x * x;
    if (u < kDriveSeries) {
        *slope = -x * x * x * (1.0f / 3.0f - u * (4.0f / 15.0f - u * (17.0f / 105.0f)));
        return x * (1.0f - u * (1.0f / 3.0f - u * (2.0f / 15.0f)));
    }
    const float s = sqrtf(v);
    const float a = s * x;
    const float t = tanhf(a);
    *slope = (a * (1.0f - t * t) - t) / (2.0f * v * s);
    return t / s;
}

// The reference hop through the drive curve while the curve is engaged; and the curve's slopes in
// v+ (0 where x < 0), in v- (0 where x >= 0) and in c (q(x)), pre-emphasised, into their windows.
void DriveReference(tagEC_Neon *ec, float *ref_hop) {
    const int k_refs = static_cast<int16_t>(ec->ref_num);
    const int n = ec->fft_len;
    const int f = ec->frame_len;
    float power = 0.0f;
    for (int k = 0; k < k_refs; ++k) {
        const float *r = ref_hop + k * (f + 1) + 1;
        for (int i = 0; i < f; ++i) power += r[i] * r[i];
    }
    power /= static_cast<float>(k_refs * f);
    if (power > kEcStrongRef) {
        ec->drive_level =
            ec->drive_level > 0.0f ? ec->drive_level + kDriveLevelRate * (power - ec->drive_level) : power;
    }
    const bool bent = ec->drive_bent != 0;
    const float v_pos = ec->drive_v[kDrivePos], v_neg = ec->drive_v[kDriveNeg], c = ec->drive_even;
    const float knee = sqrtf(ec->drive_level);
    for (int k = 0; k < k_refs; ++k) {
        float *r = ref_hop + k * (f + 1) + 1;
        float *pos = ec->drive_time + (kDrivePos * k_refs + k) * n;
        float *neg = ec->drive_time + (kDriveNeg * k_refs + k) * n;
        float *even = ec->drive_time + (kDriveEven * k_refs + k) * n;
        memmove(pos, pos + f, sizeof(float) * f);
        memmove(neg, neg + f, sizeof(float) * f);
        memmove(even, even + f, sizeof(float) * f);
        float previous_pos = ec->drive_carry[kDrivePos * k_refs + k];
        float previous_neg = ec->drive_carry[kDriveNeg * k_refs + k];
        float previous_q = ec->drive_carry[kDriveEven * k_refs + k];
        float *dc = ec->drive_carry + kDriveTerms * k_refs + 2 * k;  // the last bend and q
        for (int i = 0; i < f; ++i) {
            float slope;
            const bool positive = r[i] >= 0.0f;
            float bend = 0.0f;
            if (knee > 0.0f) {
                const float t = tanhf(r[i] / knee);
                bend = knee * t * t;
            }
            const float q = bend - dc[0] + kDriveEvenPole * dc[1];
            dc[0] = bend;
            dc[1] = q;
            const float curved = ECDriveCurve(r[i], v_pos, v_neg, &slope);
            if (bent) r[i] = curved + c * q;
            slope *= kDriveSlopeScale;
            const float slope_pos = positive ? slope : 0.0f;
            const float slope_neg = positive ? 0.0f : slope;
            pos[f + i] = slope_pos - ec->preemph * previous_pos;
            neg[f + i] = slope_neg - ec->preemph * previous_neg;
            even[f + i] = q - ec->preemph * previous_q;
            previous_pos = slope_pos;
            previous_neg = slope_neg;
            previous_q = q;
        }
        ec->drive_carry[kDrivePos * k_refs + k] = previous_pos;
        ec->drive_carry[kDriveNeg * k_refs + k] = previous_neg;
        ec->drive_carry[kDriveEven * k_refs + k] = previous_q;
    }
}

// After the foreground output: each term's slope spectra through microphone 0's foreground filter
// (head blocks of the foreground filter, the shared tail of the background's).
DriveTerms DriveSlopeEcho(tagEC_Neon *ec) {
    DriveTerms t;
    if (!ECLanePathExists(ec->mic_num)) return t;
    const int k_refs = static_cast<int16_t>(ec->ref_num);
    const int np = ec->spec_len;
    const int f = ec->frame_len;
    const int m1 = ec->band_blocks[0], m2 = ec->band_blocks[1], m3 = ec->band_blocks[2];
    const int head = ec->head_blocks;
    const int cols = k_refs * (ec->max_blocks + 1) - 1;
    const int32_t *row = ec->slot_index + ec->ring_pos * cols;
    const float *err = ec->fg_err;
    const float *echo = ec->fg_echo;
    double yy = 0.0, ee = 0.0;
    for (int i = 0; i < f; ++i) {
        yy += static_cast<double>(echo[i]) * echo[i];
        ee += static_cast<double>(err[i]) * err[i];
    }
    // Each term's echo slope, less its part along the echo estimate, in place.
    float *slope[kDriveTerms];
    for (int h = 0; h < kDriveTerms; ++h) {
        float *y = ec->drive_echo + h * (np + ec->fft_len);
        const float *spec = ec->drive_spec + h * ec->ref_spec_len;
        memset(y, 0, sizeof(float) * np);
        for (int j = 0; j < m1; ++j) {
            const ECBandRun run = j < head || j < m3 ? kEcFullRun : (j < m2 ? kEcLowMidRun : kEcLowRun);
            const float *w = j < head ? ec->fg_filter : ec->bg_filter;
            for (int k = 0; k < k_refs; ++k) {
                ec_mac_block_Neon4(ec, spec + row[j * k_refs + k], w + (j * k_refs + k) * np, y, run);
            }
        }
        ivfft_fft_c2r_1d_rirrrriiiiri_float32_neon(y + np, y, ec->fft_plan);
        slope[h] = y + np + f;
        double sy = 0.0;
        for (int i = 0; i < f; ++i) sy += static_cast<double>(slope[h][i]) * echo[i];
        const double along = yy > 0.0 ? sy / yy : 0.0;
        for (int i = 0; i < f; ++i) slope[h][i] = static_cast<float>(slope[h][i] - along * echo[i]);
    }
    double num[kDriveTerms] = {}, den[kDriveCross] = {};
    for (int i = 0; i < f; ++i) {
        for (int a = 0; a < kDriveTerms; ++a) {
            const double g = slope[a][i];
            num[a] += err[i] * g;
            for (int b = a; b < kDriveTerms; ++b) den[DriveCrossIndex(a, b)] += g * slope[b][i];
        }
    }
    t.valid = true;
    t.ee = static_cast<float>(ee);
    for (int h = 0; h < kDriveTerms; ++h) t.num[h] = static_cast<float>(num[h]);
    for (int c = 0; c < kDriveCross; ++c) t.den[c] = static_cast<float>(den[c]);
    return t;
}

void DriveForget(tagEC_Neon *ec) {
    for (int h = 0; h < kDriveHalves; ++h) ec->drive_v[h] = 0.0f;
    ec->drive_even = 0.0f;
    for (int h = 0; h < kDriveTerms; ++h) ec->drive_num[h] = ec->drive_long_num[h] = 0.0f;
    for (int c = 0; c < kDriveCross; ++c) ec->drive_den[c] = ec->drive_long_den[c] = 0.0f;
    ec->drive_long_err = 0.0f;
    ec->drive_bent = ec->drive_hops = 0;
}

// At the end of the hop: a step of the curve's bends and even term, on hops with a strong reference,
// no clipped microphone and a filter not lost (a silent loudspeaker leaves an error that no curve
// explains). Until the curve is engaged they stay 0: their steps would integrate the error's chance
// correlations with a slope the filters never see.
void LearnDrive(tagEC_Neon *ec, const DriveTerms &t) {
    const bool learn = t.valid && ec->sxx_in > kEcStrongRef * static_cast<float>(ec->fft_len) && ec->sat_hold == 0 &&
                       ec->leak_est[0] < kDriveLeakMax;
    if (!learn) return;
    for (int h = 0; h < kDriveTerms; ++h) {
        ec->drive_num[h] = kDriveForget * ec->drive_num[h] + t.num[h];
        ec->drive_long_num[h] = kDriveLongForget * ec->drive_long_num[h] + t.num[h];
    }
    for (int c = 0; c < kDriveCross; ++c) {
        ec->drive_den[c] = kDriveForget * ec->drive_den[c] + t.den[c];
        ec->drive_long_den[c] = kDriveLongForget * ec->drive_long_den[c] + t.den[c];
    }
    ec->drive_long_err = kDriveLongForget * ec->drive_long_err + t.ee;
    // A term that is not a finite number would pass std::min and std::max into the bends and from
    // there into every later reference hop; the curve starts over instead. A level that is not
    // finite would give no bend to start from, and is measured again.
    if (!DriveLearntFinite(ec)) {
        DriveForget(ec);
        if (!isfinite(ec->drive_level)) ec->drive_level = 0.0f;
        return;
    }
    if (ec->drive_hops < kDriveWarmHops) ec->drive_hops += 1;
    // The share of the error the slopes explain together, by the fit of the terms.
    double fit[kDriveTerms];
    FitTerms(ec, ec->drive_long_num, ec->drive_long_den, fit);
    double explained = 0.0;
    if (ec->drive_long_err > 0.0f) {
        for (int h = 0; h < kDriveTerms; ++h) explained += ec->drive_long_num[h] * fit[h];
        explained /= ec->drive_long_err;
    }
    if (ec->drive_bent == 0) {
        if (explained < kDriveEngage || ec->drive_hops < kDriveWarmHops || ec->drive_level <= 0.0f) return;
        ec->drive_bent = 1;
        ec->drive_v[kDrivePos] = ec->drive_v[kDriveNeg] = std::min(kDriveStartBend / ec->drive_level, kDriveMaxV);
        for (int h = 0; h < kDriveTerms; ++h) ec->drive_num[h] = 0.0f;
        for (int c = 0; c < kDriveCross; ++c) ec->drive_den[c] = 0.0f;
        return;
    }
    double step[kDriveTerms];
    FitTerms(ec, ec->drive_num, ec->drive_den, step);
    for (int h = 0; h < kDriveTerms; ++h) {
        if (!isfinite(static_cast<float>(step[h]))) {
            DriveForget(ec);
            return;
        }
    }
    for (int h = 0; h < kDriveHalves; ++h) {
        const float v = ec->drive_v[h] + kDriveStep * kDriveSlopeScale * static_cast<float>(step[h]);
        ec->drive_v[h] = std::min(std::max(v, 0.0f), kDriveMaxV);
    }
    const float c = ec->drive_even + kDriveStep * static_cast<float>(step[kDriveEven]);
    ec->drive_even = std::min(std::max(c, -kDriveMaxEven), kDriveMaxEven);
    const float bend = std::max(ec->drive_v[kDrivePos], ec->drive_v[kDriveNeg]);
    if (bend * ec->drive_level < kDriveReleaseBend && fabsf(ec->drive_even) < kDriveReleaseEven &&
        explained < kDriveRelease) {
        ec->drive_bent = 0;
        ec->drive_v[kDrivePos] = ec->drive_v[kDriveNeg] = 0.0f;
        ec->drive_even = 0.0f;
    }
}
