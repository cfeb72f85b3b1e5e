#include "https_client_session.h"

namespace Poco {
namespace Net {

HTTPSClientSession::HTTPSClientSession(const SecureStreamSocket& socket)
    : HTTPClientSession(socket), _pContext(socket.context()) {
    setPort(HTTPS_PORT);
}

HTTPSClientSession::HTTPSClientSession(Context::Ptr pContext)
    : HTTPClientSession(SecureStreamSocket(pContext)), _pContext(pContext) {}

HTTPSClientSession::HTTPSClientSession(const std::string& host, Poco::UInt16 port, Context::Ptr pContext)
    : HTTPClientSession(SecureStreamSocket(pContext)), _pContext(pContext) {
    setHost(host);
    setPort(port);
}

HTTPSClientSession::~HTTPSClientSession() { _pContext = nullptr; }

void HTTPSClientSession::abort() { SecureStreamSocket(socket()).abort(); }

const mbedtls_x509_crt& HTTPSClientSession::serverCertificate() {
    return SecureStreamSocket(socket()).peerCertificate();
}

void HTTPSClientSession::connect(const SocketAddress& address) {
    if (getProxyHost().empty() || bypassProxy()) {
        SecureStreamSocket secureSocket(socket());
        if (secureSocket.getPeerHostName().empty()) {
            secureSocket.setPeerHostName(getHost());
        }
        HTTPSession::connect(address);
    } else {
        StreamSocket tunnel(proxyConnect());
        SecureStreamSocket secureSocket = SecureStreamSocket::attach(tunnel, getHost(), _pContext);
        attachSocket(secureSocket);
    }
}

int HTTPSClientSession::read(char* buffer, std::streamsize length) {
    try {
        return HTTPSession::read(buffer, length);
    } catch (SSLConnectionUnexpectedlyClosedException&) {
        return 0;
    }
}

}  // namespace Net
}  // namespace Poco
