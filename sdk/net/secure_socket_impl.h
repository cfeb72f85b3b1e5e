// TLS over one connected TCP stream socket of Poco, on the mbedtls state of a Context. Connecting binds
// the state and performs no I/O: the handshake and the peer check run with the first send or receive.
// mbedtls reads with a time-out: the socket's receive time-out at connect time.
//
// Threading: every mbedtls call on the link holds _tlsMutex, since mbedtls forbids a read and a write
// on one connection at the same time; a receive waiting for records keeps a send waiting as long.
#pragma once

#include <mutex>
#include <string>

#include <Poco/AutoPtr.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/SocketImpl.h>
#include <Poco/Timespan.h>
#include <mbedtls/net_sockets.h>

#include "tls_context.h"

namespace xelu {
namespace net {

class SecureSocketImpl {
public:
    // Results of receiveBytes when mbedtls wants to read or to write first.
    static constexpr int SECURE_STREAM_SOCKET_WANT_READ = -1;
    static constexpr int SECURE_STREAM_SOCKET_WANT_WRITE = -2;

    SecureSocketImpl(Poco::AutoPtr<Poco::Net::SocketImpl> pSocketImpl, Context::Ptr pContext);
    virtual ~SecureSocketImpl();

    void connect(const Poco::Net::SocketAddress& address, bool performHandshake);
    void connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout, bool performHandshake);
    void connectNB(const Poco::Net::SocketAddress&) {}
    void connectSSL(bool) {}
    void acceptSSL() {}
    void connectMbedTlsSSL(bool performHandshake);
    int complteMbedTlsSSLHandshake();

    int receiveBytes(void* buffer, int length, int flags = 0);
    // The bytes written: on a failure after part of the buffer went out, that part's length, so the
    // caller never sends again what TLS already took; a negative mbedtls code when nothing went out.
    int sendBytes(const void* buffer, int length, int flags = 0);
    int available();
    void shutdown();
    void close();
    void abort();
    void reset();
    void setBlocking(bool flag) { _pSocket->setBlocking(flag); }
    void listen(int backlog) { _pSocket->listen(backlog); }
    void bind(const Poco::Net::SocketAddress& address, bool reuseAddress) { _pSocket->bind(address, reuseAddress); }

    // Also the name sent for SNI and compared with the server certificate's names.
    void setPeerHostName(const std::string& hostName) { _peerHostName = hostName; }
    const std::string& getPeerHostName() const { return _peerHostName; }
    const mbedtls_x509_crt* peerCertificate() const;
    void verifyPeerCertificate();
    void verifyPeerCertificate(const std::string& hostName);
    long verifyPeerCertificateImpl(const std::string& hostName);
    static bool isLocalHost(const std::string& hostName);
    bool mustMbedTlsSSLRetry(int rc);
    int handleMbedTlsSSLError(int rc);
    int handleError(int) { return 0; }
    bool sessionWasReused() const { return false; }

    Poco::Net::SocketImpl* socket() { return _pSocket.get(); }
    Context::Ptr context() const { return _pContext; }
    // The read time-out given to mbedtls by the latest connect, in milliseconds (0: none).
    uint32_t readTimeoutMillis() const { return _readTimeoutMs; }

private:
    // The log line's text for a failed handshake: the certificate's refusal with mbedtls' reasons, or
    // the handshake's error code.
    std::string handshakeFailureText(int rc) const;
    static bool isCertificateRefusal(int rc, uint32_t verifyFlags);
    void logHandshakeFailure(int rc);
    int handshakeLocked();
    // The handshake that a first send or receive runs, and the peer check after it: 0, or the
    // want-read/want-write code of a socket that does not block. Any other failure throws with the
    // reason: TimeoutException, CertificateValidationException for a refused certificate, SSLException.
    int handshakeBeforeTransfer();
    void shutdownLocked();
    void resetLocked();
    // Sets the name that the handshake sends and checks; before the first handshake only.
    void applyHostNameLocked();

    Poco::AutoPtr<Poco::Net::SocketImpl> _pSocket;
    Context::Ptr _pContext;
    bool _needHandshake = false;
    std::string _peerHostName;
    mbedtls_ssl_context* _pMbedTlsSSL = nullptr;
    mbedtls_net_context _netContext;
    uint32_t _readTimeoutMs = 0;
    // Guards _pMbedTlsSSL, _needHandshake and every mbedtls call on the link.
    mutable std::recursive_mutex _tlsMutex;
};

}  // namespace net
}  // namespace xelu
