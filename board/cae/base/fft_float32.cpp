// Complex FFT kernels of the array engine's FFT layer: the small straight-line
// kernels and the Stockham mixed-radix kernels (first stage radix 8 or 4, then
// radix-4 stages with twiddles), in a portable form and in a vector form written
// so that the compiler runs four butterflies at a time.
#include "fft_kernels.h"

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

// The vector kernels keep the intermediate stages in split form (N real parts,
// then N imaginary parts, in the same 2N floats) so that the compiler runs four
// butterflies side by side; complex arrays are addressed as float pairs. Input
// and output are interleaved or, for the real transforms, split.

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

// A middle radix-4 stage: split in, split out.
template <bool Inverse>
void VecRadix4(float *yr, float *yi, const float *xr, const float *xi, const float *tw, int n, int m) {
    const int quarter = n / 4;
    for (int g = 0; g < quarter / m; ++g) {
        const float *x0r = xr + g * m, *x0i = xi + g * m;
        float *y0r = yr + 4 * m * g, *y0i = yi + 4 * m * g;
        VecRadix4Group<Inverse>(y0r, y0i, y0r + m, y0i + m, y0r + 2 * m, y0i + 2 * m, y0r + 3 * m, y0i + 3 * m, x0r,
                                x0i, x0r + quarter, x0i + quarter, x0r + 2 * quarter, x0i + 2 * quarter,
                                x0r + 3 * quarter, x0i + 3 * quarter, tw, tw + 2 * m, tw + 4 * m, m);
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

template <bool Inverse, bool OutSplit>
void VecRadix4Last(float *y, const float *xr, const float *xi, const float *tw, int n, int m, float scale) {
    static_assert(!(Inverse && OutSplit), "split output serves the forward transform only");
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

// Stockham stages of the vector kernels: first radix 8 or 4, then radix 4,
// alternating between out and buffer so that the last stage reads the buffer
// and writes out. Needs at least two stages; in, out and buffer are distinct.
template <bool Inverse, bool InSplit, bool OutSplit>
void VecMixedRadix(float *out, const float *in, const int32_t *factors, const cpx *tw, float *buffer) {
    const int stages = factors[0];
    const int first = factors[2 * stages];
    const int n = factors[1] * first;
    const float scale = Inverse ? 1.0f / (float)(first * factors[1]) : 1.0f;
    float *dst = (stages % 2 == 1) ? out : buffer;
    if (first == 8)
        VecFirst8<Inverse, InSplit>(dst, dst + n, in, n);
    else
        VecFirst4<Inverse, InSplit>(dst, dst + n, in, n);
    const float *twf = reinterpret_cast<const float *>(tw);
    int m = first;
    for (int s = stages - 1; s >= 1; --s) {
        const float *src = dst;
        dst = (src == out) ? buffer : out;
        if (s == 1)
            VecRadix4Last<Inverse, OutSplit>(out, src, src + n, twf, n, m, scale);
        else
            VecRadix4<Inverse>(dst, dst + n, src, src + n, twf, n, m);
        twf += 2 * 3 * m;
        m *= 4;
    }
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
    VecMixedRadix<Inverse, false, false>(reinterpret_cast<float *>(out), reinterpret_cast<const float *>(in), factors,
                                         tw, reinterpret_cast<float *>(buffer));
}

}  // namespace

void VectorMixedRadixForward(cpx *out, const cpx *in, const int32_t *factors, const cpx *tw, cpx *buffer) {
    VectorMixedRadixInterleaved<false>(out, in, factors, tw, buffer);
}

void VectorMixedRadixBackward(cpx *out, const cpx *in, const int32_t *factors, const cpx *tw, cpx *buffer) {
    VectorMixedRadixInterleaved<true>(out, in, factors, tw, buffer);
}

void VectorForwardToSplit(float *out, const cpx *in, const int32_t *factors, const cpx *tw, float *buffer) {
    VecMixedRadix<false, false, true>(out, reinterpret_cast<const float *>(in), factors, tw, buffer);
}

void VectorBackwardFromSplit(cpx *out, const float *in, const int32_t *factors, const cpx *tw, float *buffer) {
    VecMixedRadix<true, true, false>(reinterpret_cast<float *>(out), in, factors, tw, buffer);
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
