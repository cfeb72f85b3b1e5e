// Synthesis audio as the cloud service sends it, for tests: PCM encoded with libspeex itself (not with
// the SDK's codec, so the SDK's decoding meets an encoder of its own) in the service's framing, 20 ms
// frames each behind a 1-byte length, and cut into the result frames of one synthesis. Never linked
// into a product.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "up_channel.h"

namespace cloudsim {

// pcm: mono samples at 16 kHz (wideband) or 8 kHz; whole 20 ms frames only, a partial last frame is
// not sent. quality: libspeex's 0..10.
std::string speexFrames(const std::vector<int16_t>& pcm, bool wideband, int quality);

// One synthesis: speexFrames(pcm) cut at equal byte counts (not at frame boundaries) into `blocks`
// "tts" results with frame ids 1..blocks, content "dte" "speex-wb;<quality>" (or "speex;<quality>")
// and "dts" 0, 1 ..., 2 (3 when one block), as the service's data statuses.
std::vector<ScriptedResult> speexSynthesis(const std::vector<int16_t>& pcm, bool wideband, int quality, int blocks,
                                           const std::string& sid = "sid1");

}  // namespace cloudsim
