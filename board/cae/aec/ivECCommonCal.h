// Common calculations of the echo canceller: energies and power spectra of the packed
// "rirrrriiiiri" spectra in four-lane order, the blocked microphone layout and the
// double-precision filter product kept for reference.
#ifndef IV_EC_COMMON_CAL_H
#define IV_EC_COMMON_CAL_H

#include <type_traits>

// *acc += sum of x[i]^2 over the first 4*(n/4) values: four lane sums, added in lane order.
int mdf_inner_prod_aec_Ref_Neon(const float *x, float *acc, int n);
// P[e] += power of packed entry e of X (n = Np floats).
int power_spectrum_aec_Ref_Neon(float *X, float *P, int n);
// The four-lane kernels below are NEON vector code (ivSimd.h); each *_Scalar beside one is the
// scalar reference it agrees with bit for bit on normal numbers.
// P[e] = power of packed entry e of X (n = B entries).
int power_spectrum_aec_Neon4_ser(const float *X, float *P, int n);
int power_spectrum_aec_Neon4_ser_Scalar(const float *X, float *P, int n);
// out4[l] = sum over g of x[4g + l]^2.
int mdf_inner_prod_aec_Neon4(const float *x, float *out4, int groups);
int mdf_inner_prod_aec_Neon4_Scalar(const float *x, float *out4, int groups);
// out4[l] = sum over g of x[4g + l] * y[4g + l].
int mdf_inner_prod_aec2_Neon4(const float *x, const float *y, float *out4, int groups);
int mdf_inner_prod_aec2_Neon4_Scalar(const float *x, const float *y, float *out4, int groups);
// Groups of four bins (four real parts, then four imaginary) in floats [from, to) of packed
// spectra, to - from a multiple of 8: y += x w, and w += p conj(x) e.
void spectral_mac_groups_Neon4(const float *x, const float *w, float *y, int from, int to);
void spectral_mac_groups_Neon4_Scalar(const float *x, const float *w, float *y, int from, int to);
void spectral_conj_mac_groups_Neon4(const float *x, const float *e, float *w, float p, int from, int to);
void spectral_conj_mac_groups_Neon4_Scalar(const float *x, const float *e, float *w, float p, int from, int to);
// out[c] = energy of microphone c in a blocked buffer of len samples per microphone
// (mics 1, 2, 4, 6 or 8; any other count writes nothing).
int mdf_inner_prod_aec_Neon4_All(float *x, float *out, int len, int mics);
// The residual of each microphone against a filter's echo, with its energy: for c < mics and
// i < f, y = echo[c * stride + i], e = (sample i of microphone c in the blocked buffer mic_in) - y;
// echo_out[c * f + i] = y, err_out[c * f + i] = e, err_row[c * stride + i] = e, and energy[c] the
// energy of err_out's row c with the lane sums of the microphone's blocked group (a group of four:
// one running sum; of two: sums of even and odd samples; one microphone: four interleaved sums, added
// in lane order). mics 1, 2, 4, 6 or 8, f a multiple of 4.
void ec_residual_energy_Neon4(const float *mic_in, const float *echo, float *err_row, int stride, int mics, int f,
                              float *echo_out, float *err_out, float *energy);
void ec_residual_energy_Neon4_Scalar(const float *mic_in, const float *echo, float *err_row, int stride, int mics,
                                     int f, float *echo_out, float *err_out, float *energy);
// Smoothed far-end power: fp[e] = (fp[e] + 1) + rate * (ref[e] - fp[e]) for e < n.
void ec_far_power_Neon4(float *fp, const float *ref, float rate, int n);
void ec_far_power_Neon4_Scalar(float *fp, const float *ref, float rate, int n);
// Step weights of one microphone over n entries: E = err + 1e-10, R = leak * echo, R limited to E/2
// (or else E raised to 1e-5), weight = (0.7 R + (0.3 rer) E) / (E * far_reg).
void ec_step_weight_Neon4(const float *err, const float *echo, const float *far_reg, float leak, float rer, int n,
                          float *weight);
void ec_step_weight_Neon4_Scalar(const float *err, const float *echo, const float *far_reg, float leak, float rer,
                                 int n, float *weight);
// The error spectrum of one microphone, clipped and weighted (b entries, packed spectra of np
// floats): mag = sqrt(err + 1e-10), its running average (the last two entries in double), each
// entry above kClip times its average scaled down to that, and spec_w = spec * weight.
void ec_clip_weight_Neon4(const float *err, float *mag, float *mag_avg, float *spec, float *spec_w, const float *weight,
                          int b, int np);
void ec_clip_weight_Neon4_Scalar(const float *err, float *mag, float *mag_avg, float *spec, float *spec_w,
                                 const float *weight, int b, int np);
// Y = sum over blocks of X*W in the plain packed order (DC, pairs, Nyquist; n = N floats)
// with double-precision coefficients. Not used by the canceller's hop.
int spectral_mul_accum_aec(const double *W, const float *X, float *Y, int n, int blocks);

// Blocked microphone layout: groups of four microphones, each group sample-major with
// its lanes interleaved; the last group may be narrower.
inline int ECBlockedLanes(int mics, int mic) {
    const int group = mic / 4;
    const int lanes = mics - 4 * group;
    return lanes < 4 ? lanes : 4;
}
inline int ECBlockedIndex(int mics, int frame_len, int mic, int sample) {
    const int group = mic / 4;
    return 4 * frame_len * group + ECBlockedLanes(mics, mic) * sample + (mic - 4 * group);
}
// The microphone counts with a lane path in the kernels.
inline bool ECLanePathExists(int mics) { return mics == 1 || mics == 2 || mics == 4 || mics == 6 || mics == 8; }

// Calls body(std::integral_constant<int, lanes>(), c0) for each group of up to four microphones
// from c0, so that a per-microphone chain can run a group's microphones side by side with the
// group's width known to the compiler.
template <typename Body>
inline void ECForMicGroups(int mics, Body &&body) {
    for (int c0 = 0; c0 < mics; c0 += 4) {
        switch (ECBlockedLanes(mics, c0)) {
        case 1: body(std::integral_constant<int, 1>(), c0); break;
        case 2: body(std::integral_constant<int, 2>(), c0); break;
        case 3: body(std::integral_constant<int, 3>(), c0); break;
        default: body(std::integral_constant<int, 4>(), c0); break;
        }
    }
}

#endif  // IV_EC_COMMON_CAL_H
