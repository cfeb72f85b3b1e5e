/* Binding one resource record to a CNN-vector speaker model: the record must hold a resource loaded as
 * the model's kind, since a resource of another kind has other records behind the same pointer. */
#ifndef IVW_VPR_RES_BIND_H
#define IVW_VPR_RES_BIND_H

#include "resloader_ivw_cnn_vector.h"
#include "vpr_codes.h"
#include "vpr_log.h"
#include "wvpr_api.h"

namespace IVW {

/* Points out at set's resource when it is of kind type: 0, or kVprNoResource (logged as what) for an
 * empty record or one of another kind, out then unchanged. */
template <class Model>
int bind_speaker_res(const IVW_VPR_SET& set, int type, const char* what, const Model*& out) {
    if (set.pData == nullptr) return vpr_fail(what, kVprNoResource);
    const CnnVectorVprResBase* base = static_cast<const CnnVectorVprResBase*>(set.pData);
    if (base->nResType != type) return vpr_fail(what, kVprNoResource);
    out = static_cast<const Model*>(base);
    return 0;
}

}  // namespace IVW

#endif
