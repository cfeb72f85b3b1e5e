// AES over mbedtls for packet payloads (CBC) and session-log uploads (ECB), with PKCS#7 padding, and
// the keys it is used with: the per-stream key built from a key index, and random keys.
//
// A cipher is fixed to one direction and mode at construction and used by one thread at a time. A key
// of the wrong length is logged once at construction; every later call then returns the empty string.
// CBC starts from the configured IV on every call: nothing carries over between calls.
#pragma once

#include <mbedtls/aes.h>

#include <cstdint>
#include <string>

#include "ref_base.h"

class AesCipher : public android::RefBase {
public:
    enum Direction { ENCRYPT = 0, DECRYPT = 1 };
    enum Mode { MODE_CBC = 0, MODE_ECB = 1 };

    AesCipher(const std::string& key, int32_t direction, int32_t mode);
    ~AesCipher() override;

    // The padded ciphertext (length + 1 to 16 bytes), or the empty string on any failure.
    std::string encrypt(const uint8_t* plainText, uint32_t textLen);
    // The plaintext with its padding still in place, or the empty string on any failure.
    std::string decrypt(const uint8_t* cipherText, uint32_t textLen);

    int32_t getKeyStatus() const { return keyStatus; }

private:
    static constexpr size_t BLOCK_SIZE = 16;

    // Runs the mode over whole blocks of in into out; the mbedtls result.
    int crypt(int mbedtlsMode, const uint8_t* in, uint8_t* out, size_t length);

    std::string key;
    unsigned char iv[BLOCK_SIZE];
    mbedtls_aes_context aesContext;
    int32_t keyStatus;
    int32_t direction;
    int32_t mode;
};

// The stream's 16-byte AES key: the decimal text of keyIndex repeated over 16 bytes, XOR the key table.
std::string buildAesKey(int32_t keyIndex);
// 16 characters of a 64-character alphabet, drawn from a CTR-DRBG over the mbedtls entropy source;
// the empty string when the generator cannot be seeded. Safe on any thread.
std::string makeRandomKey();
// A copy of text without its PKCS#7 padding; unchanged when the padding is not well formed.
std::string stripPkcs7Padding(const std::string& text);
