// RSA public-key encryption (PKCS#1 v1.5) over mbedtls, for the key of a session-log upload.
// A key text that does not parse is logged once at construction; the cipher then encrypts nothing.
// One thread at a time: the cipher's random generator is its own and unguarded.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>

#include <memory>
#include <string>

#include "ref_base.h"

class RsaCipher : public android::RefBase {
public:
    // publicKeyText: a PEM public key.
    explicit RsaCipher(const std::string& publicKeyText);
    ~RsaCipher() override;

    // The key-sized ciphertext (e.g. 128 bytes under a 1024-bit key); empty when the key did not load
    // or mbedtls refuses (input too long for the key).
    std::string encrypt(const std::string& plainText);

    bool isLoaded() const { return pkContext != nullptr; }

private:
    void freeAll();

    std::string publicKeyText;
    std::unique_ptr<mbedtls_pk_context> pkContext;
    std::unique_ptr<mbedtls_ctr_drbg_context> ctrDrbg;
    std::unique_ptr<mbedtls_entropy_context> entropy;
};
