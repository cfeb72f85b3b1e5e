/* Binding resource records to a CNN-vector speaker model: a record must hold a resource loaded as the
 * model's kind, since a resource of another kind has other records behind the same pointer. */
#ifndef IVW_VPR_RES_BIND_H
#define IVW_VPR_RES_BIND_H

#include "resloader_ivw_cnn_vector.h"
#include "vpr_codes.h"
#include "vpr_keywords.h"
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

/* The speaker resource of a model with one network per keyword: every "IVW_VPR_MLP" record of list
 * (count records; none when list is null) binds res in turn (as bind_speaker_res, a refusal returned at
 * once); then 0, or kVprNoResource logged as "start | CNNVector Res is NULL" when none bound, or as
 * "start | Invalid VPR_RES" with res cleared when the keyword count is out of the table's range or
 * usable(network) refuses one of the networks. */
template <class Model, class Usable>
int bind_keyword_model(const IVW_VPR_SET* list, int count, int type, const Model*& res, Usable usable) {
    if (list == nullptr) count = 0;
    res = nullptr;
    for (int i = 0; i < count; ++i) {
        if (!vpr_set_is(list[i], "IVW_VPR_MLP")) continue;
        const int ret = bind_speaker_res(list[i], type, "VID Res is NULL", res);
        if (ret != 0) return ret;
    }
    if (res == nullptr) return vpr_fail("start | CNNVector Res is NULL", kVprNoResource);
    const int K = res->nKeywordNum;
    // Shapes and channel counts come from the file: a model the kernels cannot run is refused here.
    bool ok = K >= 0 && K <= kVprMaxKeywords;
    for (int k = 0; ok && k < K; ++k) ok = usable(res->res[k]);
    if (!ok) {
        res = nullptr;
        return vpr_fail("start | Invalid VPR_RES", kVprNoResource);
    }
    return 0;
}

}  // namespace IVW

#endif
