// The array engine's direction of arrival over the raw capture the board streams to the host:
// the demo runs an engine of its own on it (the board reports no direction without a wake-up).
// Test and demo code only.
#pragma once

#include <string>
#include <vector>

#include "scene.h"

namespace corvane::demo {

struct DirectionTrack {
    corvane::scene::Signal mic0;        // microphone 0 of the raw stream, to line it up with the scene
    std::vector<long> end_sample;       // per 32 ms block: the raw stream's sample after it
    std::vector<int> degrees;           // per block: CAEGetAngle_Beam's running direction (0 until it engages)
    std::vector<long> wake_end_sample;  // every kWakeQueryBlocks blocks: the raw stream's sample after it
    std::vector<int> wake_degrees;      // the wake-up answer (CAEGetAngleByWakeUP) at that point
};

// Blocks between two wake-up direction queries (about half a second).
constexpr int kWakeQueryBlocks = 16;

// Reads interleaved 8-channel 32-bit frames (6 microphones, 2 references) from raw_path and runs
// them through an engine made from cae_ini; the wake-up queries name chief_beam (0..5), whose
// 60-degree sector bounds their answers. False with *error set when either cannot be used.
bool TrackDirections(const std::string& raw_path, const std::string& cae_ini, int chief_beam, DirectionTrack* track,
                     std::string* error);

}  // namespace corvane::demo
