// What a loudspeaker makes of the signal it is driven with: a linear one and the ways small ones
// bend, one function of the whole driven signal each, for the scenes the trainer and the echo
// benchmarks draw. Test and tool code only; never linked into a product.
#pragma once

#include "scene.h"

namespace corvane::trainaes {

using corvane::scene::Signal;

enum class SpeakerModel {
    kLinear,    // x
    kSoftClip,  // level * tanh(x / level), as SoftClip
    kHardClip,  // x cut at +-level
    kOneSided,  // x cut at +level only
    kEven,      // x + level/2 * tanh(x / level)^2 with its DC taken off by kDcBlockPole: a second-order
                // bend (x + x^2 / (2 level) while x is small) that stays monotonic and bounded
    kResonant,  // a resonance (peaking biquad at kResonanceHz, kResonanceQ, kResonanceDb), then the soft clip
    kSigmoid,   // cut at level times the signal's peak, then the asymmetric sigmoid of AsymmetricSigmoid
                // on the cut signal over its cut level, scaled back by that level
};
constexpr SpeakerModel kSpeakerModels[] = {SpeakerModel::kLinear,   SpeakerModel::kSoftClip, SpeakerModel::kHardClip,
                                           SpeakerModel::kOneSided, SpeakerModel::kEven,     SpeakerModel::kResonant,
                                           SpeakerModel::kSigmoid};

constexpr double kDcBlockPole = 0.995;  // (1 - z^-1) / (1 - kDcBlockPole z^-1): a corner near 13 Hz
constexpr double kResonanceHz = 400.0;
constexpr double kResonanceQ = 2.5;
constexpr double kResonanceDb = 10.0;  // the resonance's gain at kResonanceHz (0 dB far from it)

const char* SpeakerModelName(SpeakerModel kind);

// Each loudspeaker's level when a scene does not draw one, for a signal of the given rms: the soft clip
// at 0.8 of the rms (the hard scene of the echo benchmarks), the sigmoid's cut at 0.8 of the peak.
double DefaultLevel(SpeakerModel kind, double rms);

// What the loudspeaker plays for the drive x. `level` is on the 16-bit scale (the clip or the bend's
// limit), except for kSigmoid, where it is the cut as a fraction of x's largest magnitude.
Signal Play(SpeakerModel kind, const Signal& x, double level);

// b(u) = 4 (2 / (1 + exp(-a v)) - 1) with v = 1.5 u - 0.3 u^2, a = 4 where v > 0 and 0.5 elsewhere.
double AsymmetricSigmoid(double u);

}  // namespace corvane::trainaes
