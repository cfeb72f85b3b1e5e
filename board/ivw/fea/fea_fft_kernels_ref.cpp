/* The scalar statement of each step of the 16 kHz frame. Where 32-bit arithmetic could wrap on
 * extreme input (full-scale square waves with an offset), sums are taken in 64 bits and saturated,
 * so loud input gives the largest value instead of a wrapped one. */
#include <limits.h>
#include <math.h>
#include <string.h>

#include "fea_fft_kernels.h"
#include "fea_tables.h"

namespace IVW {
namespace fea_kernels {

namespace {

const int kFrameLen = 400;
const int kWorkLen = 512;
const int kHalfBins = 256;
const int kPreEmphasis = 31785; /* 0.97 in Q15 */
const int kFirstWindow = 79;

int saturate32(int64_t v) {
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

/* floor(a * b / 32768), exact. */
int mul_q15_floor(int a, int b) { return static_cast<int>((static_cast<int64_t>(a) * b) >> 15); }

}  // namespace

void widen_samples_ref(const short* src, int* dst, int count) {
    for (int n = 0; n < count; ++n) dst[n] = src[n];
}

int window_frame_ref(int* frame) {
    memset(frame + kFrameLen, 0, sizeof(int) * (kWorkLen - kFrameLen));

    // Multiplying by 0.0025 divides by the 400 samples, and the cast truncates toward zero: a sum
    // of 1000 gives a mean of 2, and -1000 gives -2.
    int64_t sum = 0;
    for (int n = 0; n < kFrameLen; ++n) sum += frame[n];
    const int mean = static_cast<int>(static_cast<double>(sum) * 0.0025);

    /* Downward, so that frame[n - 1] still holds its raw sample. */
    int peak = 0x8000;
    for (int n = kFrameLen - 1; n >= 1; --n) {
        const int64_t x = static_cast<int64_t>(frame[n]) - mean;
        const int64_t xp = static_cast<int64_t>(frame[n - 1]) - mean;
        // y is in Q15 sample units. A steady signal nearly cancels: x = xp = 100 gives 3276800 -
        // 3178500 = 98300, against 3276800 when xp is 0.
        const int y = saturate32(32768 * x - kPreEmphasis * xp);
        const int v = static_cast<int>((static_cast<int64_t>(y) * g_sHamWindow_16K[n]) >> 15);
        frame[n] = v;
        // Or'ing keeps the top bit of the largest magnitude, which is all the shift count depends
        // on; the 0x8000 start keeps silence from giving a zero peak. INT_MIN cannot be negated,
        // so it counts as INT_MAX.
        peak |= v < 0 ? (v == INT_MIN ? INT_MAX : -v) : v;
    }
    // Done last, because the step for n = 1 needs the raw frame[0].
    frame[0] = saturate32(static_cast<int64_t>(kFirstWindow) * (static_cast<int64_t>(frame[0]) - mean));
    return peak;
}

void bitrev_load_ref(const int* frame, int d, short* re, short* im) {
    // r is half of 1 << s, so the shift rounds. With d = 15, s and r are both 2, and entries 100
    // and 50 give (2 + 150) >> 2 = 38. r stands first in each sum to make the additions 64-bit.
    const int s = 17 - d;
    const int64_t r = int64_t(1) << (16 - d);
    for (int k = 0; k < 128; ++k) {
        const int p = g_ucReverseTable_16K[k];
        re[2 * k] = static_cast<short>((r + frame[p] + frame[p + 256]) >> s);
        re[2 * k + 1] = static_cast<short>((r + frame[p] - frame[p + 256]) >> s);
        im[2 * k] = static_cast<short>((r + frame[p + 1] + frame[p + 257]) >> s);
        im[2 * k + 1] = static_cast<short>((r + frame[p + 1] - frame[p + 257]) >> s);
    }
}

void fft_stages_ref(short* re, short* im) {
    const short* T = g_pwFFTCosTable_16K;
    // t falls as half doubles, which halves the table stride: half = 2 reads c from entries 0 and
    // 128, half = 128 from each second entry up to 254. m lies 128 further on, so the last index
    // is 382.
    for (int half = 2, t = 7; half <= 128; half <<= 1, --t) {
        const int span = 2 * half;
        const bool halving = half != 16;
        for (int j = 0; j < half; ++j) {
            const int64_t c = T[j << t];
            const int64_t m = T[(j << t) + 128];
            for (int g = 0; g < kHalfBins; g += span) {
                const int u = g + j;
                const int l = u + half;
                // Two 16-bit products can add up to 2^31, more than an int holds, hence the 64-bit
                // factors; 0x4000 is one half in Q15.
                const int tr = static_cast<int>((re[l] * c - im[l] * m + 0x4000) >> 15);
                const int ti = static_cast<int>((im[l] * c + re[l] * m + 0x4000) >> 15);
                if (halving) {
                    const int ru = re[u], iu = im[u];
                    re[l] = static_cast<short>((ru - tr + 1) >> 1);
                    im[l] = static_cast<short>((iu - ti + 1) >> 1);
                    re[u] = static_cast<short>((ru + tr + 1) >> 1);
                    im[u] = static_cast<short>((iu + ti + 1) >> 1);
                } else {
                    const int ru = re[u], iu = im[u];
                    re[l] = static_cast<short>(ru - tr);
                    im[l] = static_cast<short>(iu - ti);
                    re[u] = static_cast<short>(ru + tr);
                    im[u] = static_cast<short>(iu + ti);
                }
            }
        }
    }
}

void split_real_ref(short* re, short* im) {
    const short* T = g_pwFFTCosTable_16K;
    re[kHalfBins] = re[0];
    im[kHalfBins] = im[0];
    // Each pass reads entries n and 256 - n before writing both. Entry 0 pairs with its copy in
    // 256; entry 128 would be its own partner and stays as the stages left it.
    for (int n = 0; n < 128; ++n) {
        const int64_t c = T[n];
        const int64_t sn = T[n + 128];
        const int rn = re[n], rm = re[kHalfBins - n], in = im[n], imm = im[kHalfBins - n];
        const int64_t A = (rn + rm + 1) >> 1;
        const int64_t B = (rm - rn + 1) >> 1;
        const int64_t G = (in + imm + 1) >> 1;
        const int64_t D = (in - imm + 1) >> 1;
        const int64_t Q = (sn * G + c * B + 0x4000) >> 15;
        re[n] = static_cast<short>(A + ((c * G - sn * B + 0x4000) >> 15));
        im[n] = static_cast<short>(Q + D);
        re[kHalfBins - n] = static_cast<short>(A + ((sn * B - c * G + 0x4000) >> 15));
        im[kHalfBins - n] = static_cast<short>(Q - D);
    }
}

void bin_power_ref(const short* re, const short* im, int* power) {
    for (int j = 0; j < kBins; ++j) {
        const int b = j + 1;
        // Only re = im = -32768 exceeds int32: 2 * 1073741824 = 2147483648 becomes 2147483647.
        power[j] = saturate32(int64_t(re[b]) * re[b] + int64_t(im[b]) * im[b]);
    }
}

void bin_magnitude(const int* power, int* mag) {
    for (int j = 0; j < kBins; ++j) mag[j] = static_cast<int>(sqrtf(static_cast<float>(power[j])));
}

void band_sums_ref(const int* v, const short* w, const unsigned char* idx, int nb, int* out) {
    int64_t acc[256];
    for (int i = 0; i < nb; ++i) acc[i] = 0;
    for (int j = 0; j < kBins; ++j) {
        const int i = idx[j];
        // Taking the rest as v - cw makes the two shares add up to v exactly: v = 1000 and w =
        // 8192 give 250 to the lower band and 750 to the upper. A bin with idx 0 has no lower
        // band, and one with idx nb gives only its lower share.
        const int cw = mul_q15_floor(v[j], w[j]);
        if (i < nb) acc[i] += v[j] - cw;
        if (i - 1 >= 0 && i - 1 < nb) acc[i - 1] += cw;
    }
    // With no negative shares, saturating once here gives the same result as the saturating adds
    // of band_sums.
    for (int i = 0; i < nb; ++i) out[i] = saturate32(acc[i]);
}

}  // namespace fea_kernels
}  // namespace IVW
