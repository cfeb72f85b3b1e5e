// The folding of a line that repeats on every frame, on a clock the test drives.
#include "log_fold.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Step {
    uint64_t nMs;
    bool bFailed;  // else a good write
    const char* sPrinted;
};

TEST(LogFoldTest, TheFirstLineIsPrintedAndRepeatsAreCountedIntoOneLinePerPeriod) {
    const std::vector<Step> steps = {
        {1000, true, "wIvwWrite Failed!"},
        {1010, true, ""},
        {5000, true, ""},
        {10999, true, ""},  // still within the period of the first line
        {11000, true, "wIvwWrite Failed! (4 times in the last 10 s)"},
        {11010, true, ""},
        {11020, false, ""},  // the failures end: the count waits for its period
        {15000, false, ""},
        {21000, false, "wIvwWrite Failed! (1 times in the last 10 s)"},
        {21010, false, ""},
        {25000, true, ""},  // a new run of failures inside the period of the count line
        {45000, true, "wIvwWrite Failed! (2 times in the last 24 s)"},
        {60000, true, "wIvwWrite Failed!"},  // nothing counted in between: the plain line again
    };
    LogFold fold("wIvwWrite Failed!");
    for (const Step& s : steps) {
        const std::string got = s.bFailed ? fold.Occurred(s.nMs) : fold.Recovered(s.nMs);
        EXPECT_EQ(got, s.sPrinted) << "at " << s.nMs << " ms";
    }
}

TEST(LogFoldTest, AFailureOnEveryFrameForAnHourPrintsOneLinePerPeriod) {
    // Three beams, 31.25 frames a second: what filled /tmp before.
    LogFold fold("wIvwWrite Failed!");
    size_t lines = 0;
    for (uint64_t frame = 0; frame < 3600 * 125 / 4; ++frame)
        for (int beam = 0; beam < 3; ++beam) lines += fold.Occurred(frame * 32).empty() ? 0 : 1;
    EXPECT_EQ(lines, 360u);
}

}  // namespace
