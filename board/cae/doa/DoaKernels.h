// Kernels of the planar direction estimator's cross-correlation over the delay grid. Each has a
// vector form (ivSimd.h) and, suffixed Ref, the scalar reference it agrees with bit for bit.
#ifndef IV_DOA_KERNELS_H
#define IV_DOA_KERNELS_H

namespace doakern {

// The phase transform of one microphone pair: q = a conj(b) over n bins, scaled by
// flags[b] / sqrt(max(|q|^2, floor)), into (outR, outI).
void Phat(const float *ar, const float *ai, const float *br, const float *bi, const float *flags, float floor, int n,
          float *outR, float *outI);
void PhatRef(const float *ar, const float *ai, const float *br, const float *bi, const float *flags, float floor, int n,
             float *outR, float *outI);

// Correlation of one group spectrum with the steering rows j0 .. j0+count-1: a[j - j0] =
// sum_b qr[b] cosT[b][j] and s[j - j0] = sum_b qi[b] sinT[b][j], each summed over b = 0 .. n-1 in
// order. The tables hold bin b's row of grid values at b * stride; a row is read up to three values
// past its last grid entry j0 + count - 1.
void Correlate(const float *qr, const float *qi, const float *cosT, const float *sinT, int stride, int n, int j0,
               int count, float *a, float *s);
void CorrelateRef(const float *qr, const float *qi, const float *cosT, const float *sinT, int stride, int n, int j0,
                  int count, float *a, float *s);

}  // namespace doakern

#endif  // IV_DOA_KERNELS_H
