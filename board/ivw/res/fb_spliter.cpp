// The word index and the maximum-match splitter.
#include "fb_spliter.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace MurmurHash {

// Runs two 32-bit hashes side by side, feeding four-byte words to h1 and h2 in turn, and joins
// them at the end. An 11-byte word gives four bytes to h1, four to h2 and the last three to h2
// through the switch. Table building and lookup must both use this function with the same seed, or
// no word is found.
uint64_t MurmurHash64B(const void* data, int length, uint64_t seed) {
    const uint32_t m = 0x5bd1e995;
    const int r = 24;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t h1 = static_cast<uint32_t>(seed) ^ static_cast<uint32_t>(length);
    uint32_t h2 = 0;
    // Assembles the word from single bytes, lowest first, so the result depends neither on the
    // alignment of data nor on the machine's byte order.
    auto word = [&p]() {
        uint32_t k = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        p += 4;
        return k;
    };
    auto mix = [&](uint32_t& h, uint32_t k) {
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
    };
    int len = length;
    while (len >= 8) {
        mix(h1, word());
        mix(h2, word());
        len -= 8;
    }
    if (len >= 4) {
        mix(h1, word());
        len -= 4;
    }
    // With no bytes left h2 skips this step, including its multiplication.
    switch (len) {
    case 3:
        h2 ^= static_cast<uint32_t>(p[2]) << 16;
        // fall through
    case 2:
        h2 ^= static_cast<uint32_t>(p[1]) << 8;
        // fall through
    case 1: h2 ^= p[0]; h2 *= m;
    }
    // Lets each half influence the other before they are joined; h1 becomes the upper 32 bits.
    h1 ^= h2 >> 18;
    h1 *= m;
    h2 ^= h1 >> 22;
    h2 *= m;
    h1 ^= h2 >> 17;
    h1 *= m;
    h2 ^= h1 >> 19;
    h2 *= m;
    return static_cast<uint64_t>(h1) << 32 | h2;
}

}  // namespace MurmurHash

// Takes the text up to the first space or tab of each line as a word and ignores the rest: "abc
// 12" yields "abc". Empty and overlong words are skipped. The longest accepted length is kept
// because FBSpliter::window derives its search width from it.
void FBSpliterResParser::build_hash_table(const char* text, size_t length) {
    std::vector<uint64_t> hashes;
    hashes.reserve(32768);
    longest = 0;
    size_t i = 0;
    while (i < length && text[i] != '\0') {
        size_t line_end = i;
        while (line_end < length && text[line_end] != '\n' && text[line_end] != '\0') ++line_end;
        size_t word_end = i;
        while (word_end < line_end && text[word_end] != ' ' && text[word_end] != '\t') ++word_end;
        int n = static_cast<int>(word_end - i);
        if (n > 0 && n <= kMaxWordBytes) {
            hashes.push_back(MurmurHash::MurmurHash64B(text + i, n, 0));
            longest = std::max(longest, n);
        }
        // Ends after a last line without a newline; otherwise the next step would carry on behind
        // a NUL.
        if (line_end >= length || text[line_end] == '\0') break;
        i = line_end + 1;
    }
    build_offset_count(hashes);
}

// Packs the hashes into one array grouped by bucket: count per bucket, turn the counts into start
// positions, then place each hash. A bucket word holds the start in its low 24 bits and the number
// of hashes in its high 8.
void FBSpliterResParser::build_offset_count(const std::vector<uint64_t>& hashes) {
    entries.clear();
    buckets.clear();
    bucket_count = 0;
    // Leaves bucket_count at 0, which get_word_index tests before it takes a remainder by it.
    if (hashes.empty() || hashes.size() > kMaxWords) return;
    bucket_count = 4 * static_cast<uint64_t>(hashes.size());
    buckets.assign(bucket_count, 0);
    std::vector<uint32_t> counts(bucket_count, 0);
    for (uint64_t h : hashes) {
        uint32_t& c = counts[h % bucket_count];
        // The cap keeps the count within the bucket word's 8 bits; hashes beyond it are dropped in
        // the second pass.
        if (c < kMaxBucketWords) ++c;
    }
    uint32_t start = 0;
    for (uint64_t b = 0; b < bucket_count; ++b) {
        // Counts of 2, 0 and 1 give starts 0, 2 and 2. The high bits begin at 0 and are counted up
        // while placing, so the first bucket ends as 0x02000000 and the third as 0x01000002.
        buckets[b] = start;
        start += counts[b];
    }
    entries.assign(start, 0);
    for (uint64_t h : hashes) {
        uint32_t& w = buckets[h % bucket_count];
        uint32_t n = w >> 24;
        if (n >= counts[h % bucket_count]) continue;  // the bucket is full
        entries[(w & 0xFFFFFF) + n] = h;
        w = (w & 0xFFFFFF) | (n + 1) << 24;
    }
}

// The result is a position in entries, which follows bucket order, not the word's line in the
// list. Words are matched by hash alone, as their text is not kept; of duplicates the first one
// placed is returned.
int FBSpliterResParser::get_word_index(const char* word, int length) const {
    if (bucket_count == 0 || word == nullptr || length < 0) return -1;
    uint64_t h = MurmurHash::MurmurHash64B(word, length, 0);
    uint32_t b = buckets[h % bucket_count];
    uint32_t first = b & 0xFFFFFF;
    for (uint32_t i = 0; i < (b >> 24); ++i)
        if (entries[first + i] == h) return static_cast<int>(first + i);
    return -1;
}

namespace {

int char_len(const char* p) {
    unsigned char c = static_cast<unsigned char>(*p);
    return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') ? 1 : 2;
}

// Appends "/word" (no '/' first) while out keeps room for it and a NUL.
bool put_word(char* out, int size, int& used, const char* word, int n) {
    // The separator is counted only after a first word, and one byte is reserved for the NUL. With
    // "ab" in a 6-byte buffer, "cd" fits (2 + 3 + 1) but "cde" does not; out is then left
    // untouched.
    int need = (used > 0 ? 1 : 0) + n;
    if (used + need + 1 > size) return false;
    if (used > 0) out[used++] = '/';
    memcpy(out + used, word, static_cast<size_t>(n));
    used += n;
    out[used] = '\0';
    return true;
}

std::vector<std::string> words_of(const char* begin, const char* end) {
    std::vector<std::string> words;
    const char* p = begin;
    // Runs up to and including end so that the last word is stored without a closing '/'; end is
    // compared first and never read. Empty pieces are dropped.
    for (const char* q = begin; q <= end; ++q) {
        if (q == end || *q == '/') {
            if (q > p) words.emplace_back(p, q);
            p = q + 1;
        }
    }
    return words;
}

}  // namespace

// Each word costs about 9.2 and length wins back little, so the split with fewer words scores
// higher: one 4-byte word gets about -8.41, two 2-byte words together about -17.32.
float FBSpliter::word_score(size_t length) { return 0.5f * logf(static_cast<float>(length + 1)) - 9.21034049987793f; }

int FBSpliter::window() const {
    int c = parser != nullptr ? parser->longest : 0;
    if (c > 64) printf("get_max_sent_str |error nSegmentLimitBytes:%d buf len :%d\n", c, 64);
    // The lower bound of 1 makes ForMaxSplit collect at least one candidate; with 0 its list would
    // be empty when it takes the last element.
    return std::max(1, std::min(c, FBSpliterResParser::kMaxWordBytes));
}

bool FBSpliter::is_word(const char* text, int length) const {
    return parser != nullptr && parser->get_word_index(text, length) >= 0;
}

// Greedy from the left: takes the longest candidate that is a listed word, or a single character
// if none is. Returns the bytes written without the NUL.
int FBSpliter::ForMaxSplit(const char* sentence, char* out, int size) const {
    if (sentence == nullptr || out == nullptr || size <= 0) return 0;
    out[0] = '\0';
    int used = 0;
    const int c = window();
    const int len = static_cast<int>(strlen(sentence));
    int pos = 0;
    bool full = false;
    while (pos < len) {
        std::vector<int> ends;  // candidate ends, one per whole character
        int t = 0;
        while (pos + t < len && t < c) {
            // The window is tested before a character is added, so the last candidate can pass it
            // by a byte: a window of 3 over two-byte characters gives 2 and 4. The minimum keeps a
            // cut-off final character inside the sentence.
            t = std::min(t + char_len(sentence + pos + t), len - pos);
            ends.push_back(t);
        }
        while (ends.size() > 1 && !is_word(sentence + pos, ends.back())) ends.pop_back();
        int n = ends.back();
        // Our own bound is the bytes actually written, separators included.
        if (!put_word(out, size, used, sentence + pos, n) && !full) {
            // Limits the message to one per call; the scan itself goes on.
            full = true;
            printf("ForMaxSplit| error not  enough buf ");
        }
        pos += n;
    }
    return used;
}

// Greedy from the right, so the words are written last first; select_best turns them round again.
int FBSpliter::BacMaxSplit(const char* sentence, char* out, int size) const {
    if (sentence == nullptr || out == nullptr || size <= 0) return 0;
    out[0] = '\0';
    int used = 0;
    const int c = window();
    int end = static_cast<int>(strlen(sentence));
    bool full = false;
    while (end > 0) {
        // Rebuilt from the front for each word, because character widths are known only when
        // reading forwards.
        std::vector<int> starts;  // character starts of the remaining text, from its front
        for (int p = 0; p < end; p += char_len(sentence + p)) starts.push_back(p);
        size_t k = 0;
        while (end - starts[k] > c) ++k;
        while (k + 1 < starts.size() && !is_word(sentence + starts[k], end - starts[k])) ++k;
        int p = starts[k];
        if (!put_word(out, size, used, sentence + p, end - p) && !full) {
            full = true;
            printf("BacMaxSplit| error not  enough buf ");
        }
        end = p;
    }
    return used;
}

// Compares both splits stretch by stretch, a stretch ending where both have covered the same
// number of bytes, and keeps the better-scoring side of each. Forward "ab/c" and backward "bc/a"
// (reversed to a, bc) first meet after 3 bytes. The backward range is passed end first.
void FBSpliter::select_best(const char* fwBegin, const char* fwEnd, const char* bwEnd, const char* bwBegin,
                            std::string& out) const {
    out.clear();
    std::vector<std::string> fw = words_of(fwBegin, fwEnd);
    std::vector<std::string> bw = words_of(bwBegin, bwEnd);
    std::reverse(bw.begin(), bw.end());
    size_t i = 0, j = 0;
    auto emit = [&out](const std::vector<std::string>& side, size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) {
            if (!out.empty()) out += '/';
            out += side[k];
        }
    };
    while (i < fw.size() || j < bw.size()) {
        size_t fi = i, bj = j, pf = 0, pb = 0;
        float sf = 0, sb = 0;
        auto take_f = [&] {
            pf += fw[i].size();
            sf += word_score(fw[i++].size());
        };
        auto take_b = [&] {
            pb += bw[j].size();
            sb += word_score(bw[j++].size());
        };
        if (i < fw.size())
            take_f();
        else
            take_b();
        // The side that has covered fewer bytes takes the next word until both are level.
        while (pf != pb) {
            if (pb < pf && j < bw.size())
                take_b();
            else if (pf < pb && i < fw.size())
                take_f();
            else
                break;  // the splits cover different text: end with what each side has
        }
        // Uses up both sides, so this is the last round of the outer loop.
        if (pf != pb) {
            while (i < fw.size()) take_f();
            while (j < bw.size()) take_b();
        }
        // On equal scores the backward split wins, as it does for ab/c against a/bc.
        if (sf > sb)
            emit(fw, fi, i);
        else
            emit(bw, bj, j);
    }
}
