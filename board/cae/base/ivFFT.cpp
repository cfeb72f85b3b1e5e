// Plans, factorisation, small kernels and the split and merge steps that turn a
// half-length complex transform into a real transform in three layouts.
#include "ivFFT.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fft_kernels.h"

using ivfft::cpx;

namespace {

constexpr float kMinusTwoPi = -6.2831855f;
constexpr float kMinusPi = -3.1415927f;
constexpr size_t kTableAlign = 8;
constexpr int kGroup = 4;  // bins per group of the "rirrrriiiiri" layout

// Complex plan over the real plan's tables: {half, factors, twiddles, scratch + half}.
ivfft_fft_state_float32_t HalfState(const ivfft_fft_r2c_state_float32_t *plan) {
    ivfft_fft_state_float32_t st;
    st.size = plan->half_size;
    st.factors = plan->factors;
    st.stage_twiddles = plan->stage_twiddles;
    st.scratch = plan->scratch + plan->half_size;
    return st;
}

// The scratch of a real plan holds two regions of half complex values (2*half
// floats each): Z of the half-length transform in split form (half real parts,
// then half imaginary parts) in the first, the complex transform's buffer and
// the layouts' staging arrays in the second.
inline float *ZRe(ivfft_fft_r2c_state_float32_t *plan) { return reinterpret_cast<float *>(plan->scratch); }
inline float *ZIm(ivfft_fft_r2c_state_float32_t *plan) { return ZRe(plan) + plan->half_size; }
inline float *Stage(ivfft_fft_r2c_state_float32_t *plan) {
    return reinterpret_cast<float *>(plan->scratch + plan->half_size);
}

// Whether the vector kernels serve the half-length transform directly.
inline bool VectorHalf(const ivfft_fft_r2c_state_float32_t *plan) {
    return plan->factors[0] >= 2 && ivfft::MixedRadixSupported(plan->factors, false);
}

// Z = DFT(z), z_m = x_2m + i x_2m+1, into the first scratch region, split.
void ForwardHalf(const float *in, ivfft_fft_r2c_state_float32_t *plan) {
    const int half = plan->half_size;
    if (VectorHalf(plan)) {
        ivfft::VectorForwardToSplit(ZRe(plan), reinterpret_cast<const cpx *>(in), plan->factors, plan->stage_twiddles,
                                    Stage(plan));
        return;
    }
    ivfft_fft_state_float32_t st = HalfState(plan);
    ivfft_fft_c2c_1d_float32_neon(plan->scratch, reinterpret_cast<const cpx *>(in), &st, 0);
    cpx *tmp = plan->scratch + half;
    memcpy(tmp, plan->scratch, sizeof(cpx) * (size_t)half);
    float *zr = ZRe(plan), *zi = ZIm(plan);
    for (int k = 0; k < half; ++k) {
        zr[k] = tmp[k].r;
        zi[k] = tmp[k].i;
    }
}

// out = inverse DFT of the split Z in the first scratch region (scaled 1/half).
void InverseHalf(float *out, ivfft_fft_r2c_state_float32_t *plan) {
    const int half = plan->half_size;
    if (VectorHalf(plan)) {
        ivfft::VectorBackwardFromSplit(reinterpret_cast<cpx *>(out), ZRe(plan), plan->factors, plan->stage_twiddles,
                                       Stage(plan));
        return;
    }
    cpx *tmp = plan->scratch + half;
    const float *zr = ZRe(plan), *zi = ZIm(plan);
    for (int k = 0; k < half; ++k) tmp[k] = {zr[k], zi[k]};
    ivfft_fft_state_float32_t st = HalfState(plan);
    st.scratch = plan->scratch;
    ivfft_fft_c2c_1d_float32_neon(reinterpret_cast<cpx *>(out), tmp, &st, 1);
}

// Split step for bin k (1 <= k <= half/2) from Z: X_k and X_(half-k).
inline void SplitBin(const float *zr, const float *zi, const cpx *tw, int half, int k, cpx &direct, cpx &mirror) {
    const float ar = zr[k], ai = zi[k], br = zr[half - k], bi = zi[half - k];
    const float tr = tw[k - 1].r, ti = tw[k - 1].i;
    const float f1r = ar + br, f1i = ai - bi, f2r = ar - br, f2i = ai + bi;
    const float pr = f2r * tr - f2i * ti, pi = f2r * ti + f2i * tr;
    direct = {(f1r + pr) * 0.5f, (f1i + pi) * 0.5f};
    mirror = {(f1r - pr) * 0.5f, (pi - f1i) * 0.5f};
}

// Merge step for bin k from A = X_k and B = X_(half-k): Z_k and Z_(half-k).
inline void MergeBin(cpx a, cpx b, cpx t, cpx &direct, cpx &mirror) {
    const float er = a.r + b.r, ei = a.i - b.i;
    const float dr = a.r - b.r, di = a.i + b.i;
    const float orr = dr * t.r + di * t.i, oi = di * t.r - dr * t.i;
    direct = {(er + orr) * 0.5f, (ei + oi) * 0.5f};
    mirror = {(er - orr) * 0.5f, (oi - ei) * 0.5f};
}

// The ends and the middle bin of the merge (mirror stored last), from
// X_0, X_half (real parts) and X_(half/2).
void MergeEdges(ivfft_fft_r2c_state_float32_t *plan, float dc, float nyq, cpx middle) {
    const int half = plan->half_size;
    float *zr = ZRe(plan), *zi = ZIm(plan);
    zr[0] = (dc + nyq) * 0.5f;
    zi[0] = (dc - nyq) * 0.5f;
    if (half < 2) return;
    const int k = half / 2;
    cpx d, m;
    MergeBin(middle, middle, plan->split_twiddles[k - 1], d, m);
    zr[k] = d.r;
    zi[k] = d.i;
    zr[half - k] = m.r;
    zi[half - k] = m.i;
}

// The "rrriii" layout of X from the split Z in the first scratch region.
void SplitToRrriii(float *re, float *im, ivfft_fft_r2c_state_float32_t *plan) {
    const int half = plan->half_size;
    const float *zr = ZRe(plan), *zi = ZIm(plan);
    re[0] = zr[0] + zi[0];
    im[0] = 0.0f;
    re[half] = zr[0] - zi[0];
    im[half] = 0.0f;
    if (half < 2) return;
    ivfft::SplitRun(zr, zi, reinterpret_cast<const float *>(plan->split_twiddles), half, re, im, re + half, im + half);
    cpx d, m;
    SplitBin(zr, zi, plan->split_twiddles, half, half / 2, d, m);
    re[half / 2] = m.r;  // the mirrored result is stored last
    im[half / 2] = m.i;
}

// The split Z in the first scratch region from X in the "rrriii" layout.
void MergeFromRrriii(const float *re, const float *im, ivfft_fft_r2c_state_float32_t *plan) {
    const int half = plan->half_size;
    if (half >= 2)
        ivfft::MergeRun(re, im, re + half, im + half, reinterpret_cast<const float *>(plan->split_twiddles), half,
                        ZRe(plan), ZIm(plan), ZRe(plan) + half, ZIm(plan) + half);
    MergeEdges(plan, re[0], re[half], half >= 2 ? cpx{re[half / 2], im[half / 2]} : cpx{0, 0});
}

// Whether the blocked layout is defined for this half length.
inline bool BlockedLayout(int half) { return half >= 2 * kGroup && half % (2 * kGroup) == 0; }

}  // namespace

extern "C" {

int ivfft_factor(int n, int32_t *factors, int flags) {
    if (factors == nullptr || n <= 0) return -1;
    int stages = 0;
    int p = 1;
    int rem = n;
    int other = 0;
    int pos = 2;
    while (rem > 1) {
        if ((flags & 1) && rem == 8) {
            p = 8;
        } else if ((flags & 1) && rem == 40) {
            p = 5;
        } else if ((flags & 1) && rem == 24) {
            p = 3;
        } else if ((flags & 2) && rem % 8 == 0) {
            p = 8;
        } else if (rem % 4 == 0) {
            p = 4;
        } else if (rem % 2 == 0) {
            p = 2;
        } else if (rem % 5 == 0) {
            p = 5;
        } else if (rem % 3 == 0) {
            p = 3;
        } else {
            p = rem;
        }
        rem /= p;
        if (stages < IVFFT_MAX_STAGES) {
            factors[pos++] = p;
            factors[pos++] = rem;
        }
        ++stages;
        if (p != 2 && p != 4 && p != 8) other = 1;
    }
    factors[0] = stages;
    factors[1] = n / p;
    if (stages > IVFFT_MAX_STAGES) return -1;
    factors[pos] = other;
    return 0;
}

ivfft_fft_r2c_state_float32_t *ivfft_fft_alloc_r2c_float32(int nfft) {
    const int half = nfft / 2;
    if (half <= 0) return nullptr;
    const size_t cpxCount = (size_t)half + (size_t)(half / 2) + (size_t)nfft;
    const size_t bytes = sizeof(ivfft_fft_r2c_state_float32_t) + kTableAlign + IVFFT_FACTOR_WORDS * sizeof(int32_t) +
                         cpxCount * sizeof(cpx);
    unsigned char *block = static_cast<unsigned char *>(calloc(1, bytes));
    if (block == nullptr) return nullptr;
    ivfft_fft_r2c_state_float32_t *plan = reinterpret_cast<ivfft_fft_r2c_state_float32_t *>(block);
    uintptr_t tables = reinterpret_cast<uintptr_t>(block + sizeof(*plan));
    tables = (tables + kTableAlign - 1) & ~(uintptr_t)(kTableAlign - 1);

    plan->half_size = half;
    plan->factors = reinterpret_cast<int32_t *>(tables);
    plan->stage_twiddles = reinterpret_cast<cpx *>(plan->factors + IVFFT_FACTOR_WORDS);
    plan->split_twiddles = plan->stage_twiddles + half;
    plan->scratch = plan->split_twiddles + half / 2;
    if (ivfft_factor(half, plan->factors, 1) != 0) {
        free(block);
        return nullptr;
    }

    // Stage twiddles, one block per stage from the last-but-one to the first.
    const int32_t *f = plan->factors;
    const int stages = f[0];
    int step = f[1];
    cpx *tw = plan->stage_twiddles;
    for (int s = stages - 1; s >= 1; --s) {
        const int p = f[2 * s];
        const int m = f[2 * s + 1];
        step /= p;
        for (int j = 0; j < m; ++j) {
            for (int k = 1; k < p; ++k) {
                const float phase = (((float)k * ((float)step * kMinusTwoPi)) * (float)j) / (float)half;
                tw[j + m * (k - 1)] = {cosf(phase), sinf(phase)};
            }
        }
        tw += m * (p - 1);
    }
    // Split twiddles: phi = -pi * ((t + 1) / half + 0.5).
    for (int t = 0; t < half / 2; ++t) {
        const float phase = ((float)(t + 1) / (float)half + 0.5f) * kMinusPi;
        plan->split_twiddles[t] = {cosf(phase), sinf(phase)};
    }
    return plan;
}

void ivfft_fft_destroy_r2c_float32(ivfft_fft_r2c_state_float32_t *plan) { free(plan); }

void ivfft_fft4_forward_float32(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in) {
    ivfft::Dft4(out, in, false);
}

void ivfft_fft8_forward_float32(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in) {
    ivfft::Dft8(out, in, false);
}

void ivfft_fft_c2c_1d_float32_neon(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in,
                                   ivfft_fft_state_float32_t *state, int inverse) {
    const int n = state->size;
    if (n == 4) {
        ivfft::Dft4(out, in, inverse != 0);
    } else if (n == 8) {
        ivfft::Dft8(out, in, inverse != 0);
    } else if (n == 16) {
        ivfft::Dft16(out, in, state->stage_twiddles, inverse != 0);
    } else if (ivfft::MixedRadixSupported(state->factors, false)) {
        if (inverse)
            ivfft_mixed_radix_fft_backward_float32_neon_asm(out, in, state->factors, state->stage_twiddles,
                                                            state->scratch);
        else
            ivfft_mixed_radix_fft_forward_float32_neon_asm(out, in, state->factors, state->stage_twiddles,
                                                           state->scratch);
    } else {
        ivfft_fft_c2c_1d_float32_c(out, in, state, inverse);
    }
}

void ivfft_mixed_radix_butterfly_float32_c(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in,
                                           const int32_t *factors, const ivfft_fft_cpx_float32_t *twiddles,
                                           ivfft_fft_cpx_float32_t *buffer) {
    ivfft::MixedRadixForward(out, in, factors, twiddles, buffer);
}

void ivfft_mixed_radix_butterfly_inverse_float32_c(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in,
                                                   const int32_t *factors, const ivfft_fft_cpx_float32_t *twiddles,
                                                   ivfft_fft_cpx_float32_t *buffer) {
    ivfft::MixedRadixBackward(out, in, factors, twiddles, buffer);
}

// Lengths with radices 3, 5 or a larger prime have no kernel: their spectrum
// comes out as zeros rather than as unrelated numbers.
void ivfft_fft_c2c_1d_float32_c(ivfft_fft_cpx_float32_t *out, const ivfft_fft_cpx_float32_t *in,
                                ivfft_fft_state_float32_t *state, int inverse) {
    if (!ivfft::MixedRadixSupported(state->factors, true)) {
        memset(out, 0, sizeof(cpx) * (size_t)state->size);
        return;
    }
    if (inverse)
        ivfft_mixed_radix_butterfly_inverse_float32_c(out, in, state->factors, state->stage_twiddles, state->scratch);
    else
        ivfft_mixed_radix_butterfly_float32_c(out, in, state->factors, state->stage_twiddles, state->scratch);
}

void ivfft_fft_r2c_1d_float32_neon(ivfft_fft_cpx_float32_t *out, const float *in, ivfft_fft_r2c_state_float32_t *plan) {
    const int half = plan->half_size;
    ForwardHalf(in, plan);
    const float *zr = ZRe(plan), *zi = ZIm(plan);
    out[0] = {zr[0] + zi[0], 0.0f};
    out[half] = {zr[0] - zi[0], 0.0f};
    if (half < 2) return;
    float *tr = Stage(plan), *ti = tr + half;
    ivfft::SplitRun(zr, zi, reinterpret_cast<const float *>(plan->split_twiddles), half, tr, ti, tr + half, ti + half);
    for (int k = 1; k < half; ++k) out[k] = {tr[k], ti[k]};
    cpx d, m;
    SplitBin(zr, zi, plan->split_twiddles, half, half / 2, d, m);
    out[half / 2] = m;  // the mirrored result is stored last
}

void ivfft_fft_r2c_1d_rrriii_float32_neon(float *re, float *im, const float *in, ivfft_fft_r2c_state_float32_t *plan) {
    ForwardHalf(in, plan);
    SplitToRrriii(re, im, plan);
}

void ivfft_fft_r2c_1d_rirrrriiiiri_float32_neon(float *out, const float *in, ivfft_fft_r2c_state_float32_t *plan) {
    const int half = plan->half_size;
    if (!BlockedLayout(half)) return;
    ForwardHalf(in, plan);
    const float *zr = ZRe(plan), *zi = ZIm(plan);
    out[0] = zr[0] + zi[0];
    out[1] = 0.0f;
    out[2 * half + 2] = zr[0] - zi[0];
    out[2 * half + 3] = 0.0f;
    // bins 1 .. half/2, then half/2 .. half-1: bin half/2's direct result is the first copy, the
    // mirrored one the second
    ivfft::SplitRunBlocked(zr, zi, reinterpret_cast<const float *>(plan->split_twiddles), half, out + 2,
                           out + half + 2);
}

void ivfft_fft_c2r_1d_float32_neon(float *out, const ivfft_fft_cpx_float32_t *in, ivfft_fft_r2c_state_float32_t *plan) {
    const int half = plan->half_size;
    if (half >= 2) {
        float *tr = Stage(plan), *ti = tr + half;
        for (int k = 1; k < half; ++k) {
            tr[k] = in[k].r;
            ti[k] = in[k].i;
        }
        ivfft::MergeRun(tr, ti, tr + half, ti + half, reinterpret_cast<const float *>(plan->split_twiddles), half,
                        ZRe(plan), ZIm(plan), ZRe(plan) + half, ZIm(plan) + half);
    }
    MergeEdges(plan, in[0].r, in[half].r, half >= 2 ? in[half / 2] : cpx{0.0f, 0.0f});
    InverseHalf(out, plan);
}

void ivfft_fft_c2r_1d_rrriii_float32_neon(float *out, const float *re, const float *im,
                                          ivfft_fft_r2c_state_float32_t *plan) {
    MergeFromRrriii(re, im, plan);
    InverseHalf(out, plan);
}

void ivfft_fft_c2r_1d_rirrrriiiiri_float32_neon(float *out, float *in, ivfft_fft_r2c_state_float32_t *plan) {
    const int half = plan->half_size;
    if (!BlockedLayout(half)) return;
    // bin half/2 is taken from its second copy, which also replaces the first one
    in[half - 3] = in[half + 2];
    in[half + 1] = in[half + 6];
    float *zr = ZRe(plan), *zi = ZIm(plan);
    ivfft::MergeRunBlocked(in + 2, in + half + 2, reinterpret_cast<const float *>(plan->split_twiddles), half, zr, zi);
    zr[0] = (in[0] + in[2 * half + 2]) * 0.5f;
    zi[0] = (in[0] - in[2 * half + 2]) * 0.5f;
    InverseHalf(out, plan);
}

// Portable interleaved forward: the complex transform runs into the plan's
// scratch with the caller's output array as working memory.
void ivfft_fft_r2c_1d_float32_c(ivfft_fft_cpx_float32_t *out, const float *in, ivfft_fft_r2c_state_float32_t *plan) {
    const int half = plan->half_size;
    ivfft_fft_state_float32_t st = HalfState(plan);
    st.scratch = out;
    ivfft_fft_c2c_1d_float32_c(plan->scratch, reinterpret_cast<const cpx *>(in), &st, 0);
    const cpx *z = plan->scratch;
    out[0] = {z[0].r + z[0].i, 0.0f};
    out[half] = {z[0].r - z[0].i, 0.0f};
    for (int k = 1; k <= half / 2; ++k) {
        const cpx a = z[k], b = z[half - k], t = plan->split_twiddles[k - 1];
        const cpx f1 = {a.r + b.r, a.i - b.i}, f2 = {a.r - b.r, a.i + b.i};
        const cpx p = ivfft::Mul(f2, t);
        out[k] = {(f1.r + p.r) * 0.5f, (f1.i + p.i) * 0.5f};
        out[half - k] = {(f1.r - p.r) * 0.5f, (p.i - f1.i) * 0.5f};
    }
}

void ivfft_fft_c2r_1d_float32_c(float *out, const ivfft_fft_cpx_float32_t *in, ivfft_fft_r2c_state_float32_t *plan) {
    const int half = plan->half_size;
    cpx *z = plan->scratch;
    z[0] = {(in[0].r + in[half].r) * 0.5f, (in[0].r - in[half].r) * 0.5f};
    for (int k = 1; k <= half / 2; ++k) {
        cpx d, m;
        MergeBin(in[k], in[half - k], plan->split_twiddles[k - 1], d, m);
        z[k] = d;
        z[half - k] = m;
    }
    ivfft_fft_state_float32_t st = HalfState(plan);
    ivfft_fft_c2c_1d_float32_c(reinterpret_cast<cpx *>(out), z, &st, 1);
}

}  // extern "C"

namespace ivfft {

void ForwardRrriiiWindowed(float *re, float *im, const float *in, const float *win, ivfft_fft_r2c_state_float32_t *plan,
                           float *work) {
    if (VectorHalf(plan)) {
        VectorForwardToSplitWindowed(ZRe(plan), in, win, plan->factors, plan->stage_twiddles, Stage(plan));
    } else {
        Window(in, win, work, 2 * plan->half_size);
        ForwardHalf(work, plan);
    }
    SplitToRrriii(re, im, plan);
}

void InverseRrriiiAddWindowed(float *acc, const float *re, const float *im, const float *win,
                              ivfft_fft_r2c_state_float32_t *plan, float *work) {
    MergeFromRrriii(re, im, plan);
    if (VectorHalf(plan)) {
        VectorBackwardFromSplitAdd(acc, win, ZRe(plan), plan->factors, plan->stage_twiddles, work, Stage(plan));
    } else {
        InverseHalf(work, plan);
        AddWindowed(work, win, acc, 2 * plan->half_size);
    }
}

}  // namespace ivfft
