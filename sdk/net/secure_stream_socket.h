// The TLS engine under Poco's socket classes: SecureStreamSocketImpl, a StreamSocketImpl whose
// operations run through an embedded SecureSocketImpl, and SecureStreamSocket, its handle.
// The outer object carries the inner socket's descriptor (so socket options reach the TCP socket) and
// forgets it before closing, so that only the inner socket closes it.
#pragma once

#include <string>

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>

#include "secure_socket_impl.h"

namespace xelu {
namespace net {

// Because it derives from StreamSocketImpl, an ordinary Poco StreamSocket can hold it and code
// written for plain sockets runs over TLS unchanged.
class SecureStreamSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    explicit SecureStreamSocketImpl(Context::Ptr pContext);
    // Over an already connected plain socket, which gains a reference.
    SecureStreamSocketImpl(Poco::Net::StreamSocketImpl* pStreamSocket, Context::Ptr pContext);

    Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& clientAddr) override;
    void connect(const Poco::Net::SocketAddress& address) override;
    void connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) override;
    void connectNB(const Poco::Net::SocketAddress& address) override;
    void bind(const Poco::Net::SocketAddress& address, bool reuseAddress = false) override;
    void bind(const Poco::Net::SocketAddress& address, bool reuseAddress, bool reusePort) override;
    void listen(int backlog = 64) override;
    void close() override;
    // Half-closing is accepted and ignored, so callers written for plain sockets do not fail;
    // shutdown() is the call that reaches the engine.
    void shutdownReceive() override {}
    void shutdownSend() override {}
    void shutdown() override;
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int sendTo(const void* buffer, int length, const Poco::Net::SocketAddress& address, int flags = 0) override;
    int receiveFrom(void* buffer, int length, Poco::Net::SocketAddress& address, int flags = 0) override;
    void sendUrgent(unsigned char data) override;
    int available() override;
    void setBlocking(bool flag) override;
    // Lets code that holds just a Poco::Net::Socket find out that the connection is encrypted.
    bool secure() const override { return true; }

    // For a TCP connection that is already up; it applies the lazy flag in the same way as
    // connect(). acceptSSL() is the server's counterpart and does not look at the flag.
    void connectSSL();
    void acceptSSL() { _impl.acceptSSL(); }
    void abort();
    // Set it before connect() or connectSSL(), which read it when called. With it on,
    // completeHandshake() can run the handshake explicitly later.
    void setLazyHandshake(bool flag = true) { _lazyHandshake = flag; }
    bool getLazyHandshake() const { return _lazyHandshake; }
    int completeHandshake() { return _impl.complteMbedTlsSSLHandshake(); }
    void verifyPeerCertificate() { _impl.verifyPeerCertificate(); }
    void verifyPeerCertificate(const std::string& hostName) { _impl.verifyPeerCertificate(hostName); }
    const mbedtls_x509_crt& peerCertificate() const;
    // Asks the same engine call as peerCertificate() but reports a missing certificate as false
    // instead of throwing.
    bool havePeerCertificate() const { return _impl.peerCertificate() != nullptr; }
    void setPeerHostName(const std::string& hostName) { _impl.setPeerHostName(hostName); }
    const std::string& getPeerHostName() const { return _impl.getPeerHostName(); }
    Context::Ptr context() const { return _impl.context(); }
    uint32_t readTimeoutMillis() const { return _impl.readTimeoutMillis(); }

protected:
    // Protected because lifetime goes by reference count: the object is destroyed through
    // release(), not by a direct delete.
    ~SecureStreamSocketImpl() override;

private:
    // Copies the inner socket's current descriptor number into this object. It has to run again
    // after each connect, as the number may have changed.
    void adoptDescriptor();

    // Owns the connection; the descriptor in the outer object is merely a borrowed number.
    SecureSocketImpl _impl;
    // False makes the connect calls pass true for the engine's handshake argument. connectNB()
    // does not consult it.
    bool _lazyHandshake = false;
};

// Has no fields of its own, so copies share one implementation: a host name or lazy flag set
// through one handle shows in the others, and storing it as a plain StreamSocket loses nothing.
class SecureStreamSocket : public Poco::Net::StreamSocket {
public:
    explicit SecureStreamSocket(Context::Ptr pContext);
    SecureStreamSocket(const Poco::Net::SocketAddress& address, Context::Ptr pContext);
    SecureStreamSocket(const Poco::Net::SocketAddress& address, const std::string& hostName, Context::Ptr pContext);
    // Only over a SecureStreamSocketImpl: "Cannot assign incompatible socket" otherwise.
    SecureStreamSocket(const Poco::Net::Socket& socket);
    explicit SecureStreamSocket(Poco::Net::SocketImpl* pImpl);
    SecureStreamSocket& operator=(const Poco::Net::Socket& socket);

    // Wraps a connected plain socket and requests the handshake before returning. The plain handle
    // keeps its own reference to the same TCP socket, so bytes sent through it afterwards would
    // land between TLS records.
    static SecureStreamSocket attach(const Poco::Net::StreamSocket& streamSocket, const std::string& hostName,
                                     Context::Ptr pContext);

    Context::Ptr context() const { return secureImpl()->context(); }
    const std::string& getPeerHostName() const { return secureImpl()->getPeerHostName(); }
    void setPeerHostName(const std::string& hostName) { secureImpl()->setPeerHostName(hostName); }
    void setLazyHandshake(bool flag = true) { secureImpl()->setLazyHandshake(flag); }
    bool getLazyHandshake() const { return secureImpl()->getLazyHandshake(); }
    int completeHandshake() { return secureImpl()->completeHandshake(); }
    void verifyPeerCertificate() { secureImpl()->verifyPeerCertificate(); }
    void verifyPeerCertificate(const std::string& hostName) { secureImpl()->verifyPeerCertificate(hostName); }
    const mbedtls_x509_crt& peerCertificate() const { return secureImpl()->peerCertificate(); }
    bool havePeerCertificate() const { return secureImpl()->havePeerCertificate(); }
    void abort() { secureImpl()->abort(); }
    // Constant: no session state is looked up, so callers get false for resumed connections as
    // well.
    bool sessionWasReused() const { return false; }

private:
    // The cast is unchecked and relies on the constructors and operator= having refused other
    // implementations.
    SecureStreamSocketImpl* secureImpl() const { return static_cast<SecureStreamSocketImpl*>(impl()); }
};

}  // namespace net
}  // namespace xelu
