// PLP analysis of one frame: mean removal, pre-emphasis, Hamming window, FFT magnitude into a
// triangular mel filterbank, equal-loudness weighting and cube-root compression, autocorrelation by
// an inverse cosine transform, Levinson-Durbin, LPC to cepstrum, sinusoidal lifter.
#include "meta_vad_plp.h"

#include <algorithm>
#include <cmath>

namespace {

// Computes the static features of one audio frame: liftered cepstral coefficients followed by a
// log energy term. MetaVadFeatureInit must succeed first, as it sizes the buffers and builds the
// tables for one sample rate; MetaVadFeatureFrame then only looks them up. Each frame overwrites
// the scratch vectors inside MetaVadFeature, so calls sharing one such object must not overlap. No
// signal history passes from one frame to the next.
constexpr double kPi = 3.14159265358979323846;

double Mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double MelToHz(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

// In-place radix-2 complex FFT with the tables of the feature.
void Fft(MetaVadFeature* f) {
    const int n = f->nFftSize;
    float* re = f->re.data();
    float* im = f->im.data();
    for (int i = 0; i < n; ++i) {
        const int j = f->bitReverse[i];
        // Each pair is swapped once; without this test the second visit would swap it back.
        if (j > i) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (int len = 2; len <= n; len <<= 1) {
        const int half = len / 2;
        // Shorter stages reuse the full-size table by skipping entries: with n 512 and len 4, step
        // is 128 and entries 0 and 128 are used.
        const int step = n / len;
        for (int start = 0; start < n; start += len) {
            for (int k = 0; k < half; ++k) {
                const float wr = f->fftCos[k * step];
                const float wi = -f->fftSin[k * step];
                const int a = start + k;
                const int b = a + half;
                const float tr = re[b] * wr - im[b] * wi;
                const float ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
        }
    }
}

}  // namespace

// Any other rate returns false before a field is touched. Both rates use 20 ms frames every 10 ms,
// with the FFT size the next power of two above the frame length.
bool MetaVadFeatureInit(MetaVadFeature* f, int nSampleRate) {
    if (nSampleRate != 8000 && nSampleRate != 16000) return false;
    const bool wide = nSampleRate == 16000;
    f->nSampleRate = nSampleRate;
    f->nShiftSamples = wide ? 160 : 80;
    f->nFrameSamples = wide ? 320 : 160;
    f->nFftSize = wide ? 512 : 256;
    f->fLowHz = 0.0f;
    f->fHighHz = static_cast<float>(nSampleRate / 2);

    const int len = f->nFrameSamples;
    f->window.resize(len);
    for (int i = 0; i < len; ++i) f->window[i] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * kPi * i / (len - 1)));

    const int nfft = f->nFftSize;
    f->fftCos.resize(nfft / 2);
    f->fftSin.resize(nfft / 2);
    for (int k = 0; k < nfft / 2; ++k) {
        f->fftCos[k] = static_cast<float>(std::cos(2.0 * kPi * k / nfft));
        f->fftSin[k] = static_cast<float>(std::sin(2.0 * kPi * k / nfft));
    }
    f->bitReverse.resize(nfft);
    int bits = 0;
    while ((1 << bits) < nfft) ++bits;
    // Mirrors the index bits: with 256 points, 1 becomes 128 and 3 becomes 192.
    for (int i = 0; i < nfft; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b)
            if (i & (1 << b)) r |= 1 << (bits - 1 - b);
        f->bitReverse[i] = r;
    }

    // Channel edges: 25 points evenly spaced in mel above the lower edge; channel i peaks at point i.
    const int nch = f->nChannels;
    const double melLow = Mel(f->fLowHz);
    const double melHigh = Mel(f->fHighHz);
    std::vector<double> points(nch + 1);
    for (int i = 0; i <= nch; ++i) points[i] = melLow + (i + 1) * (melHigh - melLow) / (nch + 1);
    f->centreHz.resize(nch);
    f->loudness.resize(nch);
    for (int i = 0; i < nch; ++i) {
        const double hz = MelToHz(points[i]);
        const double h2 = hz * hz;
        f->centreHz[i] = static_cast<float>(hz);
        // The equal-loudness curve, with squared frequency in Hz. It strongly damps low channels:
        // 1000 Hz gets about 0.17 and 100 Hz about 0.0005.
        f->loudness[i] = static_cast<float>((h2 / (h2 + 1.6e5)) * (h2 / (h2 + 1.6e5)) * (h2 + 1.44e6) / (h2 + 9.61e6));
    }
    f->binChannel.assign(nfft / 2, 0);
    f->binWeight.assign(nfft / 2, 0.0f);
    for (int k = 1; k < nfft / 2; ++k) {
        const double mel = Mel(static_cast<double>(k) * nSampleRate / nfft);
        int i = 0;
        while (i < nch && mel > points[i]) ++i;
        const double below = i == 0 ? melLow : points[i - 1];
        f->binChannel[k] = i;
        // The share of the bin that goes to the channel below; the rest goes to channel i. A bin a
        // quarter of the way from one peak to the next gives 0.75 to the lower and 0.25 to the
        // upper.
        f->binWeight[k] = static_cast<float>((points[i] - mel) / (points[i] - below));
    }

    // Two more than the channels, for the band edges at angles 0 and pi that the cosine transform
    // needs.
    const int ext = nch + 2;
    f->idftCos.resize(static_cast<size_t>(f->nOrder + 1) * ext);
    for (int j = 0; j <= f->nOrder; ++j)
        for (int k = 0; k < ext; ++k)
            f->idftCos[static_cast<size_t>(j) * ext + k] = static_cast<float>(std::cos(kPi * j * k / (nch + 1)));
    f->lifter.resize(f->nOrder + 1);
    for (int i = 1; i <= f->nOrder; ++i)
        f->lifter[i] = static_cast<float>(1.0 + (f->nLifter / 2.0) * std::sin(kPi * i / f->nLifter));

    f->re.assign(nfft, 0.0f);
    f->im.assign(nfft, 0.0f);
    f->channels.assign(nch, 0.0f);
    f->aud.assign(ext, 0.0f);
    f->autoCorr.assign(f->nOrder + 1, 0.0f);
    f->lpc.assign(f->nOrder + 1, 0.0f);
    f->lpcTmp.assign(f->nOrder + 1, 0.0f);
    return true;
}

void MetaVadFeatureFrame(MetaVadFeature* f, const int16_t* pSamples, float* pOut) {
    const int len = f->nFrameSamples;
    const int nfft = f->nFftSize;
    float* x = f->re.data();
    // The buffers still hold the previous frame's spectrum, and the samples fill only part of
    // them. Clearing also supplies the zero padding, such as 320 samples in 512 points.
    std::fill(f->re.begin(), f->re.end(), 0.0f);
    std::fill(f->im.begin(), f->im.end(), 0.0f);
    float mean = 0.0f;
    for (int i = 0; i < len; ++i) {
        x[i] = static_cast<float>(pSamples[i]);
        mean += x[i];
    }
    if (f->bRemoveMean) {
        mean /= static_cast<float>(len);
        for (int i = 0; i < len; ++i) x[i] -= mean;
    }
    // Runs from the end so that x[i - 1] is still unfiltered when it is used. The first sample has
    // no predecessor and stands in for its own.
    for (int i = len - 1; i > 0; --i) x[i] -= f->fPreEmphasis * x[i - 1];
    x[0] *= 1.0f - f->fPreEmphasis;
    for (int i = 0; i < len; ++i) x[i] *= f->window[i];
    Fft(f);

    const int nch = f->nChannels;
    float* ch = f->channels.data();
    std::fill(ch, ch + nch, 0.0f);
    for (int k = 1; k < nfft / 2; ++k) {
        const float mag = std::sqrt(f->re[k] * f->re[k] + f->im[k] * f->im[k]);
        const int i = f->binChannel[k];
        const float w = f->binWeight[k];
        // Bins below the first peak have no lower channel and bins above the last have no upper
        // one, so that share is dropped.
        if (i > 0) ch[i - 1] += w * mag;
        if (i < nch) ch[i] += (1.0f - w) * mag;
    }

    float* a = f->aud.data();
    // The floor of 1 keeps digital silence from giving zero energy, which would leave the
    // predictor nothing to divide by.
    for (int i = 0; i < nch; ++i) a[i + 1] = std::pow(std::max(ch[i], 1.0f) * f->loudness[i], kPlpCompression);
    a[0] = a[1];
    a[nch + 1] = a[nch];

    const int ext = nch + 2;
    const int p = f->nOrder;
    float* r = f->autoCorr.data();
    for (int j = 0; j <= p; ++j) {
        const float* cs = f->idftCos.data() + static_cast<size_t>(j) * ext;
        // The spectrum is symmetric, so inner points count twice and the two ends once. With 24
        // channels, the 26 values stand for 50 points, which is the divisor.
        float acc = a[0] + a[ext - 1] * cs[ext - 1];
        for (int k = 1; k < ext - 1; ++k) acc += 2.0f * a[k] * cs[k];
        r[j] = acc / (2.0f * (nch + 1));
    }

    // Levinson-Durbin: predictor lpc[1..p] with x[n] ~ sum lpc[j] x[n - j], error e.
    float* lpc = f->lpc.data();
    float* tmp = f->lpcTmp.data();
    std::fill(lpc, lpc + p + 1, 0.0f);
    float e = r[0];
    // Stops once the error is no longer positive, which avoids dividing by zero; the remaining
    // coefficients stay 0.
    for (int i = 1; i <= p && e > 0.0f; ++i) {
        float acc = r[i];
        for (int j = 1; j < i; ++j) acc -= lpc[j] * r[i - j];
        const float k = acc / e;
        // Each new value needs two old ones, lpc[j] and lpc[i - j], so the results wait in tmp
        // until all are computed.
        for (int j = 1; j < i; ++j) tmp[j] = lpc[j] - k * lpc[i - j];
        for (int j = 1; j < i; ++j) lpc[j] = tmp[j];
        lpc[i] = k;
        e *= 1.0f - k * k;
    }

    // Cepstrum of the all-pole model 1 / (1 - sum lpc[j] z^-j).
    float* c = pOut;  // c[0..p-1] hold c1..cp
    for (int n = 1; n <= p; ++n) {
        float acc = lpc[n];
        // c[k - 1] must still be unliftered here, which is why the lifter has its own loop
        // afterwards. With lpc[1] = 0.5 and lpc[2] = 0, c1 is 0.5 and c2 is 1/2 * 0.5 * 0.5 =
        // 0.125.
        for (int k = 1; k < n; ++k) acc += (static_cast<float>(k) / n) * c[k - 1] * lpc[n - k];
        c[n - 1] = acc;
    }
    for (int n = 1; n <= p; ++n) c[n - 1] *= f->lifter[n];
    // The last value is the log of the remaining prediction error; the floor keeps it finite, at
    // about -69, if the error reached zero or below.
    pOut[p] = std::log(std::max(e, 1e-30f));
}
