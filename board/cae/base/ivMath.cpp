// Table-driven approximations and small kernels of the array engine's math
// library. The tables are generated once, on first use, from their rules.
#include "ivMath.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "ivSimd.h"

namespace {

// Approximates square root, logarithm, exponential, sine, cosine and arctangent from lookup
// tables, and adds convolution, a normalised window and complex matrix inversion. The lookups
// reduce their argument to a table index plus a correction and read one shared table set, which
// the first lookup builds and which stays constant afterwards, so no init call is needed. The
// float logarithm and square root start from the same split into exponent and mantissa. The two
// inversions run Gauss-Jordan elimination in buffers local to the call and share only the guarded
// reciprocal.
constexpr double kPi = 3.14159265358979323846;
constexpr float kLn2 = 0.6931472f;
constexpr int kExpBias = 126;    // exponent that puts the mantissa in [0.5, 1)
constexpr int kSqrtMinExp = 62;  // below: |x| < 2^-64, result 0
constexpr int kSqrt2Size = 128;
constexpr int kSqrt1Size = 2049;
constexpr int kLnSize = 1024;
constexpr int kSimpleLnSize = 512;
// One entry more than the 256 steps of 1/256, so that interpolation can read entry i + 1 at i =
// 255.
constexpr int kExpTabSize = 257;
constexpr int kExpPowSize = 11;
constexpr int kLaddSize = 112;
constexpr int kAtanSize = 256;
constexpr int kSinSize = 4096;
constexpr int kCos2048Size = 2049;
constexpr float kCos2048Last = 0.999995f;
constexpr int32_t kLn2Q16 = 45426;
constexpr float kInvTwoPi = 0.15915494f;
constexpr float kTwoPiF = 6.2831855f;
constexpr float kCosIndexScale = 325.9493f;  // 2048 / (2*pi)
// Compared with the squared magnitude of a pivot, so it corresponds to a magnitude of 1e-3.
constexpr double kPivotFloor = 1e-6;
constexpr double kRecipGuard = 1e-10;

// Value rounded to six decimal places, then stored as a float.
float SixDecimals(double v) { return (float)(std::round(v * 1e6) / 1e6); }

// The index scales here are repeated as literals or shifts in the lookup functions, so a table and
// its reader must change together.
struct MathTables {
    float sqrt1[kSqrt1Size];
    float sqrt2[kSqrt2Size];
    float table_ln[kLnSize];
    uint16_t g_s16SimpleLnTable[kSimpleLnSize];
    uint16_t g_fExpTab[kExpTabSize];
    uint32_t g_fExpPow[kExpPowSize];
    // Entry k holds ln(1 + e^-d) at d = (k + 0.5) / 16.
    float g_fLaddTab[kLaddSize];
    float ATAN_LUT[kAtanSize];
    float m_SinTable_4096[kSinSize];
    float m_CosTable_4096[kSinSize];
    float m_CosTable_2048[kCos2048Size];

    MathTables() {
        for (int k = 0; k < kSqrt1Size; ++k) sqrt1[k] = SixDecimals(std::sqrt(k / 2048.0));
        for (int k = 0; k < kSqrt2Size; ++k) sqrt2[k] = SixDecimals(std::pow(2.0, (k - 64) / 2.0));
        for (int k = 0; k < kLnSize; ++k) table_ln[k] = SixDecimals(std::log(0.5 + k / 2048.0));
        for (int k = 0; k < kSimpleLnSize; ++k)
            g_s16SimpleLnTable[k] = (uint16_t)std::lround(65536.0 * std::log(1.0 + k / 512.0));
        // The factor is 65535 rather than 65536 because entry 0 must fit into 16 bits.
        for (int k = 0; k < kExpTabSize; ++k) g_fExpTab[k] = (uint16_t)std::lround(65535.0 * std::exp(-k / 256.0));
        // Powers e^-5 to e^5 in Q16, found at index exponent + 5.
        for (int k = 0; k < kExpPowSize; ++k)
            g_fExpPow[k] = (uint32_t)std::llround(65536.0 * std::exp((double)(k - 5)));
        for (int k = 0; k < kLaddSize; ++k) g_fLaddTab[k] = SixDecimals(std::log(1.0 + std::exp(-(k + 0.5) / 16.0)));
        for (int k = 0; k < kAtanSize; ++k) ATAN_LUT[k] = atanf((float)k / 255.0f);
        for (int k = 0; k < kSinSize; ++k) {
            m_SinTable_4096[k] = SixDecimals(std::sin(2.0 * kPi * k / 4096.0));
            m_CosTable_4096[k] = SixDecimals(std::cos(2.0 * kPi * k / 4096.0));
        }
        for (int k = 0; k < kCos2048Size - 1; ++k) m_CosTable_2048[k] = SixDecimals(std::cos(2.0 * kPi * k / 2048.0));
        // This entry stands for the full turn and serves only as the upper end of the
        // interpolation and of the index clamp in iv_cos.
        m_CosTable_2048[kCos2048Size - 1] = kCos2048Last;
    }
};

const MathTables &Tables() {
    // A function-local static is built once even when several threads make the first call
    // together; that call bears the whole cost of filling the tables.
    static const MathTables tables;
    return tables;
}

// Biased exponent and the mantissa scaled into [0.5, 1) of x, sign ignored.
inline void SplitFloat(float x, int &exponent, float &mantissa) {
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    exponent = (int)((bits >> 23) & 0xFF);
    // Overwriting the exponent field with 126 leaves m in [0.5, 1), so |x| = m * 2^(e - 126) for
    // normal numbers. For x = 3 this gives e = 128 and m = 0.75.
    const uint32_t m = (bits & 0x007FFFFFu) | ((uint32_t)kExpBias << 23);
    memcpy(&mantissa, &m, sizeof mantissa);
}

// Complex helpers of the matrix inversions.
inline void Recip(float re, float im, float &outRe, float &outIm) {
    // Conjugate over squared magnitude, so 3 + 4i gives about 0.12 - 0.16i. The squares are formed
    // in double, where finite float inputs cannot overflow, and the guard term turns a zero input
    // into a zero result instead of a division by zero.
    const float g = (float)(1.0 / ((double)re * re + (double)im * im + kRecipGuard));
    outRe = re * g;
    outIm = -im * g;
}

}  // namespace

extern "C" {

// Multiplies the root of the mantissa by the root of the power of two. For x = 2 the split is e =
// 128, m = 0.5, and the tables give 0.707107 * 2 = 1.414214. The sign is dropped, so a negative x
// yields the root of |x|.
float UrvoSqrt(float x) {
    int e;
    float m;
    SplitFloat(x, e, m);
    if (e < kSqrtMinExp) return 0.0f;
    if (e - kSqrtMinExp >= kSqrt2Size) return std::sqrt(std::fabs(x));  // beyond 2^63, inf, NaN
    const MathTables &t = Tables();
    return t.sqrt1[(int)(2048.0f * m)] * t.sqrt2[e - kSqrtMinExp];
}

// Adds ln(m), read at the mantissa truncated to steps of 1/2048, to (e - 126) * ln 2. For x = 3,
// entry 512 holds ln 0.75 = -0.287682, and two times ln 2 brings it to about 1.098612. The sign is
// ignored, and zero gives a finite value near -88.03 rather than minus infinity.
float Urvoln(float x) {
    int e;
    float m;
    SplitFloat(x, e, m);
    const int i = (int)((m - 0.5f) * 1024.0f * 2.0f);
    return Tables().table_ln[i] + (float)(e - kExpBias) * kLn2;
}

void UrvolnManyRef(const float *x, float *out, int n) {
    for (int i = 0; i < n; ++i) out[i] = Urvoln(x[i]);
}

// Four at a time: the exponent and the mantissa's table index come from the bit patterns by the
// scalar rule (every step exact: m - 0.5 is a multiple of 2^-24, the scalings powers of two, the
// conversion truncates as the cast does); the table is read lane by lane.
void UrvolnMany(const float *x, float *out, int n) {
    const float *table = Tables().table_ln;
    const uint32x4_t mantissa = vdupq_n_u32(0x007FFFFFu), bias = vdupq_n_u32((uint32_t)kExpBias << 23);
    const float32x4_t half = vdupq_n_f32(0.5f), scale = vdupq_n_f32(1024.0f), two = vdupq_n_f32(2.0f),
                      ln2 = vdupq_n_f32(kLn2);
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        const uint32x4_t bits = vreinterpretq_u32_f32(vld1q_f32(x + i));
        const int32x4_t e = vsubq_s32(vreinterpretq_s32_u32(vandq_u32(vshrq_n_u32(bits, 23), vdupq_n_u32(0xFFu))),
                                      vdupq_n_s32(kExpBias));
        const float32x4_t m = vreinterpretq_f32_u32(vorrq_u32(vandq_u32(bits, mantissa), bias));
        const int32x4_t k = vcvtq_s32_f32(vmulq_f32(vmulq_f32(vsubq_f32(m, half), scale), two));
        // The first load fills all four lanes; the next three replace lanes 1 to 3 with their own
        // entries.
        float32x4_t ln = vld1q_dup_f32(table + vgetq_lane_s32(k, 0));
        ln = vld1q_lane_f32(table + vgetq_lane_s32(k, 1), ln, 1);
        ln = vld1q_lane_f32(table + vgetq_lane_s32(k, 2), ln, 2);
        ln = vld1q_lane_f32(table + vgetq_lane_s32(k, 3), ln, 3);
        vst1q_f32(out + i, vmlaq_f32(ln, vcvtq_f32_s32(e), ln2));
    }
    // Handles the last zero to three values; for n <= 0 neither loop runs.
    UrvolnManyRef(x + i, out + i, n - i);
}

// Computes e^(a / 1024) by writing a / 1024 as whole - r / 1024, with whole rounded up and r in
// 0..1023. For a = 512, whole is 1 and r is 512, so e^1 is multiplied by e^-0.5 and the result is
// about 1.6487.
float iv_math_exp_Q10(int32_t a) {
    const int64_t neg = -(int64_t)a;  // -a does not overflow for INT32_MIN
    const int64_t whole = -(neg >> 10);
    const int32_t r = (int32_t)(neg & 1023);
    const int i = r >> 2;
    // The low two bits of r become an interpolation weight of 0, 64, 128 or 192 out of 256.
    const uint32_t w = (uint32_t)(r & 3) * 64u;
    // These two exits also keep whole + 5 inside the eleven-entry power table. The upper one
    // applies from a = 5121, the lower one from a = -6144 downwards.
    if (whole > 5) return 1048576.0f;
    if (whole < -5) return 1e-15f;
    const MathTables &t = Tables();
    // The table falls with its index, so the difference is not negative and the unsigned
    // arithmetic cannot wrap.
    const uint32_t e = t.g_fExpTab[i] - (((uint32_t)(t.g_fExpTab[i] - t.g_fExpTab[i + 1]) * w) >> 8);
    if (whole == 0) return (float)e / 65536.0f;
    const uint32_t p = t.g_fExpPow[whole + 5];
    if (whole > 0) {
        // p can exceed 16 bits here, and p * e would overflow 32 bits. Multiplying the halves
        // separately keeps each product in range, and the sum is again Q16.
        const uint32_t lo = p & 0xFFFFu, hi = p >> 16;
        return (float)(((lo * e + 32767u) >> 16) + hi * e) / 65536.0f;
    }
    // For a negative whole, p is at most about 24109, so p * e fits into 32 bits. The product is
    // Q32, and the shift by 22 leaves a result in steps of 1/1024.
    return (float)((p * e + 32767u) >> 22) / 1024.0f;
}

// Natural logarithm of a / 2^q. Shifting the leading one up to bit 31 counts the leading zeros in
// s, which makes the integer part of log2 equal to 31 - s - q. For a = 3072 and q = 10, s is 20
// and i is 256, so the sum is 45426 + 26573 = 71999 and the result is 1124 / 1024, about 1.0977.
float iv_math_ln(uint32_t a, int16_t q) {
    // Setting the low bit gives zero a leading one to find, so a = 0 returns the same value as a =
    // 1.
    uint32_t v = a | 1u;
    int s = 0;
    if (v < 0x00010000u) {
        v <<= 16;
        s += 16;
    }
    if (v < 0x01000000u) {
        v <<= 8;
        s += 8;
    }
    if (v < 0x10000000u) {
        v <<= 4;
        s += 4;
    }
    if (v < 0x40000000u) {
        v <<= 2;
        s += 2;
    }
    if (v < 0x80000000u) {
        v <<= 1;
        s += 1;
    }
    // The nine bits below the leading one select ln(1 + i / 512).
    const int i = (int)((v >> 22) & 0x1FFu);
    const int32_t sum = (31 - s - q) * kLn2Q16 + Tables().g_s16SimpleLnTable[i];
    // Drops the Q16 sum to Q10, so results come in steps of 1/1024.
    return (float)(sum >> 6) / 1024.0f;
}

// Approximates ln(e^a + e^b) as the larger argument plus a correction that depends only on their
// distance. From a distance of 6.96875 on, the correction is dropped. Two equal infinities have a
// NaN difference and return that infinity.
float iv_math_LAdd(float a, float b) {
    const float hi = a >= b ? a : b;
    const float d = std::fabs(a - b);
    const float t = 0.5f + 16.0f * d;
    if (!(t < (float)kLaddSize)) return hi;  // also a NaN difference
    return hi + Tables().g_fLaddTab[(int)t];
}

// The index counts 4096ths of a turn, so 1024 is a quarter turn. The mask wraps negative values
// too: -1 reads entry 4095.
float iv_cos_index(int16_t k) { return Tables().m_CosTable_4096[k & (kSinSize - 1)]; }

float iv_sin_index(int16_t k) { return Tables().m_SinTable_4096[k & (kSinSize - 1)]; }

// Cosine is even, so the sign is dropped before whole turns are removed. For x = 7 one turn comes
// off, the remaining 0.7168 scales to about 233.645, and entries 233 and 234 are mixed with
// weights 0.355 and 0.645.
float iv_cos(float x) {
    x = std::fabs(x);
    // The turn count must fit into 16 bits, which bounds |x| to below 32768 turns.
    const int16_t q = (int16_t)(int)(x * kInvTwoPi);
    x = x - (float)q * kTwoPiF;
    x = x * kCosIndexScale;
    int i = (int16_t)(int)x;
    if (i < 0) i = 0;  // the reduction may leave a rounding step below 0
    if (i > kCos2048Size - 1) i = kCos2048Size - 1;
    const int j = i + 1 < kCos2048Size - 1 ? i + 1 : kCos2048Size - 1;
    const float f = x - (float)i;
    const float *k = Tables().m_CosTable_2048;
    return f * k[j] + (1.0f - f) * k[i];
}

// Looks up the angle of the smaller magnitude over the larger, which keeps the ratio in [0, 1],
// then unfolds it by steepness and signs. For y = 1, x = -1 the table gives pi/4 and the steep
// second-quadrant case adds pi/2, about 2.356.
float atan2LUT(float y, float x) {
    if (std::isnan(x) || std::isnan(y)) return NAN;
    const float ay = std::fabs(y), ax = std::fabs(x);
    const bool steep = ay >= ax;
    // With ay >= ax, a zero ay means both are zero; leaving here avoids 0 / 0.
    if (steep && ay == 0.0f) return 0.0f;
    float ratio = steep ? ax / ay : ay / ax;
    if (!(ratio <= 1.0f)) ratio = 1.0f;  // both infinite
    // The index is truncated without interpolation, so the angle can be off by about 1/255 rad.
    const float t = Tables().ATAN_LUT[(int)(255.0f * ratio)];
    const double halfPi = kPi / 2.0;
    const bool xNeg = x < 0.0f, yNeg = y < 0.0f;
    if (!xNeg && !yNeg) return steep ? (float)(halfPi - t) : t;
    if (!xNeg && yNeg) return steep ? (float)(t - halfPi) : -t;
    if (xNeg && !yNeg) return steep ? (float)(t + halfPi) : (float)(kPi - t);
    return steep ? (float)(-halfPi - t) : (float)(t - kPi);
}

// Full convolution: out receives na + nb - 1 values and must not overlap either input, since
// inputs are still read after the first results are stored. If either length is zero, nothing is
// written.
void iv_fast_conv_f32(const float *a, uint32_t na, const float *b, uint32_t nb, float *out) {
    if (na == 0 || nb == 0) return;
    // After the swap b is the shorter array, which the three overlap ranges below rely on.
    if (na < nb) {  // the sums are symmetric in the two arguments
        const float *t = a;
        a = b;
        b = t;
        const uint32_t n = na;
        na = nb;
        nb = n;
    }
    // With A = 5 and B = 3, outputs 0 and 1 come from the growing part, 2 to 4 from the full
    // overlap, and 5 and 6 from the shrinking part.
    const int A = (int)na, B = (int)nb;
    // Sum of a[m - j] * b[j] over j in [j0, j1]: products in steps of four first
    // (four lanes), the remainder last.
    auto partial = [a, b](int m, int j0, int j1) {
        float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        int j = j0;
        for (; j + 3 <= j1; j += 4)
            for (int l = 0; l < 4; ++l) lane[l] += a[m - j - l] * b[j + l];
        // Float addition is not associative, so changing this grouping can change the last bits of
        // the result.
        float s = (lane[0] + lane[1]) + (lane[2] + lane[3]);
        for (; j <= j1; ++j) s += a[m - j] * b[j];
        return s;
    };
    // growing overlap
    for (int m = 0; m < B - 1; ++m) out[m] = partial(m, 0, m);
    // full overlap, four outputs at a time when the kernel has four taps
    int m = B - 1;
    if (B >= 4) {
        for (; m + 3 <= A - 1; m += 4) {
            float acc[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (int j = 0; j < B; ++j)
                for (int l = 0; l < 4; ++l) acc[l] += a[m + l - j] * b[j];
            for (int l = 0; l < 4; ++l) out[m + l] = acc[l];
        }
    }
    // Takes the full-overlap outputs left after the blocks of four, or all of them when b has
    // fewer than four taps.
    for (; m <= A - 1; ++m) {
        float s = 0.0f;
        for (int j = 0; j < B; ++j) s += a[m - j] * b[j];
        out[m] = s;
    }
    // shrinking overlap
    for (int mm = A; mm <= A + B - 2; ++mm) out[mm] = partial(mm, mm - A + 1, B - 1);
}

// Fills 2n + 1 weights that sum to about 1. The cosine argument runs over the inner points only,
// so no weight is zero. For n = 1 the raw values 0.5, 1, 0.5 have the sum 2 and become 0.25, 0.5,
// 0.25; n = 0 gives the single weight 1.
void whanning_init(float *w, int16_t n) {
    if (n < 0) return;
    const int len = 2 * n + 1;
    for (int i = 0; i < len; ++i) w[i] = 0.0f;
    float sum = 0.0f;
    for (int i = 1; i <= len; ++i) {
        w[i - 1] = 0.5f * (1.0f - cosf((float)i * kTwoPiF / (float)(2 * n + 2)));
        sum += w[i - 1];
    }
    for (int i = 0; i < len; ++i) w[i] /= sum;
}

// Inverts a column-major complex matrix by reducing [A | I] until the right half holds the
// inverse. The input is copied first and the outputs are written only at the end, so they may
// share storage with the input.
void iv_mat_inv(const float *are, const float *aim, float *ore, float *oim, int n) {
    if (n <= 0) return;
    const int w = 2 * n;
    std::vector<float> xr((size_t)n * w, 0.0f), xi((size_t)n * w, 0.0f);
    // row i, column c of the work matrix at i * w + c
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            xr[(size_t)i * w + j] = are[j * n + i];
            xi[(size_t)i * w + j] = aim[j * n + i];
        }
        xr[(size_t)i * w + n + i] = 1.0f;
    }
    auto rowR = [&](int i) { return &xr[(size_t)i * w]; };
    auto rowI = [&](int i) { return &xi[(size_t)i * w]; };
    // row i -= f * (pivot row k), columns k .. w-1, f = x_ik / p'
    auto eliminate = [&](int i, int k) {
        float gr, gi;
        // The pivot is divided out again because the guard leaves it slightly below 1: a squared
        // magnitude of 1e-6 normalises to about 0.9999.
        Recip(rowR(k)[k], rowI(k)[k], gr, gi);
        // The factor is taken before the loop, whose first step at c = k overwrites x_ik.
        const float xr0 = rowR(i)[k], xi0 = rowI(i)[k];
        const float fr = xr0 * gr - xi0 * gi, fi = xr0 * gi + xi0 * gr;
        float *ir = rowR(i), *ii = rowI(i);
        const float *kr = rowR(k), *ki = rowI(k);
        for (int c = k; c < w; ++c) {
            const float pr = kr[c], pi = ki[c];
            ir[c] -= fr * pr - fi * pi;
            ii[c] -= fr * pi + fi * pr;
        }
    };
    for (int k = 0; k < n; ++k) {
        float pr = rowR(k)[k], pi = rowI(k)[k];
        if ((double)pr * pr + (double)pi * pi < kPivotFloor) {
            int found = -1;
            for (int i = k + 1; i < n; ++i) {
                const double v = (double)rowR(i)[k] * rowR(i)[k] + (double)rowI(i)[k] * rowI(i)[k];
                if (v > kPivotFloor) {
                    found = i;
                    break;
                }
            }
            if (found < 0) return;  // singular: the outputs are left untouched
            // Adding the found row, rather than swapping, is a row operation on both halves and
            // therefore keeps the inverse valid. Columns left of k are not read again, so they can
            // be skipped.
            for (int c = k; c < w; ++c) {
                rowR(k)[c] += rowR(found)[c];
                rowI(k)[c] += rowI(found)[c];
            }
            pr = rowR(k)[k];
            pi = rowI(k)[k];
        }
        float gr, gi;
        Recip(pr, pi, gr, gi);
        for (int c = k; c < w; ++c) {
            const float vr = rowR(k)[c], vi = rowI(k)[c];
            rowR(k)[c] = vr * gr - vi * gi;
            rowI(k)[c] = vr * gi + vi * gr;
        }
        for (int i = k + 1; i < n; ++i) eliminate(i, k);
    }
    // Forward elimination has cleared the entries below the diagonal; this pass clears those above
    // it, starting from the last column.
    for (int k = n - 1; k >= 1; --k)
        for (int i = 0; i < k; ++i) eliminate(i, k);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            ore[j * n + i] = rowR(i)[n + j];
            oim[j * n + i] = rowI(i)[n + j];
        }
}

// The four reciprocals of a step live in a four-float block of the call, so
// that two engine instances may invert at the same time.
void iv_mat_inv_neon4(const float *are, const float *aim, float *ore, float *oim, int n) {
    // Inverts four independent matrices in lockstep, with lane l of element (i, j) at 4 * (i * n +
    // j) + l. Matrices are row-major here, unlike in iv_mat_inv.
    constexpr int L = 4;
    if (n <= 0) return;
    const int w = 2 * n;
    std::vector<float> xr((size_t)n * w * L, 0.0f), xi((size_t)n * w * L, 0.0f);
    auto at = [w](int i, int c, int l) { return ((size_t)i * w + c) * L + l; };
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j)
            for (int l = 0; l < L; ++l) {
                xr[at(i, j, l)] = are[L * (i * n + j) + l];
                xi[at(i, j, l)] = aim[L * (i * n + j) + l];
            }
        for (int l = 0; l < L; ++l) xr[at(i, n + i, l)] = 1.0f;
    }
    float neon4R[L], neon4I[L];
    // row i += -(x_ik / p'_k) * row k over columns k .. w-1, in all four lanes
    auto eliminate = [&](int i, int k) {
        for (int l = 0; l < L; ++l) Recip(xr[at(k, k, l)], xi[at(k, k, l)], neon4R[l], neon4I[l]);
        float fr[L], fi[L];
        for (int l = 0; l < L; ++l) {
            const float a = xr[at(i, k, l)], b = xi[at(i, k, l)];
            // The factor is negated here so that the loop below adds, where iv_mat_inv subtracts.
            fr[l] = -(a * neon4R[l] - b * neon4I[l]);
            fi[l] = -(a * neon4I[l] + b * neon4R[l]);
        }
        for (int c = k; c < w; ++c)
            for (int l = 0; l < L; ++l) {
                const float pr = xr[at(k, c, l)], pi = xi[at(k, c, l)];
                xr[at(i, c, l)] += fr[l] * pr - fi[l] * pi;
                xi[at(i, c, l)] += fr[l] * pi + fi[l] * pr;
            }
    };
    for (int k = 0; k < n; ++k) {
        // There is no pivot search or early exit, since lanes could need different rows. A zero
        // pivot gets a zero reciprocal, which clears row k in that lane only, and the outputs are
        // written in every case.
        for (int l = 0; l < L; ++l) Recip(xr[at(k, k, l)], xi[at(k, k, l)], neon4R[l], neon4I[l]);
        for (int c = k; c < w; ++c)
            for (int l = 0; l < L; ++l) {
                const float vr = xr[at(k, c, l)], vi = xi[at(k, c, l)];
                xr[at(k, c, l)] = vr * neon4R[l] - vi * neon4I[l];
                xi[at(k, c, l)] = vr * neon4I[l] + vi * neon4R[l];
            }
        for (int i = k + 1; i < n; ++i) eliminate(i, k);
    }
    for (int k = n - 1; k >= 1; --k)
        for (int i = 0; i < k; ++i) eliminate(i, k);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int l = 0; l < L; ++l) {
                ore[L * (i * n + j) + l] = xr[at(i, n + j, l)];
                oim[L * (i * n + j) + l] = xi[at(i, n + j, l)];
            }
}

}  // extern "C"
