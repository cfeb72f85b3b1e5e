/*
 * Logarithm, square root and exponential reduce their argument to a table index, then undo the
 * reduction with an added multiple of ln 2, a shift or a second table; the gain is a plain lookup
 * in two tables. No state is kept between calls.
 */
#include "fix_math.h"

#include "fix_tables.h"

namespace {

constexpr int32_t kLn2Q22 = 2907270;

}  // namespace

int32_t FixNorm32(int32_t x) {
    if (x == 0) return 0;
    uint32_t y = static_cast<uint32_t>(x < 0 ? ~x : x);
    if (y == 0) return 31;
    int32_t n = 0;
    while ((y & 0x40000000u) == 0) {
        y <<= 1;
        ++n;
    }
    return n;
}

int32_t FixLn(int32_t x, int32_t q) {
    uint32_t y = static_cast<uint32_t>(x) + 1u;
    if (y == 0) y = 1;  // ln(0) has no value; the smallest one stands in
    int32_t k = 0;
    while ((y & 0x80000000u) == 0) {
        y <<= 1;
        ++k;
    }
    const int32_t idx = static_cast<int32_t>((y - 0x80000000u) >> 21);
    return kFixLnTable[idx] * 128 + (31 - k - q) * kLn2Q22;
}

int32_t FixSqrt(int32_t x) {
    uint32_t y = static_cast<uint32_t>(x) + 1u;
    if (y == 0) return 0;
    int32_t h = 0;
    while ((y & 0xC0000000u) == 0) {
        y <<= 2;
        ++h;
    }
    // The constant adds half a table step less one, so the nearest entry is picked: x = 0 gives y
    // = 2^30, h = 15, index 0 and the result 16384.
    const uint32_t idx = (y - 0x3FE00001u) >> 22;
    return static_cast<int32_t>((static_cast<uint32_t>(kFixSqrtTable[idx]) * 32768u) >> h);
}

int32_t FixExp(int32_t q, int16_t x) {
    const int32_t nx = -static_cast<int32_t>(x);
    // The shift rounds down, so the remainder f is in [0, 1) for either sign: x = 128 at q = 8
    // gives k = -1 and f = 0x8000, and e^0.5 is formed as e^1 * e^-0.5.
    const int32_t k = nx >> q;
    const uint32_t f = (static_cast<uint32_t>(nx) << (16 - q)) & 0xFFFFu;
    const uint32_t i = f >> 8;
    int64_t value = kFixExpTable[i];
    if (q > 8) {
        const int64_t frac = f & 0xFFu;
        value -= ((static_cast<int64_t>(kFixExpTable[i]) - kFixExpTable[i + 1]) * frac + 128) >> 8;
    }
    if (k > 5) return 0;
    if (k < -5) return 1 << (30 - q);
    if (k == 0) return static_cast<int32_t>(value >> (16 - q));
    const int64_t n = kFixExpSteps[5 - k];
    if (k > 0) return static_cast<int32_t>((value * n + 0x7FFF) >> (32 - q));
    const int64_t product = value * (n >> 16) + ((value * (n & 0xFFFF)) >> 16);
    return static_cast<int32_t>(product >> (16 - q));
}

int32_t FixLsaGain(int32_t v) {
    if (v < 0) v = 0;
    if (v <= 1023) return kFixLsaGainFine[v];
    if (v <= 5119) return kFixLsaGainCoarse[(v - 1024) >> 3];
    return 32787;
}
