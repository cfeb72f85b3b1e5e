// xelu::net::Context: the TLS settings and the whole mbedtls state of one secure client link, the
// connection state included. A secure socket binds that very state, so one context serves one
// connection at a time: build a fresh one per connection (client_context.h does it for the SDK).
// Not locked; the reference count is atomic, so the last reference may go on any thread.
#pragma once

#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/RefCountedObject.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "ssl_exceptions.h"

namespace xelu {
namespace net {

class SecureSocketImpl;

class Context : public Poco::RefCountedObject {
public:
    using Ptr = Poco::AutoPtr<Context>;

    // Odd values are server use; the mbedtls configuration is a client one whatever the usage.
    enum Usage { CLIENT_USE = 0, SERVER_USE = 1, TLSV1_CLIENT_USE = 2, TLSV1_SERVER_USE = 3 };

    // VERIFY_NONE skips the check. VERIFY_RELAXED and VERIFY_STRICT both require a chain that verifies:
    // a mode that verifies and then ignores a failure would only hide an impostor.
    enum VerificationMode { VERIFY_NONE = 0, VERIFY_RELAXED = 1, VERIFY_STRICT = 2 };

    struct Params {
        std::string privateKeyFile;
        std::string certificateFile;
        // A CA certificate file, or a directory of them.
        std::string caLocation;
        VerificationMode verificationMode = VERIFY_RELAXED;
        // Carried without effect: the chain depth, ciphers and key exchange are mbedtls' defaults.
        int verificationDepth = 9;
        bool loadDefaultCAs = false;
        std::string cipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
        std::string dhParamsFile;
        std::string ecdhCurve;
    };

    Context(Usage usage, const Params& params);
    Context(Usage usage, const std::string& caLocation, VerificationMode verificationMode = VERIFY_RELAXED,
            int verificationDepth = 9, bool loadDefaultCAs = false,
            const std::string& cipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
    Context(Usage usage, const std::string& privateKeyFile, const std::string& certificateFile,
            const std::string& caLocation, VerificationMode verificationMode = VERIFY_RELAXED,
            int verificationDepth = 9, bool loadDefaultCAs = false,
            const std::string& cipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
    ~Context() override;

    Usage usage() const { return _usage; }
    VerificationMode verificationMode() const { return _verificationMode; }
    bool isForServerUse() const { return (_usage & 1) != 0; }

    // No text: the exception messages carry their fixed texts alone, as on the builds without
    // mbedtls' error-text module.
    static std::string getMbedTlsErrorStr(int code);

    void addCACertificate(const mbedtls_x509_crt& certificate);
    void addChainCertificate(const mbedtls_x509_crt& certificate);
    void enableExtendedCertificateVerification(bool flag = true) { _extendedVerification = flag; }
    bool extendedCertificateVerificationEnabled() const { return _extendedVerification; }

    // No session cache and no resumption: these keep the interface and do nothing.
    bool sessionCacheEnabled() const { return false; }
    std::size_t getSessionCacheSize() const { return 0; }
    long getSessionTimeout() const { return 0; }
    void enableSessionCache(bool = true) {}
    void enableSessionCache(bool, const std::string&) {}
    void setSessionCacheSize(std::size_t) {}
    void setSessionTimeout(long) {}
    void flushSessionCache() {}
    void disableStatelessSessionResumption() {}
    void disableProtocols(int) {}
    void preferServerCiphers() {}

private:
    friend class SecureSocketImpl;

    void init(const Params& params);
    void initMbedTlsSSL(const Params& params);
    void createMbedTlsSSLContext();
    void destroyMbedTlsSSLContext();

    Usage _usage;
    VerificationMode _verificationMode;
    bool _extendedVerification = true;
    mbedtls_ssl_context _ssl;
    mbedtls_ssl_config _config;
    mbedtls_ctr_drbg_context _drbg;
    mbedtls_entropy_context _entropy;
    mbedtls_pk_context _privateKey;
    mbedtls_x509_crt _caChain;
    mbedtls_x509_crt _ownChain;
};

}  // namespace net
}  // namespace xelu
