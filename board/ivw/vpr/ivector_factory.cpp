/*
 * Turns a model kind from 0 to 6 into a new object of the matching class, handed out through the
 * common base pointer. A kind outside that range is logged and gives null, so callers must test
 * the result.
 */
#include "ivector_factory.h"

#include "ivector_cnn.h"
#include "ivector_dnn.h"
#include "ivector_fcnn.h"
#include "ivector_fcnn_fix.h"
#include "ivector_shuffle.h"
#include "ivector_shuffle_fix.h"
#include "log/logging.h"

namespace IVW {

IVectorBase* make_ivector_model(int kind, CFG_VPR* cfg) {
    switch (kind) {
    case 0: return new DNN_iVector(cfg);
    case 1: return new Cnn_iVector(cfg);
    case 2: return new FulllyCnn_iVector(cfg);
    case 3: return new FulllyCnnFix_iVector(cfg);
    case 4: return new Vpr_ShuffleV2_iVector(cfg);
    case 5: return new Vpr_ShuffleV2_iVector_fix(cfg);
    case 6: return new Vpr_ShuffleV2_Fb40_iVector_fix(cfg);
    default: break;
    }
    IVW_LOG(ERROR) << "make_ivector_model"
                   << " | no speaker model of kind " << kind;
    return nullptr;
}

}  // namespace IVW
