/*
 * Builds and tears down the mbedtls state behind one client TLS link. The constructors all end in
 * initMbedTlsSSL, which initialises and seeds the structures, loads the CA store, key and own
 * certificate, and last binds the finished configuration to the connection state. A failure on the
 * way frees the whole state and leaves the constructor as an exception. The structures point at
 * one another (the connection at the configuration, the configuration at the chains and the random
 * generator), so they must live and end together inside the object.
 */
#include "tls_context.h"

#include <Poco/Bugcheck.h>
#include <Poco/File.h>
#include <Poco/Path.h>

#include "file_util.h"

namespace xelu {
namespace net {

namespace {

const unsigned char kPersonalisation[] = "xelu-tls-01";  // 11 characters
// A CA bundle of the whole web is a few hundred KiB.
constexpr uint64_t kMaxCaFileBytes = 16u << 20;

// A CA file through the SDK's reader: mbedtls would open a FIFO and wait on it for ever, or read a
// device without end. The reason of a refusal, empty on success.
std::string parseCaFile(mbedtls_x509_crt* chain, const std::string& path, int* rc) {
    std::string bytes;
    const FileUtil::ReadStatus status = FileUtil::readRegularFile(path, kMaxCaFileBytes, bytes);
    // The -1 only has to differ from 0: the caller tests rc alone and prefers the returned text to
    // an error string.
    if (status != FileUtil::ReadStatus::Ok) {
        *rc = -1;
        return FileUtil::readStatusText(status);
    }
    // As mbedtls' own file loader: PEM text is parsed with its terminating NUL, DER without.
    const bool pem = bytes.find("-----BEGIN ") != std::string::npos;
    // The NUL is appended in both cases and DER leaves it out of the length: a 1000-byte file is
    // parsed as 1001 bytes if PEM, as 1000 if DER. mbedtls takes a buffer for PEM only when its
    // last counted byte is NUL.
    bytes.push_back('\0');
    *rc = mbedtls_x509_crt_parse(chain, reinterpret_cast<const unsigned char*>(bytes.data()),
                                 pem ? bytes.size() : bytes.size() - 1);
    return std::string();
}

// With REQUIRED the handshake itself fails on a chain that does not verify, so callers need no
// check of their own afterwards.
int mbedtlsAuthMode(Context::VerificationMode mode) {
    return mode == Context::VERIFY_NONE ? MBEDTLS_SSL_VERIFY_NONE : MBEDTLS_SSL_VERIFY_REQUIRED;
}

}  // namespace

// _verificationMode must be set before init runs: initMbedTlsSSL takes the mode from the member,
// not from params.
Context::Context(Usage usage, const Params& params) : _usage(usage), _verificationMode(params.verificationMode) {
    init(params);
}

Context::Context(Usage usage, const std::string& caLocation, VerificationMode verificationMode, int verificationDepth,
                 bool loadDefaultCAs, const std::string& cipherList)
    : _usage(usage), _verificationMode(verificationMode) {
    // The key and certificate paths stay empty here, so initMbedTlsSSL skips both of those steps.
    Params params;
    params.caLocation = caLocation;
    params.verificationMode = verificationMode;
    params.verificationDepth = verificationDepth;
    params.loadDefaultCAs = loadDefaultCAs;
    params.cipherList = cipherList;
    init(params);
}

Context::Context(Usage usage, const std::string& privateKeyFile, const std::string& certificateFile,
                 const std::string& caLocation, VerificationMode verificationMode, int verificationDepth,
                 bool loadDefaultCAs, const std::string& cipherList)
    : _usage(usage), _verificationMode(verificationMode) {
    Params params;
    params.privateKeyFile = privateKeyFile;
    params.certificateFile = certificateFile;
    params.caLocation = caLocation;
    params.verificationMode = verificationMode;
    params.verificationDepth = verificationDepth;
    params.loadDefaultCAs = loadDefaultCAs;
    params.cipherList = cipherList;
    init(params);
}

// An exception that left a destructor would end the process, so it stops here.
Context::~Context() {
    try {
        destroyMbedTlsSSLContext();
    } catch (...) {
        poco_unexpected();
    }
}

std::string Context::getMbedTlsErrorStr(int) { return std::string(); }

void Context::init(const Params& params) { initMbedTlsSSL(params); }

// Every structure is initialised before the first call that can fail. The cleanup in
// initMbedTlsSSL frees all of them whichever step threw, and freeing one that was never
// initialised would work on garbage pointers.
void Context::createMbedTlsSSLContext() {
    mbedtls_ssl_init(&_ssl);
    mbedtls_ssl_config_init(&_config);
    mbedtls_ctr_drbg_init(&_drbg);
    mbedtls_entropy_init(&_entropy);
    mbedtls_pk_init(&_privateKey);
    mbedtls_x509_crt_init(&_caChain);
    mbedtls_x509_crt_init(&_ownChain);
    // The array holds 12 bytes with its terminating NUL; sizeof minus 1 passes the 11 characters.
    int rc =
        mbedtls_ctr_drbg_seed(&_drbg, mbedtls_entropy_func, &_entropy, kPersonalisation, sizeof(kPersonalisation) - 1);
    if (rc != 0) {
        throw SSLException("Cannot seed drbg", getMbedTlsErrorStr(rc));
    }
    // Defaults come first, since they would overwrite settings made earlier, the minimum version
    // below among them.
    rc = mbedtls_ssl_config_defaults(&_config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        throw SSLException("Cannot set mBedTlsSSL config", getMbedTlsErrorStr(rc));
    }
    // The library's defaults still accept TLS 1.0 and 1.1, whose handshakes rest on broken hashes.
    mbedtls_ssl_conf_min_version(&_config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
}

// Also runs on a half-built state, as each structure has at least been initialised. The connection
// state goes before the configuration it points to.
void Context::destroyMbedTlsSSLContext() {
    mbedtls_x509_crt_free(&_caChain);
    mbedtls_x509_crt_free(&_ownChain);
    mbedtls_pk_free(&_privateKey);
    mbedtls_ssl_free(&_ssl);
    mbedtls_ssl_config_free(&_config);
    mbedtls_ctr_drbg_free(&_drbg);
    mbedtls_entropy_free(&_entropy);
}

void Context::initMbedTlsSSL(const Params& params) {
    try {
        createMbedTlsSSLContext();
        if (!params.caLocation.empty()) {
            const std::string path = Poco::Path::transcode(params.caLocation);
            int rc = 0;
            std::string refusal;
            // isDirectory throws for a path that does not exist, hence exists() first; a missing
            // path goes on to parseCaFile.
            if (Poco::File(params.caLocation).exists() && Poco::File(params.caLocation).isDirectory()) {
                // mbedtls takes only the regular files of a folder (by stat), so FIFOs there are passed by.
                rc = mbedtls_x509_crt_parse_path(&_caChain, path.c_str());
            } else {
                refusal = parseCaFile(&_caChain, path, &rc);
            }
            // A positive count of certificates that did not parse fails as well: a CA store that is
            // partly unreadable would silently trust less, or something else, than configured.
            if (rc != 0) {
                throw SSLContextException("Cannot load CA file/directory at " + params.caLocation,
                                          refusal.empty() ? getMbedTlsErrorStr(rc) : refusal);
            }
        }
        // The key is parsed before the certificate because mbedtls_ssl_conf_own_cert below takes
        // both.
        if (!params.privateKeyFile.empty()) {
            const int rc =
                mbedtls_pk_parse_keyfile(&_privateKey, Poco::Path::transcode(params.privateKeyFile).c_str(), "");
            if (rc != 0) {
                throw SSLContextException("Error loading private key from file " + params.privateKeyFile,
                                          getMbedTlsErrorStr(rc));
            }
        }
        if (!params.certificateFile.empty()) {
            int rc = mbedtls_x509_crt_parse_file(&_ownChain, Poco::Path::transcode(params.certificateFile).c_str());
            if (rc != 0) {
                throw SSLContextException("Error loading certificate from file " + params.certificateFile,
                                          getMbedTlsErrorStr(rc));
            }
            rc = mbedtls_ssl_conf_own_cert(&_config, &_ownChain, &_privateKey);
            if (rc != 0) {
                throw SSLContextException("Error set own certificate and privateKey failed", getMbedTlsErrorStr(rc));
            }
        }
        // Without a caLocation the chain is still empty here. A verifying mode then needs
        // addCACertificate before the handshake, or no peer can pass.
        mbedtls_ssl_conf_authmode(&_config, mbedtlsAuthMode(_verificationMode));
        mbedtls_ssl_conf_ca_chain(&_config, &_caChain, nullptr);
        mbedtls_ssl_conf_rng(&_config, mbedtls_ctr_drbg_random, &_drbg);
        // Comes last, when the configuration is complete. _ssl keeps a pointer to _config, not a
        // copy.
        const int rc = mbedtls_ssl_setup(&_ssl, &_config);
        if (rc != 0) {
            throw SSLException("Cannot setup mBedTlsSSL config", getMbedTlsErrorStr(rc));
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so this is the only
        // place that frees the state of a failed build.
        destroyMbedTlsSSLContext();
        throw;
    }
}

// Parses the raw DER again, so the chain gets its own copy and the argument stays the caller's.
// The configuration points at the head of this chain, so a certificate added later counts without
// another setup call.
void Context::addCACertificate(const mbedtls_x509_crt& certificate) {
    mbedtls_x509_crt_parse(&_caChain, certificate.raw.p, certificate.raw.len);
}

// Appends a copy to the own chain. The configuration refers to that chain only after a
// certificateFile was loaded, as that step registers it.
void Context::addChainCertificate(const mbedtls_x509_crt& certificate) {
    mbedtls_x509_crt_parse(&_ownChain, certificate.raw.p, certificate.raw.len);
}

}  // namespace net
}  // namespace xelu
