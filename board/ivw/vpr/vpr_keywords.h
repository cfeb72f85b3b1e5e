/* The keyword entries a speaker-embedding model keeps: the wake-word engine's keyword records whose labels
 * name one of the model's keywords, copied into the model's own table. Shared by the network kinds. */
#ifndef IVW_VPR_KEYWORDS_H
#define IVW_VPR_KEYWORDS_H

#include "res_keyword.h"
#include "wvpr_api.h"

namespace IVW {

/* Gives dst (whose arrays the caller has released) room for K entries and copies into it every entry of
 * the "IVW_KEYWORD" records of list (count records; none unless count > 2, at most count - 2 records
 * looked at) whose label matches one of names[0..K), once per match, never more than K in all; dst's
 * counts become the number copied. */
void copy_keyword_entries(KeywordNet& dst, const char* const* names, int K, const IVW_VPR_SET* list, int count);

}  // namespace IVW

#endif
