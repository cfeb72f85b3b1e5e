// Which scenes choose a setting and which report it: the tuning and the measuring set each draw from
// seeds of their own, and some loudspeakers and rooms are drawn by the measuring set alone, so that a
// figure on the measuring set also shows what no tuning (and no training) has seen. The trainer reads
// the same table: its scenes must never draw what is measure-only. Test and tool code only.
#pragma once

#include <cstdint>

#include "speaker_model.h"

namespace corvane::trainaes {

enum class SceneSet { kTune, kMeasure };

struct SetSeeds {
    uint32_t first;  // drawn scene i has seed first + i, for i < kSetScenes
    uint32_t hard;   // the set's fixed hard scenes
};
constexpr uint32_t kSetScenes = 899;
constexpr SetSeeds kTuneSeeds = {3001, 3901};
constexpr SetSeeds kMeasureSeeds = {4001, 4901};
constexpr SetSeeds Seeds(SceneSet set) { return set == SceneSet::kTune ? kTuneSeeds : kMeasureSeeds; }

// The double-talk table's tuning scenes (suppression_report --table dt --set tune) draw seeds
// kDtTuneFirst on, at most kDtTuneScenes of them, which neither path set nor any trainer draws; its
// measuring scenes are the trainer's held-out seeds.
constexpr uint32_t kDtTuneFirst = 3951;
constexpr uint32_t kDtTuneScenes = 40;

// Echo rooms' T60 in seconds: both sets draw from the shared band (within the trainer's 0.1-0.6 s),
// the measuring set also from the band above it.
constexpr double kSharedT60[2] = {0.2, 0.6};
constexpr double kMeasureOnlyT60[2] = {0.6, 0.9};
constexpr bool MeasureOnlyT60(double t60) { return t60 > kSharedT60[1]; }

// The loudspeakers with memory and the asymmetric sigmoid are for measuring only.
constexpr bool MeasureOnly(SpeakerModel kind) {
    return kind == SpeakerModel::kResonant || kind == SpeakerModel::kSigmoid;
}

}  // namespace corvane::trainaes
