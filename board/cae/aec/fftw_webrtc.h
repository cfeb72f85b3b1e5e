// In-place 128-point real DFT of the reference delay estimator, split-radix with fixed
// tables. Output: a[0] = sum x_j, a[1] = sum (-1)^j x_j, and for k = 1..63
// a[2k] = sum x_j cos(2 pi j k / 128), a[2k+1] = sum x_j sin(2 pi j k / 128).
#ifndef FFTW_WEBRTC_H
#define FFTW_WEBRTC_H

void aec_rdft_forward_128(float *a);

// Twiddles of the transform: the butterfly factors (bit-reversed order) followed by the
// real-split cosines; and per radix-4 group t the w^3 factors of its two halves.
extern const float rdft_w[64];
extern const float rdft_wk3ri_first[16];
extern const float rdft_wk3ri_second[16];

#endif  // FFTW_WEBRTC_H
