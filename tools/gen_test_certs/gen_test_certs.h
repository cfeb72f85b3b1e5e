// Test certificates, made at test time (P-256 keys, PEM files): a test CA, a server certificate for
// "cloud.test" and one for "other.test" signed by it, and a self-signed one for "cloud.test".
// Never used by a product.
#pragma once

#include <string>

namespace testcerts {

struct Files {
    std::string caCert;
    std::string serverCert;  // "cloud.test", signed by the CA
    std::string serverKey;
    std::string otherCert;  // "other.test", signed by the CA
    std::string otherKey;
    std::string selfSignedCert;  // "cloud.test", signed by itself
    std::string selfSignedKey;
};

constexpr const char* SERVER_NAME = "cloud.test";
constexpr const char* OTHER_NAME = "other.test";

enum class KeyKind { P256, Rsa2048 };

// Writes the files into dir (which must exist, ending "/"); throws std::runtime_error on failure.
// Rsa2048 (for timing handshakes with RSA keys) takes a while to make.
Files generate(const std::string& dir, KeyKind kind = KeyKind::P256);

}  // namespace testcerts
