// The array engine and scene file as the engine tools use them (cae_run, arm_frame_cost): the same
// default configuration and synthetic network, so their runs of one scene compare.
#pragma once

#include <cstddef>
#include <vector>

#include "ivCAE.h"

namespace corvane::tools {

// Reads whole blocks of `blockFloats` floats from a scene file; false when none could be read.
bool ReadSceneBlocks(const char* path, size_t blockFloats, std::vector<float>* frames);

// An engine on the default cae.ini, with the synthetic network loaded when `model`; null on failure.
ivHandle NewToolEngine(bool model);

}  // namespace corvane::tools
