/*
 * Runs a WebSocket link in which a connect thread per attempt dials, receives until the link ends
 * and reports, while other threads may send, reconnect or close. mHasConnectThread admits one live
 * attempt, mSocketMutex keeps a send apart from the creation and teardown of the socket, and
 * mThreadMutex guards the thread references and mClosed. The status steers the loop: once it is no
 * longer STATUS_CONNECTED, the connect thread destroys the socket, clears the flag and only then
 * reports the end, so that a listener can reconnect from that report.
 */
#include "ws_connection.h"

#include <chrono>
#include <csignal>
#include <thread>
#include <cerrno>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <Poco/Exception.h>
#include <mbedtls/ssl.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include "client_context.h"
#include "clocks.h"
#include "logger.h"
#include "obscure.h"
#include "server_config.h"
#include "ws_frame_helper.h"
#include "xelu_error.h"

namespace {

#define UP_LOG(level, ...) xelu::Logger::printLogStr(true, xelu::Logger::level, mTag, __LINE__, __VA_ARGS__)

constexpr int32_t ERROR_TIMEOUT = 10114;
constexpr int32_t ERROR_CONNECT = 10200;
constexpr int32_t ERROR_SEND = 10204;
constexpr int32_t ERROR_RECV = 10205;
constexpr int32_t ERROR_REMOTE_CLOSED = 10212;
// Compared with the code of a caught Poco exception, and thrown by send itself when a write takes
// nothing.
constexpr int kTryAgain = 11;

// Plain literals: a connect thread may still file an error while the process runs its exit handlers.
const char* const kCreateTag = "ws_connection.cpp, line:1, func:createWebSocket";
const char* const kConnectTag = "ws_connection.cpp, line:2, func:connectAndReceive";
const char* const kSendTag = "ws_connection.cpp, line:3, func:send";

std::atomic<int> gSigpipeCount{0};

// A handler that only counts: writing a log line is not safe inside a signal handler.
void onSigpipe(int) { gSigpipeCount.fetch_add(1, std::memory_order_relaxed); }

// Files a network error under its tag. A later success calls removeByTag with the same tag, so an
// error stays listed only until the step that failed works again.
void addError(const std::string& tag, int32_t code, const std::string& text, const std::string& marker = "") {
    if (marker.empty()) {
        ErrorList::getInstance().add(
            android::StrongRef<XELUError>(new XELUError(tag, XELUError::TYPE_NETWORK, code, text)));
    } else {
        ErrorList::getInstance().add(
            android::StrongRef<XELUError>(new XELUError(tag, XELUError::TYPE_NETWORK, code, text, marker)));
    }
}

// The connection whose connect thread is the calling thread, if any.
thread_local const WSConnection* tConnectOf = nullptr;

long threadId() { return static_cast<long>(::syscall(SYS_gettid)); }

// The one clock behind mLastActiveTime and every span measured here; times from another clock must
// not be mixed in.
int64_t bootMillis() { return systemTimeMillis(4); }

}  // namespace

// One thread per attempt. Its strong reference keeps the connection alive while the attempt runs,
// and clearing it breaks the cycle with mConnectThread, through which the connection holds the
// thread.
class WSConnection::ConnectThread : public android::Thread {
public:
    explicit ConnectThread(WSConnection* owner) : mOwner(owner) {
        // Signal handlers belong to the whole process, so the handler is installed once, however
        // many attempts follow.
        static std::once_flag installed;
        std::call_once(installed, [] {
            struct sigaction action {};
            action.sa_handler = onSigpipe;
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGPIPE, &action, nullptr);
        });
        // The constructor runs on the thread that calls connect or reconnect, so the mask is set
        // there. The new thread inherits it from its creator, and a write to a closed peer then
        // returns an error instead of raising the signal. The caller's own mask stays changed.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
            xelu::Logger::printLog(true, xelu::Logger::LEVEL_WARN, "signal", __LINE__, "block SIGPIPE error.");
        }
    }

protected:
    // tConnectOf lets close recognise a call made from inside this attempt, such as from a
    // listener callback. Returning false ends the thread after a single pass.
    bool loopOnce() override {
        tConnectOf = mOwner.get();
        mOwner->connectAndReceive();
        // Let go inside the body: what a close waited for is over by the time it returns.
        mOwner.clear();
        tConnectOf = nullptr;
        return false;
    }

private:
    android::StrongRef<WSConnection> mOwner;
};

// The eventfd is non-blocking so that the write in close cannot stall. If it could not be created,
// mWakeFd is negative, and close is noticed only when the current poll runs out.
WSConnection::WSConnection(int32_t sessionNo, const std::string& tag, const std::string& url, RztConfig& tlsConfig)
    : mTag(tag),
      mUri(url),
      mUrl(url),
      mSessionNo(sessionNo),
      mTlsConfig(tlsConfig),
      mRecvBuffer(RECV_BUFFER_SIZE),
      mWakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// Cannot run during an attempt, whose thread holds a reference, so the descriptor is not closed
// under a running poll.
WSConnection::~WSConnection() {
    if (mWakeFd >= 0) {
        ::close(mWakeFd);
    }
}

// Used as the Host header when the URL carries an address instead of a name; a change counts from
// the next attempt on.
void WSConnection::setHostName(const std::string& hostName) {
    std::lock_guard<std::mutex> lock(mHostNameMutex);
    mHostName = hostName;
}

std::string WSConnection::makeOrigin(const std::string& host, int port) {
    if (port == 443) {
        return "https://" + host;
    }
    return "http://" + host + (port == 80 ? std::string() : ":" + std::to_string(port));
}

// Claims mHasConnectThread under the mutex before it starts the thread, so of two simultaneous
// calls one starts an attempt and the other only logs. The listener is in place before the thread
// runs and so misses no report.
void WSConnection::connect(const android::StrongRef<ConnectionListener>& listener) {
    if (const char* refusal = connectRefusal()) {
        UP_LOG(LEVEL_DEBUG, "%s", refusal);
        return;
    }
    setListener(listener);
    // Idle time counts from here; an old value could make a new link look long unused.
    mLastActiveTime = bootMillis();
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        if (mHasConnectThread) {
            UP_LOG(LEVEL_WARN, "already has connect thread, invalid operation.");
            return;
        }
        mHasConnectThread = true;
    }
    startConnectThread("XELUUpConn");
}

// Starts a new attempt with the listener already set. It can be called from the report that ends
// an attempt, because the flag is cleared before that report.
void WSConnection::reconnect() {
    if (const char* refusal = reconnectRefusal()) {
        if (getStatus() == STATUS_CLOSING || getStatus() == STATUS_CLOSED) {
            UP_LOG(LEVEL_DEBUG, "%s", refusal);
        } else {
            UP_LOG(LEVEL_WARN, "%s", refusal);
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        if (mHasConnectThread) {
            UP_LOG(LEVEL_WARN, "already has connect thread, invalid operation.");
            return;
        }
        mHasConnectThread = true;
    }
    // A send that gave up leaves the count at its limit, and the first try-again on the new link
    // would then end it at once.
    mSendRetryCount = 0;
    mLastActiveTime = bootMillis();
    startConnectThread("XELUUpConnect");
}

// Expects the caller to have claimed mHasConnectThread. Each path that starts no thread gives the
// flag back, or no later attempt could start.
void WSConnection::startConnectThread(const char* name) {
    android::StrongRef<android::Thread> thread(new ConnectThread(this));
    // Started under the thread mutex, so that a close either sees the thread to wait for or keeps it
    // from starting.
    std::lock_guard<std::mutex> lock(mThreadMutex);
    if (mClosed) {
        mHasConnectThread = false;
        UP_LOG(LEVEL_DEBUG, "closing or closed, can't connect anymore.");
        return;
    }
    if (thread->run(name, -20) != 0) {
        mHasConnectThread = false;
        return;
    }
    // The latest attempt has cleared its flag before a new one can start; only its report may be left.
    mEarlierThread = mConnectThread;
    // An attempt may still be inside its last report when the next one starts, so close has to
    // know both threads.
    mConnectThread = thread;
}

// Sets mClosed, wakes the poll and waits for the connect threads. When it returns on another
// thread, no attempt runs any more, and startConnectThread refuses new ones.
void WSConnection::close() {
    if (!beginClose()) {
        return;
    }
    UP_LOG(LEVEL_DEBUG, "closing connection.");
    // The references are moved out so that the joins run without the mutex. A connect thread takes
    // mThreadMutex to clear its flag, and a join under the lock would wait for ever.
    android::StrongRef<android::Thread> attempt;
    android::StrongRef<android::Thread> earlier;
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        mClosed = true;
        attempt = mConnectThread;
        earlier = mEarlierThread;
        mConnectThread.clear();
        mEarlierThread.clear();
    }
    if (mWakeFd >= 0) {
        const uint64_t one = 1;
        // Left readable: a closed link never receives again.
        (void)!::write(mWakeFd, &one, sizeof(one));
    }
    // A connect thread reads process-wide state (the network library's pools, the error list, the DNS
    // cache): once closed, nothing of it may still run. A handshake ends within its time-out, a receive
    // loop at once. A close from the thread's own report cannot wait for itself; it ends right after.
    if (tConnectOf == this) {
        return;
    }
    if (earlier) {
        earlier->join();
    }
    if (attempt) {
        attempt->join();
    }
}

// Waits up to POLL_MS for the socket or the wake descriptor. A wake-up alone returns false, and
// the loop then sees the changed status.
bool WSConnection::pollReadable(ClientWebSocket& socket) {
    pollfd fds[2] = {};
    fds[0].fd = socket.socket().impl()->sockfd();
    fds[0].events = POLLIN;
    fds[1].fd = mWakeFd;
    fds[1].events = POLLIN;
    const nfds_t count = mWakeFd >= 0 ? 2 : 1;
    const int rc = ::poll(fds, count, POLL_MS);
    if (rc < 0) {
        // A signal is no failure of the link; the loop simply polls again.
        if (errno == EINTR) {
            return false;
        }
        throw Poco::IOException("poll failed", errno);
    }
    // An error or hang-up is read too, so that the read reports it.
    return (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

// Throws on failure and sets mWebSocket only at the end, so a failed attempt leaves it null.
// mSocketMutex is held throughout, so a send made meanwhile waits until the handshake is over.
void WSConnection::createWebSocket() {
    std::lock_guard<std::mutex> lock(mSocketMutex);
    ErrorList::getInstance().removeByTag(kCreateTag);
    const std::string urlHost = mUri.getHost();
    std::string hostIp = urlHost;
    std::string hostName = urlHost;
    Poco::UInt16 port = mUri.getPort();
    // A result of -1 sends the URL's host through the DNS cache, and the entry may bring its own
    // port. Otherwise the host is dialled as it stands and the Host header comes from setHostName.
    if (getIpVersion(urlHost) == -1) {
        mHostAddress = DnsCache::getCachedAddress(urlHost);
        if (mHostAddress.isEmpty()) {
            // Never dial an empty address.
            throw Poco::Net::HostNotFoundException(urlHost);
        }
        hostIp = mHostAddress.getIp();
        if (mHostAddress.usesOwnPort()) {
            port = mHostAddress.getAddress().port();
        }
    } else {
        std::lock_guard<std::mutex> nameLock(mHostNameMutex);
        hostName = mHostName;
    }
    UP_LOG(LEVEL_DEBUG, "createWebSocket, host=%s, hostIP=%s.", urlHost.c_str(), hostIp.c_str());
    std::unique_ptr<Poco::Net::HTTPClientSession> session;
    if (mUri.getScheme() == "wss") {
        session = xelu::createHttpsSession(urlHost, hostIp, port, mTlsConfig);
    } else {
        session = std::make_unique<Poco::Net::HTTPClientSession>(hostIp, port);
    }
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, mUri.getPath(), Poco::Net::HTTPMessage::HTTP_1_1);
    // The origin keeps the port of the URL even when the cached address is dialled on another one.
    request.set("Origin", makeOrigin(urlHost, mUri.getPort()));
    request.setHost(hostName);
    // Timespan counts microseconds, hence the factor: 5000 ms become 5,000,000. It must be set
    // before the socket is constructed, as the handshake runs over this session.
    session->setTimeout(Poco::Timespan(static_cast<long>(HANDSHAKE_TIMEOUT_MS) * 1000));
    UP_LOG(LEVEL_DEBUG, "connecting %s, tid=%ld, sessionNo=%d.", makeEnlogText(mUrl).c_str(), threadId(), mSessionNo);
    const int64_t start = bootMillis();
    Poco::Net::HTTPResponse response;
    auto socket = std::make_unique<ClientWebSocket>(*session, request, response);
    try {
        socket->socket().setNoDelay(true);
        socket->socket().setReuseAddress(true);
        socket->socket().setReusePort(true);
        socket->socket().setKeepAlive(true);
    } catch (const Poco::Exception&) {
        // Options are a tuning; the link works without them.
    }
    // The handshake ran blocking under its time-out. From here a read or write that cannot proceed
    // must come back as a try-again, which both retry counters rely on.
    socket->socket().setBlocking(false);
    mWebSocket = std::move(socket);
    UP_LOG(LEVEL_DEBUG, "connected to %s, spent %lldms, tid=%ld, sessionNo=%d.", makeEnlogText(mUrl).c_str(),
           static_cast<long long>(bootMillis() - start), threadId(), mSessionNo);
}

// Takes the mutex, so a send in progress finishes first. An attempt that failed before it had a
// socket passes through here as well and finds null.
void WSConnection::destroyWebSocket() {
    std::lock_guard<std::mutex> lock(mSocketMutex);
    if (!mWebSocket) {
        return;
    }
    try {
        mWebSocket->close();
    } catch (const Poco::Exception& e) {
        UP_LOG(LEVEL_DEBUG, "destroy websocket error, %s, code=%d.", e.displayText().c_str(), e.code());
    }
    mWebSocket.reset();
    UP_LOG(LEVEL_DEBUG, "destroyWebSocket.");
}

// The body of an attempt: connect, receive, clean up, report. Whatever the outcome, the socket is
// destroyed and mHasConnectThread cleared before the final status goes out.
void WSConnection::connectAndReceive() {
    {
        std::lock_guard<std::mutex> lock(mSocketMutex);
        if (mWebSocket) {
            UP_LOG(LEVEL_DEBUG, "websocket is not NULL, stop connecting.");
            // The nesting order is mSocketMutex, then mThreadMutex; taking them the other way
            // round elsewhere could deadlock.
            std::lock_guard<std::mutex> threadLock(mThreadMutex);
            mHasConnectThread = false;
            return;
        }
    }
    setStatus(STATUS_CONNECTING, 0);
    UP_LOG(LEVEL_DEBUG, "start connecting, tid=%ld, sessionNo=%d.", threadId(), mSessionNo);
    // The order matters. A listener may reconnect from within setStatus: with the flag still set
    // it would be refused, and with the socket still there the new attempt would stop at the check
    // above.
    auto endAttempt = [this](int32_t status) {
        destroyWebSocket();
        {
            std::lock_guard<std::mutex> lock(mThreadMutex);
            mHasConnectThread = false;
        }
        setStatus(status, 0);
    };
    // TimeoutException derives from Poco::Exception, which derives from std::exception, so the
    // handlers run from the narrowest to the widest; otherwise a time-out would be reported as a
    // plain connect error.
    try {
        createWebSocket();
    } catch (const Poco::TimeoutException& e) {
        UP_LOG(LEVEL_ERROR, "error=%d, connect timeout, %s.", ERROR_TIMEOUT, e.displayText().c_str());
        // Recorded before the status is told, so a listener that looks finds the record.
        addError(kConnectTag, ERROR_TIMEOUT, "connect to up server timeout, " + e.displayText());
        notifyError(ERROR_TIMEOUT, "connect to up server timeout, " + e.displayText());
        endAttempt(STATUS_CONNECT_TIMEOUT);
        return;
    } catch (const Poco::Exception& e) {
        UP_LOG(LEVEL_ERROR, "error=%d, connect error, %s.", ERROR_CONNECT, e.displayText().c_str());
        // Recorded before the status is told, so a listener that looks finds the record.
        addError(kConnectTag, ERROR_CONNECT, "connect to up server error, " + e.displayText());
        notifyError(ERROR_CONNECT, "connect to up server error, " + e.displayText());
        endAttempt(STATUS_CONNECT_FAILED);
        return;
    } catch (const std::exception& e) {
        UP_LOG(LEVEL_ERROR, "error=%d, connect error, %s.", ERROR_CONNECT, e.what());
        // Recorded before the status is told, so a listener that looks finds the record.
        addError(kConnectTag, ERROR_CONNECT, std::string("connect to up server error, ") + e.what());
        notifyError(ERROR_CONNECT, std::string("connect to up server error, ") + e.what());
        endAttempt(STATUS_CONNECT_FAILED);
        return;
    }
    UP_LOG(LEVEL_DEBUG, "connect success, tid=%ld, sessionNo=%d.", threadId(), mSessionNo);
    setStatus(STATUS_CONNECTED, STATUS_CLOSING);
    ErrorList::getInstance().removeByTag(kConnectTag);
    receiveLoop();
    destroyWebSocket();
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        mHasConnectThread = false;
    }
    const int32_t status = getStatus();
    // Both are set in the loop or in send through setStatusQuietly and reported only here, when
    // the flag is clear and a reconnect from the listener can succeed.
    if (status == STATUS_TRANS_ERROR || status == STATUS_DISCONNECTED) {
        notifyStatus();
    } else if (status == STATUS_CLOSING) {
        setStatus(STATUS_CLOSED, 0);
    }
    UP_LOG(LEVEL_DEBUG, "receive stopped, tid=%ld, sessionNo=%d.", threadId(), mSessionNo);
}

// Reads frames while the status is STATUS_CONNECTED. Failures only change the status, and the loop
// condition ends the loop; the caller destroys the socket and reports.
void WSConnection::receiveLoop() {
    UP_LOG(LEVEL_DEBUG, "start receiving, tid=%ld, sessionNo=%d.", threadId(), mSessionNo);
    // A new reader for each link, so that half a frame from the previous one cannot be joined to
    // new data.
    android::StrongRef<WSFrameHelper> reader(new WSFrameHelper(mRecvBuffer.data(), RECV_BUFFER_SIZE));
    int64_t idleMs = 0;
    // Only this thread creates or destroys the socket while the loop runs.
    ClientWebSocket* socket = nullptr;
    {
        // The lock covers only the fetching of the pointer. Held through the loop, it would keep
        // send out for as long as the link lives.
        std::lock_guard<std::mutex> lock(mSocketMutex);
        socket = mWebSocket.get();
    }
    while (isStatus(STATUS_CONNECTED)) {
        if (socket == nullptr) {
            setStatus(STATUS_CONNECT_FAILED);
            continue;
        }
        try {
            // Pending and available bytes are asked first: data already taken from the kernel no
            // longer makes poll report the socket readable, and a frame could sit there unseen.
            const bool readable =
                socket->hasPendingBytes() || socket->socket().available() > 0 || pollReadable(*socket);
            // The wait may have lasted up to POLL_MS, and a close or a failed send can have
            // changed the status meanwhile.
            if (!isStatus(STATUS_CONNECTED)) {
                break;
            }
            if (!readable) {
                idleMs += POLL_MS;
                // The smaller value decides, so both directions must be quiet. Incoming data
                // resets idleMs, and a send renews mLastActiveTime. With a limit of 60000, idleMs
                // at 60000 and a send 10000 ms ago, the minimum is 10000 and the link stays. The
                // clock also corrects idleMs, which grows by a full POLL_MS even when poll
                // returned early.
                if (std::min(idleMs, bootMillis() - mLastActiveTime.load()) >= mFreeTimeout.load()) {
                    UP_LOG(LEVEL_DEBUG, "connection free reaches %ds, client auto disconnected.",
                           static_cast<int>(mFreeTimeout.load() / 1000));
                    setStatusQuietly(STATUS_DISCONNECTED);
                }
                continue;
            }
            idleMs = 0;
            int32_t count = 0;
            try {
                count = reader->read(*socket);
            } catch (const Poco::Exception& e) {
                // The TLS layer reports the peer's close notification as an error: it is a remote close.
                if (e.code() != MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
                    throw;
                }
                count = 0;
            }
            // A close frame is the peer closing the link cleanly, not data that fails to parse.
            if (count > 0 && reader->isComplete() && reader->getOpcode() == WSFrameHelper::OPCODE_CLOSE) {
                UP_LOG(LEVEL_DEBUG, "close frame received.");
                count = 0;
            }
            if (count == 0) {
                // Only for the log: 50999 ms show as 50s with auto_close=0, 51000 ms as 51s with
                // auto_close=1.
                const int64_t freeTime = bootMillis() - mLastActiveTime.load();
                UP_LOG(LEVEL_WARN, "error=%d, up remote socket closed, free_time=%ds, auto_close=%d.",
                       ERROR_REMOTE_CLOSED, static_cast<int>(freeTime / 1000), freeTime > 50999 ? 1 : 0);
                addError(kConnectTag, ERROR_REMOTE_CLOSED, "up remote socket closed");
                notifyError(ERROR_REMOTE_CLOSED, "up remote socket closed");
                setStatusQuietly(STATUS_DISCONNECTED);
            } else if (count < 0) {
                // A negative count changes nothing; the next round reads again.
                UP_LOG(LEVEL_ERROR, "recvSize=%d, try again.", count);
            } else {
                mRecvRetryCount = 0;
                if (reader->isComplete()) {
                    UP_LOG(LEVEL_DEBUG, "receive data completely, dataLen=%d", reader->getPayloadLength());
                    // The local reference keeps the listener alive through the callback even if
                    // another one is set meanwhile. The callback runs on this thread, so reading
                    // pauses until it returns, and it should copy what it needs, since the reader
                    // is reset right after.
                    const android::StrongRef<ConnectionListener> target = listener();
                    if (target) {
                        target->onReceived(reinterpret_cast<const uint8_t*>(reader->getPayload(0)),
                                           reader->getPayloadLength());
                    }
                    reader->reset();
                } else {
                    UP_LOG(LEVEL_DEBUG, "receive %d bytes, incomplete ws frame.", count);
                }
            }
        } catch (const Poco::Exception& e) {
            if (e.code() == kTryAgain) {
                // Counts failures in a row, as any successful read sets it back to 0. With a limit
                // of 3, the first two wait and the third ends the link.
                const int32_t retries = ++mRecvRetryCount;
                if (retries < MAX_TRY_AGAIN) {
                    UP_LOG(LEVEL_WARN, "%s, should try again in %dms, retry_cnt=%d.", e.displayText().c_str(),
                           TRY_AGAIN_WAIT_MS, retries);
                    retryWait();
                    continue;
                }
                UP_LOG(LEVEL_ERROR, "error=%d, recv error, %s, code=%d.", ERROR_SEND, e.displayText().c_str(),
                       e.code());
                setStatusQuietly(STATUS_TRANS_ERROR);
                continue;
            }
            UP_LOG(LEVEL_ERROR, "error=%d, %s, code=%d.", ERROR_RECV, e.displayText().c_str(), e.code());
            addError(kConnectTag, ERROR_RECV, "receive up socket error=" + std::to_string(e.code()));
            notifyError(ERROR_RECV, "receive up socket error=" + std::to_string(e.code()));
            setStatusQuietly(STATUS_TRANS_ERROR);
        }
    }
}

// A single write that may take less than length; send loops over the rest.
int WSConnection::writeBytes(ClientWebSocket& socket, const char* data, int length) {
    return socket.sendBytesDirectly(data, length, 0);
}

void WSConnection::retryWait() { std::this_thread::sleep_for(std::chrono::milliseconds(TRY_AGAIN_WAIT_MS)); }

// Returns the payload bytes written, -1 when not connected or given bad arguments, and 0 without a
// socket. An empty payload sent in full also gives 0. The mutex is held for the whole frame, retry
// waits included, because bytes of another frame in between would break the stream for the peer.
int32_t WSConnection::send(const uint8_t* data, int32_t length) {
    std::lock_guard<std::mutex> lock(mSocketMutex);
    if (!isStatus(STATUS_CONNECTED)) {
        UP_LOG(LEVEL_ERROR, "send fail, not connected status.");
        return -1;
    }
    if (!mWebSocket) {
        UP_LOG(LEVEL_ERROR, "send fail, websocket is NULL.");
        return 0;
    }
    if (length < 0 || (length > 0 && data == nullptr)) {
        return -1;
    }
    int frameLength = 0;
    Poco::Buffer<char> frame = mWebSocket->composeFrame(reinterpret_cast<const char*>(data), length,
                                                        ClientWebSocket::FRAME_BINARY, frameLength);
    // Taken off the result so that callers count payload only. If 100 bytes become a 106-byte
    // frame, the header is 6: a failure after 56 bytes returns 50, one after 4 bytes returns -2.
    const int headerLength = frameLength - length;
    mLastActiveTime = bootMillis();
    int written = 0;
    while (written < frameLength) {
        try {
            // Resumes behind the accepted bytes: if 60 of 106 are taken, the next call starts at
            // frame[60] with 46 left.
            const int rc = writeBytes(*mWebSocket, &frame[written], frameLength - written);
            if (rc > 0) {
                written += rc;
                continue;
            }
            // A non-blocking socket that cannot take more reports nothing written or a negative count:
            // counted as a try-again so that a stuck socket ends the link instead of spinning.
            throw Poco::IOException("try again", kTryAgain);
        } catch (const Poco::Exception& e) {
            if (e.code() == kTryAgain) {
                // Partial progress does not reset this count; only a completely sent frame or a
                // reconnect does.
                const int32_t retries = ++mSendRetryCount;
                if (retries < MAX_TRY_AGAIN) {
                    UP_LOG(LEVEL_WARN, "%s, should try again in %dms, retry_cnt=%d.", e.displayText().c_str(),
                           TRY_AGAIN_WAIT_MS, retries);
                    retryWait();
                    continue;
                }
                UP_LOG(LEVEL_ERROR, "retry reaches max count, set trans_error.");
            }
            UP_LOG(LEVEL_ERROR, "error=%d, ret=%d, up send error, %s, code=%d.", ERROR_SEND, written,
                   e.displayText().c_str(), e.code());
            addError(kSendTag, ERROR_SEND, "up send error, " + e.displayText(), "UpSendError");
            notifyError(ERROR_SEND, "up send error, " + e.displayText());
            // The socket is left to the connect thread, which may be using it right now. That
            // thread sees the status, ends its loop, destroys the socket and reports.
            setStatusQuietly(STATUS_TRANS_ERROR);
            return written - headerLength;
        }
    }
    ErrorList::getInstance().removeByTag(kSendTag);
    mSendRetryCount = 0;
    return written - headerLength;
}
