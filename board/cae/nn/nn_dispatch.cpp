/*
 * Keeps one process-wide flag that starts true only where the compiler targets NEON.
 */
#include "nn_dispatch.h"

namespace nnsimd {

namespace {
#if defined(__ARM_NEON)
bool gEnabled = true;
#else
bool gEnabled = false;
#endif
}  // namespace

bool Enabled() { return gEnabled; }

void EnableForTest(bool on) { gEnabled = on; }

}  // namespace nnsimd
