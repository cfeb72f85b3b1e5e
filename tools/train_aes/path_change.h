// The kinds of echo path change the path scenes and the training recipe draw. Test and tool code only.
#pragma once

namespace corvane::trainaes {

enum class PathChange {
    kTail,   // the direct path stays, every tap of the room's tail is drawn anew
    kAll,    // the loudspeaker's point moves at its azimuth (new distance and depth) and the tail is new
    kMoved,  // the loudspeaker moves to a new azimuth and point, the tail is new
};
constexpr PathChange kPathChanges[] = {PathChange::kTail, PathChange::kAll, PathChange::kMoved};
const char* PathChangeName(PathChange kind);

}  // namespace corvane::trainaes
