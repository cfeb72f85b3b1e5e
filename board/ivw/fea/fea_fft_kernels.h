/* The arithmetic of FFTFix32's 16 kHz frame, stage by stage, twice: a scalar reference (*_ref, the
 * plain statement of each step) and a vector kernel (NEON through SIMDe; SSE on the PC) that gives
 * the same bits for every input, saturation and wrap-around included. The filter banks call the
 * vector kernels; tests hold each one against its reference. Stateless; any thread. */
#ifndef IVW_FEA_FFT_KERNELS_H
#define IVW_FEA_FFT_KERNELS_H

#include <stdint.h>

namespace IVW {
namespace fea_kernels {

/* Bins 1 to 255 of the 512-point spectrum feed the banks; entry j of a bin array is bin j + 1. */
enum { kBins = 255, kBinArray = 256 };

/* dst[n] = src[n], n < count. */
void widen_samples_ref(const short* src, int* dst, int count);
void widen_samples(const short* src, int* dst, int count);

/* frame: 512 entries, the first 400 the samples. Zeroes entries 400 to 511, removes the mean,
 * pre-emphasises and windows in place, and returns the peak (0x8000 or'ed with every |frame[n]|,
 * n >= 1) that sets the block scaling. */
int window_frame_ref(int* frame);
int window_frame(int* frame);

/* The block-scaled, bit-reversed load of the windowed frame into re[0..255] and im[0..255], with
 * the first radix-2 stage folded in; d = FFTFix32::norm_l(peak), 0 to 15. */
void bitrev_load_ref(const int* frame, int d, short* re, short* im);
void bitrev_load(const int* frame, int d, short* re, short* im);

/* The seven remaining radix-2 stages over re[0..255], im[0..255]; all but one halve, so the
 * exponent of the block scaling drops by 6. */
enum { kHalvingStages = 6 };
void fft_stages_ref(short* re, short* im);
void fft_stages(short* re, short* im);

/* The split into the spectrum of the 512 real samples: re and im hold 257 entries, entry 256 is
 * set from entry 0 first. */
void split_real_ref(short* re, short* im);
void split_real(short* re, short* im);

/* power[j] = re[j + 1]^2 + im[j + 1]^2 saturated to int32, j < kBins; re and im hold 257 entries
 * and power kBinArray. */
void bin_power_ref(const short* re, const short* im, int* power);
void bin_power(const short* re, const short* im, int* power);

/* mag[j] = sqrtf(power[j]) truncated, j < kBins. */
void bin_magnitude(const int* power, int* mag);

/* The triangular bands over kBins non-negative bin values v: bin j adds v - floor(v w[j] / 32768)
 * to band idx[j] and floor(v w[j] / 32768) to band idx[j] - 1, for bands 0 to nb - 1; the sums are
 * saturated to int32 into out[0..nb). The reference scatters bin by bin; the kernel sums each
 * band's run of bins with saturating adds, which needs idx non-decreasing and w in [0, 32768)
 * (every bank table is so), and first[k], the first bin j with idx[j] >= k for k = 0 .. nb + 1
 * (band_runs). */
void band_sums_ref(const int* v, const short* w, const unsigned char* idx, int nb, int* out);
void band_runs(const unsigned char* idx, int nb, short* first);
void band_sums(const int* v, const short* w, const short* first, int nb, int* out);

}  // namespace fea_kernels
}  // namespace IVW

#endif
