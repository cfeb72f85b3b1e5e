/*
 * Runs HTTP over a TLS socket by overriding the connect and read steps of Poco's client session.
 * connect either dials the target directly or first opens a tunnel through the proxy and wraps it
 * in TLS, and read turns one kind of closed connection into an ordinary end of stream.
 */
#include "https_client_session.h"

namespace xelu {
namespace net {

HTTPSClientSession::HTTPSClientSession(const SecureStreamSocket& socket)
    : Poco::Net::HTTPClientSession(socket), _pContext(socket.context()) {
    setPort(HTTPS_PORT);
}

HTTPSClientSession::HTTPSClientSession(Context::Ptr pContext)
    : Poco::Net::HTTPClientSession(SecureStreamSocket(pContext)), _pContext(pContext) {}

HTTPSClientSession::HTTPSClientSession(const std::string& host, Poco::UInt16 port, Context::Ptr pContext)
    : Poco::Net::HTTPClientSession(SecureStreamSocket(pContext)), _pContext(pContext) {
    setHost(host);
    setPort(port);
}

HTTPSClientSession::~HTTPSClientSession() { _pContext = nullptr; }

void HTTPSClientSession::abort() { SecureStreamSocket(socket()).abort(); }

const mbedtls_x509_crt& HTTPSClientSession::serverCertificate() {
    return SecureStreamSocket(socket()).peerCertificate();
}

void HTTPSClientSession::connect(const Poco::Net::SocketAddress& address) {
    if (getProxyHost().empty() || bypassProxy()) {
        SecureStreamSocket secureSocket(socket());
        // A peer name set earlier is kept, so the socket can be dialled by IP address and still
        // carry the host's name.
        if (secureSocket.getPeerHostName().empty()) {
            secureSocket.setPeerHostName(getHost());
        }
        Poco::Net::HTTPSession::connect(address);
    } else {
        Poco::Net::StreamSocket tunnel(proxyConnect());
        SecureStreamSocket secureSocket = SecureStreamSocket::attach(tunnel, getHost(), _pContext);
        attachSocket(secureSocket);
    }
}

int HTTPSClientSession::read(char* buffer, std::streamsize length) {
    try {
        return Poco::Net::HTTPSession::read(buffer, length);
    } catch (SSLConnectionUnexpectedlyClosedException&) {
        // Poco takes 0 as end of stream, so the reader finishes with what has arrived.
        return 0;
    }
}

}  // namespace net
}  // namespace xelu
