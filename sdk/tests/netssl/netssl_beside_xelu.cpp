// An application that uses Poco's own TLS library (NetSSL, on OpenSSL) beside libxelu, linked with
// libxelu first. It makes an OpenSSL context and runs a TLS handshake with the cloud stand-in through
// it, then runs an agent session against the same stand-in through the SDK (the tester's session:
// wake, two seconds of audio, the answer). Both must work in one process: the SDK's own TLS classes
// carry Poco's class names, and the application's calls must never reach them.
//
// usage: netssl_beside_xelu (XELU_TESTER_PORT and XELU_TESTER_CA name the stand-in, as for the tester)
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/X509Certificate.h>

#include "xelu_sample.h"
#include "xelu_setting.h"

namespace {

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// The application's own TLS link: an OpenSSL context that trusts the stand-in's CA, a handshake with
// the stand-in and its certificate checked for "cloud.test". True when all of it worked.
bool opensslHandshake(const std::string& port, const std::string& ca) {
    Poco::Net::Context::Ptr context(new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", ca,
                                                           Poco::Net::Context::VERIFY_STRICT, 9, false));
    if (context->sslContext() == nullptr) {
        std::printf("netssl: the OpenSSL context has no SSL_CTX\n");
        return false;
    }
    Poco::Net::SecureStreamSocket socket(context);
    socket.setPeerHostName("cloud.test");
    socket.connect(Poco::Net::SocketAddress("127.0.0.1", static_cast<Poco::UInt16>(std::stoi(port))));
    socket.completeHandshake();
    const Poco::Net::X509Certificate certificate = socket.peerCertificate();
    const bool matches = certificate.verify("cloud.test");
    std::printf("netssl: OpenSSL handshake done, server certificate %s for cloud.test\n",
                matches ? "valid" : "NOT valid");
    socket.close();
    return matches;
}

}  // namespace

int main() {
    const std::string port = setting("XELU_TESTER_PORT");
    const std::string ca = setting("XELU_TESTER_CA");
    if (port.empty() || ca.empty()) {
        std::printf("netssl: XELU_TESTER_PORT and XELU_TESTER_CA name the cloud stand-in\n");
        return 2;
    }
    // The program's first call into libxelu: the library is the first it loads, ahead of NetSSL.
    std::printf("netssl: libxelu %s\n", xelu::getVersion());
    Poco::Net::initializeSSL();
    int status = 0;
    try {
        status = opensslHandshake(port, ca) ? 0 : 1;
    } catch (const Poco::Exception& e) {
        std::printf("netssl: the application's TLS link failed: %s\n", e.displayText().c_str());
        status = 1;
    } catch (const std::exception& e) {
        std::printf("netssl: the application's TLS link failed: %s\n", e.what());
        status = 1;
    }
    std::fflush(stdout);
    {
        // The SDK's session, as the sample runs it; its lines ("XELUTester: answered: ...") tell the result.
        XELUTester tester;
        tester.test();
    }
    Poco::Net::uninitializeSSL();
    return status;
}
