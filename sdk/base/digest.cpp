/*
 * Turns bytes into text, as an MD5 digest in hexadecimal or as Base64, keeping no state between
 * calls.
 */
#include "digest.h"

#include <mbedtls/md5.h>

namespace {
const char* const kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string md5Hex(const void* bytes, size_t length, bool lowercase) {
    unsigned char digest[16];
    static const unsigned char kNothing = 0;
    // A null pointer is hashed as the empty input, whatever length says.
    if (bytes == nullptr) {
        bytes = &kNothing;
        length = 0;
    }
    mbedtls_md5_ret(static_cast<const unsigned char*>(bytes), length, digest);
    std::string text;
    text.reserve(2 * sizeof(digest));
    for (unsigned char byte : digest) {
        text += hexDigit(byte >> 4, lowercase);
        text += hexDigit(byte & 0x0F, lowercase);
    }
    return text;
}

char hexDigit(int nibble, bool lowercase) {
    nibble &= 0x0F;
    if (nibble < 10) {
        return static_cast<char>('0' + nibble);
    }
    return static_cast<char>((lowercase ? 'a' : 'A') + nibble - 10);
}

std::string base64Encode(const unsigned char* bytes, unsigned length) {
    std::string text;
    if (bytes == nullptr || length == 0) {
        return text;
    }
    // Four characters for every three bytes begun: 4 bytes give (4 + 2) / 3 * 4 = 8.
    text.reserve((length + 2) / 3 * 4);
    unsigned i = 0;
    for (; i + 3 <= length; i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes: 4D 61 6E gives 19, 22, 5, 46,
        // which is "TWFu".
        const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text += kBase64Alphabet[(group >> 18) & 0x3F];
        text += kBase64Alphabet[(group >> 12) & 0x3F];
        text += kBase64Alphabet[(group >> 6) & 0x3F];
        text += kBase64Alphabet[group & 0x3F];
    }
    const unsigned rest = length - i;
    if (rest > 0) {
        // Absent bytes count as zero bits and their characters become "=": 4D alone gives "TQ==",
        // 4D 61 gives "TWE=".
        const unsigned group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        text += kBase64Alphabet[(group >> 18) & 0x3F];
        text += kBase64Alphabet[(group >> 12) & 0x3F];
        text += rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
        text += '=';
    }
    return text;
}
