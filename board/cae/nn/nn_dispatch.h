// Which form of the network's kernels the engine runs. On the board they are NEON; elsewhere SIMDe
// spells NEON out in plain C++, which is slower than the compiler's own vectorisation of the
// reference loops, so the engine runs those there (and, for the 8-bit panel kernel, an SSE2 form,
// 1FrameInput.h): all give the same bits. The kernels' tests turn
// the NEON forms on everywhere, to hold them to the references on this machine too.
#ifndef NN_DISPATCH_H
#define NN_DISPATCH_H

namespace nnsimd {

bool Enabled();
// For tests, before any engine runs.
void EnableForTest(bool on);

}  // namespace nnsimd

#endif
