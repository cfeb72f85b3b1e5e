// Measures what the array engine made of a stretch-laid-out scene: echo suppression in the
// far-end-only stretches, noise suppression in the quiet stretches and the talker's level in
// the talker-only stretches, each against microphone 0. Test and demo code only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "scene.h"

namespace corvane::demo {

using corvane::scene::Signal;
using corvane::scene::Stretch;

// The offset at which `out` follows `ref`: out[j] best matches ref[j - lag], searched over
// -max_lead <= lag <= max_lag samples (envelopes first, then sample by sample).
long FindLag(const Signal& out, const Signal& ref, long max_lag, long max_lead = 0);

struct Suppression {
    long lag = 0;            // output sample j carries scene sample j - lag
    double echo_db = 0.0;    // mic 0 over output, far-end-only stretches after the first
    double noise_db = 0.0;   // mic 0 over output, quiet stretches
    double talker_db = 0.0;  // output over mic 0, talker-only stretches
    bool complete = false;   // every measured stretch lay inside the output
};

// Levels over the stretches, leaving out the first settle_s seconds of each (adaptation, the
// echo canceller's hold, the room's tail).
Suppression Measure(const Signal& out, const Signal& mic0, const std::vector<Stretch>& stretches, long lag,
                    double settle_s);

// "echo -31.2 dB, noise -9.8 dB, talker -1.5 dB (output lag 1280 samples)".
std::string Describe(const Suppression& s);

}  // namespace corvane::demo
