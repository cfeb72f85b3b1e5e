// Signal synthesis for the scene fixtures. Uses FFTW in double precision so the fixtures
// are exact to well below the engine's float resolution.
#include "scene.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>

namespace corvane::scene {
namespace {

// Synthesises test signals and places them on a circular microphone array. Noise, speech-like
// sound and room tails come from seeded generators, so a seed repeats its signal with the same
// standard library. PlaneWave, Reverberant, LoudspeakerEcho and DiffuseNoise turn them into one
// channel per microphone, working through Spectrum for delays, convolution and colouring. Rms,
// GainForSnr and AddScaled then set levels and mix.
constexpr double kPi = 3.14159265358979323846;
constexpr double kDecay60 = 6.907755278982137;  // ln(1000): 60 dB of amplitude

// Smallest power of two not below n: 100 gives 128, and 0 or 1 gives 1.
size_t NextPow2(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// Real signal <-> half spectrum of an n-point transform (n a power of two).
class Spectrum {
public:
    // The plans keep the addresses of both buffers, so neither vector may be reallocated while the
    // object lives. Planning with FFTW_ESTIMATE does not touch their contents.
    explicit Spectrum(size_t n) : n_(n), time_(n), freq_(n / 2 + 1) {
        fwd_ = fftw_plan_dft_r2c_1d(int(n), time_.data(), reinterpret_cast<fftw_complex*>(freq_.data()), FFTW_ESTIMATE);
        inv_ = fftw_plan_dft_c2r_1d(int(n), reinterpret_cast<fftw_complex*>(freq_.data()), time_.data(), FFTW_ESTIMATE);
    }
    ~Spectrum() {
        fftw_destroy_plan(fwd_);
        fftw_destroy_plan(inv_);
    }
    // A copy would hold plans that point into the other object's buffers, and both would destroy
    // them.
    Spectrum(const Spectrum&) = delete;
    Spectrum& operator=(const Spectrum&) = delete;

    // Shorter input is padded with zeros, and input beyond n_ samples is cut off.
    void Forward(const Signal& x) {
        std::fill(time_.begin(), time_.end(), 0.0);
        std::copy_n(x.begin(), std::min(x.size(), n_), time_.begin());
        fftw_execute(fwd_);
    }
    // Inverse of the current spectrum, scaled by 1/n, truncated to len samples.
    Signal Inverse(size_t len) {
        // The complex-to-real transform may overwrite its input, so the bins must be filled again
        // before another Inverse.
        fftw_execute(inv_);
        Signal out(len);
        // FFTW leaves its transforms unscaled; a forward and inverse pair multiplies by n. Samples
        // past n_ stay zero.
        for (size_t i = 0; i < len && i < n_; ++i) out[i] = float(time_[i] / double(n_));
        return out;
    }
    std::vector<std::complex<double>>& bins() { return freq_; }
    size_t size() const { return n_; }

private:
    size_t n_;
    std::vector<double> time_;
    std::vector<std::complex<double>> freq_;
    fftw_plan fwd_;
    fftw_plan inv_;
};

void ScaleToRms(Signal& s, double rms) {
    const double now = Rms(s);
    // Silence stays silence, which also avoids dividing by zero.
    if (now <= 0.0) return;
    const double g = rms / now;
    for (float& v : s) v = float(v * g);
}

// Delay (seconds) of mic m relative to the array centre for a far-field source at the given
// azimuth and elevation: mics nearer the source hear it earlier.
double MicDelay(int m, double azimuth_rad, double elevation_rad) {
    // Microphones sit 60 degrees apart, with microphone 0 at azimuth 0. A level source at azimuth
    // 0 reaches it kArrayRadius / kSpeedOfSound before the centre and microphone 3 as long after
    // it.
    const double mic = m * kPi / 3.0;
    return -kArrayRadius * std::cos(elevation_rad) * std::cos(azimuth_rad - mic) / kSpeedOfSound;
}

}  // namespace

// Rescaling by the measured level makes the result hit rms for this very signal, not just on
// average.
Signal WhiteNoise(size_t samples, uint32_t seed, double rms) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    Signal s(samples);
    for (float& v : s) v = float(g(rng));
    ScaleToRms(s, rms);
    return s;
}

Signal PinkNoise(size_t samples, uint32_t seed, double rms) {
    // Sum of first-order sections approximating a 1/f spectrum across the audio band.
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    Signal s(samples);
    for (float& v : s) {
        const double w = g(rng);
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        v = float(b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362);
        // Set after the output is formed, so b6 adds the previous sample's noise: a one-sample
        // delay.
        b6 = w * 0.115926;
    }
    ScaleToRms(s, rms);
    return s;
}

// Strings together voiced syllables with pauses between them. Each has a gliding pitch, harmonics
// shaped by three resonances and a little noise. The final scaling measures the whole signal,
// pauses included.
Signal SpeechLike(size_t samples, uint32_t seed, double rms) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> g(0.0, 1.0);
    Signal s(samples, 0.0f);
    size_t pos = size_t(u(rng) * 0.05 * kSampleRate);
    while (pos < samples) {
        // Syllables last 120 to 320 ms. The pitch starts between 95 and 215 Hz and glides to 0.8
        // to 1.2 times that.
        const size_t len = size_t((0.12 + 0.2 * u(rng)) * kSampleRate);
        const double f0a = 95.0 + 120.0 * u(rng);
        const double f0b = f0a * (0.8 + 0.4 * u(rng));
        const double formants[3] = {350.0 + 500.0 * u(rng), 900.0 + 1300.0 * u(rng), 2300.0 + 700.0 * u(rng)};
        const double widths[3] = {90.0, 140.0, 220.0};
        double phase[40] = {0};
        for (size_t i = 0; i < len && pos + i < samples; ++i) {
            const double t = double(i) / double(len);
            // The squared sine is zero at the start and fades out towards the end, so syllables
            // begin and end without clicks.
            const double env = std::sin(kPi * t) * std::sin(kPi * t);
            const double f0 = f0a + (f0b - f0a) * t;
            double v = 0.0;
            for (int h = 1; h <= 40; ++h) {
                const double f = f0 * h;
                // Harmonics stop at 4 kHz. Below a pitch of 100 Hz the limit of 40 harmonics, the
                // size of phase, is reached first.
                if (f > 4000.0) break;
                double amp = 0.02;
                for (int k = 0; k < 3; ++k) {
                    const double d = (f - formants[k]) / widths[k];
                    amp += std::exp(-0.5 * d * d) / (k + 1);
                }
                // The phase is accumulated per harmonic so that it stays continuous while the
                // pitch glides.
                phase[h - 1] += 2.0 * kPi * f / kSampleRate;
                v += amp * std::sin(phase[h - 1]) / std::sqrt(double(h));
            }
            v += 0.03 * g(rng);  // breath
            s[pos + i] = float(env * v);
        }
        // Pauses last 40 to 290 ms. pos grows by at least a syllable each time, so the loop ends.
        pos += len + size_t((0.04 + 0.25 * u(rng)) * kSampleRate);
    }
    ScaleToRms(s, rms);
    return s;
}

// A unit impulse at direct_delay followed by decaying noise. The noise is drawn from the sample
// after the impulse on, so one seed gives the same tail wherever the impulse lies. A delay beyond
// taps gives all zeros.
Signal RoomResponse(size_t taps, double t60_seconds, uint32_t seed, size_t direct_delay) {
    Signal h(taps, 0.0f);
    if (direct_delay >= taps) return h;
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, kTailStd);
    h[direct_delay] = 1.0f;
    // After t60_seconds the exponent reaches ln(1000), so the amplitude has fallen to a
    // thousandth, which is 60 dB.
    const double rate = kDecay60 / (t60_seconds * kSampleRate);
    for (size_t n = direct_delay + 1; n < taps; ++n) h[n] = float(g(rng) * std::exp(-rate * double(n - direct_delay)));
    return h;
}

// The transform is at least as long as both inputs together, so the circular product equals the
// linear convolution. The result is cut to the length of x, dropping the ringing after it.
Signal Convolve(const Signal& x, const Signal& h) {
    if (x.empty() || h.empty()) return Signal(x.size(), 0.0f);
    const size_t n = NextPow2(x.size() + h.size());
    Spectrum a(n), b(n);
    a.Forward(x);
    b.Forward(h);
    for (size_t k = 0; k < a.bins().size(); ++k) a.bins()[k] *= b.bins()[k];
    return a.Inverse(x.size());
}

Channels PlaneWave(const Signal& s, double azimuth_deg) {
    // Pad so the circular shift of a sub-sample delay never wraps audible signal.
    const size_t n = NextPow2(s.size() + 64);
    Spectrum spec(n);
    spec.Forward(s);
    // Each microphone starts from this copy, because both the phase shift and the inverse change
    // the bins.
    const std::vector<std::complex<double>> source = spec.bins();
    Channels out(kMicCount);
    const double az = azimuth_deg * kPi / 180.0;
    for (int m = 0; m < kMicCount; ++m) {
        const double tau = MicDelay(m, az, 0.0) * kSampleRate;  // samples
        for (size_t k = 0; k < source.size(); ++k) {
            const double w = 2.0 * kPi * double(k) / double(n);
            // Multiplying by this phase delays the signal by tau samples, whole or fractional; a
            // negative tau advances it.
            spec.bins()[k] = source[k] * std::polar(1.0, -w * tau);
        }
        // The Nyquist bin of a real signal must stay real.
        spec.bins().back() = std::complex<double>(spec.bins().back().real(), 0.0);
        out[m] = spec.Inverse(s.size());
    }
    return out;
}

// Adds to each channel its own random tail convolved with the dry signal. direct, if given,
// receives the plane wave before any tail is added. taps must be at least 1, because tail[0] is
// written.
Channels Reverberant(const Signal& s, double azimuth_deg, double t60_seconds, size_t taps, uint32_t seed,
                     Channels* direct) {
    Channels out = PlaneWave(s, azimuth_deg);
    if (direct) *direct = out;
    for (int m = 0; m < kMicCount; ++m) {
        Signal tail = RoomResponse(taps, t60_seconds, seed * 7919u + uint32_t(m), 0);
        tail[0] = 0.0f;  // the direct path is the plane wave itself
        // Early reflections start a few milliseconds after the direct sound.
        for (size_t i = 1; i < std::min<size_t>(taps, 32); ++i) tail[i] = 0.0f;
        AddScaled(out[m], Convolve(s, tail), 1.0);
    }
    return out;
}

// Straight-line distance in three dimensions, without the far-field approximation MicDelay makes:
// a near loudspeaker differs in level between microphones as well as in time.
double LoudspeakerDistance(const Loudspeaker& at, int m) {
    const double az = at.azimuth_deg * kPi / 180.0, mic = m * kPi / 3.0;
    const double dx = at.distance_m * std::cos(az) - kArrayRadius * std::cos(mic);
    const double dy = at.distance_m * std::sin(az) - kArrayRadius * std::sin(mic);
    return std::sqrt(dx * dx + dy * dy + at.below_m * at.below_m);
}

Channels LoudspeakerEcho(const Signal& s, const Loudspeaker& at, double t60_seconds, size_t taps, uint32_t seed,
                         size_t latency, Channels* direct) {
    // Kaiser window: its sinc passes the band to about 7 kHz within a hundredth of a decibel.
    constexpr double kBeta = 8.0;
    constexpr size_t kEarly = 32;  // the tail starts 2 ms after the direct sound, as in Reverberant
    const double centre = std::hypot(at.distance_m, at.below_m);
    Channels out(kMicCount);
    if (direct) direct->assign(kMicCount, Signal());
    for (int m = 0; m < kMicCount; ++m) {
        const double r = LoudspeakerDistance(at, m);
        const double delay = double(latency) + r / kSpeedOfSound * kSampleRate;  // samples
        // The nearest whole sample positions the tail, while the windowed sinc below keeps the
        // fraction of the delay.
        const size_t arrival = size_t(std::lround(delay));
        Signal h(arrival + std::max<size_t>(taps, kEarly + kFractionalHalfTaps + 1), 0.0f);
        // Level falls with distance, relative to the array centre: with the centre at 1 m, a
        // microphone at 0.95 m gets about 1.05.
        const double gain = centre / r;
        for (long n = long(std::ceil(delay - kFractionalHalfTaps)); n <= long(delay + kFractionalHalfTaps); ++n) {
            // With a short delay the left half of the sinc would start before time zero; those
            // taps are dropped.
            if (n < 0 || size_t(n) >= h.size()) continue;
            const double x = double(n) - delay, edge = x / kFractionalHalfTaps;
            // Rounding can push the edge slightly past 1, so the maximum keeps the square root's
            // argument from going negative.
            const double window = std::cyl_bessel_i(0.0, kBeta * std::sqrt(std::max(0.0, 1.0 - edge * edge))) /
                                  std::cyl_bessel_i(0.0, kBeta);
            const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(kPi * x) / (kPi * x);
            h[size_t(n)] = float(gain * window * sinc);
        }
        // Taken before the tail is added to h, so it holds the direct sound alone.
        if (direct) (*direct)[m] = Convolve(s, h);
        // The same tail Reverberant draws for this seed and microphone, moved to the direct sound.
        const Signal tail = RoomResponse(h.size(), t60_seconds, seed * 7919u + uint32_t(m), arrival);
        // Starting kEarly samples late also skips the unit impulse of RoomResponse, as h already
        // has its direct sound.
        for (size_t i = arrival + kEarly; i < h.size(); ++i) h[i] += tail[i];
        out[m] = Convolve(s, h);
    }
    return out;
}

Channels DiffuseNoise(size_t samples, uint32_t seed, double rms, bool pink) {
    // Colour independent white spectra with the Cholesky factor of the isotropic coherence
    // matrix, bin by bin.
    const size_t n = NextPow2(std::max<size_t>(samples, 2));
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    const size_t bins = n / 2 + 1;
    std::vector<std::vector<std::complex<double>>> spectra(kMicCount, std::vector<std::complex<double>>(bins));
    double pos[kMicCount][2];
    for (int m = 0; m < kMicCount; ++m) {
        pos[m][0] = kArrayRadius * std::cos(m * kPi / 3.0);
        pos[m][1] = kArrayRadius * std::sin(m * kPi / 3.0);
    }
    for (size_t k = 0; k < bins; ++k) {
        const double f = double(k) * kSampleRate / double(n);
        double gam[kMicCount][kMicCount];
        for (int i = 0; i < kMicCount; ++i)
            for (int j = 0; j < kMicCount; ++j) {
                const double d = std::hypot(pos[i][0] - pos[j][0], pos[i][1] - pos[j][1]);
                const double x = 2.0 * kPi * f * d / kSpeedOfSound;
                // Diffuse sound has coherence sin(x) / x between two points. At 0 Hz every entry
                // is 1 and the matrix is singular; the small diagonal term keeps it factorable.
                gam[i][j] = (x < 1e-12 ? 1.0 : std::sin(x) / x) + (i == j ? 1e-6 : 0.0);
            }
        double l[kMicCount][kMicCount] = {{0}};
        for (int i = 0; i < kMicCount; ++i)
            for (int j = 0; j <= i; ++j) {
                // Builds the lower triangular factor row by row; each entry needs only those
                // already computed.
                double acc = gam[i][j];
                for (int p = 0; p < j; ++p) acc -= l[i][p] * l[j][p];
                l[i][j] = (i == j) ? std::sqrt(std::max(acc, 1e-12)) : acc / l[j][j];
            }
        std::complex<double> w[kMicCount];
        for (auto& v : w) v = {g(rng), g(rng)};
        // Amplitude falls as 1 / sqrt(f), so power falls as 1 / f. The floor of 20 Hz avoids
        // dividing by zero in the first bin.
        const double colour = pink ? 1.0 / std::sqrt(std::max(f, 20.0)) : 1.0;
        for (int i = 0; i < kMicCount; ++i) {
            std::complex<double> acc = 0.0;
            // All microphones mix the same draws w within a bin, which is what gives them the
            // coherence in gam.
            for (int j = 0; j <= i; ++j) acc += l[i][j] * w[j];
            spectra[i][k] = acc * colour;
        }
    }
    Spectrum spec(n);
    Channels out(kMicCount);
    double power = 0.0;
    for (int m = 0; m < kMicCount; ++m) {
        // The first and last bins of a real signal's spectrum must be real.
        spectra[m][0] = spectra[m][0].real();
        spectra[m][bins - 1] = spectra[m][bins - 1].real();
        // Both vectors have n / 2 + 1 bins, so the assignment reuses the storage the plans point
        // to.
        spec.bins() = spectra[m];
        out[m] = spec.Inverse(samples);
        power += Rms(out[m]) * Rms(out[m]);
    }
    // One gain from the mean power serves all channels, so their relative levels are kept and a
    // single channel may differ slightly from rms.
    const double now = std::sqrt(power / kMicCount);
    if (now > 0)
        for (Signal& ch : out)
            for (float& v : ch) v = float(v * rms / now);
    return out;
}

// end is cut to the signal's length, and an empty range gives 0 instead of dividing by zero.
double Rms(const Signal& s, size_t begin, size_t end) {
    end = std::min(end, s.size());
    if (begin >= end) return 0.0;
    double acc = 0.0;
    for (size_t i = begin; i < end; ++i) acc += double(s[i]) * double(s[i]);
    return std::sqrt(acc / double(end - begin));
}

// Mixes over the shorter length; dst keeps its size, and its samples past the end of src are
// unchanged.
void AddScaled(Signal& dst, const Signal& src, double gain) {
    const size_t n = std::min(dst.size(), src.size());
    for (size_t i = 0; i < n; ++i) dst[i] = float(dst[i] + gain * src[i]);
}

void AddScaled(Channels& dst, const Channels& src, double gain) {
    for (size_t c = 0; c < dst.size() && c < src.size(); ++c) AddScaled(dst[c], src[c], gain);
}

// The gain is meant for the noise: levels of 0.1 and 0.05 at 20 dB give 0.1 / (0.05 x 10) = 0.2,
// bringing the noise to 0.01. Silent noise gives 0.
double GainForSnr(const Signal& signal, const Signal& noise, double snr_db) {
    const double n = Rms(noise);
    if (n <= 0.0) return 0.0;
    return Rms(signal) / (n * std::pow(10.0, snr_db / 20.0));
}

}  // namespace corvane::scene
