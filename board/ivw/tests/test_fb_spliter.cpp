// The word index and the maximum-match splitter. Letters W..Z and A..C stand for GBK characters.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>

#include "fb_spliter.h"

namespace {

// Indexes short word lists and splits text against them by longest match, from the front and from
// the back, then picks the better split. Characters are two bytes each, so lengths and scores
// count bytes, not characters. The index has to be built before a splitter is used on it.
const std::string W = "\xB0\xA1", X = "\xB0\xA2", Y = "\xB0\xA3", Z = "\xB0\xA4";

FBSpliterResParser index_of(const std::string& list) {
    FBSpliterResParser p;
    p.build_hash_table(list.data(), list.size());
    return p;
}

// Forward, backward and the choice between them, as the keyword text reader runs them.
struct Split {
    std::string fw, bw, best;
};
Split split(const FBSpliterResParser& p, const std::string& text) {
    FBSpliter s(&p);
    char f[512], b[512];
    int nf = s.ForMaxSplit(text.c_str(), f, sizeof(f));
    int nb = s.BacMaxSplit(text.c_str(), b, sizeof(b));
    Split r{std::string(f, nf), std::string(b, nb), ""};
    // The backward output lists the last word first, so its range is passed from end to start to
    // be read in text order.
    s.select_best(f, f + nf, b + nb, b, r.best);
    return r;
}

TEST(WordIndex, WordListLines) {
    FBSpliterResParser p = index_of("ab\r\ncd second column\n\n\tq\nab\r\n" + std::string(70, 'k') + "\n");
    // Four buckets per indexed line: 3 lines give 12. The blank line, the line starting with a tab
    // and the 70-byte word do not count.
    EXPECT_EQ(p.bucket_count, 12u) << "three indexed lines: ab\\r twice and cd";
    EXPECT_EQ(p.longest, 3);
    EXPECT_EQ(p.get_word_index("ab", 2), -1) << "the CR belongs to the word";
    int first = p.get_word_index("ab\r", 3);
    EXPECT_GE(first, 0);
    EXPECT_EQ(p.entries[first + 1], p.entries[first]) << "a word listed twice is found at its first copy";
    EXPECT_GE(p.get_word_index("cd", 2), 0);
    EXPECT_EQ(p.get_word_index("second", 6), -1);
    EXPECT_EQ(p.get_word_index(std::string(70, 'k').c_str(), 70), -1) << "words over 63 bytes are not indexed";
    FBSpliterResParser empty = index_of("");
    EXPECT_EQ(empty.get_word_index("ab", 2), -1);
}

TEST(WordSplit, BackwardWinsWithFewerWords) {
    FBSpliterResParser p = index_of(W + X + "\n" + X + Y + Z + "\n");
    Split s = split(p, W + X + Y + Z);
    EXPECT_EQ(s.fw, W + X + "/" + Y + "/" + Z);
    EXPECT_EQ(s.bw, X + Y + Z + "/" + W) << "backward lists the last word first";
    EXPECT_EQ(s.best, W + "/" + X + Y + Z);
    float fw = FBSpliter::word_score(4) + 2 * FBSpliter::word_score(2);
    float bw = FBSpliter::word_score(2) + FBSpliter::word_score(6);
    // A word of n bytes scores half of log(n + 1) minus log(10000). The fixed part costs about 9.2
    // a word, so two words at -16.9 beat three at -25.7.
    EXPECT_NEAR(fw, 0.5 * log(5.0) + log(3.0) - 3 * log(10000.0), 1e-4);
    EXPECT_NEAR(fw, -25.7, 0.05);
    EXPECT_NEAR(bw, -16.9, 0.05);
}

TEST(WordSplit, SpansTiesAndAgreement) {
    const std::string A = "\xC1\xA1", B = "\xC1\xA2", C = "\xC1\xA3";
    FBSpliterResParser p = index_of(A + B + "\n" + B + C + "\n" + W + X + "\n" + X + Y + Z + "\n");
    // Two spans: ABC (tie, one long and one short word each side) and WXYZ; the shared
    // "12" in between is split the same way by both and stays.
    Split s = split(p, A + B + C + "12" + W + X + Y + Z);
    EXPECT_EQ(s.fw, A + B + "/" + C + "/1/2/" + W + X + "/" + Y + "/" + Z);
    // AB/C and A/BC hold the same word lengths and score the same, and the backward split is taken
    // on a tie.
    EXPECT_EQ(s.best, A + "/" + B + C + "/1/2/" + W + "/" + X + Y + Z);
}

TEST(WordSplit, SmallBufferKeepsWithinIt) {
    FBSpliterResParser p = index_of("1\n");
    // Split into single digits, the text would need 799 bytes with its separators, far more than
    // the 32 allowed. The output is cut and still terminated, and the byte at 40 shows that
    // nothing is written past the limit.
    std::string digits(400, '7');
    FBSpliter s(&p);
    char out[64];
    memset(out, 'z', sizeof(out));
    int n = s.ForMaxSplit(digits.c_str(), out, 32);
    EXPECT_LT(n, 32);
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(out[40], 'z');
    n = s.BacMaxSplit(digits.c_str(), out, 32);
    EXPECT_LT(n, 32);
    EXPECT_EQ(out[40], 'z');
}

}  // namespace
