/*
 * Converts text between GBK and UTF-8 through 16-bit units, finding each non-ASCII character by
 * binary search in a sorted pair table. The counted converters take a capacity that includes the
 * terminator, while the zero-terminated UTF-8 routines rely on the caller for a large enough
 * buffer. The two std::string functions chain one of each kind and size the buffers between them.
 */
#include "gbk_unicode.h"

#include <string.h>

#include <vector>

namespace {

// Index of key among the first members of table, or -1. Where a key stands more than once (the
// full-width pound sign) the first of its entries is returned.
int find_pair(const unsigned short (*table)[2], unsigned short key) {
    // The search relies on ascending keys; entries out of order would make existing keys
    // unfindable. Equal keys must be neighbours for the walk back to reach the first of them.
    int lo = 0, hi = GBK_TABLE_SIZE - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        unsigned short probe = table[mid][0];
        if (probe == key) {
            while (mid > 0 && table[mid - 1][0] == key) --mid;
            return mid;
        }
        if (probe < key)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

}  // namespace

// The result is an index, not a truth value: 0 is a hit on the first entry and -1 means no entry.
int IsGBKCode(unsigned short gbk) { return find_pair(GBK2UC, gbk); }

int IsUniCode(unsigned short uc) { return find_pair(UC2GBK, uc); }

// 0 means no mapping, so the converters below can drop the character without a separate flag.
unsigned short GB2Unicode(unsigned short gbk) {
    int i = IsGBKCode(gbk);
    return i < 0 ? 0 : GBK2UC[i][1];
}

unsigned short Unicode2GB(unsigned short uc) {
    int i = IsUniCode(uc);
    return i < 0 ? 0 : UC2GBK[i][1];
}

int gbk2wchar(const char* gbk, int len, unsigned short* out, int capacity) {
    if (out == nullptr || capacity < 1) return 0;
    int n = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(gbk);
    // One unit is held back for the terminator: a capacity of 4 yields at most 3 units. A null
    // input skips the loop and gives an empty text.
    for (int i = 0; p != nullptr && i < len && n < capacity - 1;) {
        if (p[i] < 0x80) {
            out[n++] = p[i++];
            continue;
        }
        if (i + 1 >= len) break;  // a lead byte without its trail
        unsigned short uc = GB2Unicode(static_cast<unsigned short>(p[i] << 8 | p[i + 1]));
        // An unmapped pair still consumes both bytes, so its trail byte is not read as a character
        // of its own.
        if (uc != 0) out[n++] = uc;
        i += 2;
    }
    out[n] = 0;
    return n;
}

int wchar2gbk(const unsigned short* ucs, int count, char* out, int capacity) {
    if (out == nullptr || capacity < 1) return 0;
    int n = 0;
    for (int i = 0; ucs != nullptr && i < count; ++i) {
        unsigned short u = ucs[i];
        if (u < 0x80) {
            if (n + 1 > capacity - 1) break;
            out[n++] = static_cast<char>(u);
            continue;
        }
        unsigned short g = Unicode2GB(u);
        if (g == 0) continue;
        // Stops rather than skips, so no shorter character further on can slip in after the gap.
        // With capacity 4 and n = 2, a second pair would need bytes 2 and 3 and leave no room for
        // the zero.
        if (n + 2 > capacity - 1) break;
        out[n++] = static_cast<char>(g >> 8);
        out[n++] = static_cast<char>(g & 0xFF);
    }
    out[n] = 0;
    return n;
}

int gbk2ucs(const char* gbk, int len, unsigned short* out, int capacity) { return gbk2wchar(gbk, len, out, capacity); }

int ucs2gbk(const unsigned short* ucs, int count, char* out, int capacity) {
    return wchar2gbk(ucs, count, out, capacity);
}

// The buffer needs 4 bytes for the longest case. 0x4F60 takes the last branch and becomes E4 BD
// A0.
int ucs2utf8(unsigned short u, char* out) {
    int n;
    if (u < 0x80) {
        out[0] = static_cast<char>(u);
        n = 1;
    } else if (u < 0x800) {
        out[0] = static_cast<char>(0xC0 | u >> 6);
        out[1] = static_cast<char>(0x80 | (u & 0x3F));
        n = 2;
    } else {
        out[0] = static_cast<char>(0xE0 | u >> 12);
        out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (u & 0x3F));
        n = 3;
    }
    out[n] = 0;
    return n;
}

// A byte that opens no complete two- or three-byte sequence is returned as a unit of its own value
// with length 1, so a caller's loop always advances.
int utf8ucs2(const char* utf8, unsigned short* out) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(utf8);
    unsigned short u = p[0];
    int n = 1;
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    if (p[0] >= 0xC0 && p[0] <= 0xDF && cont(p[1])) {
        u = static_cast<unsigned short>((p[0] & 0x1F) << 6 | (p[1] & 0x3F));
        // The checks run left to right, so a zero terminator fails as a continuation byte and
        // nothing after it is read.
        n = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF && cont(p[1]) && cont(p[2])) {
        // The cast to 16 bits discards the marker bits of the lead byte: 0xE4 << 12 is 0xE4000, of
        // which 0x4000 remains.
        u = static_cast<unsigned short>(p[0] << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
        n = 3;
    }
    if (out != nullptr) *out = u;
    return n;
}

int ucs2utf8s(const unsigned short* ucs, char* out) {
    int n = 0;
    out[0] = 0;
    // Each call overwrites the zero byte left by the one before. The buffer needs up to 3 bytes a
    // unit plus one.
    for (; *ucs != 0; ++ucs) n += ucs2utf8(*ucs, out + n);
    return n;
}

// The buffer must hold maxUnits + 1 units, because the terminator is written after the last
// decoded one.
int utf8ucs2s(const char* utf8, unsigned short* out, int maxUnits) {
    int n = 0;
    while (*utf8 != 0 && n < maxUnits) utf8 += utf8ucs2(utf8, &out[n++]);
    out[n] = 0;
    return n;
}

int ucs2utf8(const unsigned short* ucs, int, char* out) { return ucs2utf8s(ucs, out); }

int utf8ucs2(const char* utf8, int, unsigned short* out, int maxUnits) { return utf8ucs2s(utf8, out, maxUnits); }

std::string gbk2utf8(const char* gbk) {
    int n = static_cast<int>(strlen(gbk));
    std::vector<unsigned short> ucs(n + 1);
    gbk2wchar(gbk, n, ucs.data(), n + 1);
    // Two GBK bytes become at most 3 UTF-8 bytes and an ASCII byte stays one, so 2 * n + 3 also
    // covers the terminator.
    std::vector<char> utf8(2 * n + 3);
    ucs2utf8s(ucs.data(), utf8.data());
    return std::string(utf8.data());
}

std::string utf8gbk(const char* utf8) {
    int m = static_cast<int>(strlen(utf8)) + 1;
    // One unit more than the maximum: the terminator goes after the last decoded unit.
    std::vector<unsigned short> ucs(m + 1);
    int units = utf8ucs2s(utf8, ucs.data(), m);
    // Two bytes a unit and the terminator: a lone lead byte decodes to one unit whose GBK code
    // takes two bytes (0xE9 -> 0xA8 0xA6), more than the input's length.
    int capacity = 2 * units + 1;
    std::vector<char> gbk(capacity);
    wchar2gbk(ucs.data(), units, gbk.data(), capacity);
    return std::string(gbk.data());
}

int __wcslen__(const unsigned short* s) {
    int n = 0;
    while (s[n] != 0) ++n;
    return n;
}

int __wcscpy__(unsigned short* dst, const unsigned short* src) {
    int n = 0;
    while ((dst[n] = src[n]) != 0) ++n;
    return n;
}

// Copies exactly n units: it neither stops at a zero nor adds one, so the terminator is up to the
// caller.
int __wcsncpy__(unsigned short* dst, const unsigned short* src, int n) {
    for (int i = 0; i < n; ++i) dst[i] = src[i];
    return n;
}

// Tells only equal (0) from different (1) and gives no order for sorting. Comparing the lengths
// first lets the loop watch the end of a alone.
int __wcscmp__(const unsigned short* a, const unsigned short* b) {
    if (__wcslen__(a) != __wcslen__(b)) return 1;
    for (; *a != 0; ++a, ++b)
        if (*a != *b) return 1;
    return 0;
}
