// The block that carries one frame from the engine's first pipeline half to its second:
// spectra, fixed beams, the echo flag and, per hop, the direction-class masks and speech flags.
#ifndef IV_CAE_THREAD_PARAM_H
#define IV_CAE_THREAD_PARAM_H

#include <cstddef>
#include <cstdint>

#include "ivCAE.h"

// Geometry the block is laid out for: the engine always builds six microphones and six beams.
constexpr int kCaeBlockMics = 6;
constexpr int kCaeBlockBeams = 6;
constexpr int kCaeBlockClasses = 12;
constexpr int kCaeBins = 257;  // bins of the 512-point transform
constexpr int kCaeHops = 2;    // hops of 256 samples per 512-sample frame

// Bits of the block's bAecActive.
constexpr int32_t kCaeEchoRan = 1;
constexpr int32_t kCaeHopClipped = 2;  // shifted left by the hop
constexpr int32_t kCaeHopAdrift = 8;   // shifted left by the hop

// One hop's masks and scores of the direction classes, then its speech flags. The sizes are
// fixed by the class model (6 beams, 12 classes) whatever the channel counts.
struct CAEThreadHop {
    float beamPostSmooth[kCaeBlockBeams * kCaeBins];
    float beamPostInst[kCaeBlockBeams * kCaeBins];
    float beamScore[kCaeBlockBeams];
    float beamScore2[kCaeBlockBeams];
    float noiseMask[kCaeBlockBeams * kCaeBins];
    float sourceMask[kCaeBlockBeams * kCaeBins];
    int16_t beamFlag2[kCaeBlockBeams];
    int16_t beamFlag1[kCaeBlockBeams];
    int16_t classFlag1[kCaeBlockClasses * kCaeBins];
    int16_t classFlag2[kCaeBlockClasses * kCaeBins];
    float speechFlag[kCaeBins];
    float speechRatio;
};

// The whole block for six microphones and six beams. Spectra are [hop][channel][bin]; the
// arrays follow one another without gaps. Callers allocate at least sizeof(CAEThreadParam)
// bytes, 4-byte aligned; the first half writes all of it.
struct CAEThreadParam {
    float micSpecR[kCaeHops * kCaeBlockMics * kCaeBins];  // after echo cancellation (raw when off)
    float micSpecI[kCaeHops * kCaeBlockMics * kCaeBins];
    float derSpecR[kCaeHops * kCaeBlockMics * kCaeBins];  // dereverberated
    float derSpecI[kCaeHops * kCaeBlockMics * kCaeBins];
    float beamSpecR[kCaeHops * kCaeBlockBeams * kCaeBins];  // fixed beams of the dereverberated spectra
    float beamSpecI[kCaeHops * kCaeBlockBeams * kCaeBins];
    float echoBeamSpecR[kCaeHops * kCaeBlockBeams * kCaeBins];  // fixed beams of the echo estimate
    float echoBeamSpecI[kCaeHops * kCaeBlockBeams * kCaeBins];
    // Bit 0 (kCaeEchoRan): the echo canceller ran. Bit 1 + h (kCaeHopClipped << h): while it ran, a
    // microphone of hop h reached the canceller's saturation level and the canceller's echo estimate
    // was loud too (the loudspeaker clipped the microphones). Bit 3 + h (kCaeHopAdrift << h): while it
    // ran, its leak estimate had lately said its filter no longer matches the echo path.
    int32_t bAecActive;
    CAEThreadHop hop[kCaeHops];
};

static_assert(sizeof(CAEThreadHop) == 38112, "hop record size");
static_assert(offsetof(CAEThreadHop, beamPostInst) == 6168, "hop record layout");
static_assert(offsetof(CAEThreadHop, beamScore) == 12336, "hop record layout");
static_assert(offsetof(CAEThreadHop, beamScore2) == 12360, "hop record layout");
static_assert(offsetof(CAEThreadHop, noiseMask) == 12384, "hop record layout");
static_assert(offsetof(CAEThreadHop, sourceMask) == 18552, "hop record layout");
static_assert(offsetof(CAEThreadHop, beamFlag2) == 24720, "hop record layout");
static_assert(offsetof(CAEThreadHop, beamFlag1) == 24732, "hop record layout");
static_assert(offsetof(CAEThreadHop, classFlag1) == 24744, "hop record layout");
static_assert(offsetof(CAEThreadHop, classFlag2) == 30912, "hop record layout");
static_assert(offsetof(CAEThreadHop, speechFlag) == 37080, "hop record layout");
static_assert(offsetof(CAEThreadHop, speechRatio) == 38108, "hop record layout");
static_assert(offsetof(CAEThreadParam, micSpecI) == 12336, "block layout");
static_assert(offsetof(CAEThreadParam, bAecActive) == 98688, "block layout");
static_assert(offsetof(CAEThreadParam, hop) == 98692, "block layout");
static_assert(sizeof(CAEThreadParam) == CAE_STEP1_BLOCK_BYTES, "the block size the interface exports");

// Floats of the spectra of one array for both hops and `channels` channels.
constexpr size_t CaeBlockSpecFloats(int channels) {
    return static_cast<size_t>(kCaeHops) * static_cast<size_t>(channels) * kCaeBins;
}
// Bytes of the block's arrays up to and including the echo flag, for any channel counts.
constexpr size_t CaeBlockHeadBytes(int mics, int beams) {
    return (4 * CaeBlockSpecFloats(mics) + 4 * CaeBlockSpecFloats(beams)) * sizeof(float) + sizeof(int32_t);
}
// Least block size for any channel counts: the head, then the two hop records.
constexpr size_t CaeBlockBytes(int mics, int beams) {
    return CaeBlockHeadBytes(mics, beams) + kCaeHops * sizeof(CAEThreadHop);
}
static_assert(CaeBlockBytes(kCaeBlockMics, kCaeBlockBeams) == sizeof(CAEThreadParam),
              "generic and fixed layouts agree");

#endif  // IV_CAE_THREAD_PARAM_H
