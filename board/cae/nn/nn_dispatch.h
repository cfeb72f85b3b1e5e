// Which form of the network's kernels the engine runs. On the board they are NEON; elsewhere SIMDe
// spells NEON out in plain C++, which is slower than the compiler's own vectorisation of the
// reference loops, so the engine runs those there, and SSE2 forms (nnsse2::) of the few kernels
// the compiler does not vectorise well: all give the same bits. The kernels' tests turn the NEON
// forms on everywhere, to hold them to the references on this machine too.
#ifndef NN_DISPATCH_H
#define NN_DISPATCH_H

// The PC's own forms of a few kernels (namespace nnsse2): SSE2 operations that SIMDe's spelling of
// the NEON forms does not reach, each equal to its reference on every input.
#if !defined(__ARM_NEON) && (defined(__SSE2__) || defined(_M_X64))
#define CORVANE_NN_SSE2 1
#endif

namespace nnsimd {

bool Enabled();
// For tests, before any engine runs.
void EnableForTest(bool on);

}  // namespace nnsimd

#endif
