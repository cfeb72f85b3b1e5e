// Complex FFT kernels of the array engine's FFT layer: the small straight-line
// kernels and the Stockham mixed-radix kernels (first stage radix 8 or 4, then
// radix-4 stages with twiddles), in a portable form and in a vector form written
// so that the compiler runs four butterflies at a time.
#include "fft_kernels.h"

#include <vector>

#include "ivSimd.h"

namespace ivfft {

namespace {

// Radix-4 stage with twiddles: combines sub-transforms of length m.
// For group g and j < m: b0 = X[gm + j], bs = X[gm + j + sN/4] * W^(sj) and
// Y[4mg + j + qm] = sum_s bs * w4^(qs).
template <bool Inverse, bool Scaled>
inline void Radix4Stage(cpx *__restrict y, const cpx *__restrict x, const cpx *__restrict tw, int n, int m,
                        float scale) {
    const int quarter = n / 4;
    const int groups = quarter / m;
    for (int g = 0; g < groups; ++g) {
        const cpx *x0 = x + g * m;
        const cpx *x1 = x0 + quarter;
        const cpx *x2 = x1 + quarter;
        const cpx *x3 = x2 + quarter;
        cpx *y0 = y + 4 * m * g;
        cpx *y1 = y0 + m;
        cpx *y2 = y1 + m;
        cpx *y3 = y2 + m;
        const cpx *w1 = tw;
        const cpx *w2 = tw + m;
        const cpx *w3 = tw + 2 * m;
        for (int j = 0; j < m; ++j) {
            const cpx a0 = x0[j];
            const cpx a1 = Inverse ? MulConj(x1[j], w1[j]) : Mul(x1[j], w1[j]);
            const cpx a2 = Inverse ? MulConj(x2[j], w2[j]) : Mul(x2[j], w2[j]);
            const cpx a3 = Inverse ? MulConj(x3[j], w3[j]) : Mul(x3[j], w3[j]);
            cpx o0, o1, o2, o3;
            Butterfly4<Inverse>(a0, a1, a2, a3, o0, o1, o2, o3);
            if (Scaled) {
                o0 = Scale(o0, scale);
                o1 = Scale(o1, scale);
                o2 = Scale(o2, scale);
                o3 = Scale(o3, scale);
            }
            y0[j] = o0;
            y1[j] = o1;
            y2[j] = o2;
            y3[j] = o3;
        }
    }
}

// First stage, radix 4 without twiddles: Y[4t + q] = DFT4 of X[t + sN/4].
template <bool Inverse, bool Scaled>
inline void FirstStage4(cpx *__restrict y, const cpx *__restrict x, int n, float scale) {
    const int quarter = n / 4;
    for (int t = 0; t < quarter; ++t) {
        cpx o0, o1, o2, o3;
        Butterfly4<Inverse>(x[t], x[t + quarter], x[t + 2 * quarter], x[t + 3 * quarter], o0, o1, o2, o3);
        if (Scaled) {
            o0 = Scale(o0, scale);
            o1 = Scale(o1, scale);
            o2 = Scale(o2, scale);
            o3 = Scale(o3, scale);
        }
        y[4 * t] = o0;
        y[4 * t + 1] = o1;
        y[4 * t + 2] = o2;
        y[4 * t + 3] = o3;
    }
}

// First stage, radix 8 without twiddles: Y[8t + q] = DFT8 of X[t + sN/8].
template <bool Inverse, bool Scaled>
inline void FirstStage8(cpx *__restrict y, const cpx *__restrict x, int n, float scale) {
    const int eighth = n / 8;
    for (int t = 0; t < eighth; ++t) {
        cpx in[8];
        for (int s = 0; s < 8; ++s) in[s] = x[t + s * eighth];
        cpx out[8];
        Butterfly8<Inverse>(in, out);
        for (int q = 0; q < 8; ++q) y[8 * t + q] = Scaled ? Scale(out[q], scale) : out[q];
    }
}

// The Stockham stages: first radix (8 or 4, or 2 / 1 in the portable form),
// then radix-4 stages from the last factor towards the first. Stages alternate
// between out and buffer, starting where the last one lands in out, so that no
// stage works in place.
template <bool Inverse>
void MixedRadix(cpx *out, const cpx *in, const int32_t *factors, const cpx *tw, cpx *buffer) {
    const int stages = factors[0];
    if (stages == 0) {  // a single point
        out[0] = in[0];
        return;
    }
    const int first = factors[2 * stages];
    const int n = factors[1] * first;
    const float scale = Inverse ? 1.0f / (float)(first * factors[1]) : 1.0f;
    const float firstScale = stages == 1 ? scale : 1.0f;
    cpx *dst = (stages % 2 == 1) ? out : buffer;
    const bool scaledFirst = Inverse && stages == 1;
    switch (first) {
    case 8:
        if (scaledFirst)
            FirstStage8<Inverse, true>(dst, in, n, firstScale);
        else
            FirstStage8<Inverse, false>(dst, in, n, firstScale);
        break;
    case 4:
        if (scaledFirst)
            FirstStage4<Inverse, true>(dst, in, n, firstScale);
        else
            FirstStage4<Inverse, false>(dst, in, n, firstScale);
        break;
    case 2:
        for (int t = 0; t < n / 2; ++t) {
            const cpx a = in[t], b = in[t + n / 2];
            dst[2 * t] = Scale(Add(a, b), firstScale);
            dst[2 * t + 1] = Scale(Sub(a, b), firstScale);
        }
        break;
    default:  // radix 1: n == 1
        dst[0] = Scale(in[0], firstScale);
        break;
    }
    int m = first;
    for (int s = stages - 1; s >= 1; --s) {
        const cpx *src = dst;
        dst = (src == out) ? buffer : out;
        if (Inverse && s == 1)
            Radix4Stage<Inverse, true>(dst, src, tw, n, m, scale);
        else
            Radix4Stage<Inverse, false>(dst, src, tw, n, m, 1.0f);
        tw += 3 * m;
        m *= 4;
    }
}

// The scalar references of the vector kernels keep the intermediate stages in
// split form (N real parts, then N imaginary parts, in the same 2N floats);
// complex arrays are addressed as float pairs. Input and output are
// interleaved or, for the real transforms, split. The NEON forms further down
// run four butterflies side by side with the same operations per point.

// Reads point p of the input: interleaved pairs or split halves.
template <bool Split>
inline float InRe(const float *x, int, int p) {
    return Split ? x[p] : x[2 * p];
}
template <bool Split>
inline float InIm(const float *x, int n, int p) {
    return Split ? x[n + p] : x[2 * p + 1];
}

// First stage, radix 4, no twiddles: Y[4t + q] = DFT4 of X[t + sN/4].
template <bool Inverse, bool InSplit>
void VecFirst4(float *__restrict yr, float *__restrict yi, const float *__restrict x, int n) {
    const int quarter = n / 4;
    for (int t = 0; t < quarter; ++t) {
        const float b0r = InRe<InSplit>(x, n, t), b0i = InIm<InSplit>(x, n, t);
        const float b1r = InRe<InSplit>(x, n, t + quarter), b1i = InIm<InSplit>(x, n, t + quarter);
        const float b2r = InRe<InSplit>(x, n, t + 2 * quarter);
        const float b2i = InIm<InSplit>(x, n, t + 2 * quarter);
        const float b3r = InRe<InSplit>(x, n, t + 3 * quarter);
        const float b3i = InIm<InSplit>(x, n, t + 3 * quarter);
        const float s02r = b0r + b2r, s02i = b0i + b2i, d02r = b0r - b2r, d02i = b0i - b2i;
        const float s13r = b1r + b3r, s13i = b1i + b3i, d13r = b1r - b3r, d13i = b1i - b3i;
        const float rotr = Inverse ? -d13i : d13i, roti = Inverse ? d13r : -d13r;
        yr[4 * t] = s02r + s13r;
        yi[4 * t] = s02i + s13i;
        yr[4 * t + 1] = d02r + rotr;
        yi[4 * t + 1] = d02i + roti;
        yr[4 * t + 2] = s02r - s13r;
        yi[4 * t + 2] = s02i - s13i;
        yr[4 * t + 3] = d02r - rotr;
        yi[4 * t + 3] = d02i - roti;
    }
}

// First stage, radix 8, no twiddles: Y[8t + q] = DFT8 of X[t + sN/8].
template <bool Inverse, bool InSplit>
void VecFirst8(float *__restrict yr, float *__restrict yi, const float *__restrict x, int n) {
    const int eighth = n / 8;
    for (int t = 0; t < eighth; ++t) {
        cpx in[8], o[8];
        for (int s = 0; s < 8; ++s) in[s] = {InRe<InSplit>(x, n, t + s * eighth), InIm<InSplit>(x, n, t + s * eighth)};
        Butterfly8<Inverse>(in, o);
        for (int q = 0; q < 8; ++q) {
            yr[8 * t + q] = o[q].r;
            yi[8 * t + q] = o[q].i;
        }
    }
}

// Radix-4 butterfly of one j from its four operands, the last three already
// twiddled; results for outputs j, j + m, j + 2m, j + 3m.
template <bool Inverse>
inline void Radix4Butterfly(const float (&ar)[4], const float (&ai)[4], float (&orr)[4], float (&oi)[4]) {
    const float s02r = ar[0] + ar[2], s02i = ai[0] + ai[2];
    const float d02r = ar[0] - ar[2], d02i = ai[0] - ai[2];
    const float s13r = ar[1] + ar[3], s13i = ai[1] + ai[3];
    const float d13r = ar[1] - ar[3], d13i = ai[1] - ai[3];
    // forward: (b0 - b2) -/+ i(b1 - b3) for outputs m and 3m; the inverse swaps
    const float rotr = Inverse ? -d13i : d13i, roti = Inverse ? d13r : -d13r;
    orr[0] = s02r + s13r;
    oi[0] = s02i + s13i;
    orr[1] = d02r + rotr;
    oi[1] = d02i + roti;
    orr[2] = s02r - s13r;
    oi[2] = s02i - s13i;
    orr[3] = d02r - rotr;
    oi[3] = d02i - roti;
}

// b_s = v * W (conjugated twiddle in the inverse)
template <bool Inverse>
inline void Twiddle(float vr, float vi, float wr, float wi, float &outR, float &outI) {
    outR = Inverse ? vr * wr + vi * wi : vr * wr - vi * wi;
    outI = Inverse ? vi * wr - vr * wi : vr * wi + vi * wr;
}

// One group of a radix-4 stage: m butterflies over split arrays.
template <bool Inverse>
[[gnu::noinline]] void VecRadix4Group(float *__restrict y0r, float *__restrict y0i, float *__restrict y1r,
                                      float *__restrict y1i, float *__restrict y2r, float *__restrict y2i,
                                      float *__restrict y3r, float *__restrict y3i, const float *__restrict x0r,
                                      const float *__restrict x0i, const float *__restrict x1r,
                                      const float *__restrict x1i, const float *__restrict x2r,
                                      const float *__restrict x2i, const float *__restrict x3r,
                                      const float *__restrict x3i, const float *__restrict w1,
                                      const float *__restrict w2, const float *__restrict w3, int m) {
    for (int j = 0; j < m; ++j) {
        float ar[4], ai[4], orr[4], oi[4];
        ar[0] = x0r[j];
        ai[0] = x0i[j];
        Twiddle<Inverse>(x1r[j], x1i[j], w1[2 * j], w1[2 * j + 1], ar[1], ai[1]);
        Twiddle<Inverse>(x2r[j], x2i[j], w2[2 * j], w2[2 * j + 1], ar[2], ai[2]);
        Twiddle<Inverse>(x3r[j], x3i[j], w3[2 * j], w3[2 * j + 1], ar[3], ai[3]);
        Radix4Butterfly<Inverse>(ar, ai, orr, oi);
        y0r[j] = orr[0];
        y0i[j] = oi[0];
        y1r[j] = orr[1];
        y1i[j] = oi[1];
        y2r[j] = orr[2];
        y2i[j] = oi[2];
        y3r[j] = orr[3];
        y3i[j] = oi[3];
    }
}

// The last radix-4 stage (N = 4m, one group): interleaved output y0..y3 (the
// four quarters) or split output, scaled by 1/N in the inverse.
template <bool Inverse>
[[gnu::noinline]] void VecRadix4LastInterleaved(
    float *__restrict y0, float *__restrict y1, float *__restrict y2, float *__restrict y3, const float *__restrict x0r,
    const float *__restrict x0i, const float *__restrict x1r, const float *__restrict x1i, const float *__restrict x2r,
    const float *__restrict x2i, const float *__restrict x3r, const float *__restrict x3i, const float *__restrict w1,
    const float *__restrict w2, const float *__restrict w3, int m, float scale) {
    for (int j = 0; j < m; ++j) {
        float ar[4], ai[4], orr[4], oi[4];
        ar[0] = x0r[j];
        ai[0] = x0i[j];
        Twiddle<Inverse>(x1r[j], x1i[j], w1[2 * j], w1[2 * j + 1], ar[1], ai[1]);
        Twiddle<Inverse>(x2r[j], x2i[j], w2[2 * j], w2[2 * j + 1], ar[2], ai[2]);
        Twiddle<Inverse>(x3r[j], x3i[j], w3[2 * j], w3[2 * j + 1], ar[3], ai[3]);
        Radix4Butterfly<Inverse>(ar, ai, orr, oi);
        if (Inverse)
            for (int q = 0; q < 4; ++q) {
                orr[q] *= scale;
                oi[q] *= scale;
            }
        y0[2 * j] = orr[0];
        y0[2 * j + 1] = oi[0];
        y1[2 * j] = orr[1];
        y1[2 * j + 1] = oi[1];
        y2[2 * j] = orr[2];
        y2[2 * j + 1] = oi[2];
        y3[2 * j] = orr[3];
        y3[2 * j + 1] = oi[3];
    }
}

// ---- NEON forms: the same operations on four butterflies at once ----------

using ivsimd::kWidth;

// Four complex values in split form.
struct V4 {
    float32x4_t r, i;
};

inline V4 AddV(V4 a, V4 b) { return {vaddq_f32(a.r, b.r), vaddq_f32(a.i, b.i)}; }
inline V4 SubV(V4 a, V4 b) { return {vsubq_f32(a.r, b.r), vsubq_f32(a.i, b.i)}; }

// v * W, or v * conj(W) in the inverse, with the products rounded apart as in Twiddle.
template <bool Inverse>
inline V4 TwiddleV(V4 v, float32x4x2_t w) {
    const float32x4_t wr = w.val[0], wi = w.val[1];
    if (Inverse) return {vmlaq_f32(vmulq_f32(v.r, wr), v.i, wi), vmlsq_f32(vmulq_f32(v.i, wr), v.r, wi)};
    return {vmlsq_f32(vmulq_f32(v.r, wr), v.i, wi), vmlaq_f32(vmulq_f32(v.r, wi), v.i, wr)};
}

// Radix4Butterfly on four lanes: y0..y3 from b0..b3.
template <bool Inverse>
inline void Butterfly4V(V4 b0, V4 b1, V4 b2, V4 b3, V4 &y0, V4 &y1, V4 &y2, V4 &y3) {
    const V4 s02 = AddV(b0, b2), d02 = SubV(b0, b2), s13 = AddV(b1, b3), d13 = SubV(b1, b3);
    y0 = AddV(s02, s13);
    y2 = SubV(s02, s13);
    // forward: d02 + (d13.i, -d13.r) and d02 - (d13.i, -d13.r); the inverse swaps the two
    const V4 plus = {vaddq_f32(d02.r, d13.i), vsubq_f32(d02.i, d13.r)};
    const V4 minus = {vsubq_f32(d02.r, d13.i), vaddq_f32(d02.i, d13.r)};
    y1 = Inverse ? minus : plus;
    y3 = Inverse ? plus : minus;
}

// Butterfly8 on four lanes.
template <bool Inverse>
inline void Butterfly8V(const V4 (&x)[8], V4 (&y)[8]) {
    const V4 a0 = AddV(x[0], x[4]), a1 = SubV(x[0], x[4]);
    const V4 a2 = AddV(x[2], x[6]), a3 = SubV(x[2], x[6]);
    const V4 a4 = AddV(x[1], x[5]), a5 = SubV(x[1], x[5]);
    const V4 a6 = AddV(x[3], x[7]), a7 = SubV(x[3], x[7]);
    const float32x4_t k = vdupq_n_f32(kSqrtHalf), negK = vdupq_n_f32(-kSqrtHalf);
    const float32x4_t sum5 = vaddq_f32(a5.r, a5.i), sum7 = vaddq_f32(a7.r, a7.i);
    V4 d1, d2, d3;
    if (Inverse) {
        d1 = {vmulq_f32(k, vsubq_f32(a5.r, a5.i)), vmulq_f32(k, sum5)};
        d2 = {vnegq_f32(a3.i), a3.r};
        d3 = {vmulq_f32(negK, sum7), vmulq_f32(k, vsubq_f32(a7.r, a7.i))};
    } else {
        d1 = {vmulq_f32(k, sum5), vmulq_f32(k, vsubq_f32(a5.i, a5.r))};
        d2 = {a3.i, vnegq_f32(a3.r)};
        d3 = {vmulq_f32(k, vsubq_f32(a7.i, a7.r)), vmulq_f32(negK, sum7)};
    }
    Butterfly4V<Inverse>(a0, a4, a2, a6, y[0], y[2], y[4], y[6]);
    Butterfly4V<Inverse>(a1, d1, d2, d3, y[1], y[3], y[5], y[7]);
}

// Points p .. p+3 of the input, interleaved pairs or split halves.
template <bool Split>
inline V4 LoadIn(const float *x, int n, int p) {
    if (Split) return {vld1q_f32(x + p), vld1q_f32(x + n + p)};
    const float32x4x2_t v = vld2q_f32(x + 2 * p);
    return {v.val[0], v.val[1]};
}

// Rows of the 4x4 matrix whose columns are a, b, c, d.
inline void Transpose(float32x4_t a, float32x4_t b, float32x4_t c, float32x4_t d, float32x4_t (&row)[4]) {
    ivsimd::Transpose4(a, b, c, d, row);
}

// A middle radix-4 stage of the scalar references: split in, split out.
template <bool Inverse>
void SplitRadix4(float *yr, float *yi, const float *xr, const float *xi, const float *tw, int n, int m) {
    const int quarter = n / 4;
    for (int g = 0; g < quarter / m; ++g) {
        const float *x0r = xr + g * m, *x0i = xi + g * m;
        float *y0r = yr + 4 * m * g, *y0i = yi + 4 * m * g;
        VecRadix4Group<Inverse>(y0r, y0i, y0r + m, y0i + m, y0r + 2 * m, y0i + 2 * m, y0r + 3 * m, y0i + 3 * m, x0r,
                                x0i, x0r + quarter, x0i + quarter, x0r + 2 * quarter, x0i + 2 * quarter,
                                x0r + 3 * quarter, x0i + 3 * quarter, tw, tw + 2 * m, tw + 4 * m, m);
    }
}

// The last radix-4 stage of the scalar references (N = 4m, one group): interleaved output in the
// four quarters of y, scaled by 1/N in the inverse, or split output.
template <bool Inverse, bool OutSplit>
void SplitRadix4Last(float *y, const float *xr, const float *xi, const float *tw, int n, int m, float scale) {
    const int q = n / 4;
    if (OutSplit) {
        VecRadix4Group<Inverse>(y, y + n, y + m, y + n + m, y + 2 * m, y + n + 2 * m, y + 3 * m, y + n + 3 * m, xr, xi,
                                xr + q, xi + q, xr + 2 * q, xi + 2 * q, xr + 3 * q, xi + 3 * q, tw, tw + 2 * m,
                                tw + 4 * m, m);
    } else {
        VecRadix4LastInterleaved<Inverse>(y, y + 2 * m, y + 4 * m, y + 6 * m, xr, xi, xr + q, xi + q, xr + 2 * q,
                                          xi + 2 * q, xr + 3 * q, xi + 3 * q, tw, tw + 2 * m, tw + 4 * m, m, scale);
    }
}

// The NEON forms keep the intermediate stages as interleaved complex values: one vld2q loads
// four points, and a stage walks eleven streams (four in, three twiddle, four out) that fit the
// core registers, where the split form needed nineteen and spilled them. The arithmetic per point
// is that of the scalar references above, in the same order.

// GCC's induction-variable pass folds the streams' pointers back into one index and adds it to
// each base before every load and store; without it each stream is one post-incremented register.
#if defined(__GNUC__) && !defined(__clang__)
#define IVFFT_POINTER_STREAMS [[gnu::optimize("no-ivopts")]]
#else
#define IVFFT_POINTER_STREAMS
#endif

inline V4 Load2(const float *p) {
    const float32x4x2_t v = vld2q_f32(p);
    return {v.val[0], v.val[1]};
}
// Four points, interleaved: one vst2q, or (Zip) a zip into two plain stores. Where many values are
// live, GCC on armv7 moves a vst2q's register pair through the stack; the zip spills nothing. The
// stages store by zips, the first stages (whose transposed rows keep few values live) by vst2q.
template <bool Zip = false>
inline void Store2(float *p, V4 v) {
    if (Zip) {
        const float32x4x2_t z = vzipq_f32(v.r, v.i);
        vst1q_f32(p, z.val[0]);
        vst1q_f32(p + kWidth, z.val[1]);
    } else {
        vst2q_f32(p, (float32x4x2_t{{v.r, v.i}}));
    }
}

// Points p, p+1, p+2, p+3 (interleaved) from lane l of o[0..3]: the rows of the transposed
// columns, stored as four interleaved runs of four points each.
inline void StoreRows(float *y, const V4 (&o)[4], int stride) {
    float32x4_t re[4], im[4];
    Transpose(o[0].r, o[1].r, o[2].r, o[3].r, re);
    Transpose(o[0].i, o[1].i, o[2].i, o[3].i, im);
    for (int l = 0; l < kWidth; ++l) Store2(y + l * stride, {re[l], im[l]});
}

// Points p .. p+3 of the input, times the same points of the window win when Windowed (the
// product of Window).
template <bool Split, bool Windowed>
inline V4 LoadInW(const float *x, const float *win, int n, int p) {
    const V4 v = LoadIn<Split>(x, n, p);
    if (!Windowed) return v;
    const V4 w = LoadIn<Split>(win, n, p);
    return {vmulq_f32(v.r, w.r), vmulq_f32(v.i, w.i)};
}

// VecFirst4 with interleaved output, four t at a time (n/4 is a multiple of 4 for every served
// length); the input windowed by win when Windowed.
template <bool Inverse, bool InSplit, bool Windowed>
void NeonFirst4(float *__restrict y, const float *__restrict x, const float *__restrict win, int n) {
    const int quarter = n / 4;
    for (int t = 0; t < quarter; t += kWidth) {
        V4 o[4];
        Butterfly4V<Inverse>(LoadInW<InSplit, Windowed>(x, win, n, t),
                             LoadInW<InSplit, Windowed>(x, win, n, t + quarter),
                             LoadInW<InSplit, Windowed>(x, win, n, t + 2 * quarter),
                             LoadInW<InSplit, Windowed>(x, win, n, t + 3 * quarter), o[0], o[1], o[2], o[3]);
        // lane l of o[q] is point 4(t + l) + q
        StoreRows(y + 8 * t, o, 8);
    }
}

// VecFirst8 with interleaved output, four t at a time (n/8 is a multiple of 4 for every served
// length); the input windowed by win when Windowed.
template <bool Inverse, bool InSplit, bool Windowed>
void NeonFirst8(float *__restrict y, const float *__restrict x, const float *__restrict win, int n) {
    const int eighth = n / 8;
    for (int t = 0; t < eighth; t += kWidth) {
        V4 in[8], o[8];
        for (int s = 0; s < 8; ++s) in[s] = LoadInW<InSplit, Windowed>(x, win, n, t + s * eighth);
        Butterfly8V<Inverse>(in, o);
        // lane l of o[q] is point 8(t + l) + q
        const V4 lo[4] = {o[0], o[1], o[2], o[3]}, hi[4] = {o[4], o[5], o[6], o[7]};
        StoreRows(y + 16 * t, lo, 16);
        StoreRows(y + 16 * t + 8, hi, 16);
    }
}

// The four twiddled operands of four butterflies; the pointers move on by four points.
template <bool Inverse>
inline void Operands(const float *&x0, const float *&x1, const float *&x2, const float *&x3, const float *&w1,
                     const float *&w2, const float *&w3, V4 (&a)[4]) {
    a[0] = Load2(x0);
    a[1] = TwiddleV<Inverse>(Load2(x1), vld2q_f32(w1));
    a[2] = TwiddleV<Inverse>(Load2(x2), vld2q_f32(w2));
    a[3] = TwiddleV<Inverse>(Load2(x3), vld2q_f32(w3));
    x0 += 2 * kWidth;
    x1 += 2 * kWidth;
    x2 += 2 * kWidth;
    x3 += 2 * kWidth;
    w1 += 2 * kWidth;
    w2 += 2 * kWidth;
    w3 += 2 * kWidth;
}

// Butterfly4V on twiddled operands, each output stored as soon as it is formed (fewer live
// registers than forming all four first); scaled by s when Scaled.
template <bool Inverse, bool Scaled, class Store>
inline void Butterfly4Store(const V4 (&a)[4], float32x4_t s, Store store) {
    const auto scaled = [s](V4 v) { return Scaled ? V4{vmulq_f32(v.r, s), vmulq_f32(v.i, s)} : v; };
    const V4 s02 = AddV(a[0], a[2]), s13 = AddV(a[1], a[3]);
    store(0, scaled(AddV(s02, s13)));
    store(2, scaled(SubV(s02, s13)));
    const V4 d02 = SubV(a[0], a[2]), d13 = SubV(a[1], a[3]);
    const V4 plus = {vaddq_f32(d02.r, d13.i), vsubq_f32(d02.i, d13.r)};
    const V4 minus = {vsubq_f32(d02.r, d13.i), vaddq_f32(d02.i, d13.r)};
    store(1, scaled(Inverse ? minus : plus));
    store(3, scaled(Inverse ? plus : minus));
}

// Four points v, interleaved, into p; or, with Add, p += v * w for the same points of the window
// w (the sum of AddWindowed).
template <bool Zip, bool Add>
inline void Put2(float *p, const float *w, V4 v) {
    if (!Add) {
        Store2<Zip>(p, v);
        return;
    }
    const V4 acc = Load2(p), win = Load2(w);
    Store2<Zip>(p, {vmlaq_f32(acc.r, v.r, win.r), vmlaq_f32(acc.i, v.i, win.i)});
}

// A middle radix-4 stage (SplitRadix4 with VecRadix4Group) on interleaved arrays; m is a multiple
// of 4. Point g*m + j of each quarter runs through the stage in order, so the inputs are four plain
// streams; with m = 4 a group's outputs and its twiddles are one run each.
template <bool Inverse>
IVFFT_POINTER_STREAMS void NeonRadix4(float *__restrict y, const float *__restrict x, const float *__restrict tw, int n,
                                      int m) {
    const int quarter = n / 4;
    const float32x4_t unused = vdupq_n_f32(1.0f);
    const float *x0 = x, *x1 = x0 + 2 * quarter, *x2 = x1 + 2 * quarter, *x3 = x2 + 2 * quarter;
    if (m == kWidth) {
        for (int g = 0; g < quarter / kWidth; ++g) {
            V4 a[4];
            a[0] = Load2(x0);
            a[1] = TwiddleV<Inverse>(Load2(x1), vld2q_f32(tw));
            a[2] = TwiddleV<Inverse>(Load2(x2), vld2q_f32(tw + 8));
            a[3] = TwiddleV<Inverse>(Load2(x3), vld2q_f32(tw + 16));
            x0 += 8;
            x1 += 8;
            x2 += 8;
            x3 += 8;
            Butterfly4Store<Inverse, false>(a, unused, [y](int q, V4 v) { Store2<true>(y + 8 * q, v); });
            y += 32;
        }
        return;
    }
    float *y0 = y, *y1 = y0 + 2 * m, *y2 = y1 + 2 * m, *y3 = y2 + 2 * m;
    for (int g = 0; g < quarter / m; ++g) {
        const float *w1 = tw, *w2 = tw + 2 * m, *w3 = tw + 4 * m;
        for (int j = 0; j < m; j += kWidth) {
            V4 a[4];
            Operands<Inverse>(x0, x1, x2, x3, w1, w2, w3, a);
            Butterfly4Store<Inverse, false>(a, unused, [y0, y1, y2, y3](int q, V4 v) {
                Store2<true>(q == 0 ? y0 : q == 1 ? y1 : q == 2 ? y2 : y3, v);
            });
            y0 += 2 * kWidth;
            y1 += 2 * kWidth;
            y2 += 2 * kWidth;
            y3 += 2 * kWidth;
        }
        y0 += 6 * m;
        y1 += 6 * m;
        y2 += 6 * m;
        y3 += 6 * m;
    }
}

// The inverse transform's last stage (N = 4m, one group), scaled by 1/N: interleaved output into y
// or, with Add, added to y times the window win. One output pointer steps through the quarters.
template <bool Add, bool Zip>
IVFFT_POINTER_STREAMS void NeonRadix4LastInverse(float *__restrict y, const float *__restrict x,
                                                 const float *__restrict tw, int m, float scale,
                                                 const float *__restrict win) {
    const float32x4_t sv = vdupq_n_f32(scale);
    const float *x0 = x, *x1 = x0 + 2 * m, *x2 = x1 + 2 * m, *x3 = x2 + 2 * m;
    const float *w1 = tw, *w2 = tw + 2 * m, *w3 = tw + 4 * m;
    const int quarterStep = 2 * m;
    for (int j = 0; j < m; j += kWidth) {
        V4 a[4];
        Operands<true>(x0, x1, x2, x3, w1, w2, w3, a);
        float *p = y;
        const float *pw = win;
        Butterfly4Store<true, true>(a, sv, [&p, &pw, quarterStep](int q, V4 v) {
            // Without Add there is no window (null), and no offset may be applied to it.
            Put2<Zip, Add>(p + q * quarterStep, Add ? pw + q * quarterStep : pw, v);
        });
        y += 2 * kWidth;
        if (Add) win += 2 * kWidth;
    }
}

// The forward transform's last stage into split output (N real parts, then N imaginary parts).
IVFFT_POINTER_STREAMS void NeonRadix4LastSplit(float *__restrict y, const float *__restrict x,
                                               const float *__restrict tw, int n, int m) {
    const float *x0 = x, *x1 = x0 + 2 * m, *x2 = x1 + 2 * m, *x3 = x2 + 2 * m;
    const float *w1 = tw, *w2 = tw + 2 * m, *w3 = tw + 4 * m;
    float *yr = y, *yi = y + n;
    for (int j = 0; j < m; j += kWidth) {
        V4 a[4], o[4];
        Operands<false>(x0, x1, x2, x3, w1, w2, w3, a);
        Butterfly4V<false>(a[0], a[1], a[2], a[3], o[0], o[1], o[2], o[3]);
        for (int q = 0; q < 4; ++q) {
            vst1q_f32(yr + q * m, o[q].r);
            vst1q_f32(yi + q * m, o[q].i);
        }
        yr += kWidth;
        yi += kWidth;
    }
}

// The stages of the scalar references with split intermediates (Ref), or the NEON forms with
// interleaved ones: first radix 8 or 4, then radix 4, alternating between out and buffer so that
// the last stage reads the buffer and writes out. Needs at least two stages; in, out and buffer
// are distinct. With Windowed the forward transform takes in times the window win (Window), and
// the inverse adds its output times win to acc (AddWindowed), out serving as work space only.
template <bool Inverse, bool InSplit, bool OutSplit, bool Ref, bool Windowed = false>
void VecMixedRadix(float *out, const float *in, const int32_t *factors, const cpx *tw, float *buffer,
                   const float *win = nullptr, float *acc = nullptr) {
    static_assert(!(Inverse && OutSplit), "split output serves the forward transform only");
    static_assert(!(Windowed && InSplit && !Inverse), "the window applies to interleaved input");
    const int stages = factors[0];
    const int first = factors[2 * stages];
    const int n = factors[1] * first;
    const float scale = Inverse ? 1.0f / (float)(first * factors[1]) : 1.0f;
    float *dst = (stages % 2 == 1) ? out : buffer;
    std::vector<float> windowed;
    if (Ref && Windowed && !Inverse) {
        windowed.resize(2 * (size_t)n);
        WindowRef(in, win, windowed.data(), 2 * n);
        in = windowed.data();
    }
    constexpr bool kWindowIn = Windowed && !Inverse && !Ref;
    if (Ref) {
        if (first == 8)
            VecFirst8<Inverse, InSplit>(dst, dst + n, in, n);
        else
            VecFirst4<Inverse, InSplit>(dst, dst + n, in, n);
    } else {
        if (first == 8)
            NeonFirst8<Inverse, InSplit, kWindowIn>(dst, in, win, n);
        else
            NeonFirst4<Inverse, InSplit, kWindowIn>(dst, in, win, n);
    }
    const float *twf = reinterpret_cast<const float *>(tw);
    int m = first;
    for (int s = stages - 1; s >= 1; --s) {
        const float *src = dst;
        dst = (src == out) ? buffer : out;
        if (Ref) {
            if (s == 1)
                SplitRadix4Last<Inverse, OutSplit>(out, src, src + n, twf, n, m, scale);
            else
                SplitRadix4<Inverse>(dst, dst + n, src, src + n, twf, n, m);
        } else if (s > 1) {
            NeonRadix4<Inverse>(dst, src, twf, n, m);
        } else if (OutSplit) {
            NeonRadix4LastSplit(out, src, twf, n, m);
        } else if (Windowed && Inverse) {
            NeonRadix4LastInverse<true, true>(acc, src, twf, m, scale, win);
        } else if (Inverse) {
            NeonRadix4LastInverse<false, true>(out, src, twf, m, scale, nullptr);
        } else {
            NeonRadix4<Inverse>(out, src, twf, n, m);
        }
        twf += 2 * 3 * m;
        m *= 4;
    }
    if (Ref && Windowed && Inverse) AddWindowedRef(out, win, acc, 2 * n);
}

}  // namespace

bool MixedRadixSupported(const int32_t *factors, bool portable) {
    const int stages = factors[0];
    if (stages == 0) return portable;
    for (int s = 1; s < stages; ++s)
        if (factors[2 * s] != 4) return false;
    const int last = factors[2 * stages];
    if (last == 4 || last == 8) return true;
    return portable && last == 2;
}

void Dft4(cpx *out, const cpx *in, bool inverse) {
    cpx o[4];
    if (inverse) {
        Butterfly4<true>(in[0], in[1], in[2], in[3], o[0], o[1], o[2], o[3]);
        for (int q = 0; q < 4; ++q) out[q] = Scale(o[q], 0.25f);
    } else {
        Butterfly4<false>(in[0], in[1], in[2], in[3], o[0], o[1], o[2], o[3]);
        for (int q = 0; q < 4; ++q) out[q] = o[q];
    }
}

void Dft8(cpx *out, const cpx *in, bool inverse) {
    cpx o[8];
    if (inverse) {
        Butterfly8<true>(in, o);
        for (int q = 0; q < 8; ++q) out[q] = Scale(o[q], 0.125f);
    } else {
        Butterfly8<false>(in, o);
        for (int q = 0; q < 8; ++q) out[q] = o[q];
    }
}

void Dft16(cpx *out, const cpx *in, const cpx *tw, bool inverse) {
    cpx tmp[16];
    if (inverse) {
        FirstStage4<true, false>(tmp, in, 16, 1.0f);
        Radix4Stage<true, true>(out, tmp, tw, 16, 4, 0.0625f);
    } else {
        FirstStage4<false, false>(tmp, in, 16, 1.0f);
        Radix4Stage<false, false>(out, tmp, tw, 16, 4, 1.0f);
    }
}

namespace {

// Lanes in reverse order: the mirrored bins of a run of four.
inline float32x4_t Reverse(float32x4_t v) {
    const float32x4_t r = vrev64q_f32(v);
    return vcombine_f32(vget_high_f32(r), vget_low_f32(r));
}

// Half of (dre, dim) into bins k .. k+3 of (dr, di) and half of (mre, mim) into the mirrored bins
// -k-3 .. -k of (mr, mi), lane order reversed.
inline void StoreHalved(int k, float32x4_t dre, float32x4_t dim, float32x4_t mre, float32x4_t mim, float *dr, float *di,
                        float *mr, float *mi) {
    const float32x4_t h = vdupq_n_f32(0.5f);
    vst1q_f32(dr + k, vmulq_f32(dre, h));
    vst1q_f32(di + k, vmulq_f32(dim, h));
    vst1q_f32(mr - k - 3, Reverse(vmulq_f32(mre, h)));
    vst1q_f32(mi - k - 3, Reverse(vmulq_f32(mim, h)));
}

// Split steps for bins k .. k+3 (SplitValues on four lanes, before the halving): X_k and,
// lanes in bin order, X_(half-k).
struct V4x2 {
    V4 direct, mirror;
};

inline V4x2 SplitStep(const float *zr, const float *zi, const float *tw, int half, int k) {
    const float32x4_t ar = vld1q_f32(zr + k), ai = vld1q_f32(zi + k);
    const float32x4_t br = Reverse(vld1q_f32(zr + half - k - 3)), bi = Reverse(vld1q_f32(zi + half - k - 3));
    const float32x4x2_t t = vld2q_f32(tw + 2 * (k - 1));
    const float32x4_t f1r = vaddq_f32(ar, br), f1i = vsubq_f32(ai, bi);
    const float32x4_t f2r = vsubq_f32(ar, br), f2i = vaddq_f32(ai, bi);
    const float32x4_t pr = vmlsq_f32(vmulq_f32(f2r, t.val[0]), f2i, t.val[1]);
    const float32x4_t pi = vmlaq_f32(vmulq_f32(f2r, t.val[1]), f2i, t.val[0]);
    return {{vaddq_f32(f1r, pr), vaddq_f32(f1i, pi)}, {vsubq_f32(f1r, pr), vsubq_f32(pi, f1i)}};
}

// Merge steps (MergeValues on four lanes, before the halving) from X_k = x and X_(half-k) = y.
inline V4x2 MergeStep(V4 x, V4 y, const float *tw, int k) {
    const float32x4x2_t t = vld2q_f32(tw + 2 * (k - 1));
    const float32x4_t er = vaddq_f32(x.r, y.r), ei = vsubq_f32(x.i, y.i);
    const float32x4_t dr = vsubq_f32(x.r, y.r), di = vaddq_f32(x.i, y.i);
    const float32x4_t orr = vmlaq_f32(vmulq_f32(dr, t.val[0]), di, t.val[1]);
    const float32x4_t oi = vmlsq_f32(vmulq_f32(di, t.val[0]), dr, t.val[1]);
    return {{vaddq_f32(er, orr), vaddq_f32(ei, oi)}, {vsubq_f32(er, orr), vsubq_f32(oi, ei)}};
}

// One split step (SplitRunRef's body) for k: X_k into v[0], v[1] and X_(half-k) into v[2], v[3].
inline void SplitValues(const float *zr, const float *zi, const float *tw, int half, int k, float (&v)[4]) {
    const float ar = zr[k], ai = zi[k], br = zr[half - k], bi = zi[half - k];
    const float tr = tw[2 * (k - 1)], ti = tw[2 * (k - 1) + 1];
    const float f1r = ar + br, f1i = ai - bi, f2r = ar - br, f2i = ai + bi;
    const float pr = f2r * tr - f2i * ti, pi = f2r * ti + f2i * tr;
    v[0] = (f1r + pr) * 0.5f;
    v[1] = (f1i + pi) * 0.5f;
    v[2] = (f1r - pr) * 0.5f;
    v[3] = (pi - f1i) * 0.5f;
}

// The scalar tail of SplitRun.
inline void SplitOne(const float *zr, const float *zi, const float *tw, int half, int k, float *dr, float *di,
                     float *mr, float *mi) {
    float v[4];
    SplitValues(zr, zi, tw, half, k, v);
    dr[k] = v[0];
    di[k] = v[1];
    mr[-k] = v[2];
    mi[-k] = v[3];
}

// One merge step for k from X_k = (xr, xi) and X_(half-k) = (yr, yi): Z_k into v[0], v[1] and
// Z_(half-k) into v[2], v[3].
inline void MergeValues(float xr, float xi, float yr, float yi, const float *tw, int k, float (&v)[4]) {
    const float tr = tw[2 * (k - 1)], ti = tw[2 * (k - 1) + 1];
    const float er = xr + yr, ei = xi - yi;
    const float dr = xr - yr, di = xi + yi;
    const float orr = dr * tr + di * ti, oi = di * tr - dr * ti;
    v[0] = (er + orr) * 0.5f;
    v[1] = (ei + oi) * 0.5f;
    v[2] = (er - orr) * 0.5f;
    v[3] = (oi - ei) * 0.5f;
}

inline void MergeOne(const float *ar, const float *ai, const float *br, const float *bi, const float *tw, int k,
                     float *zr, float *zi, float *zmr, float *zmi) {
    float v[4];
    MergeValues(ar[k], ai[k], br[-k], bi[-k], tw, k, v);
    zr[k] = v[0];
    zi[k] = v[1];
    zmr[-k] = v[2];
    zmi[-k] = v[3];
}

}  // namespace

void SplitRunRef(const float *zr, const float *zi, const float *tw, int half, float *dr, float *di, float *mr,
                 float *mi) {
    for (int k = 1; k < half / 2; ++k) SplitOne(zr, zi, tw, half, k, dr, di, mr, mi);
}

void SplitRun(const float *zr, const float *zi, const float *tw, int half, float *dr, float *di, float *mr, float *mi) {
    int k = 1;
    // bins k .. k+3 and, reversed, their mirrors half-k-3 .. half-k
    for (; k + kWidth <= half / 2; k += kWidth) {
        const V4x2 v = SplitStep(zr, zi, tw, half, k);
        StoreHalved(k, v.direct.r, v.direct.i, v.mirror.r, v.mirror.i, dr, di, mr, mi);
    }
    for (; k < half / 2; ++k) SplitOne(zr, zi, tw, half, k, dr, di, mr, mi);
}

void MergeRunRef(const float *ar, const float *ai, const float *br, const float *bi, const float *tw, int half,
                 float *zr, float *zi, float *zmr, float *zmi) {
    for (int k = 1; k < half / 2; ++k) MergeOne(ar, ai, br, bi, tw, k, zr, zi, zmr, zmi);
}

void MergeRun(const float *ar, const float *ai, const float *br, const float *bi, const float *tw, int half, float *zr,
              float *zi, float *zmr, float *zmi) {
    int k = 1;
    for (; k + kWidth <= half / 2; k += kWidth) {
        const V4x2 v = MergeStep({vld1q_f32(ar + k), vld1q_f32(ai + k)},
                                 {Reverse(vld1q_f32(br - k - 3)), Reverse(vld1q_f32(bi - k - 3))}, tw, k);
        StoreHalved(k, v.direct.r, v.direct.i, v.mirror.r, v.mirror.i, zr, zi, zmr, zmi);
    }
    for (; k < half / 2; ++k) MergeOne(ar, ai, br, bi, tw, k, zr, zi, zmr, zmi);
}

namespace {

// Offset of bin b of a "rirrrriiiiri" run starting at bin `from` (real part; the imaginary part
// lies four floats on).
inline int BlockedAt(int b, int from) { return 8 * ((b - from) / 4) + (b - from) % 4; }

}  // namespace

void SplitRunBlockedRef(const float *zr, const float *zi, const float *tw, int half, float *first, float *second) {
    for (int k = 1; k <= half / 2; ++k) {
        float v[4];
        SplitValues(zr, zi, tw, half, k, v);
        first[BlockedAt(k, 1)] = v[0];
        first[BlockedAt(k, 1) + 4] = v[1];
        second[BlockedAt(half - k, half / 2)] = v[2];
        second[BlockedAt(half - k, half / 2) + 4] = v[3];
    }
}

void SplitRunBlocked(const float *zr, const float *zi, const float *tw, int half, float *first, float *second) {
    // bins k .. k+3 are one group of the first run, their mirrors half-k-3 .. half-k one of the second
    float *mirror = second + 8 * (half / 8 - 1);
    for (int k = 1; k < half / 2; k += kWidth, first += 8, mirror -= 8) {
        const V4x2 v = SplitStep(zr, zi, tw, half, k);
        StoreHalved(0, v.direct.r, v.direct.i, v.mirror.r, v.mirror.i, first, first + 4, mirror + 3, mirror + 7);
    }
}

void MergeRunBlockedRef(const float *first, const float *second, const float *tw, int half, float *zr, float *zi) {
    for (int k = 1; k <= half / 2; ++k) {
        const float *a = first + BlockedAt(k, 1), *b = second + BlockedAt(half - k, half / 2);
        float v[4];
        MergeValues(a[0], a[4], b[0], b[4], tw, k, v);
        zr[k] = v[0];
        zi[k] = v[1];
        zr[half - k] = v[2];  // after the direct result: bin half/2 keeps the mirrored one
        zi[half - k] = v[3];
    }
}

void MergeRunBlocked(const float *first, const float *second, const float *tw, int half, float *zr, float *zi) {
    const float *mirror = second + 8 * (half / 8 - 1);
    for (int k = 1; k < half / 2; k += kWidth, first += 8, mirror -= 8) {
        const V4x2 v = MergeStep({vld1q_f32(first), vld1q_f32(first + 4)},
                                 {Reverse(vld1q_f32(mirror)), Reverse(vld1q_f32(mirror + 4))}, tw, k);
        // the mirrored run is stored second: Z at bin half/2 is the mirrored result
        StoreHalved(k, v.direct.r, v.direct.i, v.mirror.r, v.mirror.i, zr, zi, zr + half, zi + half);
    }
}

void WindowRef(const float *x, const float *w, float *out, int n) {
    for (int i = 0; i < n; ++i) out[i] = x[i] * w[i];
}

void Window(const float *x, const float *w, float *out, int n) {
    int i = 0;
    for (; i + kWidth <= n; i += kWidth) vst1q_f32(out + i, vmulq_f32(vld1q_f32(x + i), vld1q_f32(w + i)));
    for (; i < n; ++i) out[i] = x[i] * w[i];
}

void AddWindowedRef(const float *x, const float *w, float *acc, int n) {
    for (int i = 0; i < n; ++i) acc[i] += x[i] * w[i];
}

void AddWindowed(const float *x, const float *w, float *acc, int n) {
    int i = 0;
    for (; i + kWidth <= n; i += kWidth)
        vst1q_f32(acc + i, vmlaq_f32(vld1q_f32(acc + i), vld1q_f32(x + i), vld1q_f32(w + i)));
    for (; i < n; ++i) acc[i] += x[i] * w[i];
}

void MixedRadixForward(cpx *out, const cpx *in, const int32_t *factors, const cpx *tw, cpx *buffer) {
    MixedRadix<false>(out, in, factors, tw, buffer);
}

void MixedRadixBackward(cpx *out, const cpx *in, const int32_t *factors, const cpx *tw, cpx *buffer) {
    MixedRadix<true>(out, in, factors, tw, buffer);
}

namespace {

// Interleaved in and out; the vector kernels need two stages, shorter plans take the portable one.
template <bool Inverse>
void VectorMixedRadixInterleaved(cpx *out, const cpx *in, const int32_t *factors, const cpx *tw, cpx *buffer) {
    if (factors[0] < 2) {
        MixedRadix<Inverse>(out, in, factors, tw, buffer);
        return;
    }
    VecMixedRadix<Inverse, false, false, false>(reinterpret_cast<float *>(out), reinterpret_cast<const float *>(in),
                                                factors, tw, reinterpret_cast<float *>(buffer));
}

}  // namespace

void VectorMixedRadixForward(cpx *out, const cpx *in, const int32_t *factors, const cpx *tw, cpx *buffer) {
    VectorMixedRadixInterleaved<false>(out, in, factors, tw, buffer);
}

void VectorMixedRadixBackward(cpx *out, const cpx *in, const int32_t *factors, const cpx *tw, cpx *buffer) {
    VectorMixedRadixInterleaved<true>(out, in, factors, tw, buffer);
}

void VectorForwardToSplit(float *out, const cpx *in, const int32_t *factors, const cpx *tw, float *buffer) {
    VecMixedRadix<false, false, true, false>(out, reinterpret_cast<const float *>(in), factors, tw, buffer);
}

void VectorBackwardFromSplit(cpx *out, const float *in, const int32_t *factors, const cpx *tw, float *buffer) {
    VecMixedRadix<true, true, false, false>(reinterpret_cast<float *>(out), in, factors, tw, buffer);
}

void VectorForwardToSplitWindowed(float *out, const float *in, const float *win, const int32_t *factors, const cpx *tw,
                                  float *buffer) {
    VecMixedRadix<false, false, true, false, true>(out, in, factors, tw, buffer, win);
}

void VectorForwardToSplitWindowedRef(float *out, const float *in, const float *win, const int32_t *factors,
                                     const cpx *tw, float *buffer) {
    VecMixedRadix<false, false, true, true, true>(out, in, factors, tw, buffer, win);
}

void VectorBackwardFromSplitAdd(float *acc, const float *win, const float *in, const int32_t *factors, const cpx *tw,
                                float *work, float *buffer) {
    VecMixedRadix<true, true, false, false, true>(work, in, factors, tw, buffer, win, acc);
}

void VectorBackwardFromSplitAddRef(float *acc, const float *win, const float *in, const int32_t *factors, const cpx *tw,
                                   float *work, float *buffer) {
    VecMixedRadix<true, true, false, true, true>(work, in, factors, tw, buffer, win, acc);
}

void VectorForwardToSplitRef(float *out, const cpx *in, const int32_t *factors, const cpx *tw, float *buffer) {
    VecMixedRadix<false, false, true, true>(out, reinterpret_cast<const float *>(in), factors, tw, buffer);
}

void VectorBackwardFromSplitRef(cpx *out, const float *in, const int32_t *factors, const cpx *tw, float *buffer) {
    VecMixedRadix<true, true, false, true>(reinterpret_cast<float *>(out), in, factors, tw, buffer);
}

}  // namespace ivfft

extern "C" {

void ivfft_fft16_forward_float32_neon(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in,
                                      const ivfft_fft_cpx_float32_t *twiddles) {
    ivfft::Dft16(out, in, twiddles, false);
}

void ivfft_mixed_radix_fft_forward_float32_neon_asm(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in,
                                                    const int32_t *factors, const ivfft_fft_cpx_float32_t *twiddles,
                                                    ivfft_fft_cpx_float32_t *buffer) {
    ivfft::VectorMixedRadixForward(out, in, factors, twiddles, buffer);
}

void ivfft_mixed_radix_fft_backward_float32_neon_asm(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in,
                                                     const int32_t *factors, const ivfft_fft_cpx_float32_t *twiddles,
                                                     ivfft_fft_cpx_float32_t *buffer) {
    ivfft::VectorMixedRadixBackward(out, in, factors, twiddles, buffer);
}

}  // extern "C"
