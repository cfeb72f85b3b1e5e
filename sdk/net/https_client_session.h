// An HTTP client session of Poco whose socket is a SecureStreamSocket on a given Context. It connects
// like a plain session (the TCP connect and the TLS read time-out follow setTimeout); the handshake
// and the peer check run with the first request bytes. No TLS session is kept for resumption.
#pragma once

#include <string>

#include <Poco/Net/HTTPClientSession.h>

#include "secure_stream_socket.h"

namespace xelu {
namespace net {

class HTTPSClientSession : public Poco::Net::HTTPClientSession {
public:
    enum { HTTPS_PORT = 443 };

    explicit HTTPSClientSession(const SecureStreamSocket& socket);
    explicit HTTPSClientSession(Context::Ptr pContext);
    HTTPSClientSession(const std::string& host, Poco::UInt16 port, Context::Ptr pContext);
    ~HTTPSClientSession() override;

    bool secure() const override { return true; }
    void abort() override;
    const mbedtls_x509_crt& serverCertificate();
    Context::Ptr context() const { return _pContext; }

protected:
    void connect(const Poco::Net::SocketAddress& address) override;
    std::string proxyRequestPrefix() const override { return std::string(); }
    void proxyAuthenticate(Poco::Net::HTTPRequest&) override {}
    int read(char* buffer, std::streamsize length) override;

private:
    Context::Ptr _pContext;
};

}  // namespace net
}  // namespace xelu
