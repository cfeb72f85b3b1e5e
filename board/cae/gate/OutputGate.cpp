/*
 * Compares powers bin by bin and edits the output spectrum in place: two functions zero bins weak
 * against the echo, two give back part of what the masks took. Bins are independent, and the only
 * state between frames is the caller's `held` array.
 */
#include "OutputGate.h"

namespace outgate {

void GateUnderEcho(float *re, float *im, const float *echoRe, const float *echoIm, float ratio, int n) {
    for (int b = 0; b < n; ++b) {
        const float echo = echoRe[b] * echoRe[b] + echoIm[b] * echoIm[b];
        if (re[b] * re[b] + im[b] * im[b] < ratio * echo) re[b] = im[b] = 0.0f;
    }
}

void GateUnderHeldEcho(float *re, float *im, const float *echoRe, const float *echoIm, float *held, float decay,
                       float ratio, int n) {
    for (int b = 0; b < n; ++b) {
        const float echo = echoRe[b] * echoRe[b] + echoIm[b] * echoIm[b];
        const float decayed = decay * held[b];
        // In this order a NaN echo picks decayed; the reverse test would store the NaN in held for
        // good.
        const float kept = echo > decayed ? echo : decayed;
        held[b] = kept < kHeldEchoFloor ? 0.0f : kept;
        // With decay 0.7 and ratio 0.25, a held 100 falls to 70 in silence, so bins under 17.5 are
        // dropped.
        if (re[b] * re[b] + im[b] * im[b] < ratio * held[b]) re[b] = im[b] = 0.0f;
    }
}

void GuardOverEcho(float *re, float *im, const float *preRe, const float *preIm, const float *echoRe,
                   const float *echoIm, float ratio, float gain, int n) {
    const float gain2 = gain * gain;
    for (int b = 0; b < n; ++b) {
        const float pre = preRe[b] * preRe[b] + preIm[b] * preIm[b];
        const float echo = echoRe[b] * echoRe[b] + echoIm[b] * echoIm[b];
        if (pre > ratio * echo && re[b] * re[b] + im[b] * im[b] < gain2 * pre) {
            // Built from the unmasked bin, so even one masked to zero returns, with its original
            // phase.
            re[b] = gain * preRe[b];
            im[b] = gain * preIm[b];
        }
    }
}

void StretchOverEcho(float *re, float *im, const float *preRe, const float *preIm, const float *echoRe,
                     const float *echoIm, float ratio, float stretch, int n) {
    const float stretch2 = stretch * stretch;
    const float lift = 1.0f / stretch;
    for (int b = 0; b < n; ++b) {
        const float pre = preRe[b] * preRe[b] + preIm[b] * preIm[b];
        const float echo = echoRe[b] * echoRe[b] + echoIm[b] * echoIm[b];
        if (!(pre > ratio * echo)) continue;
        // With stretch 0.8, a gain of 0.4 becomes 0.5, and 0.8 or more becomes 1.
        if (re[b] * re[b] + im[b] * im[b] >= stretch2 * pre) {
            re[b] = preRe[b];
            im[b] = preIm[b];
        } else {
            re[b] *= lift;
            im[b] *= lift;
        }
    }
}

}  // namespace outgate
