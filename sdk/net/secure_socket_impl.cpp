/*
 * Runs a TLS client link over a Poco stream socket. connect opens the TCP connection and binds the
 * mbedtls state that belongs to the Context; the first receiveBytes or sendBytes then goes through
 * handshakeBeforeTransfer, which runs the handshake and checks the peer. From there reads and
 * writes loop on mbedtls, with mustMbedTlsSSLRetry waiting on the socket between tries. close
 * sends the closing alert before it closes the descriptor, and reset also clears the mbedtls
 * session so that the state can serve a new connect. The lock is recursive because these methods
 * call one another while holding it.
 */
#include "secure_socket_impl.h"

#include <cstdio>

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/Net/Socket.h>
#include <mbedtls/x509_crt.h>

#include "logger.h"

namespace xelu {
namespace net {

namespace {

constexpr const char* kTag = "SecureSocketImpl";

// mbedtls' reasons for the verification flags, one line each, joined into one.
std::string verifyReasons(uint32_t flags) {
    char info[1024];
    const int length = mbedtls_x509_crt_verify_info(info, sizeof(info), "", flags);
    std::string text = length > 0 ? std::string(info, static_cast<size_t>(length)) : std::string();
    // Two reasons arrive as two lines, each with its own line break, and leave as "first;second".
    // The trailing break goes first, or the text would end in a semicolon.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    for (char& c : text) {
        if (c == '\n') {
            c = ';';
        }
    }
    return text;
}

}  // namespace

SecureSocketImpl::SecureSocketImpl(Poco::AutoPtr<Poco::Net::SocketImpl> pSocketImpl, Context::Ptr pContext)
    : _pSocket(pSocketImpl), _pContext(pContext) {
    poco_check_ptr(_pSocket);
    poco_check_ptr(_pContext);
    mbedtls_net_init(&_netContext);
}

SecureSocketImpl::~SecureSocketImpl() {
    // An exception that left the destructor would end the process, so it stops here.
    try {
        reset();
    } catch (...) {
        poco_unexpected();
    }
}

void SecureSocketImpl::connect(const Poco::Net::SocketAddress& address, bool performHandshake) {
    std::lock_guard<std::recursive_mutex> lock(_tlsMutex);
    if (_pMbedTlsSSL != nullptr) {
        resetLocked();
    }
    _pSocket->connect(address);
    connectMbedTlsSSL(performHandshake);
}

void SecureSocketImpl::connect(const Poco::Net::SocketAddress& address, const Poco::Timespan& timeout, bool performHandshake) {
    std::lock_guard<std::recursive_mutex> lock(_tlsMutex);
    if (_pMbedTlsSSL != nullptr) {
        resetLocked();
    }
    _pSocket->connect(address, timeout);
    // connectMbedTlsSSL copies the socket's receive time-out into mbedtls, so the swap makes the
    // connect's timeout the limit for mbedtls reads as well. It stays that limit after the
    // socket's own values are put back: a timeout of 3 s leaves 3000 in _readTimeoutMs.
    const Poco::Timespan receiveTimeout = _pSocket->getReceiveTimeout();
    const Poco::Timespan sendTimeout = _pSocket->getSendTimeout();
    _pSocket->setReceiveTimeout(timeout);
    _pSocket->setSendTimeout(timeout);
    connectMbedTlsSSL(performHandshake);
    _pSocket->setReceiveTimeout(receiveTimeout);
    _pSocket->setSendTimeout(sendTimeout);
}

void SecureSocketImpl::connectMbedTlsSSL(bool performHandshake) {
    std::lock_guard<std::recursive_mutex> lock(_tlsMutex);
    poco_assert(_pMbedTlsSSL == nullptr);
    poco_assert(_pSocket->initialized());
    // The state is borrowed from the Context, not owned, so two links at once on one Context would
    // share a single mbedtls session.
    _pMbedTlsSSL = &_pContext->_ssl;
    _netContext.fd = static_cast<int>(_pSocket->sockfd());
    // Given both read callbacks, mbedtls uses the one with a time-out, which takes its limit from
    // the configuration set below; 0 there means waiting without limit.
    mbedtls_ssl_set_bio(_pMbedTlsSSL, &_netContext, mbedtls_net_send, mbedtls_net_recv, mbedtls_net_recv_timeout);
    _readTimeoutMs = static_cast<uint32_t>(_pSocket->getReceiveTimeout().totalMilliseconds());
    mbedtls_ssl_conf_read_timeout(&_pContext->_config, _readTimeoutMs);
    _needHandshake = performHandshake;
    if (!_peerHostName.empty()) {
        applyHostNameLocked();
    }
}

void SecureSocketImpl::applyHostNameLocked() {
    // Without a name mbedtls checks the chain only; a certificate for any other host would pass.
    const std::string name = _peerHostName.empty() ? _pSocket->peerAddress().host().toString() : _peerHostName;
    mbedtls_ssl_set_hostname(_pMbedTlsSSL, name.c_str());
}

int SecureSocketImpl::complteMbedTlsSSLHandshake() {
    std::lock_guard<std::recursive_mutex> lock(_tlsMutex);
    return handshakeLocked();
}

int SecureSocketImpl::handshakeLocked() {
    poco_assert(_pSocket->initialized());
    poco_check_ptr(_pMbedTlsSSL);
    if (_peerHostName.empty()) {
        _peerHostName = _pSocket->peerAddress().host().toString();
        applyHostNameLocked();
    }
    int rc = 0;
    do {
        rc = mbedtls_ssl_handshake(_pMbedTlsSSL);
    } while (mustMbedTlsSSLRetry(rc));
    // A want code gets here only on a socket that does not block. _needHandshake stays set then,
    // so the next transfer carries the handshake on.
    if (rc == 0) {
        _needHandshake = false;
    } else if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
        logHandshakeFailure(rc);
    }
    return rc;
}

std::string SecureSocketImpl::handshakeFailureText(int rc) const {
    const uint32_t flags = mbedtls_ssl_get_verify_result(_pMbedTlsSSL);
    if (isCertificateRefusal(rc, flags)) {
        return "certificate of " + _peerHostName + " refused: " + verifyReasons(flags);
    }
    char code[16];
    // mbedtls error codes are negative, so the sign is written apart from the hex digits: -29184
    // becomes -0x7200.
    snprintf(code, sizeof(code), "-0x%04x", static_cast<unsigned>(-rc));
    return "TLS handshake with " + _peerHostName + " failed: " + code;
}

// mbedtls returns flags with all bits set when it has no verification result, for instance after a
// handshake that broke off early; read as reasons, they would name faults that were not found.
bool SecureSocketImpl::isCertificateRefusal(int rc, uint32_t flags) {
    return rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0 && flags != static_cast<uint32_t>(-1);
}

void SecureSocketImpl::logHandshakeFailure(int rc) {
    xelu::Logger::printLog(false, xelu::Logger::LEVEL_ERROR, kTag, __LINE__, "%s", handshakeFailureText(rc).c_str());
}

int SecureSocketImpl::handshakeBeforeTransfer() {
    const int rc = handshakeLocked();
    if (rc == 0) {
        verifyPeerCertificate();
        return 0;
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
        return rc;
    }
    // The reason goes with the exception: the application's error text is made from it, and errno,
    // which the socket layer would read instead, says nothing about a handshake.
    const std::string reason = handshakeFailureText(rc);
    if (rc == MBEDTLS_ERR_SSL_TIMEOUT) {
        throw Poco::TimeoutException(reason, rc);
    }
    if (isCertificateRefusal(rc, mbedtls_ssl_get_verify_result(_pMbedTlsSSL))) {
        throw CertificateValidationException(reason, rc);
    }
    throw SSLException(reason, rc);
}

int SecureSocketImpl::receiveBytes(void* buffer, int length, int) {
    std::lock_guard<std::recursive_mutex> lock(_tlsMutex);
    poco_assert(_pSocket->initialized());
    poco_check_ptr(_pMbedTlsSSL);
    if (_needHandshake) {
        const int rc = handshakeBeforeTransfer();
        if (rc != 0) {
            return rc;
        }
    }
    int rc = 0;
    do {
        rc = mbedtls_ssl_read(_pMbedTlsSSL, static_cast<unsigned char*>(buffer), static_cast<size_t>(length));
    } while (mustMbedTlsSSLRetry(rc));
    // Zero, the end of the stream, is passed on like a byte count; a negative code goes to
    // handleMbedTlsSSLError, which returns a want value or throws.
    if (rc >= 0) {
        return rc;
    }
    return handleMbedTlsSSLError(rc);
}

int SecureSocketImpl::sendBytes(const void* buffer, int length, int) {
    std::lock_guard<std::recursive_mutex> lock(_tlsMutex);
    poco_assert(_pSocket->initialized());
    poco_check_ptr(_pMbedTlsSSL);
    if (_needHandshake) {
        const int rc = handshakeBeforeTransfer();
        if (rc != 0) {
            return rc;
        }
    }
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    int sent = 0;
    int rc = 0;
    // One write may take only part of the buffer. For 10 bytes, a write of 4 moves on to the last
    // 6, and if that one fails for good the result is 4. After a want code the same pointer and
    // length are used again, as mbedtls requires.
    for (;;) {
        rc = mbedtls_ssl_write(_pMbedTlsSSL, bytes + sent, static_cast<size_t>(length - sent));
        if (rc > 0) {
            sent += rc;
        }
        if (sent == length) {
            return length > 0 ? length : rc;
        }
        if (rc <= 0 && !mustMbedTlsSSLRetry(rc)) {
            return sent > 0 ? sent : rc;
        }
    }
}

int SecureSocketImpl::available() {
    std::lock_guard<std::recursive_mutex> lock(_tlsMutex);
    poco_check_ptr(_pMbedTlsSSL);
    // Counts only the decrypted bytes that mbedtls holds already. Data still waiting in the socket
    // is not included, so 0 does not mean that a read would have to wait.
    return static_cast<int>(mbedtls_ssl_get_bytes_avail(_pMbedTlsSSL));
}

void SecureSocketImpl::shutdown() {
    std::lock_guard<std::recursive_mutex> lock(_tlsMutex);
    shutdownLocked();
}

void SecureSocketImpl::shutdownLocked() {
    // After a close the descriptor number may already belong to another socket: write nothing to it.
    if (_pMbedTlsSSL == nullptr || !_pSocket->initialized()) {
        return;
    }
    const int rc = mbedtls_ssl_close_notify(_pMbedTlsSSL);
    if (rc != 0 && rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
        mbedtls_ssl_session_reset(_pMbedTlsSSL);
    }
    if (_pSocket->getBlocking() && _pSocket->initialized()) {
        try {
            _pSocket->shutdown();
        } catch (Poco::Exception&) {
            // The peer may have gone first.
        }
    }
}

void SecureSocketImpl::close() {
    std::lock_guard<std::recursive_mutex> lock(_tlsMutex);
    try {
        shutdownLocked();
    } catch (...) {
    }
    _pSocket->close();
}

// Takes no lock, so it does not have to wait for a receive that holds _tlsMutex.
void SecureSocketImpl::abort() { _pSocket->shutdown(); }

void SecureSocketImpl::reset() {
    std::lock_guard<std::recursive_mutex> lock(_tlsMutex);
    resetLocked();
}

void SecureSocketImpl::resetLocked() {
    // Closing comes first, because the closing alert needs the mbedtls state that is let go below.
    close();
    if (_pMbedTlsSSL != nullptr) {
        mbedtls_ssl_session_reset(_pMbedTlsSSL);
        _pMbedTlsSSL = nullptr;
    }
}

const mbedtls_x509_crt* SecureSocketImpl::peerCertificate() const {
    std::lock_guard<std::recursive_mutex> lock(_tlsMutex);
    return _pMbedTlsSSL != nullptr ? mbedtls_ssl_get_peer_cert(_pMbedTlsSSL) : nullptr;
}

void SecureSocketImpl::verifyPeerCertificate() {
    if (_peerHostName.empty()) {
        _peerHostName = _pSocket->peerAddress().host().toString();
    }
    verifyPeerCertificate(_peerHostName);
}

// The name given here goes into the message only: the comparison was made during the handshake,
// against the name set by then. On a refusal the link is closed before the exception leaves.
void SecureSocketImpl::verifyPeerCertificate(const std::string& hostName) {
    const long rc = verifyPeerCertificateImpl(hostName);
    if (rc != 0) {
        close();
        throw CertificateValidationException("Unacceptable certificate from " + hostName,
                                             Context::getMbedTlsErrorStr(static_cast<int>(rc)));
    }
}

long SecureSocketImpl::verifyPeerCertificateImpl(const std::string&) {
    std::lock_guard<std::recursive_mutex> lock(_tlsMutex);
    if (_pMbedTlsSSL == nullptr) {
        return 0;
    }
    // The handshake compared the host name already (mbedtls_ssl_set_hostname); a flag left over
    // means the chain or the name did not check out.
    const uint32_t flags = mbedtls_ssl_get_verify_result(_pMbedTlsSSL);
    if (flags == 0 || _pContext->verificationMode() == Context::VERIFY_NONE) {
        return 0;
    }
    return static_cast<long>(flags);
}

bool SecureSocketImpl::isLocalHost(const std::string& hostName) {
    try {
        // A host name may be looked up here, so the call can wait for DNS; a name that does not
        // resolve counts as not local.
        return Poco::Net::SocketAddress(hostName, 0).host().isLoopback();
    } catch (Poco::Exception&) {
        return false;
    }
}

bool SecureSocketImpl::mustMbedTlsSSLRetry(int rc) {
    if (rc >= 0) {
        return false;
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
        // A socket that does not block hands the want code back to its caller. A blocking one
        // waits for the direction mbedtls asked for, which can be reading even during a send, and
        // uses that direction's time-out.
        if (!_pSocket->getBlocking()) {
            return false;
        }
        const bool reading = rc == MBEDTLS_ERR_SSL_WANT_READ;
        const Poco::Timespan timeout = reading ? _pSocket->getReceiveTimeout() : _pSocket->getSendTimeout();
        if (_pSocket->poll(timeout, reading ? Poco::Net::Socket::SELECT_READ : Poco::Net::Socket::SELECT_WRITE)) {
            return true;
        }
        throw Poco::TimeoutException();
    }
    return false;
}

int SecureSocketImpl::handleMbedTlsSSLError(int rc) {
    if (rc > 0) {
        return rc;
    }
    switch (rc) {
    case MBEDTLS_ERR_SSL_WANT_READ: return SECURE_STREAM_SOCKET_WANT_READ;
    case MBEDTLS_ERR_SSL_WANT_WRITE: return SECURE_STREAM_SOCKET_WANT_WRITE;
    case MBEDTLS_ERR_SSL_TIMEOUT: throw Poco::TimeoutException("read timeout,", Context::getMbedTlsErrorStr(rc), rc);
    default: throw SSLException("SSL error,", Context::getMbedTlsErrorStr(rc), rc);
    }
}

}  // namespace net
}  // namespace xelu
