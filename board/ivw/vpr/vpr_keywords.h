/* The keyword entries a speaker-embedding model keeps: the wake-word engine's keyword records whose labels
 * name one of the model's keywords, copied into the model's own table; and what the network kinds with one
 * network per keyword do alike with that table and their resource (dimension, keyword info, which networks
 * a flush runs). */
#ifndef IVW_VPR_KEYWORDS_H
#define IVW_VPR_KEYWORDS_H

#include <string.h>

#include <algorithm>
#include <string>

#include "log/logging.h"
#include "res_keyword.h"
#include "wvpr_api.h"

namespace IVW {

/* Gives dst (whose arrays the caller has released) room for K entries and copies into it every entry of
 * the "IVW_KEYWORD" records of list (count records; none unless count > 2, at most count - 2 records
 * looked at) whose label matches one of names[0..K), once per match, never more than K in all; dst's
 * counts become the number copied. */
void copy_keyword_entries(KeywordNet& dst, const char* const* names, int K, const IVW_VPR_SET* list, int count);

/* Frees dst's arrays and clears their pointers; the counts are the caller's (the kinds leave them
 * differently after a release). */
void release_keyword_entries(KeywordNet& dst);

/* Whether a resource record's type (16 bytes, not always terminated) is name. */
bool vpr_set_is(const IVW_VPR_SET& set, const char* name);

/* Whether name (may be null: false) is the label of one of own's entries. */
bool keyword_labelled(const KeywordNet& own, const char* name);

/* The largest embedding size among r's networks; 0 without a resource. */
template <class Res>
int keyword_model_dim(const Res* r) {
    if (r == nullptr) return 0;
    int d = 0;
    for (int k = 0; k < r->nKeywordNum; ++k) d = std::max(d, r->res[k].nDim);
    return d;
}

/* Name and suggested threshold of r's keyword k: 0, or WVPR_ERROR_INVALID_PARA without a resource, a
 * keyword k or a place for the name. */
template <class Res>
int keyword_model_info(const Res* r, int k, const char** name, float& threshold) {
    if (r == nullptr || k < 0 || k >= r->nKeywordNum || name == nullptr) return WVPR_ERROR_INVALID_PARA;
    *name = r->pKeyword[k];
    threshold = r->fThreshold[k];
    return 0;
}

/* The networks a flush runs, for a model whose networks are named by names[0..K). With a keyword (len > 0,
 * text other than "undefine"): index = -1, then the first network of that name runs and index becomes its
 * place; when none has it, notFound, the keyword in double quotes and " INFO: ret = 0" are logged and the
 * result is 0. Otherwise every network whose name labels one of own's entries runs in order, index
 * passing through each place when walkIndex (the kinds differ there), and index ends at K - 1. run(k)
 * computes network k into the output: 0, or a code that is logged and returned at once. */
template <class Run>
int run_keyword_networks(const char* const* names, int K, const KeywordNet& own, const char* keyword, int len,
                         int& index, const char* notFound, bool walkIndex, Run run) {
    const std::string word = keyword != nullptr && len > 0 ? std::string(keyword, strnlen(keyword, len)) : "";
    if (len > 0 && word != "undefine") {
        index = -1;
        for (int k = 0; k < K; ++k) {
            if (names[k] == nullptr || word != names[k]) continue;
            index = k;
            const int ret = run(k);
            if (ret != 0) IVW_LOG(ERROR) << "calculate i-vector fail, keyword = " << word << " ERROR: ret = " << ret;
            return ret;
        }
        IVW_LOG(INFO) << notFound << "\"" << word << "\" INFO: ret = " << 0;
        return 0;
    }
    for (int k = 0; k < K; ++k) {
        if (walkIndex) index = k;
        if (!keyword_labelled(own, names[k])) continue;
        const int ret = run(k);
        if (ret != 0) {
            IVW_LOG(ERROR) << "calculate i-vector fail, keyword = " << names[k] << " ERROR: ret = " << ret;
            return ret;
        }
    }
    index = K - 1;
    return 0;
}

}  // namespace IVW

#endif
