// Scenes in which the loudspeaker's echo path changes while it plays: its room's tail drawn anew, the
// direct path too, or the loudspeaker moved; the change while it plays or inside a pause; no talker, or
// one who starts just after. Drawn per set of scene_split.h. Test and tool code only; never linked
// into a product.
#pragma once

#include <cstdint>

#include "path_change.h"
#include "scene_split.h"
#include "speaker_model.h"
#include "train_scene.h"

namespace corvane::trainaes {

constexpr double kPathSpeakerRms = 3000.0;  // the loudspeaker's signal (its reference), 16-bit scale

struct PathParams {
    uint32_t seed = 0;
    double seconds = 12.0;
    SpeakerModel model = SpeakerModel::kLinear;
    double model_level = 0.0;  // Play's level
    PathChange change = PathChange::kTail;
    double change_s = 0.0;  // when the path changes (0: never)
    double pause_s = 0.0;   // the loudspeaker stays silent this long from pause_begin_s (0: no pause)
    double pause_begin_s = 0.0;
    corvane::scene::Loudspeaker before, after;  // the loudspeaker's point before and after the change
    double echo_t60 = 0.4;
    double tail_share = 0.5;    // the tail's share of the echo's energy at mic 0 on the first path
    double echo_dbfs = -17.0;   // the first path's echo at mic 0, rms over the scene against 32768
    double noise_dbfs = -55.0;  // diffuse pink noise, rms at mic 0 against 32768
    double talker_az = 0.0;     // where a talker stands (and the beams look)
    double talker_t60 = 0.3;
    double talker_after_s = 0.5;  // a talker starts this long after the new path is first heard
    double talker_db = -5.0;      // its rms at mic 0 over the echo's
};

// Scene `index` (< kSetScenes) of a set: the set's loudspeakers, the kinds of change and the two
// timings (while playing, in a pause) in turn, so that any PathCombinations(set) scenes in a row hold
// each combination once; the rest is drawn from the scene's seed. 12 s, the change at 6-7 s.
PathParams DrawPathParams(SceneSet set, int index);
int PathCombinations(SceneSet set);
// The hard scene on the set's hard seed: 16 s, no talker, diffuse noise at -55 dBFS, echo at -17 dBFS,
// every tap of the room's tail (T60 0.5 s, 70 % of the echo's energy) drawn anew at 6 s while the
// direct path stays; the loudspeaker soft-clipped at 0.8 of its rms, or `model`'s at its default level.
PathParams HardPathParams(SceneSet set, SpeakerModel model = SpeakerModel::kSoftClip);

struct PathScene {
    TrainScene s;           // what a system takes (talker_mics silent without a talker)
    Channels echo;          // the echo's part of the microphones
    Channels echo_direct;   // the direct sound's part of that
    double heard_s = 0.0;   // where the new path is first heard: the change, or the pause's end
    double talker_s = 0.0;  // where the talker starts, when it speaks
};
PathScene MakePathScene(const PathParams& p, bool talker);

}  // namespace corvane::trainaes
