// A 1024-bit RSA key pair made with mbedtls for one test: the public half for the SDK, the private
// half for the log service stand-in.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <string>

struct RsaPair {
    std::string publicPem;
    std::string privatePem;

    RsaPair() {
        mbedtls_pk_context pk;
        mbedtls_entropy_context entropy;
        mbedtls_ctr_drbg_context drbg;
        mbedtls_pk_init(&pk);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        static const unsigned char pers[] = "sesslog";
        unsigned char pub[2048] = {0};
        unsigned char priv[4096] = {0};
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, pers, sizeof(pers) - 1) == 0 &&
            mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) == 0 &&
            mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, &drbg, 1024, 65537) == 0 &&
            mbedtls_pk_write_pubkey_pem(&pk, pub, sizeof(pub)) == 0 &&
            mbedtls_pk_write_key_pem(&pk, priv, sizeof(priv)) == 0) {
            publicPem = reinterpret_cast<const char*>(pub);
            privatePem = reinterpret_cast<const char*>(priv);
        }
        mbedtls_pk_free(&pk);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};
