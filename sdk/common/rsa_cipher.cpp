/*
 * Encrypts short texts with an RSA public key through mbedtls. Construction parses the key and
 * then seeds the random generator; if either step fails, all three contexts are dropped, so a null
 * pkContext is what marks a cipher as unusable and what encrypt() tests.
 */
#include "rsa_cipher.h"

#include <vector>

#include "logger.h"

namespace {

constexpr const char* TAG = "RsaCipher";
constexpr unsigned char PERSONALISATION[] = "xelursa";

}  // namespace

RsaCipher::RsaCipher(const std::string& publicKeyText)
    : publicKeyText(publicKeyText),
      pkContext(new mbedtls_pk_context),
      ctrDrbg(new mbedtls_ctr_drbg_context),
      entropy(new mbedtls_entropy_context) {
    // All three are initialised before anything can fail, because freeAll() frees all three after
    // a failed parse.
    mbedtls_pk_init(pkContext.get());
    mbedtls_ctr_drbg_init(ctrDrbg.get());
    mbedtls_entropy_init(entropy.get());
    // The PEM parser wants the terminating zero counted in the length.
    int ret = mbedtls_pk_parse_public_key(pkContext.get(),
                                          reinterpret_cast<const unsigned char*>(this->publicKeyText.c_str()),
                                          this->publicKeyText.size() + 1);
    if (ret != 0) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__, "parse public key, error=%d.", ret);
        freeAll();
        return;
    }
    // The generator keeps a pointer to the entropy context for reseeding, so both must live
    // equally long. The length leaves out the terminating zero.
    ret = mbedtls_ctr_drbg_seed(ctrDrbg.get(), mbedtls_entropy_func, entropy.get(), PERSONALISATION,
                                sizeof(PERSONALISATION) - 1);
    if (ret != 0) {
        freeAll();
    }
}

RsaCipher::~RsaCipher() { freeAll(); }

void RsaCipher::freeAll() {
    // Resetting each pointer lets the destructor call this again after a failed construction.
    if (pkContext) {
        mbedtls_pk_free(pkContext.get());
        pkContext.reset();
    }
    if (ctrDrbg) {
        mbedtls_ctr_drbg_free(ctrDrbg.get());
        ctrDrbg.reset();
    }
    if (entropy) {
        mbedtls_entropy_free(entropy.get());
        entropy.reset();
    }
}

std::string RsaCipher::encrypt(const std::string& plainText) {
    if (!pkContext) {
        return std::string();
    }
    // The length of the result comes from outLen, not from this buffer, which is one byte larger
    // than the key: 129 bytes for 1024 bits.
    std::vector<unsigned char> out(mbedtls_pk_get_len(pkContext.get()) + 1, 0);
    size_t outLen = 0;
    int ret =
        mbedtls_pk_encrypt(pkContext.get(), reinterpret_cast<const unsigned char*>(plainText.data()), plainText.size(),
                           out.data(), &outLen, out.size(), mbedtls_ctr_drbg_random, ctrDrbg.get());
    if (ret != 0) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__, "encrypt, error=%d.", ret);
        outLen = 0;
    }
    return std::string(reinterpret_cast<const char*>(out.data()), outLen);
}
