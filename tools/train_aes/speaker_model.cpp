// The loudspeakers' curves.
#include "speaker_model.h"

#include <algorithm>
#include <cmath>

#include "train_scene.h"

namespace corvane::trainaes {
namespace {

// Bends a driven signal the way a chosen loudspeaker would. Play picks one curve per kind: the
// clips and the sigmoid shape each sample by itself, while the even-order bend and the resonance
// run through Biquad and so depend on earlier samples too. Whole signals go in and come out, and
// no filter state is kept between calls.
constexpr double kPi = 3.14159265358979323846;

// Direct form I over the whole signal, in double.
Signal Biquad(const Signal& x, const double b[3], const double a[3]) {
    Signal y(x.size());
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        // Dividing by a[0] here lets callers pass coefficients that are not normalised, as
        // Resonance does.
        const double v = (b[0] * x[i] + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2) / a[0];
        x2 = x1;
        x1 = x[i];
        y2 = y1;
        // The feedback keeps the double, so the rounding to float does not run back into the
        // filter.
        y1 = v;
        y[i] = float(v);
    }
    return y;
}

// The peaking filter of the audio equaliser cookbook: kResonanceDb at kResonanceHz, 0 dB at DC and Nyquist.
Signal Resonance(const Signal& x) {
    // Over 40, not 20: the gain at the peak is amp / (1 / amp) = amp^2, so 10 dB gives amp 1.778
    // and a peak gain of 3.162.
    const double amp = std::pow(10.0, kResonanceDb / 40.0);
    const double w0 = 2.0 * kPi * kResonanceHz / corvane::scene::kSampleRate;
    const double alpha = std::sin(w0) / (2.0 * kResonanceQ);
    const double b[3] = {1.0 + alpha * amp, -2.0 * std::cos(w0), 1.0 - alpha * amp};
    const double a[3] = {1.0 + alpha / amp, -2.0 * std::cos(w0), 1.0 - alpha / amp};
    return Biquad(x, b, a);
}

// The squared tanh is the same for either sign of x, which makes the added term even: at level
// 6000, x = 3000 and x = -3000 both add about 641 before the DC is taken off. The level must not
// be 0.
Signal Even(const Signal& x, double level) {
    Signal bend(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const double t = std::tanh(double(x[i]) / level);
        bend[i] = float(0.5 * level * t * t);
    }
    // A loudspeaker radiates no DC: the even term's mean is taken off as it comes.
    const double b[3] = {1.0, -1.0, 0.0}, a[3] = {1.0, -kDcBlockPole, 0.0};
    const Signal ac = Biquad(bend, b, a);
    Signal y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = float(double(x[i]) + ac[i]);
    return y;
}

Signal Sigmoid(const Signal& x, double fraction) {
    double peak = 0.0;
    for (float v : x) peak = std::max(peak, double(std::fabs(v)));
    const double cut = fraction * peak;
    Signal y(x.size(), 0.0f);
    // A silent signal has no cut to divide by and stays silent.
    if (cut <= 0.0) return y;
    for (size_t i = 0; i < x.size(); ++i)
        y[i] = float(cut * AsymmetricSigmoid(std::clamp(double(x[i]) / cut, -1.0, 1.0)));
    return y;
}

}  // namespace

const char* SpeakerModelName(SpeakerModel kind) {
    switch (kind) {
    case SpeakerModel::kLinear: return "linear";
    case SpeakerModel::kSoftClip: return "soft clip";
    case SpeakerModel::kHardClip: return "hard clip";
    case SpeakerModel::kOneSided: return "one-sided clip";
    case SpeakerModel::kEven: return "even order";
    case SpeakerModel::kResonant: return "resonance + clip";
    case SpeakerModel::kSigmoid: return "asym. sigmoid";
    }
    return "?";
}

double DefaultLevel(SpeakerModel kind, double rms) {
    switch (kind) {
    case SpeakerModel::kLinear: return 0.0;
    case SpeakerModel::kSoftClip: return 0.8 * rms;
    case SpeakerModel::kHardClip:
    case SpeakerModel::kOneSided:
    case SpeakerModel::kResonant: return rms;
    case SpeakerModel::kEven: return 2.0 * rms;
    case SpeakerModel::kSigmoid: return 0.8;
    }
    return 0.0;
}

// Sigmoid clamps u to -1..1, where v keeps the sign of u. The two sides differ widely: u = 1 gives
// about 3.93, u = -1 about -1.69.
double AsymmetricSigmoid(double u) {
    const double v = 1.5 * u - 0.3 * u * u;
    const double a = v > 0.0 ? 4.0 : 0.5;
    return 4.0 * (2.0 / (1.0 + std::exp(-a * v)) - 1.0);
}

Signal Play(SpeakerModel kind, const Signal& x, double level) {
    Signal y = x;
    switch (kind) {
    case SpeakerModel::kLinear: break;
    case SpeakerModel::kSoftClip: y = SoftClip(x, level); break;
    case SpeakerModel::kHardClip:
        for (float& v : y) v = float(std::clamp(double(v), -level, level));
        break;
    case SpeakerModel::kOneSided:
        for (float& v : y) v = float(std::min(double(v), level));
        break;
    case SpeakerModel::kEven: y = Even(x, level); break;
    // The resonance comes first, so its boost near kResonanceHz drives the clip harder.
    case SpeakerModel::kResonant: y = SoftClip(Resonance(x), level); break;
    case SpeakerModel::kSigmoid: y = Sigmoid(x, level); break;
    }
    return y;
}

}  // namespace corvane::trainaes
