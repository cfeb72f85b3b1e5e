/*
 * Builds and queries a model's own keyword table, in which arc i and label i describe the same
 * entry. copy_keyword_entries fills the table from the resource list, keyword_labelled then looks
 * names up in it, and release_keyword_entries must run before a refill, because filling overwrites
 * the array pointers.
 */
#include "vpr_keywords.h"

#include <string.h>

#include <string>

#include "log/logging.h"

namespace IVW {

namespace {

const int kTypeSize = 16;

}  // namespace

// Safe to repeat, since delete[] accepts null. keyword_labelled loops up to arc_count, so the
// caller must reset or refill the counts before the next lookup.
void release_keyword_entries(KeywordNet& dst) {
    delete[] dst.arcs;
    delete[] dst.labels;
    dst.arcs = nullptr;
    dst.labels = nullptr;
}

// The 16-byte limit covers the terminator of a shorter name, so "IVW_KEYWORD2" does not match
// "IVW_KEYWORD".
bool vpr_set_is(const IVW_VPR_SET& set, const char* name) { return strncmp(set.szType, name, kTypeSize) == 0; }

bool keyword_labelled(const KeywordNet& own, const char* name) {
    if (name == nullptr) return false;
    for (int e = 0; e < own.arc_count; ++e)
        if (strncmp(own.labels[e], name, kKeywordLabelSize) == 0) return true;
    return false;
}

void copy_keyword_entries(KeywordNet& dst, const char* const* names, int K, const IVW_VPR_SET* list, int count) {
    if (K > 0) {
        dst.arcs = new KeyWord_Arc[K];
        dst.labels = new char[K][kKeywordLabelSize];
        for (int k = 0; k < K; ++k) {
            memset(&dst.arcs[k], 0, sizeof(KeyWord_Arc));
            blank_keyword_arc(dst.arcs[k]);
            memset(dst.labels[k], 0, kKeywordLabelSize);
        }
    }
    // c is both the next free slot and the final count. It can end below K, leaving the remaining
    // slots blank.
    int c = 0;
    if (count >= 3) {
        int seen = 0;
        for (int i = 0; i < count && seen < count - 2 && c < K; ++i) {
            if (!vpr_set_is(list[i], "IVW_KEYWORD")) continue;
            // Counted before the null check, so a keyword record without data still uses up one of
            // the count - 2 looks: with count 5, at most three are examined.
            ++seen;
            const KeywordNet* net = static_cast<const KeywordNet*>(list[i].pData);
            if (net == nullptr) {
                IVW_LOG(WARNING) << "Keyword Res is NULL, strType: "
                                 << std::string(list[i].szType, strnlen(list[i].szType, kTypeSize))
                                 << ", nId: " << list[i].nResID;
                continue;
            }
            // Every copy checks the room left: the table holds K entries, and an entry matching several
            // keywords is taken once per match.
            for (int e = 0; e < net->arc_count && net->arcs != nullptr && c < K; ++e) {
                const KeyWord_Arc& arc = net->arcs[e];
                if (net->labels == nullptr || arc.label_index < 0 || arc.label_index >= net->label_count) continue;
                const char* label = net->labels[arc.label_index];
                for (int n = 0; n < K && c < K; ++n) {
                    const char* name = names[n];
                    if (name == nullptr || strncmp(label, name, kKeywordLabelSize) != 0) continue;
                    dst.arcs[c] = arc;
                    memset(dst.labels[c], 0, kKeywordLabelSize);
                    strncpy(dst.labels[c], name, kKeywordLabelSize - 1);
                    // The copied index still refers to the source record's labels. An arc with
                    // index 7 stored in slot 2 must become 2 to find its name in dst.
                    dst.arcs[c].label_index = static_cast<int16_t>(c);
                    ++c;
                }
            }
        }
    }
    dst.arc_count = c;
    dst.label_count = c;
}

}  // namespace IVW
