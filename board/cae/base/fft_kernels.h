// Complex arithmetic and butterflies shared by the FFT layer's source files.
#ifndef IV_FFT_KERNELS_H
#define IV_FFT_KERNELS_H

#include "ivFFT.h"

namespace ivfft {

typedef ivfft_fft_cpx_float32_t cpx;

constexpr float kSqrtHalf = 0.70710677f;  // the radix-8 butterfly constant

inline cpx Add(cpx a, cpx b) { return {a.r + b.r, a.i + b.i}; }
inline cpx Sub(cpx a, cpx b) { return {a.r - b.r, a.i - b.i}; }
inline cpx Scale(cpx a, float s) { return {a.r * s, a.i * s}; }
inline cpx Mul(cpx a, cpx w) { return {a.r * w.r - a.i * w.i, a.r * w.i + a.i * w.r}; }
inline cpx MulConj(cpx a, cpx w) { return {a.r * w.r + a.i * w.i, a.i * w.r - a.r * w.i}; }
// a * (-i) and a * (+i)
inline cpx MulNegI(cpx a) { return {a.i, -a.r}; }
inline cpx MulPosI(cpx a) { return {-a.i, a.r}; }

// 4-point DFT; Inverse exchanges +i and -i (no scaling).
template <bool Inverse>
inline void Butterfly4(cpx b0, cpx b1, cpx b2, cpx b3, cpx &y0, cpx &y1, cpx &y2, cpx &y3) {
    const cpx s02 = Add(b0, b2), d02 = Sub(b0, b2);
    const cpx s13 = Add(b1, b3), d13 = Sub(b1, b3);
    y0 = Add(s02, s13);
    y2 = Sub(s02, s13);
    if (Inverse) {
        y1 = Add(d02, MulPosI(d13));
        y3 = Sub(d02, MulPosI(d13));
    } else {
        y1 = Add(d02, MulNegI(d13));
        y3 = Sub(d02, MulNegI(d13));
    }
}

// 8-point DFT of x[0..7] into y[0..7] (no scaling).
template <bool Inverse>
inline void Butterfly8(const cpx *x, cpx *y) {
    const cpx a0 = Add(x[0], x[4]), a1 = Sub(x[0], x[4]);
    const cpx a2 = Add(x[2], x[6]), a3 = Sub(x[2], x[6]);
    const cpx a4 = Add(x[1], x[5]), a5 = Sub(x[1], x[5]);
    const cpx a6 = Add(x[3], x[7]), a7 = Sub(x[3], x[7]);
    // odd inputs turned by w8^n
    const cpx d1 = Inverse ? cpx{kSqrtHalf * (a5.r - a5.i), kSqrtHalf * (a5.r + a5.i)}
                           : cpx{kSqrtHalf * (a5.r + a5.i), kSqrtHalf * (a5.i - a5.r)};
    const cpx d2 = Inverse ? MulPosI(a3) : MulNegI(a3);
    const cpx d3 = Inverse ? cpx{-kSqrtHalf * (a7.r + a7.i), kSqrtHalf * (a7.r - a7.i)}
                           : cpx{kSqrtHalf * (a7.i - a7.r), -kSqrtHalf * (a7.r + a7.i)};
    Butterfly4<Inverse>(a0, a4, a2, a6, y[0], y[2], y[4], y[6]);
    Butterfly4<Inverse>(a1, d1, d2, d3, y[1], y[3], y[5], y[7]);
}

// Whether the vector (portable = false) or portable kernels serve a factor list.
bool MixedRadixSupported(const int32_t *factors, bool portable);
void Dft4(cpx *out, const cpx *in, bool inverse);
void Dft8(cpx *out, const cpx *in, bool inverse);
void Dft16(cpx *out, const cpx *in, const cpx *tw, bool inverse);
void MixedRadixForward(cpx *out, const cpx *in, const int32_t *factors, const cpx *tw, cpx *buffer);
void MixedRadixBackward(cpx *out, const cpx *in, const int32_t *factors, const cpx *tw, cpx *buffer);
// The same stages with split-form intermediates (the vector kernels).
void VectorMixedRadixForward(cpx *out, const cpx *in, const int32_t *factors, const cpx *tw, cpx *buffer);
void VectorMixedRadixBackward(cpx *out, const cpx *in, const int32_t *factors, const cpx *tw, cpx *buffer);
// For the real transforms (at least two stages, MixedRadixSupported): forward
// from interleaved input into split output (N real parts, then N imaginary
// parts), and backward from split input into interleaved output.
void VectorForwardToSplit(float *out, const cpx *in, const int32_t *factors, const cpx *tw, float *buffer);
void VectorBackwardFromSplit(cpx *out, const float *in, const int32_t *factors, const cpx *tw, float *buffer);
// The same with the STFT's windows: forward of the 2N real samples in times win[0 .. 2N) (Window's
// products), and an inverse that adds its 2N real samples times win to acc (AddWindowed's sums)
// and writes nothing else but its work space (2N floats) and buffer.
void VectorForwardToSplitWindowed(float *out, const float *in, const float *win, const int32_t *factors, const cpx *tw,
                                  float *buffer);
void VectorBackwardFromSplitAdd(float *acc, const float *win, const float *in, const int32_t *factors, const cpx *tw,
                                float *work, float *buffer);
// Their scalar references, which the NEON forms above agree with bit for bit on normal numbers.
void VectorForwardToSplitRef(float *out, const cpx *in, const int32_t *factors, const cpx *tw, float *buffer);
void VectorBackwardFromSplitRef(cpx *out, const float *in, const int32_t *factors, const cpx *tw, float *buffer);
void VectorForwardToSplitWindowedRef(float *out, const float *in, const float *win, const int32_t *factors,
                                     const cpx *tw, float *buffer);
void VectorBackwardFromSplitAddRef(float *acc, const float *win, const float *in, const int32_t *factors, const cpx *tw,
                                   float *work, float *buffer);

// The split step of the real forward transform for k = 1 .. half/2 - 1 from Z = (zr, zi): X_k into
// (dr, di)[k] and X_(half-k) into (mr, mi)[-k]; tw holds the split twiddles as float pairs. The
// direct and mirrored bins never meet, so the mirror pointers may point at index half of the
// direct arrays. Ref is the scalar reference.
void SplitRun(const float *zr, const float *zi, const float *tw, int half, float *dr, float *di, float *mr, float *mi);
void SplitRunRef(const float *zr, const float *zi, const float *tw, int half, float *dr, float *di, float *mr,
                 float *mi);
// The merge step of the real inverse for k = 1 .. half/2 - 1 from X_k = (ar, ai)[k] and
// X_(half-k) = (br, bi)[-k] into Z_k = (zr, zi)[k] and Z_(half-k) = (zmr, zmi)[-k].
void MergeRun(const float *ar, const float *ai, const float *br, const float *bi, const float *tw, int half, float *zr,
              float *zi, float *zmr, float *zmi);
void MergeRunRef(const float *ar, const float *ai, const float *br, const float *bi, const float *tw, int half,
                 float *zr, float *zi, float *zmr, float *zmi);

// The same steps on the "rirrrriiiiri" layout's two runs of groups (four real, then four imaginary
// parts), first = bins 1 .. half/2 and second = bins half/2 .. half-1, for k = 1 .. half/2 with
// half a multiple of 8: the split writes bin half/2's direct result into the first run and its
// mirrored one into the second; the merge reads bin half/2 from both and keeps Z_(half/2) of the
// mirrored step. Ref are the scalar references.
void SplitRunBlocked(const float *zr, const float *zi, const float *tw, int half, float *first, float *second);
void SplitRunBlockedRef(const float *zr, const float *zi, const float *tw, int half, float *first, float *second);
void MergeRunBlocked(const float *first, const float *second, const float *tw, int half, float *zr, float *zi);
void MergeRunBlockedRef(const float *first, const float *second, const float *tw, int half, float *zr, float *zi);

// out[i] = x[i] * w[i], and acc[i] += x[i] * w[i], for i < n: the STFT's analysis and synthesis
// windows, and the band filter bank's weights. Ref are the scalar references.
void Window(const float *x, const float *w, float *out, int n);
void WindowRef(const float *x, const float *w, float *out, int n);
void AddWindowed(const float *x, const float *w, float *acc, int n);
void AddWindowedRef(const float *x, const float *w, float *acc, int n);

// The STFT's real transforms in the "rrriii" layout with its windows folded in: forward of
// in[i] * win[i], and an inverse that adds its samples times win[i] to acc[i], for i < nfft, bit
// for bit as Window and the forward, or the inverse and AddWindowed; work holds nfft floats.
void ForwardRrriiiWindowed(float *re, float *im, const float *in, const float *win, ivfft_fft_r2c_state_float32_t *plan,
                           float *work);
void InverseRrriiiAddWindowed(float *acc, const float *re, const float *im, const float *win,
                              ivfft_fft_r2c_state_float32_t *plan, float *work);

}  // namespace ivfft

#endif  // IV_FFT_KERNELS_H
