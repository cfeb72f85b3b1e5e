/* The word index (a flat hash table of 64-bit word hashes) and the forward/backward maximum-match
 * splitter over it. Words are told apart by their hash alone. The splitter's callers pass runs of
 * GBK double-byte characters; ASCII letters, digits and '-' count as one-byte characters. */
#ifndef IVW_FB_SPLITER_H
#define IVW_FB_SPLITER_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace MurmurHash {
/* MurmurHash2, 64-bit form for 32-bit machines; only the low half of the seed enters. */
uint64_t MurmurHash64B(const void* data, int length, uint64_t seed);
}  // namespace MurmurHash

class FBSpliterResParser {
public:
    /* Longest word the index takes (the splitter's candidate buffer holds 64 bytes). */
    static constexpr int kMaxWordBytes = 63;
    static constexpr size_t kMaxWords = 0xFFFFFF; /* 24-bit start index */
    static constexpr unsigned kMaxBucketWords = 0xFF;

    /* Indexes the first column of every LF-ended line (up to a blank or tab; a CR stays in the
     * word); empty words and words longer than kMaxWordBytes are skipped. */
    void build_hash_table(const char* text, size_t length);
    /* Entries and 4n buckets of the hashes in list order. A list beyond kMaxWords leaves the index
     * empty; hashes beyond kMaxBucketWords in one bucket are not indexed. */
    void build_offset_count(const std::vector<uint64_t>& hashes);
    /* Position in entries of the word's hash, or -1. */
    int get_word_index(const char* word, int length) const;

    std::vector<uint64_t> entries;
    std::vector<uint32_t> buckets; /* bits 0-23 first entry, bits 24-31 count */
    uint64_t bucket_count = 0;
    int longest = 0;
};

class FBSpliter {
public:
    explicit FBSpliter(const FBSpliterResParser* p) : parser(p) {}
    /* Forward maximum match of the NUL-terminated sentence into out ("w1/w2/..."); returns its
     * length. Words that do not fit out are left out. */
    int ForMaxSplit(const char* sentence, char* out, int size) const;
    /* Backward maximum match; the words are written last first. */
    int BacMaxSplit(const char* sentence, char* out, int size) const;
    /* Cuts both splits into spans ending at common word boundaries and keeps, per span, the side
     * with the higher score (ties to the backward side); out gets the words in sentence order. */
    void select_best(const char* fwBegin, const char* fwEnd, const char* bwEnd, const char* bwBegin,
                     std::string& out) const;
    /* Score of one word of the given byte length. */
    static float word_score(size_t length);

    const FBSpliterResParser* parser;

private:
    int window() const;
    bool is_word(const char* text, int length) const;
};

#endif
