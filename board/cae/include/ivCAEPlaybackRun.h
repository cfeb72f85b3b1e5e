// How long the loudspeaker has played since it last started again after a quiet second, counted per
// 32-ms frame from step 1's echo flag (kCaeEchoRan in the block's bAecActive). A board may have been
// moved while the loudspeaker was quiet: for its first second or so on a new room the echo canceller
// still holds the last echo path and leaves much of the playback, words included, in the beams. The
// engine's onset gate and the board daemon's waiver of the keyword's word tests both follow this count.
// A plain value without locks: each thread that counts keeps its own.
#ifndef IV_CAE_PLAYBACK_RUN_H
#define IV_CAE_PLAYBACK_RUN_H

#include <cstdint>

// Frames with the loudspeaker quiet before its playing counts as starting again: 1 s.
constexpr int32_t kCaeOnsetQuietFrames = 31;
// Frames from such a start that the canceller may still spend on a new echo path: 1.5 s.
constexpr int32_t kCaeOnsetFrames = 47;

struct CAEPlaybackRun {
    // Frames since the loudspeaker last played, up to kCaeOnsetQuietFrames: a started pipeline has
    // heard no room yet, so its first playing frame is a start.
    int32_t nQuietFrames = kCaeOnsetQuietFrames;
    int32_t nOnsetFrame = kCaeOnsetFrames;  // frames since the last start, up to kCaeOnsetFrames
    int32_t nPlayedFrames = 0;              // of those, the frames the loudspeaker played, up to kCaeOnsetFrames

    // Counts one frame; played: step 1 ran the echo canceller on it.
    void Count(bool played) {
        if (nOnsetFrame < kCaeOnsetFrames) ++nOnsetFrame;
        if (!played) {
            if (nQuietFrames < kCaeOnsetQuietFrames) ++nQuietFrames;
            return;
        }
        if (nQuietFrames >= kCaeOnsetQuietFrames) nOnsetFrame = nPlayedFrames = 0;
        nQuietFrames = 0;
        if (nPlayedFrames < kCaeOnsetFrames) ++nPlayedFrames;
    }
    // Within kCaeOnsetFrames frames of the last start, whether the loudspeaker played through them or not.
    bool InOnset() const { return nOnsetFrame < kCaeOnsetFrames; }
    // The loudspeaker has played kCaeOnsetFrames frames since its last start: the canceller holds the
    // room's echo path by then.
    bool PlayedPastOnset() const { return nPlayedFrames >= kCaeOnsetFrames; }
};

#endif  // IV_CAE_PLAYBACK_RUN_H
