// Echo scenes and the measures taken on an echo canceller's output.
#include "echo_scene.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include <fftw3.h>

#include "ivEC_Neon.h"
#include "speaker_model.h"

namespace corvane::aec_scene {

namespace {

constexpr int kHop = 256;
constexpr int kFftSize = 512;
constexpr uint32_t kRoomSeedBase = 100;
constexpr uint32_t kNoiseSeedBase = 200;
constexpr uint32_t kNearSeedOffset = 1000;
constexpr uint32_t kWhiteFarSeedOffset = 2000;
constexpr float kNotchRadius = 0.982f;
// Product of the two poles in DcNotch: 0.964324 + 0.000227 = 0.964551. It is below 1, which keeps
// the filter stable.
constexpr float kNotchDen2 = kNotchRadius * kNotchRadius + 0.7f * (1.0f - kNotchRadius) * (1.0f - kNotchRadius);

// Adding a half rounds to the nearest sample instead of cutting off, so a product that lands just
// below a whole number does not lose one.
size_t ToSamples(double seconds) { return static_cast<size_t>(seconds * scene::kSampleRate + 0.5); }

constexpr size_t kActiveFrame = 320;  // 20 ms
constexpr double kActiveFloor = 0.1;  // a frame is active at a tenth of the span's rms or more
constexpr size_t kDtEchoDelay = 32;   // samples of converters before the loudspeaker plays
constexpr size_t kDtMaxTaps = 8192;
constexpr double kDtSettleSeconds = 4.0;  // the canceller's first seconds are left out of the echo spans
constexpr double kDtTailSeconds = 0.5;    // the talker's room tail after a double-talk stretch
constexpr double kDtLeadSeconds = 0.05;   // the fractional delays' ringing ahead of the talker's onset
constexpr uint32_t kDtTalkerRoomSeed = 3, kDtEchoRoomSeed = 4, kDtNoiseSeed = 6;

// The coherent-part STFT.
constexpr int kCohFft = 512;
constexpr int kCohHop = 256;
constexpr int kCohBins = kCohFft / 2 + 1;
constexpr int kCohLags = 3;  // frames -1, 0, +1
using Complex = std::complex<double>;

// Response length follows the decay time up to the cap: at 16 kHz, 0.25 s gives 4000 taps, while
// 0.6 s would give 9600 and is held at 8192.
size_t Taps(double t60) { return std::min(kDtMaxTaps, static_cast<size_t>(t60 * scene::kSampleRate)); }

// Frame starts of the STFT over the spans: whole frames inside each span.
std::vector<size_t> FrameStarts(const std::vector<SampleSpan>& spans) {
    // A span of samples 0 to 1024 gives starts 0, 256 and 512; a span shorter than 512 gives none.
    // No frame reaches out of its span, so far-end-only and double-talk material do not mix.
    std::vector<size_t> at;
    for (const SampleSpan& s : spans)
        for (size_t p = s.begin; p + kCohFft <= s.end; p += kCohHop) at.push_back(p);
    return at;
}

// Spectra of the Hann-windowed frames of x starting at `starts` (zero where a frame leaves x).
class Stft {
public:
    Stft() : in_(kCohFft), out_(kCohBins) {
        // The plan is tied to the addresses of in_ and out_, so these vectors must keep their
        // storage for the object's life; a copied object would share the plan and destroy it
        // twice. FFTW_ESTIMATE plans without running trial transforms over the buffers.
        plan_ = fftw_plan_dft_r2c_1d(kCohFft, in_.data(), reinterpret_cast<fftw_complex*>(out_.data()), FFTW_ESTIMATE);
        // Periodic Hann window: dividing by the length makes copies at a hop of half a frame add
        // up to 1, for example 0 at i = 0 plus 1 at i = 256.
        for (int i = 0; i < kCohFft; ++i) window_[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / kCohFft);
    }
    ~Stft() { fftw_destroy_plan(plan_); }
    Stft(const Stft&) = delete;
    Stft& operator=(const Stft&) = delete;

    // starts may hold positions before 0 (as long): those frames are zero.
    std::vector<Complex> Frames(const Signal& x, const std::vector<long>& starts) {
        // Bin k of frame f sits at f * kCohBins + k. The vector starts zeroed, which is what
        // leaves skipped frames at zero.
        std::vector<Complex> spec(starts.size() * kCohBins);
        for (size_t f = 0; f < starts.size(); ++f) {
            const long p = starts[f];
            // A frame that is even partly outside x is dropped whole, not padded.
            if (p < 0 || p + kCohFft > static_cast<long>(x.size())) continue;
            for (int i = 0; i < kCohFft; ++i) in_[i] = window_[i] * x[static_cast<size_t>(p) + i];
            fftw_execute(plan_);
            std::copy(out_.begin(), out_.end(), spec.begin() + f * kCohBins);
        }
        return spec;
    }

private:
    std::vector<double> in_;
    std::vector<Complex> out_;
    double window_[kCohFft];
    fftw_plan plan_;
};

// Solves A h = b for a small Hermitian positive semi-definite A (Gaussian elimination with partial
// pivoting; a ridge of 1e-9 of the trace keeps a silent bin solvable).
void SolveSmall(Complex (&a)[kCohLags][kCohLags], Complex (&b)[kCohLags], Complex (&h)[kCohLags]) {
    double trace = 0.0;
    for (int i = 0; i < kCohLags; ++i) trace += a[i][i].real();
    // The ridge follows the scale of the matrix. The tiny constant takes over when the trace is 0,
    // so that an all-zero bin still has nonzero pivots to divide by.
    for (int i = 0; i < kCohLags; ++i) a[i][i] += 1e-9 * trace + 1e-300;
    for (int c = 0; c < kCohLags; ++c) {
        int pivot = c;
        for (int r = c + 1; r < kCohLags; ++r)
            if (std::abs(a[r][c]) > std::abs(a[pivot][c])) pivot = r;
        // Brings the largest remaining entry of the column onto the diagonal, which limits the
        // growth of rounding errors. The right-hand side has to be swapped along with its row.
        for (int k = 0; k < kCohLags; ++k) std::swap(a[c][k], a[pivot][k]);
        std::swap(b[c], b[pivot]);
        for (int r = c + 1; r < kCohLags; ++r) {
            const Complex f = a[r][c] / a[c][c];
            for (int k = c; k < kCohLags; ++k) a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    // Back substitution from the last row up, since each row needs the unknowns to its right
    // already solved.
    for (int r = kCohLags - 1; r >= 0; --r) {
        Complex v = b[r];
        for (int k = r + 1; k < kCohLags; ++k) v -= a[r][k] * h[k];
        h[r] = v / a[r][r];
    }
}

}  // namespace

// Keeps echo, noise and near end apart as well as summed into mics, because the measures below
// compare a canceller's output with the single parts. Random seeds derive from spec.seed, with
// separate offsets for the signals, rooms and noises.
EchoScene MakeEchoScene(const EchoSceneSpec& spec) {
    EchoScene s;
    const size_t samples = ToSamples(spec.seconds);
    s.ref = spec.white_far_end ? scene::WhiteNoise(samples, spec.seed + kWhiteFarSeedOffset, spec.far_rms)
                               : scene::SpeechLike(samples, spec.seed, spec.far_rms);
    // The loudspeaker's distortion is applied to this copy. The reference stays undistorted, so
    // the canceller has to cope with an echo that is not a linear function of what it is given.
    Signal played = s.ref;
    if (spec.speaker_clip > 0.0) {
        // The limit scales with the far end's level. With speaker_clip 2 and far_rms 1000 it is
        // 2000: a sample of 2000 plays as about 1523, while one of 100 passes almost unchanged.
        const double limit = spec.speaker_clip * spec.far_rms;
        for (float& v : played) {
            // In one-sided mode negative samples pass untouched, which makes the curve asymmetric
            // and adds even harmonics.
            if (v >= 0.0f || !spec.speaker_one_sided) v = static_cast<float>(limit * std::tanh(v / limit));
        }
    }
    if (spec.speaker_even > 0.0) {
        played = corvane::trainaes::Play(corvane::trainaes::SpeakerModel::kEven, played, spec.speaker_even * spec.far_rms);
    }
    s.echo.resize(scene::kMicCount);
    s.noise.resize(scene::kMicCount);
    // Silent by default, so the final sum needs no special case for a scene without double talk.
    s.near.assign(scene::kMicCount, Signal(samples, 0.0f));
    s.mics.resize(scene::kMicCount);
    for (int m = 0; m < scene::kMicCount; ++m) {
        // Each microphone gets its own room seed. The factor 31 is larger than the number of
        // microphones, so scenes with neighbouring seeds do not share a room response.
        const Signal room =
            scene::RoomResponse(spec.room_taps, spec.room_t60, spec.seed * 31u + kRoomSeedBase + m, spec.echo_delay);
        s.echo[m] = scene::Convolve(played, room);
        Signal noise = scene::WhiteNoise(samples, spec.seed * 31u + kNoiseSeedBase + m, 1.0);
        // The gain comes from this microphone's own echo, so the requested ratio is set per
        // microphone and not from an average.
        const double gain = scene::GainForSnr(s.echo[m], noise, spec.echo_to_noise_db);
        s.noise[m] = Signal(samples, 0.0f);
        scene::AddScaled(s.noise[m], noise, gain);
    }
    if (spec.double_talk_end > spec.double_talk_begin) {
        s.double_talk_begin = ToSamples(spec.double_talk_begin);
        // Clamped to the scene, so the copy of the talker below stays within the near-end buffers.
        s.double_talk_end = std::min(samples, ToSamples(spec.double_talk_end));
        const size_t length = s.double_talk_end - s.double_talk_begin;
        const Signal talker = scene::SpeechLike(length, spec.seed + kNearSeedOffset, spec.near_rms);
        const Channels arriving = scene::PlaneWave(talker, spec.near_azimuth);
        for (int m = 0; m < scene::kMicCount; ++m) {
            std::copy(arriving[m].begin(), arriving[m].end(), s.near[m].begin() + s.double_talk_begin);
        }
    }
    for (int m = 0; m < scene::kMicCount; ++m) {
        s.mics[m] = s.echo[m];
        scene::AddScaled(s.mics[m], s.near[m], 1.0);
        scene::AddScaled(s.mics[m], s.noise[m], 1.0);
    }
    return s;
}

// Feeds the scene hop by hop and returns one output channel per microphone, as long as the
// reference. When initialisation fails the output is silent and the optional results behind the
// pointers are left unwritten.
Channels RunEchoCanceller(const EchoScene& scene, int level, double* seconds_spent, bool drive_curve, float* drive_v,
                          float* drive_even) {
    const int mics = scene::kMicCount;
    const size_t samples = scene.ref.size();
    Channels out(mics, Signal(samples, 0.0f));

    AEC_Config config;
    config.aec_level = level;
    config.aec_fft_size = kFftSize;
    tagEC_Neon ec;
    std::memset(&ec, 0, sizeof(ec));
    if (ECInit_Neon(&ec, mics, 1, &config) != kEcOk) return out;
    ec.drive_on = drive_curve ? 1 : 0;

    ECRefHandOver hand_over{};
    std::vector<float> ref_hop(kHop + 1, 0.0f);
    std::vector<float> mic_hop(static_cast<size_t>(mics) * kHop);
    std::vector<float> result(2 * mics * kFftSize + mics, 0.0f);
    double spent = 0.0;
    // Whole hops alone are processed; up to 255 samples at the end of the scene stay zero in the
    // output.
    for (size_t start = 0; start + kHop <= samples; start += kHop) {
        std::copy(scene.ref.begin() + start, scene.ref.begin() + start + kHop, ref_hop.begin() + 1);
        for (int i = 0; i < kHop; ++i) {
            for (int m = 0; m < mics; ++m) mic_hop[i * mics + m] = scene.mics[m][start + i];
        }
        // The clock covers the two canceller calls and leaves out the interleaving before them and
        // the copying after them.
        const auto t0 = std::chrono::steady_clock::now();
        ECRunRef_Neon(&ec, ref_hop.data(), &hand_over);
        ECRunStep_Neon(&ec, mic_hop.data(), result.data(), &hand_over);
        spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (int m = 0; m < mics; ++m) {
            // Each microphone has a block of kFftSize values in result, and the output hop is
            // taken from its second half. For microphone 1 that is elements 768 to 1023.
            std::copy(result.begin() + m * kFftSize + kHop, result.begin() + (m + 1) * kFftSize,
                      out[m].begin() + start);
        }
    }
    // Read before ECUninitialize_Neon, while the canceller's state is still in place. The caller's
    // drive_v must have room for kDriveHalves values.
    if (drive_v != nullptr) std::copy(ec.drive_v, ec.drive_v + kDriveHalves, drive_v);
    if (drive_even != nullptr) *drive_even = ec.drive_even;
    ECUninitialize_Neon(&ec);
    if (seconds_spent != nullptr) *seconds_spent = spent;
    return out;
}

// Energies are summed over the microphones before the ratio is taken, so louder channels weigh
// more than in a mean of per-channel figures. Channels of e must be at least as long as those of d
// within the range. An input energy 1000 times the output's gives 30 dB.
double Erle(const Channels& d, const Channels& e, size_t begin, size_t end) {
    double dd = 0.0, ee = 0.0;
    for (size_t m = 0; m < d.size(); ++m) {
        for (size_t i = begin; i < end && i < d[m].size(); ++i) {
            dd += static_cast<double>(d[m][i]) * d[m][i];
            ee += static_cast<double>(e[m][i]) * e[m][i];
        }
    }
    return 10.0 * std::log10(dd / std::max(ee, 1e-30));
}

// Second-order filter with a double zero at 0 Hz, so a constant input decays to nothing. Its poles
// close to the unit circle keep the notch narrow.
Signal DcNotch(const Signal& x) {
    Signal y(x.size());
    float m0 = 0.0f, m1 = 0.0f;
    for (size_t i = 0; i < x.size(); ++i) {
        const float v = m0 + x[i];
        y[i] = kNotchRadius * v;
        // Takes the old m1, so the two state updates must stay in this order.
        m0 = m1 + 2.0f * (kNotchRadius * v - x[i]);
        m1 = x[i] - kNotchDen2 * v;
    }
    return y;
}

// Subtracts the known noise sample by sample, so out has to be time-aligned with the scene. A
// near-end talker inside the range would count as residual echo, which is why the range should
// avoid double talk.
double EchoAttenuation(const EchoScene& scene, const Channels& out, size_t begin, size_t end) {
    double echo = 0.0, residual = 0.0;
    for (size_t m = 0; m < out.size(); ++m) {
        // Filters the whole signal and not just the range, so for a later begin the filter's
        // start-up transient lies ahead of the measurement.
        const Signal e = DcNotch(scene.echo[m]);
        const Signal n = DcNotch(scene.noise[m]);
        for (size_t i = begin; i < end && i < out[m].size(); ++i) {
            const double r = static_cast<double>(out[m][i]) - n[i];
            echo += static_cast<double>(e[i]) * e[i];
            residual += r * r;
        }
    }
    return 10.0 * std::log10(echo / std::max(residual, 1e-30));
}

// Returns the end of the first window that reaches the threshold, without checking that later
// windows hold it; -1 means none did. At 16 kHz, a window of 16000 samples found at begin 4000
// gives 1.25 s. The window must be at least 4 samples, or the step would be 0.
double ConvergenceSeconds(const EchoScene& scene, const Channels& out, double threshold_db, size_t end, size_t window) {
    for (size_t begin = 0; begin + window <= end; begin += window / 4) {
        double echo = 0.0, noise = 0.0;
        for (int m = 0; m < scene::kMicCount; ++m) {
            echo += scene::Rms(scene.echo[m], begin, begin + window);
            noise += scene::Rms(scene.noise[m], begin, begin + window);
        }
        // The factor 10 on rms values is 20 dB. With so little echo the noise would bound the
        // ratio, and the window would say nothing about convergence.
        if (echo < 10.0 * noise) continue;  // a pause of the far end
        if (Erle(scene.mics, out, begin, begin + window) >= threshold_db) {
            return static_cast<double>(begin + window) / scene::kSampleRate;
        }
    }
    return -1.0;
}

// Whatever differs from the clean talker counts as residual: leftover echo, noise and damage to
// the speech. Lower is better, and a silent output scores 0 dB because the residual then equals
// the talker. The floors keep the result finite, and an empty span also gives 0 dB.
double NearEndDistortionDb(const EchoScene& scene, const Channels& out) {
    double talker = 0.0, residual = 0.0;
    for (int m = 0; m < scene::kMicCount; ++m) {
        for (size_t i = scene.double_talk_begin; i < scene.double_talk_end; ++i) {
            const double n = scene.near[m][i];
            const double r = out[m][i] - n;
            talker += n * n;
            residual += r * r;
        }
    }
    return 10.0 * std::log10(std::max(residual, 1e-30) / std::max(talker, 1e-30));
}

double ActiveRms(const Signal& x, size_t begin, size_t end) {
    end = std::min(end, x.size());
    if (begin >= end) return 0.0;
    // A range shorter than 20 ms is measured as one frame, so power holds at least one entry. A
    // partial frame at the end of a longer range is dropped.
    const size_t frame = std::min(kActiveFrame, end - begin);
    std::vector<double> power;
    for (size_t p = begin; p + frame <= end; p += frame) {
        double e = 0.0;
        for (size_t i = p; i < p + frame; ++i) e += static_cast<double>(x[i]) * x[i];
        power.push_back(e / static_cast<double>(frame));
    }
    const double loudest = *std::max_element(power.begin(), power.end());
    if (loudest <= 0.0) return 0.0;
    double acc = 0.0;
    size_t count = 0;
    // The comparison is between powers, so frames down to 10 dB below the loudest count. Powers
    // 100, 50 and 5 keep the first two and give sqrt(75), about 8.66. The loudest frame passes its
    // own test, so count is not 0.
    for (double p : power)
        if (p >= kActiveFloor * loudest) {
            acc += p;
            ++count;
        }
    return std::sqrt(acc / static_cast<double>(count));
}

DoubleTalkScene MakeDoubleTalkScene(const DoubleTalkSpec& spec) {
    DoubleTalkScene s;
    const size_t n = ToSamples(spec.seconds);
    // For 40 s, double talk runs from 12 to 22 s and from 28 s to the end, and the echo spans are
    // 4 to 12 s and 22.5 to 27.95 s.
    const double b1 = 0.30 * spec.seconds, e1 = 0.55 * spec.seconds, b2 = 0.70 * spec.seconds;
    s.double_talk = {{ToSamples(b1), ToSamples(e1)}, {ToSamples(b2), n}};
    // The minimum makes the first echo span empty, not reversed, in a scene too short to settle
    // before the first double talk.
    s.far_only = {{ToSamples(std::min(kDtSettleSeconds, b1)), ToSamples(b1)},
                  {ToSamples(e1 + kDtTailSeconds), ToSamples(b2 - kDtLeadSeconds)}};

    Signal talker(n, 0.0f);
    // Runs on across both stretches, so the second continues the talker's material where the first
    // stopped, looping when it runs out.
    size_t from = 0;
    for (const SampleSpan& dt : s.double_talk)
        for (size_t i = dt.begin; i < dt.end && !spec.talker.empty(); ++i)
            talker[i] = spec.talker[from++ % spec.talker.size()];
    Signal played(n, 0.0f);
    for (size_t i = 0; i < n && !spec.played.empty(); ++i) played[i] = spec.played[i % spec.played.size()];
    // Both reference channels carry the same signal, taken before the clipping below, so the
    // distortion reaches the echo alone.
    s.refs = Channels{played, played};
    if (spec.clip > 0.0) {
        const double limit = spec.clip * scene::Rms(played);
        for (float& v : played) v = static_cast<float>(limit * std::tanh(v / limit));
    }

    Channels direct;
    s.talker_mics = scene::Reverberant(talker, spec.talker_az, spec.talker_t60, Taps(spec.talker_t60),
                                       spec.seed + kDtTalkerRoomSeed, &direct);
    // Levels the talker by the direct path, not the reverberant sound. Each span's mean power is
    // weighted by its length, so the longer stretch counts for more.
    double direct2 = 0.0, spanned = 0.0;
    for (const SampleSpan& dt : s.double_talk) {
        const double r = ActiveRms(direct[0], dt.begin, dt.end);
        direct2 += r * r * static_cast<double>(dt.end - dt.begin);
        spanned += static_cast<double>(dt.end - dt.begin);
    }
    const double directRms = std::sqrt(direct2 / std::max(spanned, 1.0));
    // One gain for the microphones together keeps the level differences between them. A silent
    // talker is left unscaled to avoid dividing by zero.
    if (directRms > 0.0) {
        for (Signal& m : s.talker_mics)
            for (float& v : m) v = static_cast<float>(v * spec.talker_rms / directRms);
    }
    const Channels echo = scene::LoudspeakerEcho(played, scene::Loudspeaker{spec.speaker_az}, spec.echo_t60,
                                                 Taps(spec.echo_t60), spec.seed + kDtEchoRoomSeed, kDtEchoDelay);
    const double echoRms = ActiveRms(echo[0]);
    s.mics = s.talker_mics;
    // Levels are relative to talker_rms and set at microphone 0: echo_db of 20 makes the echo's
    // active rms ten times the talker's, and snr_db of 20 makes the noise a tenth of it.
    if (echoRms > 0.0) scene::AddScaled(s.mics, echo, spec.talker_rms * std::pow(10.0, spec.echo_db / 20.0) / echoRms);
    const Channels noise = scene::DiffuseNoise(n, spec.seed + kDtNoiseSeed, 1.0, true);
    scene::AddScaled(s.mics, noise, spec.talker_rms * std::pow(10.0, -spec.snr_db / 20.0) / scene::Rms(noise[0]));
    return s;
}

// Splits out, bin by bin, into what a least-squares fit on three neighbouring reference frames
// explains and what is left. One set of weights per bin serves all the spans, so an echo path that
// changes between them lands partly in the rest. With three frames or fewer, the three weights can
// match almost anything, so the spans should hold many more.
CoherentParts CoherentPart(const Signal& out, const Signal& ref, const std::vector<SampleSpan>& spans) {
    const std::vector<size_t> at = FrameStarts(spans);
    std::vector<long> starts;
    // Three reference frames for each output frame, earliest first; the indexing below depends on
    // this order.
    for (size_t p : at)
        for (int l = -1; l <= 1; ++l) starts.push_back(static_cast<long>(p) + l * kCohHop);
    std::vector<long> own(at.begin(), at.end());
    Stft stft;
    const std::vector<Complex> x = stft.Frames(ref, starts);  // frame f, lag l at (3 f + l + 1)
    const std::vector<Complex> y = stft.Frames(out, own);
    CoherentParts parts;
    for (int k = 0; k < kCohBins; ++k) {
        Complex a[kCohLags][kCohLags] = {}, b[kCohLags] = {}, h[kCohLags] = {};
        for (size_t f = 0; f < at.size(); ++f) {
            // Points at bin k of the earliest of the three frames; the next two lie kCohBins
            // apart.
            const Complex* xf = &x[(kCohLags * f) * kCohBins + k];
            const Complex yf = y[f * kCohBins + k];
            for (int i = 0; i < kCohLags; ++i) {
                const Complex xi = xf[static_cast<size_t>(i) * kCohBins];
                // Builds the normal equations of the fit: b correlates the reference frames with
                // the output, and a correlates them with each other.
                b[i] += std::conj(xi) * yf;
                for (int j = 0; j < kCohLags; ++j) a[i][j] += std::conj(xi) * xf[static_cast<size_t>(j) * kCohBins];
            }
        }
        SolveSmall(a, b, h);
        for (size_t f = 0; f < at.size(); ++f) {
            const Complex* xf = &x[(kCohLags * f) * kCohBins + k];
            Complex fit = 0.0;
            for (int i = 0; i < kCohLags; ++i) fit += h[i] * xf[static_cast<size_t>(i) * kCohBins];
            const Complex yf = y[f * kCohBins + k];
            // This is the middle frame, aligned with the output's, so the reference energy is not
            // counted once per lag.
            parts.reference += std::norm(xf[kCohBins]);
            parts.coherent += std::norm(fit);
            parts.rest += std::norm(yf - fit);
        }
    }
    return parts;
}

// Uses the same frames, window and bins as CoherentPart, so the results compare directly: for the
// same output, coherent plus rest comes to this energy, apart from the solver's tiny ridge.
double StftEnergy(const Signal& x, const std::vector<SampleSpan>& spans) {
    const std::vector<size_t> at = FrameStarts(spans);
    Stft stft;
    const std::vector<Complex> spec = stft.Frames(x, std::vector<long>(at.begin(), at.end()));
    double e = 0.0;
    for (const Complex& c : spec) e += std::norm(c);
    return e;
}

}  // namespace corvane::aec_scene
