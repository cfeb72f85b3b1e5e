// The training recipe of the neural suppressor: rooms with a talker, a loudspeaker that saturates
// and whose echo path changes, diffuse and point noise, all drawn from one seed. Test and tool
// code only; never linked into a product.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "path_change.h"
#include "scene.h"
#include "speaker_model.h"

namespace corvane::trainaes {

using corvane::scene::Channels;
using corvane::scene::Signal;

// What a seed drew; written beside the dumps so a scene can be rebuilt and described.
struct SceneParams {
    uint32_t seed = 0;
    double seconds = 0.0;
    double talker_az = 0.0;    // degrees
    double talker_t60 = 0.0;   // seconds
    double speaker_az = 0.0;   // the loudspeaker before the path change
    double speaker_az2 = 0.0;  // and after it
    double echo_t60 = 0.0;
    double echo_db = 0.0;            // echo at mic 0 against the talker's level
    double clip_level = 0.0;         // soft-clipping level over the loudspeaker signal's rms (0: linear)
    double path_change_s = 0.0;      // when the echo path changes (0: never)
    double snr_db = 0.0;             // talker over noise at mic 0
    double point_noise_share = 0.0;  // part of the noise power from a point source
    double point_noise_az = 0.0;
    int chief_beam = 0;               // the fixed beam nearest the talker
    double talker_gain_db = 0.0;      // the talker's level against 3000 rms
    bool pink_noise = true;           // the diffuse noise's colour (else white)
    bool point_noise_speech = false;  // the point source babbles (else pink noise)
    bool throughout = false;          // the loudspeaker plays throughout (music, a radio): never drawn
    // A path scene (drawn only when asked for): the loudspeaker one of the training side's models of
    // speaker_model.h in place of the soft clip, and one change of path_change.h's kinds at path_change_s,
    // while it plays or inside a pause of it.
    bool path_scene = false;
    SpeakerModel speaker = SpeakerModel::kLinear;
    double speaker_level = 0.0;  // Play's level
    PathChange change = PathChange::kMoved;
    double pause_s = 0.0;  // the loudspeaker stays silent this long from pause_begin_s (0: no pause)
    double pause_begin_s = 0.0;
    // The loudspeaker's point before and after the change, besides its azimuth.
    double speaker_dist = corvane::scene::Loudspeaker{}.distance_m,
           speaker_below = corvane::scene::Loudspeaker{}.below_m;
    double speaker_dist2 = speaker_dist, speaker_below2 = speaker_below;
};

struct TrainScene {
    SceneParams p;
    Channels mics;         // the mixture at the six microphones
    Channels talker_mics;  // the talker's part of it
    Channels refs;         // the two references: the loudspeaker signal before its saturation
    Signal talker;         // the talker at its source
    std::vector<corvane::scene::Stretch> stretches;
};

// The parameters `seed` draws: the talker and the loudspeaker anywhere around the array, T60
// 0.1-0.6 s, echo -5..10 dB against the talker, half the scenes soft-clipped, most with one echo
// path change, SNR -5..20 dB of diffuse and point noise. With `path_scenes` a share of the seeds
// (kPathSceneShare) becomes a path scene; the draws of the rest, and every draw before it, stay as
// they are without.
constexpr double kPathSceneShare = 0.5;
SceneParams DrawParams(uint32_t seed, double seconds, bool path_scenes = false);
// The scene of those parameters (`seed` and `seconds` taken from them).
TrainScene MakeScene(const SceneParams& p, const Signal& talker, const Signal& speaker);
// MakeScene(DrawParams(seed, seconds), ...): a scene drawn from `seed`. The talker speaks `talker`,
// the loudspeaker plays `speaker` (each looped or cut to the scene's length; empty: the synthetic
// speech-like signal). With `throughout` the loudspeaker never stops, so the talker only ever speaks
// over it: the quiet and talker-only stretches become far-end-only and double talk.
TrainScene MakeTrainScene(uint32_t seed, double seconds, const Signal& talker, const Signal& speaker,
                          bool throughout = false, bool path_scenes = false);

// Soft clipping: limit * tanh(x / limit).
Signal SoftClip(const Signal& x, double limit);

// "seed=.. talker_az=.. ..." on one line.
std::string Describe(const SceneParams& p);

}  // namespace corvane::trainaes
