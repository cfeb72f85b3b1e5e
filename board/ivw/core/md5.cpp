/*
 * Computes an MD5 digest piece by piece: bytes given to update() gather in a 64-byte buffer, and
 * each full block is mixed into the four-word state by transform(). The running bit count also
 * tells how full the buffer is, so count_ and buffer_ must change together. finalize() sends the
 * padding and the bit count through update() itself, then writes the state out as 16 bytes. From
 * then on update() is ignored, and the object cannot start a second message, since only the
 * constructors call init().
 */
#include "md5.h"

#include <stdio.h>
#include <string.h>

namespace STDMD5 {

namespace {

// n must lie in 1 to 31, since shifting a 32-bit value by 32 is undefined; the steps below use 4
// to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// T[i] = floor(2^32 * |sin(i + 1)|).
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

MD5::MD5() { init(); }

MD5::MD5(const char* data, unsigned length) {
    init();
    length_ = length;
    update(data, length);
    finalize();
}

void MD5::init() {
    finalized_ = false;
    memset(buffer_, 0, sizeof(buffer_));
    count_[0] = count_[1] = 0;
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
    memset(digest_, 0, sizeof(digest_));
    length_ = 0;
}

void MD5::update(const unsigned char* data, unsigned length) {
    if (finalized_ || length == 0) return;
    // count_ holds bits, so >> 3 gives bytes and & 0x3F those waiting in buffer_: after 70 bytes,
    // 560 bits, index is 6.
    unsigned index = (count_[0] >> 3) & 0x3F;
    uint32_t bits = static_cast<uint32_t>(length) << 3;
    count_[0] += bits;
    // An unsigned sum smaller than what was added has wrapped, so one is carried into the high
    // word. The next line adds the top three bits that << 3 dropped.
    if (count_[0] < bits) ++count_[1];
    count_[1] += static_cast<uint32_t>(length) >> 29;

    unsigned room = 64 - index;
    unsigned i = 0;
    if (length >= room) {
        memcpy(buffer_ + index, data, room);
        transform(buffer_);
        // Whole blocks straight from the caller's bytes: no copy.
        for (i = room; i + 63 < length; i += 64) transform(data + i);
        index = 0;
    }
    // Fewer than 64 bytes remain here. With 60 waiting and 70 given, 4 complete the buffer, 64 are
    // digested in place and 2 are kept.
    memcpy(buffer_ + index, data + i, length - i);
}

MD5& MD5::finalize() {
    static const unsigned char padding[64] = {0x80};
    if (finalized_) return *this;
    unsigned char bits[8];
    // The count is saved before the padding goes through update(), which adds the padding's own
    // bits to count_.
    store_le(bits, count_[0]);
    store_le(bits + 4, count_[1]);
    unsigned index = (count_[0] >> 3) & 0x3F;
    // Fills the block up to byte 56, leaving 8 for the count, and always adds at least the 0x80
    // byte. An index of 3 gives 53; 56 gives 64, which runs into an extra block.
    unsigned pad = index < 56 ? 56 - index : 120 - index;
    update(padding, pad);
    update(bits, 8);
    for (int i = 0; i < 4; ++i) store_le(digest_ + 4 * i, state_[i]);
    memset(buffer_, 0, sizeof(buffer_));
    count_[0] = count_[1] = 0;
    // Set only after both update() calls, which would otherwise be ignored.
    finalized_ = true;
    return *this;
}

std::string MD5::hexdigest() const {
    if (!finalized_) return std::string();
    char text[33];
    for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", digest_[i]);
    return std::string(text, 32);
}

#define MD5_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define MD5_G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
#define MD5_STEP(f, a, b, c, d, k, i, s) (a) = (b) + rotl((a) + f((b), (c), (d)) + x[k] + kSine[i], (s))

// Unrolled so that every shift and message index is a constant.
void MD5::transform(const unsigned char* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = load_le(block + 4 * i);
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 16; i += 4) {
        MD5_STEP(MD5_F, a, b, c, d, i, i, 7);
        MD5_STEP(MD5_F, d, a, b, c, i + 1, i + 1, 12);
        MD5_STEP(MD5_F, c, d, a, b, i + 2, i + 2, 17);
        MD5_STEP(MD5_F, b, c, d, a, i + 3, i + 3, 22);
    }
    for (int i = 16; i < 32; i += 4) {
        // This round takes the message words in steps of 5: i = 16 gives words 1, 6, 11 and 0.
        MD5_STEP(MD5_G, a, b, c, d, (5 * i + 1) & 15, i, 5);
        MD5_STEP(MD5_G, d, a, b, c, (5 * i + 6) & 15, i + 1, 9);
        MD5_STEP(MD5_G, c, d, a, b, (5 * i + 11) & 15, i + 2, 14);
        MD5_STEP(MD5_G, b, c, d, a, (5 * i + 16) & 15, i + 3, 20);
    }
    for (int i = 32; i < 48; i += 4) {
        MD5_STEP(MD5_H, a, b, c, d, (3 * i + 5) & 15, i, 4);
        MD5_STEP(MD5_H, d, a, b, c, (3 * i + 8) & 15, i + 1, 11);
        MD5_STEP(MD5_H, c, d, a, b, (3 * i + 11) & 15, i + 2, 16);
        MD5_STEP(MD5_H, b, c, d, a, (3 * i + 14) & 15, i + 3, 23);
    }
    for (int i = 48; i < 64; i += 4) {
        MD5_STEP(MD5_I, a, b, c, d, (7 * i) & 15, i, 6);
        MD5_STEP(MD5_I, d, a, b, c, (7 * i + 7) & 15, i + 1, 10);
        MD5_STEP(MD5_I, c, d, a, b, (7 * i + 14) & 15, i + 2, 15);
        MD5_STEP(MD5_I, b, c, d, a, (7 * i + 21) & 15, i + 3, 21);
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

}  // namespace STDMD5
