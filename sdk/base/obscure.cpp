/*
 * Masks bytes with XOR; Base64 then keeps the result printable, as 'A' (0x41) masked with 0x5A is
 * control byte 0x1B.
 */
#include "obscure.h"

#include "digest.h"

void xorBytes(std::string& text, int mask) {
    const char low = static_cast<char>(mask & 0xFF);
    for (char& byte : text) {
        byte ^= low;
    }
}

std::string makeEnlogText(const std::string& text) {
    std::string masked(text);
    xorBytes(masked, kObscureMask);
    return base64Encode(reinterpret_cast<const unsigned char*>(masked.data()), static_cast<unsigned>(masked.size()));
}
