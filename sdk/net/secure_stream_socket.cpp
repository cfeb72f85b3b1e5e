#include "secure_stream_socket.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>

namespace Poco {
namespace Net {

SecureStreamSocketImpl::SecureStreamSocketImpl(Context::Ptr pContext)
    : _impl(Poco::AutoPtr<SocketImpl>(new StreamSocketImpl()), pContext) {}

SecureStreamSocketImpl::SecureStreamSocketImpl(StreamSocketImpl* pStreamSocket, Context::Ptr pContext)
    : _impl(Poco::AutoPtr<SocketImpl>(pStreamSocket, true), pContext) {
    adoptDescriptor();
}

SecureStreamSocketImpl::~SecureStreamSocketImpl() { reset(); }

void SecureStreamSocketImpl::adoptDescriptor() { reset(_impl.socket()->sockfd()); }

SocketImpl* SecureStreamSocketImpl::acceptConnection(SocketAddress&) {
    throw Poco::InvalidAccessException("Cannot acceptConnection() on a SecureStreamSocketImpl");
}

void SecureStreamSocketImpl::connect(const SocketAddress& address) {
    _impl.connect(address, !_lazyHandshake);
    adoptDescriptor();
}

void SecureStreamSocketImpl::connect(const SocketAddress& address, const Poco::Timespan& timeout) {
    _impl.connect(address, timeout, !_lazyHandshake);
    adoptDescriptor();
}

void SecureStreamSocketImpl::connectNB(const SocketAddress& address) {
    _impl.connectNB(address);
    adoptDescriptor();
}

void SecureStreamSocketImpl::connectSSL() { _impl.connectMbedTlsSSL(!_lazyHandshake); }

void SecureStreamSocketImpl::bind(const SocketAddress&, bool) {
    throw Poco::InvalidAccessException("Cannot bind() a SecureStreamSocketImpl");
}

void SecureStreamSocketImpl::bind(const SocketAddress&, bool, bool) {
    throw Poco::InvalidAccessException("Cannot bind() a SecureStreamSocketImpl");
}

void SecureStreamSocketImpl::listen(int) {
    throw Poco::InvalidAccessException("Cannot listen() on a SecureStreamSocketImpl");
}

void SecureStreamSocketImpl::close() {
    reset();
    _impl.close();
}

void SecureStreamSocketImpl::abort() {
    reset();
    _impl.abort();
}

void SecureStreamSocketImpl::shutdown() { _impl.shutdown(); }

int SecureStreamSocketImpl::sendBytes(const void* buffer, int length, int flags) {
    const int rc = _impl.sendBytes(buffer, length, flags);
    // An empty send wrote nothing and failed nothing: errno may be left over from an earlier call.
    if (rc <= 0 && length > 0) {
        error();
    }
    return rc;
}

int SecureStreamSocketImpl::receiveBytes(void* buffer, int length, int flags) {
    const int rc = _impl.receiveBytes(buffer, length, flags);
    if (rc < 0) {
        error();
    }
    return rc;
}

int SecureStreamSocketImpl::sendTo(const void*, int, const SocketAddress&, int) {
    throw Poco::InvalidAccessException("Cannot sendTo() on a SecureStreamSocketImpl");
}

int SecureStreamSocketImpl::receiveFrom(void*, int, SocketAddress&, int) {
    throw Poco::InvalidAccessException("Cannot receiveFrom() on a SecureStreamSocketImpl");
}

void SecureStreamSocketImpl::sendUrgent(unsigned char) {
    throw Poco::InvalidAccessException("Cannot sendUrgent() on a SecureStreamSocketImpl");
}

int SecureStreamSocketImpl::available() { return _impl.available(); }

void SecureStreamSocketImpl::setBlocking(bool flag) { _impl.setBlocking(flag); }

const mbedtls_x509_crt& SecureStreamSocketImpl::peerCertificate() const {
    const mbedtls_x509_crt* certificate = _impl.peerCertificate();
    if (certificate == nullptr) {
        throw SSLException("No certificate available");
    }
    return *certificate;
}

SecureStreamSocket::SecureStreamSocket(Context::Ptr pContext) : StreamSocket(new SecureStreamSocketImpl(pContext)) {}

SecureStreamSocket::SecureStreamSocket(const SocketAddress& address, Context::Ptr pContext)
    : StreamSocket(new SecureStreamSocketImpl(pContext)) {
    connect(address);
}

SecureStreamSocket::SecureStreamSocket(const SocketAddress& address, const std::string& hostName, Context::Ptr pContext)
    : StreamSocket(new SecureStreamSocketImpl(pContext)) {
    setPeerHostName(hostName);
    connect(address);
}

SecureStreamSocket::SecureStreamSocket(const Socket& socket) : StreamSocket(socket) {
    if (dynamic_cast<SecureStreamSocketImpl*>(impl()) == nullptr) {
        throw Poco::InvalidArgumentException("Cannot assign incompatible socket");
    }
}

SecureStreamSocket::SecureStreamSocket(SocketImpl* pImpl) : StreamSocket(pImpl) {
    if (dynamic_cast<SecureStreamSocketImpl*>(impl()) == nullptr) {
        throw Poco::InvalidArgumentException("Cannot assign incompatible socket");
    }
}

SecureStreamSocket& SecureStreamSocket::operator=(const Socket& socket) {
    if (dynamic_cast<SecureStreamSocketImpl*>(socket.impl()) == nullptr) {
        throw Poco::InvalidArgumentException("Cannot assign incompatible socket");
    }
    StreamSocket::operator=(socket);
    return *this;
}

SecureStreamSocket SecureStreamSocket::attach(const StreamSocket& streamSocket, const std::string& hostName,
                                              Context::Ptr pContext) {
    auto* pImpl = new SecureStreamSocketImpl(static_cast<StreamSocketImpl*>(streamSocket.impl()), pContext);
    SecureStreamSocket result(pImpl);
    result.setPeerHostName(hostName);
    if (pContext->isForServerUse()) {
        pImpl->acceptSSL();
    } else {
        pImpl->connectSSL();
    }
    return result;
}

}  // namespace Net
}  // namespace Poco
