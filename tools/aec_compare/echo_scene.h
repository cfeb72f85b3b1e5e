// Echo scenes for the echo canceller's tests, benchmark and comparison tool: a
// loudspeaker signal through a decaying random room response into the six microphones,
// a noise floor, an optional near-end talker, and the measures taken on the result.
// Test and tool code only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scene.h"

namespace corvane::aec_scene {

using scene::Channels;
using scene::Signal;

struct EchoSceneSpec {
    double seconds = 30.0;
    double far_rms = 2000.0;  // loudspeaker reference; the microphones peak near 20000
    size_t room_taps = 1024;  // echo path length per microphone
    double room_t60 = 0.25;   // seconds
    size_t echo_delay = 32;   // samples from loudspeaker to the direct path
    double echo_to_noise_db = 30.0;
    double double_talk_begin = 20.0;  // seconds; no near-end talker when begin >= end
    double double_talk_end = 24.0;
    double near_rms = 2000.0;
    double near_azimuth = 60.0;
    bool white_far_end = false;  // white noise at far_rms instead of the speech-like signal
    double speaker_clip =
        0.0;  // the loudspeaker soft-clips (limit * tanh(x / limit)) at this limit over far_rms; 0: linear
    bool speaker_one_sided = false;  // the soft clip bends the positive half only, the negative passes as it comes
    // The loudspeaker adds an even term, limit/2 * tanh(x / limit)^2 with its DC taken off, at this
    // limit over far_rms (after any clip); 0: none.
    double speaker_even = 0.0;
    uint32_t seed = 1;
};

struct EchoScene {
    Signal ref;                    // loudspeaker reference
    Channels echo;                 // echo at each microphone
    Channels near;                 // near-end talker at each microphone (silent outside double talk)
    Channels noise;                // noise floor at each microphone
    Channels mics;                 // what the microphones capture: echo + near + noise
    size_t double_talk_begin = 0;  // samples
    size_t double_talk_end = 0;
};

EchoScene MakeEchoScene(const EchoSceneSpec& spec);

// Runs the scene through the array engine's echo canceller (6 microphones, one
// reference, the given level and FFT size), hop by hop as the engine does; returns the
// echo-cancelled microphones. *seconds_spent, when given, receives the processing time;
// drive_curve off keeps the reference as it comes; drive_v[0] and [1], when given, receive the
// curve's final bends of the positive and the negative half.
Channels RunEchoCanceller(const EchoScene& scene, int level, double* seconds_spent = nullptr, bool drive_curve = true,
                          float* drive_v = nullptr, float* drive_even = nullptr);

// 10*log10(sum d^2 / sum e^2) over [begin, end) samples, summed over the channels.
double Erle(const Channels& d, const Channels& e, size_t begin, size_t end);

// The microphone DC notch that both compared cancellers run first (pole radius 0.982 at
// 16 kHz), so that a component of the microphone signal can be followed to the output.
Signal DcNotch(const Signal& x);

// Attenuation of the echo alone, without the noise floor that bounds the ERLE: the
// output of a linear canceller is notch(echo + noise) - echo estimate, so the residual
// echo is the output minus the notched noise. 10*log10(sum notch(echo)^2 / sum residual^2)
// over [begin, end), summed over the channels; only meaningful without a near-end talker.
double EchoAttenuation(const EchoScene& scene, const Channels& out, size_t begin, size_t end);

// Seconds from the start to the end of the first far-end-active window of `window`
// samples whose echo return loss enhancement reaches `threshold_db` (a window is active
// when its echo is 20 dB above the noise floor); -1 when none does before `end`.
double ConvergenceSeconds(const EchoScene& scene, const Channels& out, double threshold_db, size_t end,
                          size_t window = 8000);

// Residual of the near-end talker in the output over double talk, relative to the
// talker: 10*log10(sum (out - near)^2 / sum near^2), summed over the channels.
double NearEndDistortionDb(const EchoScene& scene, const Channels& out);

// [begin, end) in samples.
struct SampleSpan {
    size_t begin = 0;
    size_t end = 0;
};

// Active level: the rms over the whole 20-ms frames of [begin, end) within 40 dB of the loudest, so
// that the pauses of speech or music do not lower it (the music generator's measure). 0 for silence.
double ActiveRms(const Signal& x, size_t begin = 0, size_t end = SIZE_MAX);

// Double talk with a spoken talker while the loudspeaker plays throughout: loudspeaker only for the
// first 30 % of the scene, double talk to 55 %, loudspeaker only to 70 %, double talk to the end.
// The talker is a reverberant source at its own angle; the loudspeaker, a few centimetres from the
// array at speaker_az, plays 32 samples after its reference (the converters) through a room of its
// own, optionally soft-clipped before the room.
struct DoubleTalkSpec {
    double seconds = 20.0;
    Signal talker;             // what the talker says, cut into the double-talk stretches (looped if short)
    Signal played;             // the loudspeaker's reference, looped over the whole scene
    double talker_rms = 3000;  // active rms of the talker's direct sound at microphone 0
    double echo_db = 6.0;      // active rms of the loudspeaker's whole echo at mic 0 over the talker's direct sound
    double snr_db = 60.0;      // talker's direct sound over diffuse pink noise at mic 0
    double clip = 0.0;         // soft-clipping limit (limit * tanh(x / limit)) over the reference's rms; 0: linear
    double talker_az = 60.0, talker_t60 = 0.4, speaker_az = 0.0, echo_t60 = 0.3;
    uint32_t seed = 1;
};

struct DoubleTalkScene {
    Channels mics;                        // talker + echo + noise
    Channels talker_mics;                 // the talker's part of it
    Channels refs;                        // the two references (the reference before any clipping)
    std::vector<SampleSpan> far_only;     // loudspeaker alone, after the canceller's first 4 s and 0.5 s
                                          // after a double-talk stretch (the talker's room tail), to
                                          // 50 ms before the next
    std::vector<SampleSpan> double_talk;  // the talker over the loudspeaker
};

DoubleTalkScene MakeDoubleTalkScene(const DoubleTalkSpec& spec);

// The part of `out` coherent with `ref`: per bin of a 512-point STFT (Hann window, hop 256) over the
// frames inside `spans`, the least-squares fit of out's spectra by ref's through a three-tap filter
// across frames (lags -1, 0, +1 hop), so a system's delay within a hop and a short response pass as
// coherent while a gain that varies from frame to frame does not. Energies in that STFT domain.
struct CoherentParts {
    double reference = 0.0;  // ref's energy over the frames
    double coherent = 0.0;   // the fitted part of out
    double rest = 0.0;       // out less the fitted part
};
CoherentParts CoherentPart(const Signal& out, const Signal& ref, const std::vector<SampleSpan>& spans);
// x's energy over the same frames as CoherentPart's.
double StftEnergy(const Signal& x, const std::vector<SampleSpan>& spans);

}  // namespace corvane::aec_scene
