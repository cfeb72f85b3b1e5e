// What the engine keeps of the neural masks' output while the loudspeaker plays: the floor under
// the masks' gains, the talker guard on the wake beams, the stretch of the chief beam's masks and the
// output gate, each held against the canceller's echo estimate of the same bin.
#pragma once

#include "ivVecMath.h"

namespace outgate {

// While the loudspeaker plays, what the canceller and the suppressors leave of it comes out far
// under the canceller's echo estimate, and a wake-word model that takes the level out of its
// features hears it as a talker; a talker the board must hear comes out near the estimate or
// above it. Output bins more than 6 dB under the estimate (a power ratio of 1/4) are dropped. A
// talker far under a loud loudspeaker loses bins to it, but a softer gate, which scaled the bins
// by their distance to the estimate, let the loudspeaker's own keyword wake the board far more
// often and missed more of the talker's keywords, not fewer.
constexpr float kEchoGate = 0.25f;
// After a second with the loudspeaker quiet the board may have been moved: the canceller's filter
// can hold a room that is gone, and for its first second or so on a new room it leaves much of the
// playback in the wake beams, words included. For kCaeOnsetFrames after the loudspeaker starts again
// (CAEPlaybackRun), their output bins less than 4.6 dB under the echo estimate (a power ratio of
// 0.35) are dropped too, so that fewer of the loudspeaker's own keywords wake the board. A higher
// ratio takes more of those but also more of a talker who starts the keyword with the playback;
// this one leaves that talker's misses nearly where they were without the onset gate. While the
// playback runs on, nothing changes.
constexpr float kOnsetEchoGate = 0.35f;
// The chief beam, which the host records, is gated against the echo estimate held over the frames
// before too, falling by this factor a frame (32 ms; -1.5 dB, about 48 dB a second). Between the
// loudspeaker's syllables and notes the canceller's estimate of a bin falls at once, while what it
// left of that echo (the room's tail beyond its filter, its error after a path change or a clipped
// peak) dies away more slowly, and the plain gate let bursts of it through. Held so, every
// held-out scene loses more of that echo and none less, for little of a talker in double talk; a
// slower fall takes more echo still, at a higher cost to the talker. The wake beams keep the plain
// gate: a held estimate there takes far more of the talker's keywords said over the playback than
// of what the loudspeaker could wake.
constexpr float kEchoHoldDecay = 0.7f;
// A held echo power under this is 0 (what a silence leaves of the hold would be subnormal).
constexpr float kHeldEchoFloor = ivvec::kHeldPowerFloor;
// While the canceller's filter is adrift of a moved echo path, the echo it misses stands near its
// estimate or over it, where a converged filter leaves it far under: the chief beam's gate then drops
// every bin not 6 dB over the held estimate (a power ratio of 4). A talker who starts in that second
// loses the bins the echo covers.
constexpr float kAdriftEchoGate = 4.0f;
// The mark ends while the canceller may still be short of the new path, and the chief beam's own
// stages take over from the gate at once: the harder gate stays this many frames (16 ms each, about
// as long as the mark's own hold) past the last frame marked adrift, so that the hand-over lets no
// burst of echo through.
constexpr int kAdriftGateFrames = 64;
// The least gain of the neural masks; 0 leaves them as they are. A floor was meant to keep a talker
// the masks took with the echo, but on the double-talk scenes it kept no measurable talker on the
// chief or the wake beams and let more echo through on the chief beam; the wake beams' talker is
// kept by the talker guard below.
constexpr float kMaskFloor = 0.0f;
// What the canceller leaves of the loudspeaker is seldom louder than the echo it estimates, so a
// bin of a wake beam that stands 6 dB over the estimate before the masks (a power ratio of 4) is
// most likely the talker's: a harmonic of a voice over the playback, which the masks took with
// the echo around it, above all while the canceller was still learning the room. The masks
// leave such a bin at least -10.5 dB.
constexpr float kTalkerGuard = 4.0f;
constexpr float kTalkerGuardGain = 0.3f;
// The masks seldom reach 1 even where the talker stands far over the echo: their sigmoid, trained
// on ratio masks, falls short of its top, and the neural stage takes part of a talker in double
// talk on the chief beam. A bin of the chief beam over the estimate before the masks has its gain
// divided by 0.8, at most to 1: the talker is kept better, and the echo taken off while the talker
// is silent stays nearly where it was. Every bin over the estimate is stretched (a ratio of 1),
// which keeps a little more of the talker than bins further over it for a little of the linear
// echo. A higher ratio was needed while the canceller did not learn a saturating loudspeaker's
// drive curve: what it left of that echo after a path change stood over the estimate and was
// lifted with the talker. The wake beams keep the talker guard.
constexpr float kChiefStretchRatio = 1.0f;
constexpr float kChiefStretch = 0.8f;

// Bins of an output spectrum whose power is under `ratio` times the echo estimate's are echo
// the canceller and the suppressors left: they are set to 0. No echo estimate, no change.
void GateUnderEcho(float *re, float *im, const float *echoRe, const float *echoIm, float ratio, int n);
// GateUnderEcho against `held`, per bin the larger of the estimate's power and `decay` times the
// held power of the frame before, updated in place (zeros before the first frame), or 0 under
// kHeldEchoFloor. An estimate that is not a number leaves the held power as it fell.
void GateUnderHeldEcho(float *re, float *im, const float *echoRe, const float *echoIm, float *held, float decay,
                       float ratio, int n);
// Bins whose power before the masks (preRe, preIm) exceeds `ratio` times the echo estimate's
// are set to `gain` times what they were before the masks wherever the masks took more.
void GuardOverEcho(float *re, float *im, const float *preRe, const float *preIm, const float *echoRe,
                   const float *echoIm, float ratio, float gain, int n);
// Bins whose power before the masks (preRe, preIm) exceeds `ratio` times the echo estimate's have
// the masks' gain divided by `stretch`, at most to what they were before the masks.
void StretchOverEcho(float *re, float *im, const float *preRe, const float *preIm, const float *echoRe,
                     const float *echoIm, float ratio, float stretch, int n);

}  // namespace outgate
