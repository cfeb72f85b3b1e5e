/* The vector kernels of the 16 kHz frame. Each keeps its reference's arithmetic exactly, with the
 * instructions that compute the same integers without a wider type:
 *   (a + b) >> 1, (a - b) >> 1            vhadd, vhsub (no overflow)
 *   (a + b + 1) >> 1                      vrhadd (no overflow)
 *   (x + 0x4000) >> 15                    vrshr #15
 *   floor(y w / 32768), w 16-bit          vqdmulh by w << 16 (saturates only for INT_MIN squared)
 *   saturate32(a + b)                     vqadd, or QADD in the band sums
 *   |v| with INT_MIN giving INT_MAX       vqabs
 *   static_cast<short>                    vmovn, or 16-bit lanes where only the low bits matter
 * Where a 64-bit reference step needs more than 32 bits only for input the chain cannot produce
 * (window_frame on values outside 16 bits), the kernel hands that frame to the reference. */
#include <string.h>
#if defined(__ARM_FEATURE_DSP)
#include <arm_acle.h>
#endif

#include "fea_fft_kernels.h"
#include "fea_tables.h"

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>

namespace IVW {
namespace fea_kernels {

namespace {

const int kFrameLen = 400;
const int kWorkLen = 512;
const int kPreEmphasis = 31785; /* 0.97 in Q15 */
const int kFirstWindow = 79;

int64_t saturate_sum(int64_t v) { return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v); }

/* The OR of the four lanes. */
uint32_t or_lanes(uint32x4_t v) {
    const uint32x2_t t = vorr_u32(vget_low_u32(v), vget_high_u32(v));
    return vget_lane_u32(t, 0) | vget_lane_u32(t, 1);
}

/* w << 16 of four window or weight entries: the multiplier of vqdmulh that gives floor(y w / 2^15). */
int32x4_t q15_multiplier(const short* w) { return vshlq_n_s32(vmovl_s16(vld1_s16(w)), 16); }

/* g_sHamWindow_16K[n] << 16, the vqdmulh multipliers that give floor(y w / 2^15). */
const int* window_multipliers() {
    struct Built {
        int w[kFrameLen];
        Built() {
            for (int n = 0; n < kFrameLen; ++n) w[n] = static_cast<int>(g_sHamWindow_16K[n]) * 65536;
        }
    };
    static const Built table;
    return table.w;
}

/* Four butterflies of one stage: upper (ru, iu), lower (rl, il), twiddle (c, m). */
template <bool kHalving>
inline void butterfly(int16x4_t& ru, int16x4_t& iu, int16x4_t& rl, int16x4_t& il, int16x4_t c, int16x4_t m) {
    /* Each product is at most 2^30 and the pair at most 2^31 - 2^16 with the rounding term: 32 bits
     * hold the 64-bit reference's values. */
    const int32x4_t tr = vrshrq_n_s32(vmlsl_s16(vmull_s16(rl, c), il, m), 15);
    const int32x4_t ti = vrshrq_n_s32(vmlal_s16(vmull_s16(il, c), rl, m), 15);
    if (kHalving) {
        const int32x4_t r = vmovl_s16(ru), i = vmovl_s16(iu);
        rl = vmovn_s32(vrhaddq_s32(r, vnegq_s32(tr)));
        il = vmovn_s32(vrhaddq_s32(i, vnegq_s32(ti)));
        ru = vmovn_s32(vrhaddq_s32(r, tr));
        iu = vmovn_s32(vrhaddq_s32(i, ti));
    } else {
        /* Only the low 16 bits are kept: 16-bit lanes wrap the same way. */
        const int16x4_t tr16 = vmovn_s32(tr), ti16 = vmovn_s32(ti);
        rl = vsub_s16(ru, tr16);
        il = vsub_s16(iu, ti16);
        ru = vadd_s16(ru, tr16);
        iu = vadd_s16(iu, ti16);
    }
}

/* The twiddles of the stages half = 4 .. 128 in the order the butterflies use them: stage half
 * holds c = T[j << t] and m = T[(j << t) + 128], j < half, from entry half - 4 on. */
struct StageTwiddles {
    short c[252];
    short m[252];
};

const StageTwiddles& stage_twiddles() {
    struct Built : StageTwiddles {
        Built() {
            const short* T = g_pwFFTCosTable_16K;
            for (int half = 4, t = 6; half <= 128; half <<= 1, --t) {
                for (int j = 0; j < half; ++j) {
                    c[half - 4 + j] = T[j << t];
                    m[half - 4 + j] = T[(j << t) + 128];
                }
            }
        }
    };
    static const Built tw;
    return tw;
}

/* Stage half = 2: groups of 4 entries, two twiddles. vld4 puts entry k of four groups in lane
 * vector k: upper j = 0, 1 and lower j = 0, 1. */
void stage_half2(short* re, short* im) {
    const short* T = g_pwFFTCosTable_16K;
    const int16x4_t c0 = vdup_n_s16(T[0]), m0 = vdup_n_s16(T[128]);
    const int16x4_t c1 = vdup_n_s16(T[1 << 7]), m1 = vdup_n_s16(T[(1 << 7) + 128]);
    for (int g = 0; g < 256; g += 16) {
        int16x4x4_t r = vld4_s16(re + g), i = vld4_s16(im + g);
        butterfly<true>(r.val[0], i.val[0], r.val[2], i.val[2], c0, m0);
        butterfly<true>(r.val[1], i.val[1], r.val[3], i.val[3], c1, m1);
        vst4_s16(re + g, r);
        vst4_s16(im + g, i);
    }
}

/* Stages half and 2 half together (half = 4, 16, 64), four consecutive j at a time: the entries
 * e, e + half, e + 2 half, e + 3 half of a block of 4 half meet in both stages, so they are
 * loaded and stored once. */
template <bool kFirstHalving, bool kSecondHalving>
void stage_pair(short* re, short* im, int half, const StageTwiddles& tw) {
    const short* c1 = tw.c + half - 4;
    const short* m1 = tw.m + half - 4;
    const short* c2 = tw.c + 2 * half - 4;
    const short* m2 = tw.m + 2 * half - 4;
    for (int j = 0; j < half; j += 4) {
        const int16x4_t c = vld1_s16(c1 + j), m = vld1_s16(m1 + j);
        const int16x4_t cl = vld1_s16(c2 + j), ml = vld1_s16(m2 + j);
        const int16x4_t ch = vld1_s16(c2 + half + j), mh = vld1_s16(m2 + half + j);
        for (int g = 0; g < 256; g += 4 * half) {
            short* r = re + g + j;
            short* i = im + g + j;
            int16x4_t r0 = vld1_s16(r), r1 = vld1_s16(r + half), r2 = vld1_s16(r + 2 * half),
                      r3 = vld1_s16(r + 3 * half);
            int16x4_t i0 = vld1_s16(i), i1 = vld1_s16(i + half), i2 = vld1_s16(i + 2 * half),
                      i3 = vld1_s16(i + 3 * half);
            butterfly<kFirstHalving>(r0, i0, r1, i1, c, m);
            butterfly<kFirstHalving>(r2, i2, r3, i3, c, m);
            butterfly<kSecondHalving>(r0, i0, r2, i2, cl, ml);
            butterfly<kSecondHalving>(r1, i1, r3, i3, ch, mh);
            vst1_s16(r, r0);
            vst1_s16(r + half, r1);
            vst1_s16(r + 2 * half, r2);
            vst1_s16(r + 3 * half, r3);
            vst1_s16(i, i0);
            vst1_s16(i + half, i1);
            vst1_s16(i + 2 * half, i2);
            vst1_s16(i + 3 * half, i3);
        }
    }
}

/* a + b saturated; a and b are not negative here. */
inline int32_t saturating_add(int32_t a, int32_t b) {
#if defined(__ARM_FEATURE_DSP)
    return __qadd(a, b); /* one QADD */
#else
    int32_t s;
    return __builtin_add_overflow(a, b, &s) ? INT32_MAX : s;
#endif
}

/* s plus every value of [p, e), adding with saturation. */
inline int32_t run_add(int32_t s, const int* p, const int* e) {
    for (; p + 2 <= e; p += 2) s = saturating_add(saturating_add(s, p[0]), p[1]);
    return p < e ? saturating_add(s, *p) : s;
}

}  // namespace

void widen_samples(const short* src, int* dst, int count) {
    int n = 0;
    for (; n + 8 <= count; n += 8) {
        const int16x8_t x = vld1q_s16(src + n);
        vst1q_s32(dst + n, vmovl_s16(vget_low_s16(x)));
        vst1q_s32(dst + n + 4, vmovl_s16(vget_high_s16(x)));
    }
    for (; n < count; ++n) dst[n] = src[n];
}

int window_frame(int* frame) {
    /* The sum in 64-bit lanes (exact for any input), and the range of the samples. */
    int64x2_t sum2 = vdupq_n_s64(0);
    int32x4_t lo = vdupq_n_s32(0), hi = vdupq_n_s32(0);
    for (int n = 0; n < kFrameLen; n += 4) {
        const int32x4_t x = vld1q_s32(frame + n);
        sum2 = vpadalq_s32(sum2, x);
        lo = vminq_s32(lo, x);
        hi = vmaxq_s32(hi, x);
    }
    /* With 16-bit samples |x| <= 65535, so 32768 x and 31785 x fit in 32 bits and only their
     * difference needs saturating. Any other frame takes the reference's 64-bit path. */
    const uint32x4_t out = vorrq_u32(vcltq_s32(lo, vdupq_n_s32(-32768)), vcgtq_s32(hi, vdupq_n_s32(32767)));
    if (or_lanes(out) != 0) return window_frame_ref(frame);
    memset(frame + kFrameLen, 0, sizeof(int) * (kWorkLen - kFrameLen));
    const int64_t sum = vgetq_lane_s64(sum2, 0) + vgetq_lane_s64(sum2, 1);
    const int mean = static_cast<int>(static_cast<double>(sum) * 0.0025);

    /* 32768 (x - mean) - 31785 (xp - mean) as 32768 x - 31785 xp - 983 mean: for 16-bit samples
     * every step fits in 32 bits and so does the result (the reference's saturation never acts).
     * Downward in blocks of four (frame[n - 1 .. n + 2] read before frame[n .. n + 3] is written),
     * so that every block still reads raw samples. */
    const int32x4_t offset = vdupq_n_s32((32768 - kPreEmphasis) * mean);
    const int* window = window_multipliers();
    uint32x4_t peak4 = vdupq_n_u32(0);
    int n = kFrameLen - 4;
    for (; n >= 4; n -= 4) {
        const int32x4_t x = vld1q_s32(frame + n), xp = vld1q_s32(frame + n - 1);
        const int32x4_t y = vsubq_s32(vmlsq_n_s32(vshlq_n_s32(x, 15), xp, kPreEmphasis), offset);
        const int32x4_t v = vqdmulhq_s32(y, vld1q_s32(window + n));
        vst1q_s32(frame + n, v);
        peak4 = vorrq_u32(peak4, vreinterpretq_u32_s32(vqabsq_s32(v)));
    }
    int peak = 0x8000 | static_cast<int>(or_lanes(peak4));
    for (n += 3; n >= 1; --n) {
        const int x = frame[n] - mean, xp = frame[n - 1] - mean;
        const int y = static_cast<int>(saturate_sum(int64_t(32768) * x - int64_t(kPreEmphasis) * xp));
        const int v = static_cast<int>((static_cast<int64_t>(y) * g_sHamWindow_16K[n]) >> 15);
        frame[n] = v;
        peak |= v < 0 ? (v == INT32_MIN ? INT32_MAX : -v) : v;
    }
    frame[0] = kFirstWindow * (frame[0] - mean);
    return peak;
}

void bitrev_load(const int* frame, int d, short* re, short* im) {
    /* (r + a + b) >> s with r = 2^(s-1) and s >= 2 equals the rounding shift by s - 1 of
     * (a + b) >> 1: the dropped bit never reaches the rounding. */
    const int32x4_t shift = vdupq_n_s32(-(16 - d));
    short sumDiffRe[256], sumDiffIm[256]; /* per complex pair q: sum, difference */
    for (int q = 0; q < 128; q += 4) {
        const int32x4x2_t a = vld2q_s32(frame + 2 * q);
        const int32x4x2_t b = vld2q_s32(frame + 2 * q + 256);
        int16x4x2_t r, i;
        r.val[0] = vmovn_s32(vrshlq_s32(vhaddq_s32(a.val[0], b.val[0]), shift));
        r.val[1] = vmovn_s32(vrshlq_s32(vhsubq_s32(a.val[0], b.val[0]), shift));
        i.val[0] = vmovn_s32(vrshlq_s32(vhaddq_s32(a.val[1], b.val[1]), shift));
        i.val[1] = vmovn_s32(vrshlq_s32(vhsubq_s32(a.val[1], b.val[1]), shift));
        vst2_s16(sumDiffRe + 2 * q, r);
        vst2_s16(sumDiffIm + 2 * q, i);
    }
    /* The bit reversal: pair q = R[k] / 2 goes to entries 2k, 2k + 1. */
    for (int k = 0; k < 128; ++k) {
        const int q2 = g_ucReverseTable_16K[k]; /* 2q */
        memcpy(re + 2 * k, sumDiffRe + q2, 2 * sizeof(short));
        memcpy(im + 2 * k, sumDiffIm + q2, 2 * sizeof(short));
    }
}

void fft_stages(short* re, short* im) {
    const StageTwiddles& tw = stage_twiddles();
    stage_half2(re, im);
    stage_pair<true, true>(re, im, 4, tw);   /* 4, 8 */
    stage_pair<false, true>(re, im, 16, tw); /* 16 (not halving), 32 */
    stage_pair<true, true>(re, im, 64, tw);  /* 64, 128 */
}

void split_real(short* re, short* im) {
    const short* T = g_pwFFTCosTable_16K;
    re[256] = re[0];
    im[256] = im[0];
    /* Entries n .. n + 3 with their mirrors 256 - n .. 253 - n; the pairs of different blocks are
     * disjoint, so every block reads entries no other block writes. */
    for (int n = 0; n < 128; n += 4) {
        const int m = 253 - n;
        const int32x4_t rn = vmovl_s16(vld1_s16(re + n)), in = vmovl_s16(vld1_s16(im + n));
        const int32x4_t rm = vmovl_s16(vrev64_s16(vld1_s16(re + m)));
        const int32x4_t imm = vmovl_s16(vrev64_s16(vld1_s16(im + m)));
        const int32x4_t c = vmovl_s16(vld1_s16(T + n)), sn = vmovl_s16(vld1_s16(T + n + 128));
        const int32x4_t A = vrhaddq_s32(rn, rm);
        const int32x4_t B = vrhaddq_s32(rm, vnegq_s32(rn));
        const int32x4_t G = vrhaddq_s32(in, imm);
        const int32x4_t D = vrhaddq_s32(in, vnegq_s32(imm));
        /* |G|, |B| <= 32768 and |c|, |sn| <= 32767: each pair of products with the rounding term
         * fits in 32 bits. */
        const int32x4_t Q = vrshrq_n_s32(vmlaq_s32(vmulq_s32(sn, G), c, B), 15);
        const int32x4_t X = vrshrq_n_s32(vmlsq_s32(vmulq_s32(c, G), sn, B), 15);
        const int32x4_t Y = vrshrq_n_s32(vmlsq_s32(vmulq_s32(sn, B), c, G), 15);
        vst1_s16(re + n, vmovn_s32(vaddq_s32(A, X)));
        vst1_s16(im + n, vmovn_s32(vaddq_s32(Q, D)));
        vst1_s16(re + m, vrev64_s16(vmovn_s32(vaddq_s32(A, Y))));
        vst1_s16(im + m, vrev64_s16(vmovn_s32(vsubq_s32(Q, D))));
    }
}

void bin_power(const short* re, const short* im, int* power) {
    /* Bins 1 .. 256 in blocks of four; the last (bin 256) is not a band bin and is left unused. */
    for (int j = 0; j < kBinArray; j += 4) {
        const int16x4_t r = vld1_s16(re + j + 1), i = vld1_s16(im + j + 1);
        vst1q_s32(power + j, vqaddq_s32(vmull_s16(r, r), vmull_s16(i, i)));
    }
}

void band_runs(const unsigned char* idx, int nb, short* first) {
    int j = 0;
    for (int k = 0; k <= nb + 1; ++k) {
        while (j < kBins && idx[j] < k) ++j;
        first[k] = static_cast<short>(j);
    }
}

void band_sums(const int* v, const short* w, const short* first, int nb, int* out) {
    /* Each bin's share toward its lower band, cw, and what is left for its own band. */
    int lower[kBinArray], upper[kBinArray];
    int j = 0;
    for (; j + 4 <= kBins; j += 4) {
        const int32x4_t x = vld1q_s32(v + j);
        const int32x4_t cw = vqdmulhq_s32(x, q15_multiplier(w + j));
        vst1q_s32(lower + j, cw);
        vst1q_s32(upper + j, vsubq_s32(x, cw));
    }
    for (; j < kBins; ++j) {
        lower[j] = static_cast<int>((static_cast<int64_t>(v[j]) * w[j]) >> 15);
        upper[j] = v[j] - lower[j];
    }
    /* Band i: the bins of index i give their upper part, those of index i + 1 their lower part.
     * Every part is >= 0 (v >= 0, 0 <= w < 32768), so adding with saturation at each step gives
     * the saturated exact sum. */
    for (int i = 0; i < nb; ++i)
        out[i] =
            run_add(run_add(0, upper + first[i], upper + first[i + 1]), lower + first[i + 1], lower + first[i + 2]);
}

}  // namespace fea_kernels
}  // namespace IVW
