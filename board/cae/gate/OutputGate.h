// What the engine keeps of the neural masks' output while the loudspeaker plays: the floor under
// the masks' gains, the talker guard on the wake beams and the output gate, each held against the
// canceller's echo estimate of the same bin.
#pragma once

namespace outgate {

// While the loudspeaker plays, what the canceller and the suppressors leave of it comes out far
// under the canceller's echo estimate, and a wake-word model that takes the level out of its
// features hears it as a talker. A talker who speaks over a loud loudspeaker comes out under the
// estimate too, though less far: dropping every bin 6 dB under it took a talker 10-20 dB under the
// echo off the wake beams (about 5 dB of the talker's level at an echo 20 dB over the talker).
// So the gate starts 12 dB under the estimate (a power ratio of 1/16) and is soft: a bin under
// that ratio keeps its power times its own distance to it (a bin 10 dB under the ratio comes out
// 20 dB under), which sinks residual echo far under the estimate and leaves a talker near it.
constexpr float kEchoGate = 0.0625f;
// The least gain of the neural masks; 0 leaves them as they are. A floor of -20 dB was meant to
// keep a talker the masks took with the echo, but on the double-talk scenes it kept no measurable
// talker (within 0.1 dB on the chief and the wake beams) and let 7-12 dB more echo through on the
// chief beam, whose output no gate of its own cleans up as far; the wake beams' talker is kept by
// the talker guard below.
constexpr float kMaskFloor = 0.0f;
// What the canceller leaves of the loudspeaker is seldom louder than the echo it estimates, so a
// bin of a wake beam that stands 6 dB over the estimate before the masks (a power ratio of 4) is
// most likely the talker's: a harmonic of a voice over the playback, which the masks took with
// the echo around it, above all while the canceller was still learning the room. The masks
// leave such a bin at least -10.5 dB.
constexpr float kTalkerGuard = 4.0f;
constexpr float kTalkerGuardGain = 0.3f;

// Bins of an output spectrum whose power P is under `ratio` times the echo estimate's power E are
// mostly echo the canceller and the suppressors left: their amplitude is scaled by
// sqrt(P / (ratio E)). No echo estimate, no change.
void GateUnderEcho(float *re, float *im, const float *echoRe, const float *echoIm, float ratio, int n);
// Bins whose power before the masks (preRe, preIm) exceeds `ratio` times the echo estimate's
// are set to `gain` times what they were before the masks wherever the masks took more.
void GuardOverEcho(float *re, float *im, const float *preRe, const float *preIm, const float *echoRe,
                   const float *echoIm, float ratio, float gain, int n);

}  // namespace outgate
