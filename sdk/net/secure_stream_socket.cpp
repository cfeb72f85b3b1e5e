/*
 * Runs TLS under Poco's stream socket interface by forwarding connects, reads, writes and closes
 * to an embedded engine object. The outer implementation borrows the inner socket's descriptor
 * after connecting and drops it before closing. Operations that make no sense on a connected TLS
 * stream throw. The handle class checks at construction and assignment that it sits on the TLS
 * implementation, which is what lets its forwarding calls cast without checking. A peer host name
 * has to be set before the handshake starts, so the constructors and attach() set it first.
 */
#include "secure_stream_socket.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>

namespace xelu {
namespace net {

SecureStreamSocketImpl::SecureStreamSocketImpl(Context::Ptr pContext)
    : _impl(Poco::AutoPtr<Poco::Net::SocketImpl>(new Poco::Net::StreamSocketImpl()), pContext) {}

// The true argument makes the AutoPtr take a reference of its own, so its later release does not
// use up the one held by the caller's socket. The descriptor exists already and can be adopted
// here, whereas the other constructor has none before a connect.
SecureStreamSocketImpl::SecureStreamSocketImpl(Poco::Net::StreamSocketImpl* pStreamSocket, Context::Ptr pContext)
    : _impl(Poco::AutoPtr<Poco::Net::SocketImpl>(pStreamSocket, true), pContext) {
    adoptDescriptor();
}

// Poco's base destructor closes whatever descriptor the object still carries, so it is cleared
// first; otherwise a descriptor that belongs to the inner socket would be closed from here.
SecureStreamSocketImpl::~SecureStreamSocketImpl() { reset(); }

void SecureStreamSocketImpl::adoptDescriptor() { reset(_impl.socket()->sockfd()); }

Poco::Net::SocketImpl* SecureStreamSocketImpl::acceptConnection(Poco::Net::SocketAddress&) {
    throw Poco::InvalidAccessException("Cannot acceptConnection() on a SecureStreamSocketImpl");
}

void SecureStreamSocketImpl::connect(const Poco::Net::SocketAddress& address) {
    // The handshake flag is read at this moment, so setLazyHandshake() has an effect only when
    // called earlier. The descriptor is adopted afterwards because connecting may create it; if
    // the connect throws, adoption is skipped.
    _impl.connect(address, !_lazyHandshake);
    adoptDescriptor();
}

void SecureStreamSocketImpl::connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout) {
    _impl.connect(address, timeout, !_lazyHandshake);
    adoptDescriptor();
}

void SecureStreamSocketImpl::connectNB(const Poco::Net::SocketAddress& address) {
    _impl.connectNB(address);
    adoptDescriptor();
}

void SecureStreamSocketImpl::connectSSL() { _impl.connectMbedTlsSSL(!_lazyHandshake); }

void SecureStreamSocketImpl::bind(const Poco::Net::SocketAddress&, bool) {
    throw Poco::InvalidAccessException("Cannot bind() a SecureStreamSocketImpl");
}

void SecureStreamSocketImpl::bind(const Poco::Net::SocketAddress&, bool, bool) {
    throw Poco::InvalidAccessException("Cannot bind() a SecureStreamSocketImpl");
}

void SecureStreamSocketImpl::listen(int) {
    throw Poco::InvalidAccessException("Cannot listen() on a SecureStreamSocketImpl");
}

void SecureStreamSocketImpl::close() {
    // The number is dropped before the inner close, since the system may hand a closed
    // descriptor's number to the next file or socket opened.
    reset();
    _impl.close();
}

void SecureStreamSocketImpl::abort() {
    reset();
    _impl.abort();
}

void SecureStreamSocketImpl::shutdown() { _impl.shutdown(); }

int SecureStreamSocketImpl::sendBytes(const void* buffer, int length, int flags) {
    // A result of 0 for a non-empty buffer is handled like a negative one, and error() turns the
    // last socket error into a Poco exception.
    const int rc = _impl.sendBytes(buffer, length, flags);
    // An empty send wrote nothing and failed nothing: errno may be left over from an earlier call.
    if (rc <= 0 && length > 0) {
        error();
    }
    return rc;
}

int SecureStreamSocketImpl::receiveBytes(void* buffer, int length, int flags) {
    const int rc = _impl.receiveBytes(buffer, length, flags);
    // Unlike in sendBytes, 0 is passed back to the caller and only negative results go to error().
    if (rc < 0) {
        error();
    }
    return rc;
}

int SecureStreamSocketImpl::sendTo(const void*, int, const Poco::Net::SocketAddress&, int) {
    throw Poco::InvalidAccessException("Cannot sendTo() on a SecureStreamSocketImpl");
}

int SecureStreamSocketImpl::receiveFrom(void*, int, Poco::Net::SocketAddress&, int) {
    throw Poco::InvalidAccessException("Cannot receiveFrom() on a SecureStreamSocketImpl");
}

// Refused because the inherited version would write to the raw descriptor, past the TLS engine.
void SecureStreamSocketImpl::sendUrgent(unsigned char) {
    throw Poco::InvalidAccessException("Cannot sendUrgent() on a SecureStreamSocketImpl");
}

int SecureStreamSocketImpl::available() { return _impl.available(); }

void SecureStreamSocketImpl::setBlocking(bool flag) { _impl.setBlocking(flag); }

// Returns a reference to the engine's own object, not a copy. Call havePeerCertificate() first
// where a missing certificate is not an exceptional case.
const mbedtls_x509_crt& SecureStreamSocketImpl::peerCertificate() const {
    const mbedtls_x509_crt* certificate = _impl.peerCertificate();
    if (certificate == nullptr) {
        throw SSLException("No certificate available");
    }
    return *certificate;
}

SecureStreamSocket::SecureStreamSocket(Context::Ptr pContext) : Poco::Net::StreamSocket(new SecureStreamSocketImpl(pContext)) {}

SecureStreamSocket::SecureStreamSocket(const Poco::Net::SocketAddress& address, Context::Ptr pContext)
    : Poco::Net::StreamSocket(new SecureStreamSocketImpl(pContext)) {
    connect(address);
}

SecureStreamSocket::SecureStreamSocket(const Poco::Net::SocketAddress& address, const std::string& hostName, Context::Ptr pContext)
    : Poco::Net::StreamSocket(new SecureStreamSocketImpl(pContext)) {
    // The name goes in before connect(), which by default also asks for the handshake.
    setPeerHostName(hostName);
    connect(address);
}

SecureStreamSocket::SecureStreamSocket(const Poco::Net::Socket& socket) : Poco::Net::StreamSocket(socket) {
    if (dynamic_cast<SecureStreamSocketImpl*>(impl()) == nullptr) {
        throw Poco::InvalidArgumentException("Cannot assign incompatible socket");
    }
}

// The base class has already taken over pImpl when the check runs, so on a throw the reference is
// released and the caller must not use the pointer again.
SecureStreamSocket::SecureStreamSocket(Poco::Net::SocketImpl* pImpl) : Poco::Net::StreamSocket(pImpl) {
    if (dynamic_cast<SecureStreamSocketImpl*>(impl()) == nullptr) {
        throw Poco::InvalidArgumentException("Cannot assign incompatible socket");
    }
}

SecureStreamSocket& SecureStreamSocket::operator=(const Poco::Net::Socket& socket) {
    // Checked before the base assignment, so a refused socket leaves this handle unchanged.
    if (dynamic_cast<SecureStreamSocketImpl*>(socket.impl()) == nullptr) {
        throw Poco::InvalidArgumentException("Cannot assign incompatible socket");
    }
    Poco::Net::StreamSocket::operator=(socket);
    return *this;
}

SecureStreamSocket SecureStreamSocket::attach(const Poco::Net::StreamSocket& streamSocket, const std::string& hostName,
                                              Context::Ptr pContext) {
    auto* pImpl = new SecureStreamSocketImpl(static_cast<Poco::Net::StreamSocketImpl*>(streamSocket.impl()), pContext);
    // The handle takes the new object's only reference; pImpl stays usable below because result
    // keeps it alive, and a throwing handshake releases it.
    SecureStreamSocket result(pImpl);
    result.setPeerHostName(hostName);
    // The context decides the TLS role. The client branch goes through connectSSL(), and as a new
    // implementation starts with lazy handshake off, the handshake is requested at once.
    if (pContext->isForServerUse()) {
        pImpl->acceptSSL();
    } else {
        pImpl->connectSSL();
    }
    return result;
}

}  // namespace net
}  // namespace xelu
