// suppression_report's echo path change table: each system on the path change scenes of one set
// (tools/train_aes path_scene.h), the echo removed window by window after the change and over the
// scene, per loudspeaker, per kind of change, and the talker kept when one starts just after it.
#pragma once

#include <functional>
#include <vector>

#include "scene_split.h"
#include "train_scene.h"

namespace corvane::aec_compare {

// A system under test: the scene's microphones and references in, one output channel out,
// sample-aligned up to its latency.
using System = std::function<scene::Signal(const trainaes::TrainScene&)>;
struct NamedSystem {
    const char* name;
    System run;
};

// Prints the tables to stdout, progress to stderr. The set's first `scenes` drawn scenes (0: each
// combination twice, trainaes::PathCombinations) and its hard scenes, on `threads` threads.
void PathTable(const std::vector<NamedSystem>& systems, trainaes::SceneSet set, int scenes, int threads);

}  // namespace corvane::aec_compare
