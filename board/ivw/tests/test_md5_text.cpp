// MD5 against RFC 1321's suite, and the text-code conversions on the cases where GBK, UCS-2 and
// UTF-8 part ways (the full-width pound sign, unfinished and four-byte sequences, width limits).
// Whole-table and whole-length checks against Python are in ref_crypto.py.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "gbk_unicode.h"
#include "md5.h"

namespace {

std::string md5_hex(const std::string& s) { return STDMD5::MD5(s.data(), static_cast<unsigned>(s.size())).hexdigest(); }

TEST(Md5, Rfc1321Suite) {
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(md5_hex(c.text), c.digest) << '"' << c.text << '"';
        // The same text fed one byte at a time.
        STDMD5::MD5 m;
        for (size_t i = 0; i < strlen(c.text); ++i) m.update(c.text + i, 1);
        EXPECT_EQ(m.finalize().hexdigest(), c.digest) << '"' << c.text << "\" in one-byte updates";
    }
}

TEST(Md5, FinalizedOnceAndNotBefore) {
    STDMD5::MD5 m;
    EXPECT_EQ(m.hexdigest(), "");
    m.update("abc", 3);
    m.finalize();
    m.update("x", 1);  // ignored once final
    m.finalize();
    EXPECT_EQ(m.hexdigest(), "900150983cd24fb0d6963f7d28e17f72");
}

std::vector<unsigned short> units(const char* gbk, int len, int capacity) {
    std::vector<unsigned short> out(capacity + 1, 0xBEEF);
    int n = gbk2wchar(gbk, len, out.data(), capacity);
    EXPECT_EQ(out[n], 0) << "terminated";
    return std::vector<unsigned short>(out.begin(), out.begin() + n);
}

TEST(TextCode, GbkToUcs2) {
    typedef std::vector<unsigned short> U;
    EXPECT_EQ(units("A\xB0\xA1", 3, 8), (U{0x0041, 0x554A}));
    EXPECT_EQ(units("\xB0", 1, 8), U{});            // lead byte without its trail
    EXPECT_EQ(units("\xB0\xA1", 2, 1), U{});        // no room besides the terminator
    EXPECT_EQ(units("\xA1\xEA", 2, 8), U{0x00A3});  // the pound's first pairing
    EXPECT_EQ(units("\xAA\xA1"
                    "b",
                    3, 8),
              U{'b'});  // user-defined cell dropped
    EXPECT_EQ(units("ab", 0, 8), U{});
}

TEST(TextCode, TableLookups) {
    EXPECT_EQ(GB2Unicode(0xA1EA), 0x00A3);
    EXPECT_EQ(Unicode2GB(0xFFE1), 0xA1EA);
    EXPECT_EQ(Unicode2GB(0x00A3), 0xA1EA);
    EXPECT_EQ(Unicode2GB(0xA1EA), 0xA1EA);
    EXPECT_EQ(GB2Unicode(0xA8BC), 0xE7C7);  // private-use cells the codec lacks
    EXPECT_EQ(GB2Unicode(0xFEA0), 0xE864);
    EXPECT_EQ(GB2Unicode(0x0041), 0x0041);
    EXPECT_EQ(GB2Unicode(0x0020), 0);  // one-byte codes outside 0x21-0x7E are not in the table
    EXPECT_EQ(IsGBKCode(0xAAA1), -1);
    EXPECT_EQ(IsUniCode(0x00C3), -1);
    EXPECT_EQ(GBK2UC[0][0], 0x21);
    EXPECT_EQ(GBK2UC[GBK_TABLE_SIZE - 1][0], 0xFEA0);  // FEA1-FEFE are user-defined
}

TEST(TextCode, Ucs2ToGbkFitsWholeCharacters) {
    const unsigned short text[] = {0x41, 0x554A, 0x42, 0x0E01 /* no GBK code */, 0x43};
    const struct {
        int capacity;
        const char* expect;
    } cases[] = {{1, ""},
                 {2, "A"},
                 {3, "A"},
                 {4, "A\xB0\xA1"},
                 {5,
                  "A\xB0\xA1"
                  "B"},
                 {6,
                  "A\xB0\xA1"
                  "BC"}};
    for (const auto& c : cases) {
        char out[8];
        memset(out, 'x', sizeof(out));
        int n = wchar2gbk(text, 5, out, c.capacity);
        EXPECT_EQ(std::string(out, n), c.expect) << "capacity " << c.capacity;
        EXPECT_EQ(out[n], 0);
    }
}

TEST(TextCode, Utf8ToGbk) {
    EXPECT_EQ(utf8gbk("\xE5\x95\x8A"), "\xB0\xA1");
    EXPECT_EQ(utf8gbk("\xC3"), "");          // unfinished: U+00C3, which GBK lacks
    EXPECT_EQ(utf8gbk("\xE9"), "\xA8\xA6");  // unfinished: U+00E9, which GBK has
    EXPECT_EQ(utf8gbk("a\xE5\x95\x8Az"), "a\xB0\xA1z");
    EXPECT_EQ(gbk2utf8("a\xB0\xA1z"), "a\xE5\x95\x8Az");
    EXPECT_EQ(gbk2utf8("\xA1\xEA"), "\xC2\xA3");
}

TEST(TextCode, Utf8Ucs2Units) {
    const struct {
        unsigned short unit;
        const char* utf8;
    } cases[] = {{0x41, "A"},
                 {0x7F, "\x7F"},
                 {0x80, "\xC2\x80"},
                 {0x07FF, "\xDF\xBF"},
                 {0x0800, "\xE0\xA0\x80"},
                 {0xD800, "\xED\xA0\x80"},
                 {0xFFFF, "\xEF\xBF\xBF"}};
    for (const auto& c : cases) {
        char out[5];
        memset(out, 'x', sizeof(out));
        int n = ucs2utf8(c.unit, out);
        EXPECT_EQ(std::string(out, n), c.utf8) << std::hex << c.unit;
        EXPECT_EQ(out[n], 0);
        unsigned short back = 0;
        EXPECT_EQ(utf8ucs2(c.utf8, &back), n);
        EXPECT_EQ(back, c.unit);
    }
    // A four-byte sequence (U+1F600) is four units, one per byte.
    unsigned short out[8];
    EXPECT_EQ(utf8ucs2s("\xF0\x9F\x98\x80", out, 7), 4);
    EXPECT_EQ(out[0], 0xF0);
    EXPECT_EQ(out[3], 0x80);
    EXPECT_EQ(out[4], 0);
    // The maximum bounds the units; the terminator goes after them.
    EXPECT_EQ(utf8ucs2s("abcdef", out, 3), 3);
    EXPECT_EQ(out[3], 0);
}

TEST(TextCode, WideStringHelpers) {
    const unsigned short a[] = {1, 2, 3, 0}, b[] = {1, 2, 4, 0}, e[] = {0};
    unsigned short d[4] = {9, 9, 9, 9};
    EXPECT_EQ(__wcslen__(a), 3);
    EXPECT_EQ(__wcscmp__(a, b), 1);
    EXPECT_EQ(__wcscmp__(e, e), 0);
    EXPECT_EQ(__wcscmp__(a, a), 0);
    EXPECT_EQ(__wcscmp__(a, e), 1);
    EXPECT_EQ(__wcscpy__(d, e), 0);
    EXPECT_EQ(d[0], 0);
    EXPECT_EQ(__wcsncpy__(d, a, 2), 2);
    EXPECT_EQ(d[2], 9);  // no terminator added
}

}  // namespace
