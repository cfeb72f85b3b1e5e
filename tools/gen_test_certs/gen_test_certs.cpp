/*
 * Makes a small set of X.509 test certificates with mbedtls and writes them as PEM files. generate
 * seeds one random generator, draws four keys from it, and passes them in subject and issuer pairs
 * to writeCert, which builds, signs and stores each certificate. Private keys are written last,
 * except the CA's, which exists only in memory. Library errors become exceptions through check, so
 * a failure part way leaves the files written so far in place.
 */
#include "gen_test_certs.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

namespace testcerts {
namespace {

void check(int rc, const char* what) {
    if (rc != 0) {
        throw std::runtime_error(std::string("gen_test_certs: ") + what + " failed: " + std::to_string(rc));
    }
}

// The generator calls back into the entropy context through the pointer given at seeding, so both
// live in one object and the generator is freed first.
struct Random {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    Random() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        check(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), "seed");
    }
    ~Random() {
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

// Owns one key pair of either kind. Setup must come before generation, because it allocates the
// RSA or EC context that mbedtls_pk_rsa and mbedtls_pk_ec then return.
struct Key {
    mbedtls_pk_context pk;
    Key(Random& random, KeyKind kind) {
        mbedtls_pk_init(&pk);
        if (kind == KeyKind::Rsa2048) {
            check(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), "pk setup");
            check(mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, &random.drbg, 2048, 65537), "key");
            return;
        }
        check(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), "pk setup");
        check(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(pk), mbedtls_ctr_drbg_random, &random.drbg),
              "key");
    }
    ~Key() { mbedtls_pk_free(&pk); }
};

// Expects text ending in a zero byte, as the mbedtls PEM writers leave it, since no length is
// passed. An existing file is replaced.
void writeFile(const std::string& path, const unsigned char* pem) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << reinterpret_cast<const char*>(pem);
    if (!out) {
        throw std::runtime_error("gen_test_certs: cannot write " + path);
    }
}

void writeKey(const std::string& path, Key& key) {
    unsigned char pem[16000];
    check(mbedtls_pk_write_key_pem(&key.pk, pem, sizeof(pem)), "key pem");
    writeFile(path, pem);
}

// Certifies the subject's public key with the issuer's private key. Passing the same key and name
// for both makes a self-signed certificate.
void writeCert(const std::string& path, Random& random, Key& subject, const std::string& subjectName, Key& issuer,
               const std::string& issuerName, bool isCa, const char* serial) {
    mbedtls_x509write_cert crt;
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi serialNumber;
    mbedtls_mpi_init(&serialNumber);
    unsigned char pem[4096];
    int rc = 0;
    // Runs once; it is a loop only so that break can leave at the first error. Both contexts are
    // then freed on every path, and check throws only afterwards.
    do {
        mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
        mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
        mbedtls_x509write_crt_set_subject_key(&crt, &subject.pk);
        mbedtls_x509write_crt_set_issuer_key(&crt, &issuer.pk);
        if ((rc = mbedtls_mpi_read_string(&serialNumber, 10, serial)) != 0) break;
        if ((rc = mbedtls_x509write_crt_set_serial(&crt, &serialNumber)) != 0) break;
        if ((rc = mbedtls_x509write_crt_set_subject_name(&crt, subjectName.c_str())) != 0) break;
        if ((rc = mbedtls_x509write_crt_set_issuer_name(&crt, issuerName.c_str())) != 0) break;
        // Fixed dates, 2020 to the end of 2049, so the certificates do not depend on the clock of
        // the machine making them.
        if ((rc = mbedtls_x509write_crt_set_validity(&crt, "20200101000000", "20491231235959")) != 0) break;
        // The -1 sets no limit on the length of the chain below a CA.
        if ((rc = mbedtls_x509write_crt_set_basic_constraints(&crt, isCa ? 1 : 0, -1)) != 0) break;
        // Computed from the subject key, so that key must already be set.
        if ((rc = mbedtls_x509write_crt_set_subject_key_identifier(&crt)) != 0) break;
        // The signature is made here, over everything set above, so any further field has to be
        // set before this call.
        if ((rc = mbedtls_x509write_crt_pem(&crt, pem, sizeof(pem), mbedtls_ctr_drbg_random, &random.drbg)) != 0) break;
    } while (false);
    mbedtls_mpi_free(&serialNumber);
    mbedtls_x509write_crt_free(&crt);
    check(rc, "certificate");
    writeFile(path, pem);
}

}  // namespace

Files generate(const std::string& dir, KeyKind kind) {
    Random random;
    Key caKey(random, kind);
    Key serverKey(random, kind);
    Key otherKey(random, kind);
    Key selfKey(random, kind);
    const std::string caName = "CN=Corvane Test CA,O=Corvane Tests";
    Files files;
    // Plain concatenation: without the closing "/" in dir the files would land beside the folder
    // under a joined name.
    files.caCert = dir + "ca.pem";
    files.serverCert = dir + "server.pem";
    files.serverKey = dir + "server.key";
    files.otherCert = dir + "other.pem";
    files.otherKey = dir + "other.key";
    files.selfSignedCert = dir + "self.pem";
    files.selfSignedKey = dir + "self.key";
    writeCert(files.caCert, random, caKey, caName, caKey, caName, true, "1");
    // The issuer name must equal the CA's subject name, as a verifier uses it to find the signer.
    // Hence the shared caName.
    writeCert(files.serverCert, random, serverKey, std::string("CN=") + SERVER_NAME, caKey, caName, false, "2");
    writeCert(files.otherCert, random, otherKey, std::string("CN=") + OTHER_NAME, caKey, caName, false, "3");
    const std::string selfName = std::string("CN=") + SERVER_NAME + ",O=Self Signed";
    // Carries the same common name as the server certificate but is signed by its own key, so a
    // client trusting only the CA must refuse it for its signature, not its name.
    writeCert(files.selfSignedCert, random, selfKey, selfName, selfKey, selfName, false, "4");
    writeKey(files.serverKey, serverKey);
    writeKey(files.otherKey, otherKey);
    writeKey(files.selfSignedKey, selfKey);
    return files;
}

}  // namespace testcerts
