/*
 * Gathers the kernel functions of the nnneon, nnplain and nnsse2 namespaces into constant tables,
 * which are then handed out by form at run time or by target at compile time. The initialisers are
 * positional, so their order must follow the fields of NNKernels: max and rescale differ in type,
 * but add and mul do not, and swapping those two would still compile.
 */
#include "nn_kernels.h"

#include "1FrameInput.h"
#include "ivfsmn_quan_tool.h"
#include "operator.h"

namespace {

const NNKernels kNeon = {
    NNKernelForm::kNeon, nnneon::Max,        nnneon::Clip,     nnneon::Add,          nnneon::Mul,
    nnneon::Quantise,    nnneon::IntToFloat, nnneon::Rescale,  nnneon::PanelProduct, nnneon::PanelProductMany,
    nnneon::RowProducts, nnneon::Rows16,     nnneon::BatchNorm};

const NNKernels kPlain = {
    NNKernelForm::kPlain, nnplain::Max,        nnplain::Clip,     nnplain::Add,          nnplain::Mul,
    nnplain::Quantise,    nnplain::IntToFloat, nnplain::Rescale,  nnplain::PanelProduct, nnplain::PanelProductMany,
    nnplain::RowProducts, nnplain::Rows16,     nnplain::BatchNorm};

#if defined(CORVANE_NN_SSE2)
const NNKernels kSse2 = {
    NNKernelForm::kSse2,  nnplain::Max,        nnplain::Clip,     nnplain::Add,         nnplain::Mul,
    nnsse2::Quantise,     nnplain::IntToFloat, nnplain::Rescale,  nnsse2::PanelProduct, nnsse2::PanelProductMany,
    nnplain::RowProducts, nnsse2::Rows16,      nnplain::BatchNorm};
#endif

}  // namespace

const NNKernels* NNKernelsOf(NNKernelForm form) {
    switch (form) {
    case NNKernelForm::kNeon: return &kNeon;
    case NNKernelForm::kPlain: return &kPlain;
    case NNKernelForm::kSse2:
#if defined(CORVANE_NN_SSE2)
        return &kSse2;
#else
        // The enumerator exists in every build but its table does not, so callers must test for
        // null.
        return nullptr;
#endif
    }
    return nullptr;
}

// Off the board SIMDe's plain C++ spelling of NEON is slower than the compiler's vectorisation of
// the plain loops.
const NNKernels& NNEngineKernels() {
#if defined(__ARM_NEON)
    return kNeon;
#elif defined(CORVANE_NN_SSE2)
    return kSse2;
#else
    return kPlain;
#endif
}
