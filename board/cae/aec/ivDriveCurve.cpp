// The loudspeaker's drive curve before the echo canceller's filters: the curve, the reference hop
// through it with the curve's slopes in its two bends, those slopes through microphone 0's filter,
// and the learning of the bends.
#include "ivDriveCurve.h"

#include <algorithm>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "ivECCommonCal.h"
#include "ivEC_Neon.h"

namespace {

// The curve's bends are learnt together by Gauss-Newton steps on microphone 0's error, the slope
// spectra kept prescaled to stay well inside float range.
constexpr float kDriveSlopeScale = 1.0f / (32768.0f * 32768.0f);
constexpr float kDriveSeries = 0.01f;     // v x^2 under which the curve and slope come from their series
constexpr float kDriveStep = 0.05f;       // share of the Gauss-Newton step taken per hop
constexpr float kDriveForget = 0.95f;     // of the running correlations, per learning hop
constexpr float kDriveLevelRate = 0.02f;  // of the active level, per active hop
// The curve is engaged once its slope explains a share of microphone 0's error over the long run
// that a linear loudspeaker's echo leaves below (under 0.025 in the rooms measured, 0.07 to 0.15
// with a saturating one), and released when its bend and that share have both gone.
constexpr float kDriveLongForget = 0.99f;   // of the long-run correlations deciding the engagement
constexpr float kDriveEngage = 0.04f;       // share of the error explained by the slope that engages the curve
constexpr float kDriveRelease = 0.01f;      // share under which, with the bend under kDriveReleaseBend, it is released
constexpr float kDriveReleaseBend = 0.05f;  // v times the active level
constexpr float kDriveStartBend = 1.0f;     // v times the active level on engaging: steps from 0 climb too slowly
constexpr int32_t kDriveWarmHops = 20;      // learning hops before the long-run share is trusted
constexpr float kDriveLeakMax = 0.5f;       // microphone 0's leak estimate over which nothing is learnt
constexpr float kDriveMaxV = 1e-5f;         // a limit no lower than 316
// Each slope's power is raised by this share of itself before the two bends are solved for, so that
// the step stays bounded where the two filtered slopes come near one another (a reference that
// seldom changes sign leaves one of them faint).
constexpr double kDriveRidge = 1e-3;

// The bends, the level they start from and the running correlations are all finite numbers.
bool DriveLearntFinite(const tagEC_Neon *ec) {
    bool finite = isfinite(ec->drive_level) && isfinite(ec->drive_long_err);
    for (int h = 0; h < kDriveHalves; ++h) {
        finite = finite && isfinite(ec->drive_v[h]) && isfinite(ec->drive_num[h]) && isfinite(ec->drive_long_num[h]);
    }
    for (int c = 0; c < 3; ++c) finite = finite && isfinite(ec->drive_den[c]) && isfinite(ec->drive_long_den[c]);
    return finite;
}

// The least-squares weights of the two slopes for their correlations num with the error and their
// powers den (as DriveTerms lays them out), each power raised by kDriveRidge; only the halves marked
// free are fitted, the others get no weight. A half whose slope has no power gets none either.
void SolveBends(const float num[kDriveHalves], const float den[3], const bool free[kDriveHalves],
                double x[kDriveHalves]) {
    const double pp = free[kDrivePos] ? den[0] * (1.0 + kDriveRidge) : 0.0;
    const double nn = free[kDriveNeg] ? den[2] * (1.0 + kDriveRidge) : 0.0;
    const double pn = den[1];
    x[kDrivePos] = x[kDriveNeg] = 0.0;
    if (pp > 0.0 && nn > 0.0) {
        const double det = pp * nn - pn * pn;
        if (det > 0.0) {
            x[kDrivePos] = (nn * num[kDrivePos] - pn * num[kDriveNeg]) / det;
            x[kDriveNeg] = (pp * num[kDriveNeg] - pn * num[kDrivePos]) / det;
        }
        return;
    }
    if (pp > 0.0) x[kDrivePos] = num[kDrivePos] / pp;
    if (nn > 0.0) x[kDriveNeg] = num[kDriveNeg] / nn;
}

// The fit of the curve's bends from the correlations num and powers den: the least-squares weights of
// the two slopes, where a bend at a bound that its weight would push past stays there (its weight
// 0) and the other's weight is fitted without it: the joint fit would move the other bend to make up
// for one that cannot move. Before the curve is engaged both bends are 0, so a half that would want
// to expand rather than compress adds nothing to the share that engages the curve.
void FitBends(const tagEC_Neon *ec, const float num[kDriveHalves], const float den[3], double x[kDriveHalves]) {
    bool free[kDriveHalves] = {true, true};
    SolveBends(num, den, free, x);
    const auto held = [&](int h) {
        return (ec->drive_v[h] <= 0.0f && x[h] < 0.0) || (ec->drive_v[h] >= kDriveMaxV && x[h] > 0.0);
    };
    for (int h = 0; h < kDriveHalves; ++h) free[h] = !held(h);
    if (free[kDrivePos] && free[kDriveNeg]) return;
    SolveBends(num, den, free, x);
    for (int h = 0; h < kDriveHalves; ++h) {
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
// v+ (0 where x < 0) and in v- (0 where x >= 0), pre-emphasised, into their windows.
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
    const float v_pos = ec->drive_v[kDrivePos], v_neg = ec->drive_v[kDriveNeg];
    for (int k = 0; k < k_refs; ++k) {
        float *r = ref_hop + k * (f + 1) + 1;
        float *pos = ec->drive_time + (kDrivePos * k_refs + k) * n;
        float *neg = ec->drive_time + (kDriveNeg * k_refs + k) * n;
        memmove(pos, pos + f, sizeof(float) * f);
        memmove(neg, neg + f, sizeof(float) * f);
        float previous_pos = ec->drive_carry[kDrivePos * k_refs + k];
        float previous_neg = ec->drive_carry[kDriveNeg * k_refs + k];
        for (int i = 0; i < f; ++i) {
            float slope;
            const bool positive = r[i] >= 0.0f;
            const float curved = ECDriveCurve(r[i], v_pos, v_neg, &slope);
            if (bent) r[i] = curved;
            slope *= kDriveSlopeScale;
            const float slope_pos = positive ? slope : 0.0f;
            const float slope_neg = positive ? 0.0f : slope;
            pos[f + i] = slope_pos - ec->preemph * previous_pos;
            neg[f + i] = slope_neg - ec->preemph * previous_neg;
            previous_pos = slope_pos;
            previous_neg = slope_neg;
        }
        ec->drive_carry[kDrivePos * k_refs + k] = previous_pos;
        ec->drive_carry[kDriveNeg * k_refs + k] = previous_neg;
    }
}

// After the foreground output: each half's slope spectra through microphone 0's foreground filter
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
    // Each half's echo slope, less its part along the echo estimate, in place.
    float *slope[kDriveHalves];
    for (int h = 0; h < kDriveHalves; ++h) {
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
    double num[kDriveHalves] = {0.0, 0.0}, den[3] = {0.0, 0.0, 0.0};
    for (int i = 0; i < f; ++i) {
        const double gp = slope[kDrivePos][i], gn = slope[kDriveNeg][i];
        num[kDrivePos] += err[i] * gp;
        num[kDriveNeg] += err[i] * gn;
        den[0] += gp * gp;
        den[1] += gp * gn;
        den[2] += gn * gn;
    }
    t.valid = true;
    t.ee = static_cast<float>(ee);
    for (int h = 0; h < kDriveHalves; ++h) t.num[h] = static_cast<float>(num[h]);
    for (int c = 0; c < 3; ++c) t.den[c] = static_cast<float>(den[c]);
    return t;
}

void DriveForget(tagEC_Neon *ec) {
    for (int h = 0; h < kDriveHalves; ++h) ec->drive_v[h] = ec->drive_num[h] = ec->drive_long_num[h] = 0.0f;
    for (int c = 0; c < 3; ++c) ec->drive_den[c] = ec->drive_long_den[c] = 0.0f;
    ec->drive_long_err = 0.0f;
    ec->drive_bent = ec->drive_hops = 0;
}

// At the end of the hop: a step of the curve's bends, on hops with a strong reference, no clipped
// microphone and a filter not lost (a silent loudspeaker leaves an error that no curve explains).
// Until the curve is engaged the bends stay 0: their steps would integrate the error's chance
// correlations with a slope the filters never see.
void LearnDrive(tagEC_Neon *ec, const DriveTerms &t) {
    const bool learn = t.valid && ec->sxx_in > kEcStrongRef * static_cast<float>(ec->fft_len) && ec->sat_hold == 0 &&
                       ec->leak_est[0] < kDriveLeakMax;
    if (!learn) return;
    for (int h = 0; h < kDriveHalves; ++h) {
        ec->drive_num[h] = kDriveForget * ec->drive_num[h] + t.num[h];
        ec->drive_long_num[h] = kDriveLongForget * ec->drive_long_num[h] + t.num[h];
    }
    for (int c = 0; c < 3; ++c) {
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
    // The share of the error the two slopes explain together, by the fit of the bends.
    double fit[kDriveHalves];
    FitBends(ec, ec->drive_long_num, ec->drive_long_den, fit);
    const double explained =
        ec->drive_long_err > 0.0f
            ? (ec->drive_long_num[kDrivePos] * fit[kDrivePos] + ec->drive_long_num[kDriveNeg] * fit[kDriveNeg]) /
                  ec->drive_long_err
            : 0.0;
    if (ec->drive_bent == 0) {
        if (explained < kDriveEngage || ec->drive_hops < kDriveWarmHops || ec->drive_level <= 0.0f) return;
        ec->drive_bent = 1;
        ec->drive_v[kDrivePos] = ec->drive_v[kDriveNeg] = std::min(kDriveStartBend / ec->drive_level, kDriveMaxV);
        for (int h = 0; h < kDriveHalves; ++h) ec->drive_num[h] = 0.0f;
        for (int c = 0; c < 3; ++c) ec->drive_den[c] = 0.0f;
        return;
    }
    double step[kDriveHalves];
    FitBends(ec, ec->drive_num, ec->drive_den, step);
    for (int h = 0; h < kDriveHalves; ++h) {
        if (!isfinite(static_cast<float>(step[h]))) {
            DriveForget(ec);
            return;
        }
    }
    for (int h = 0; h < kDriveHalves; ++h) {
        const float v = ec->drive_v[h] + kDriveStep * kDriveSlopeScale * static_cast<float>(step[h]);
        ec->drive_v[h] = std::min(std::max(v, 0.0f), kDriveMaxV);
    }
    const float bend = std::max(ec->drive_v[kDrivePos], ec->drive_v[kDriveNeg]);
    if (bend * ec->drive_level < kDriveReleaseBend && explained < kDriveRelease) {
        ec->drive_bent = 0;
        ec->drive_v[kDrivePos] = ec->drive_v[kDriveNeg] = 0.0f;
    }
}
