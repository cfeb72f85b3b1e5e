// The loudspeaker's drive curve before the echo canceller's filters: the curve, the reference hop
// through it with the curve's slope in v, that slope through microphone 0's filter, and the
// learning of its bend.
#include "ivDriveCurve.h"

#include <algorithm>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include "ivECCommonCal.h"
#include "ivEC_Neon.h"

namespace {

// The curve's bend is learnt by Gauss-Newton steps on microphone 0's error, the slope spectra
// kept prescaled to stay well inside float range.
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

// The bend, the level it starts from and the running correlations are all finite numbers.
bool DriveLearntFinite(const tagEC_Neon *ec) {
    const float values[] = {ec->drive_v,        ec->drive_level,    ec->drive_num,     ec->drive_den,
                            ec->drive_long_num, ec->drive_long_den, ec->drive_long_err};
    for (const float x : values) {
        if (!isfinite(x)) return false;
    }
    return true;
}

}  // namespace

float ECDriveCurve(float x, float v, float *slope) {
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

// The reference hop through the drive curve while the curve is engaged; and the
// curve's slope in v, pre-emphasised, into its window and its ring slot.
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
    for (int k = 0; k < k_refs; ++k) {
        float *r = ref_hop + k * (f + 1) + 1;
        float *window = ec->drive_time + k * n;
        memmove(window, window + f, sizeof(float) * f);
        float previous = ec->drive_carry[k];
        for (int i = 0; i < f; ++i) {
            float slope;
            const float curved = ECDriveCurve(r[i], ec->drive_v, &slope);
            if (bent) r[i] = curved;
            slope *= kDriveSlopeScale;
            window[f + i] = slope - ec->preemph * previous;
            previous = slope;
        }
        ec->drive_carry[k] = previous;
    }
}

// After the foreground output: the slope spectra through microphone 0's foreground filter (head
// blocks of the foreground filter, the shared tail of the background's).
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
    float *y = ec->drive_echo;
    float *time = ec->drive_echo + np;
    memset(y, 0, sizeof(float) * np);
    for (int j = 0; j < m1; ++j) {
        const ECBandRun run = j < head || j < m3 ? kEcFullRun : (j < m2 ? kEcLowMidRun : kEcLowRun);
        const float *w = j < head ? ec->fg_filter : ec->bg_filter;
        for (int k = 0; k < k_refs; ++k) {
            ec_mac_block_Neon4(ec, ec->drive_spec + row[j * k_refs + k], w + (j * k_refs + k) * np, y, run);
        }
    }
    ivfft_fft_c2r_1d_rirrrriiiiri_float32_neon(time, y, ec->fft_plan);
    const float *slope = time + f;
    const float *err = ec->fg_err;
    const float *echo = ec->fg_echo;
    double sy = 0.0, yy = 0.0;
    for (int i = 0; i < f; ++i) {
        sy += static_cast<double>(slope[i]) * echo[i];
        yy += static_cast<double>(echo[i]) * echo[i];
    }
    const double along = yy > 0.0 ? sy / yy : 0.0;
    double num = 0.0, den = 0.0;
    for (int i = 0; i < f; ++i) {
        const double g = slope[i] - along * echo[i];
        num += err[i] * g;
        den += g * g;
    }
    double ee = 0.0;
    for (int i = 0; i < f; ++i) ee += static_cast<double>(err[i]) * err[i];
    t.valid = true;
    t.ee = static_cast<float>(ee);
    t.num = static_cast<float>(num);
    t.den = static_cast<float>(den);
    return t;
}

void DriveForget(tagEC_Neon *ec) {
    ec->drive_v = ec->drive_num = ec->drive_den = 0.0f;
    ec->drive_long_num = ec->drive_long_den = ec->drive_long_err = 0.0f;
    ec->drive_bent = ec->drive_hops = 0;
}

// At the end of the hop: a step of the curve's bend, on hops with a strong reference, no clipped
// microphone and a filter not lost (a silent loudspeaker leaves an error that no curve explains).
// Until the curve is engaged the bend stays 0: its steps would integrate the error's chance
// correlations with a slope the filters never see.
void LearnDrive(tagEC_Neon *ec, const DriveTerms &t) {
    const bool learn = t.valid && ec->sxx_in > kEcStrongRef * static_cast<float>(ec->fft_len) && ec->sat_hold == 0 &&
                       ec->leak_est[0] < kDriveLeakMax;
    if (!learn) return;
    ec->drive_num = kDriveForget * ec->drive_num + t.num;
    ec->drive_den = kDriveForget * ec->drive_den + t.den;
    ec->drive_long_num = kDriveLongForget * ec->drive_long_num + t.num;
    ec->drive_long_den = kDriveLongForget * ec->drive_long_den + t.den;
    ec->drive_long_err = kDriveLongForget * ec->drive_long_err + t.ee;
    // A term that is not a finite number would pass std::min and std::max into the bend and from
    // there into every later reference hop; the curve starts over instead. A level that is not
    // finite would give no bend to start from, and is measured again.
    if (!DriveLearntFinite(ec)) {
        DriveForget(ec);
        if (!isfinite(ec->drive_level)) ec->drive_level = 0.0f;
        return;
    }
    if (ec->drive_hops < kDriveWarmHops) ec->drive_hops += 1;
    const double product = static_cast<double>(ec->drive_long_den) * ec->drive_long_err;
    const double num = ec->drive_long_num;
    const double explained = product > 0.0 ? num * num / product : 0.0;
    if (ec->drive_bent == 0) {
        if (explained < kDriveEngage || ec->drive_hops < kDriveWarmHops || ec->drive_level <= 0.0f) return;
        ec->drive_bent = 1;
        ec->drive_v = std::min(kDriveStartBend / ec->drive_level, kDriveMaxV);
        ec->drive_num = ec->drive_den = 0.0f;
        return;
    }
    if (ec->drive_den > 0.0f) {
        if (!isfinite(ec->drive_num / ec->drive_den)) {
            DriveForget(ec);
            return;
        }
        const float v = ec->drive_v + kDriveStep * kDriveSlopeScale * ec->drive_num / ec->drive_den;
        ec->drive_v = std::min(std::max(v, 0.0f), kDriveMaxV);
    }
    if (ec->drive_v * ec->drive_level < kDriveReleaseBend && explained < kDriveRelease) {
        ec->drive_bent = 0;
        ec->drive_v = 0.0f;
    }
}
