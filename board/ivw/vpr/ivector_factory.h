/* The speaker-embedding model of a kind (wvpr_param_nIvectorType), made for one verification
 * instance with its settings copy. */
#ifndef IVW_IVECTOR_FACTORY_H
#define IVW_IVECTOR_FACTORY_H

#include "cfg_vpr.h"
#include "ivector_base.h"

namespace IVW {

/* A new model of kind (owned by the caller), or null for a kind this build has no model of (logged). */
IVectorBase* make_ivector_model(int kind, CFG_VPR* cfg);

}  // namespace IVW

#endif
