/*
 * Serves TLS on the loopback address with one accepting thread and one thread per connection. A
 * connection thread does the handshake, reads the request head and then follows one branch: a
 * fixed path, the HTTP script, the WebSocket loop or the plain "hello" answer. What arrives is
 * stored in lists under one mutex, and a shared condition variable wakes the waiting test after
 * each change. Stopping ends the accepting thread first, then shuts the open links down and joins
 * their threads, and only after that may the TLS state go.
 */
#include "tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <mbedtls/base64.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha1.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

namespace cloudsim {

// The TLS state shared by all connections. The config keeps pointers to the other members, so the
// whole struct has to outlive every connection thread.
struct TlsServer::Tls {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_x509_crt cert;
    mbedtls_pk_context key;
    mbedtls_ssl_config config;

    // Initialises every context before anything can fail, so that the destructor may free them all
    // even when the server's constructor gives up half way.
    Tls() {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        mbedtls_x509_crt_init(&cert);
        mbedtls_pk_init(&key);
        mbedtls_ssl_config_init(&config);
    }
    // Frees in reverse order: the config goes before the key, certificate and generator it points
    // to.
    ~Tls() {
        mbedtls_ssl_config_free(&config);
        mbedtls_pk_free(&key);
        mbedtls_x509_crt_free(&cert);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
};

namespace {

// Takes any value but 0 as failure, including the positive count mbedtls returns when only some
// certificates of a file could be parsed.
void check(int rc, const char* what) {
    if (rc != 0) {
        throw std::runtime_error(std::string("cloud sim: ") + what + " failed: " + std::to_string(rc));
    }
}

void pause(int ms) {
    if (ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

// The TCP link of one connection, counting what arrives.
struct Link {
    // Borrowed: serve() closes it.
    int fd;
    uint64_t rawBytes = 0;
};

// MSG_NOSIGNAL turns a write to a link the client has left into an error return; otherwise SIGPIPE
// could end the whole test process.
int linkSend(void* ctx, const unsigned char* buf, size_t len) {
    const ssize_t rc = ::send(static_cast<Link*>(ctx)->fd, buf, len, MSG_NOSIGNAL);
    return rc < 0 ? MBEDTLS_ERR_NET_SEND_FAILED : static_cast<int>(rc);
}

// Counts bytes before decryption, so handshake and record overhead are included. A return of 0
// means that the peer ended the link and is passed on as it is.
int linkRecv(void* ctx, unsigned char* buf, size_t len) {
    Link* link = static_cast<Link*>(ctx);
    const ssize_t rc = ::recv(link->fd, buf, len, 0);
    if (rc < 0) {
        return MBEDTLS_ERR_NET_RECV_FAILED;
    }
    link->rawBytes += static_cast<uint64_t>(rc);
    return static_cast<int>(rc);
}

// Builds the Sec-WebSocket-Accept value: SHA-1 over the client's key and the protocol's fixed
// GUID, in base64. The 20 digest bytes become 28 characters, which fit the buffer with its closing
// null.
std::string acceptKey(const std::string& key) {
    const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    mbedtls_sha1_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[64];
    size_t length = 0;
    mbedtls_base64_encode(out, sizeof(out), &length, digest, sizeof(digest));
    return std::string(reinterpret_cast<char*>(out), length);
}

// Looks only behind line ends, so the request line is never taken for a header. The name is
// compared without case and must be followed directly by a colon; the first match wins. A missing
// header and an empty one both give an empty string.
std::string headerValue(const std::string& request, const std::string& name) {
    std::size_t at = 0;
    while ((at = request.find("\r\n", at)) != std::string::npos) {
        at += 2;
        if (strncasecmp(request.c_str() + at, name.c_str(), name.size()) == 0 && request[at + name.size()] == ':') {
            std::size_t begin = at + name.size() + 1;
            while (begin < request.size() && request[begin] == ' ') {
                ++begin;
            }
            return request.substr(begin, request.find("\r\n", begin) - begin);
        }
    }
    return std::string();
}

// Builds one final, unmasked frame. The length takes the shortest form: 5 is the single byte 5,
// 300 becomes 126, 0x01, 0x2C, and 512001 becomes 127 followed by eight bytes, highest first.
std::string serverFrame(int opcode, const std::string& payload) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    const uint64_t size = payload.size();
    if (size <= 125) {
        frame += static_cast<char>(size);
    } else if (size <= 65535) {
        frame += static_cast<char>(126);
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xFF);
    } else {
        frame += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>((size >> shift) & 0xFF);
        }
    }
    return frame + payload;
}

// One TLS connection's reads and writes with the server's knobs.
class Session {
public:
    // Keeps a reference to the options, which must outlive the session; serve() passes the
    // server's own copy.
    Session(mbedtls_ssl_context* ssl, const ServerOptions& options) : mSsl(ssl), mOptions(options) {}

    // False when the link ended.
    bool readExact(unsigned char* out, std::size_t length, uint64_t& counted) {
        // One TLS read may give less than asked, hence the loop. A length of 0 succeeds without
        // touching the link, and bytes read before a failure stay counted.
        std::size_t have = 0;
        while (have < length) {
            const int rc = mbedtls_ssl_read(mSsl, out + have, length - have);
            if (rc <= 0) {
                return false;
            }
            have += static_cast<std::size_t>(rc);
            counted += static_cast<uint64_t>(rc);
        }
        return true;
    }

    bool write(const std::string& bytes) {
        // The delay below applies to each piece: with single-byte writes and a 5 ms delay, a
        // 100-byte answer takes at least 500 ms. Without single-byte writes the loop still
        // matters, as mbedtls may take only part of a large buffer at once.
        const std::size_t step = mOptions.singleByteWrites ? 1 : bytes.size();
        std::size_t at = 0;
        while (at < bytes.size()) {
            pause(mOptions.writeDelayMs);
            const int rc = mbedtls_ssl_write(mSsl, reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                                             std::min(step, bytes.size() - at));
            if (rc <= 0) {
                return false;
            }
            at += static_cast<std::size_t>(rc);
        }
        return true;
    }

private:
    mbedtls_ssl_context* mSsl;
    const ServerOptions& mOptions;
};

}  // namespace

TlsServer::TlsServer(const ServerOptions& options) : mOptions(options), mTls(new Tls()) {
    try {
        check(mbedtls_ctr_drbg_seed(&mTls->drbg, mbedtls_entropy_func, &mTls->entropy, nullptr, 0), "seed");
        check(mbedtls_x509_crt_parse_file(&mTls->cert, options.certFile.c_str()), "certificate");
        check(mbedtls_pk_parse_keyfile(&mTls->key, options.keyFile.c_str(), nullptr), "key");
        check(mbedtls_ssl_config_defaults(&mTls->config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                          MBEDTLS_SSL_PRESET_DEFAULT),
              "config");
        mbedtls_ssl_conf_rng(&mTls->config, mbedtls_ctr_drbg_random, &mTls->drbg);
        // The minimum is set to TLS 1.0 as well, so that a low maximum cannot fall below the
        // default minimum and leave no version to offer.
        if (options.maxTlsMinorVersion > 0) {
            mbedtls_ssl_conf_min_version(&mTls->config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
            mbedtls_ssl_conf_max_version(&mTls->config, MBEDTLS_SSL_MAJOR_VERSION_3, options.maxTlsMinorVersion);
        }
        check(mbedtls_ssl_conf_own_cert(&mTls->config, &mTls->cert, &mTls->key), "own certificate");
        mListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (mListenFd < 0) {
            throw std::runtime_error("cloud sim: socket failed");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose; getsockname() below overwrites the address with the port
        // it picked.
        address.sin_port = 0;
        // Set on the listening socket before listen(), because accepted sockets inherit the size
        // and the TCP window is settled while connecting.
        if (mOptions.receiveBufferSize > 0) {
            ::setsockopt(mListenFd, SOL_SOCKET, SO_RCVBUF, &mOptions.receiveBufferSize, sizeof(int));
        }
        socklen_t length = sizeof(address);
        if (::bind(mListenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(mListenFd, 16) != 0 ||
            ::getsockname(mListenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cloud sim: cannot listen on 127.0.0.1");
        }
        mPort = ntohs(address.sin_port);
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so the socket and the
        // TLS state are released here.
        if (mListenFd >= 0) {
            ::close(mListenFd);
        }
        delete mTls;
        throw;
    }
    // Started last, when the socket, the port and the TLS config that the thread uses are
    // complete.
    mAcceptThread = std::thread(&TlsServer::acceptLoop, this);
}

TlsServer::~TlsServer() {
    // Joins all threads that use the TLS state before it is deleted; harmless after an explicit
    // stop().
    stop();
    delete mTls;
}

void TlsServer::stop() {
    // Only the first call does the work; later ones, such as the destructor's, return at once.
    if (mStopping.exchange(true)) {
        return;
    }
    ::shutdown(mListenFd, SHUT_RDWR);
    // The shutdown above wakes a blocked accept4(). The descriptor is closed only after the join,
    // so its number cannot be reused while the loop still holds it.
    mAcceptThread.join();
    ::close(mListenFd);
    std::vector<std::thread> connections;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Shutting down makes blocked reads in serve() return; closing is left to each
        // connection's thread. Under the lock every listed descriptor is still open, since serve()
        // removes and closes it under the same lock.
        for (int fd : mOpenFds) {
            ::shutdown(fd, SHUT_RDWR);
        }
        // Moved out so that the joins run without the mutex: serve() takes it at its end and would
        // otherwise wait forever. No thread can be added any more, as the accepting one has ended.
        connections.swap(mConnections);
    }
    for (std::thread& connection : connections) {
        connection.join();
    }
}

void TlsServer::acceptLoop() {
    while (!mStopping) {
        const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Only an interrupted call is tried again; any other error ends accepting for good.
            if (mStopping || errno != EINTR) {
                return;
            }
            continue;
        }
        // Handshake messages go out as separate small writes: without this each waits for an ACK.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        // Held while the thread starts, so the descriptor and the thread are both listed before
        // serve() can reach its own clean-up.
        std::lock_guard<std::mutex> lock(mMutex);
        ++mAccepted;
        mOpenFds.push_back(fd);
        mConnections.emplace_back(&TlsServer::serve, this, fd);
        mChanged.notify_all();
    }
}

// Runs one connection from handshake to close on its own thread. Whichever branch ends it, control
// reaches the common end, where notify decides whether a TLS close notification goes out.
void TlsServer::serve(int fd) {
    Link link{fd};
    ConnectionRecord record;
    mbedtls_ssl_context ssl;
    mbedtls_ssl_init(&ssl);
    bool notify = true;
    if (mbedtls_ssl_setup(&ssl, &mTls->config) == 0) {
        mbedtls_ssl_set_bio(&ssl, &link, linkSend, linkRecv, nullptr);
        int rc = 0;
        do {
            rc = mbedtls_ssl_handshake(&ssl);
        } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
        record.handshakeOk = rc == 0;
        Session session(&ssl, mOptions);
        std::string request;
        unsigned char byte = 0;
        // Reads byte by byte to stop exactly behind the blank line; a body or frame that follows
        // stays in the TLS layer for later reads. After a failed handshake the request stays
        // empty.
        while (record.handshakeOk && request.find("\r\n\r\n") == std::string::npos &&
               session.readExact(&byte, 1, record.requestBytes)) {
            request += static_cast<char>(byte);
        }
        // "GET /ws-big HTTP/1.1" gives "/ws-big"; a query string would stay part of the path.
        // Without any space, npos + 1 wraps to 0, so an empty request is harmless here.
        const std::size_t pathBegin = request.find(' ') + 1;
        const std::string path = request.substr(pathBegin, request.find(' ', pathBegin) - pathBegin);
        const std::string key = headerValue(request, "Sec-WebSocket-Key");
        record.head = request;
        if (request.find("\r\n\r\n") == std::string::npos) {
            // The link ended (or never carried a request).
        } else if (path == "/close-notify") {
            // The close notification below.
        } else if (path == "/drop") {
            notify = false;
        } else if (path == "/silent") {
            // Blocks until the client leaves or sends one more byte, which is not counted.
            uint64_t ignored = 0;
            session.readExact(&byte, 1, ignored);
        } else if (mOptions.httpScript && key.empty()) {
            auto read = [&](unsigned char* out, std::size_t length) {
                return session.readExact(out, length, record.requestBytes);
            };
            auto write = [&](const std::string& bytes) { return session.write(bytes); };
            notify = answerScripted(request, read, write);
            // Kept-alive links: further requests on the same connection, until the client leaves.
            while (notify && mOptions.keepAlive) {
                std::string next;
                while (next.find("\r\n\r\n") == std::string::npos && read(&byte, 1)) {
                    next += static_cast<char>(byte);
                }
                if (next.find("\r\n\r\n") == std::string::npos) {
                    break;
                }
                notify = answerScripted(next, read, write);
            }
        } else if (!key.empty()) {
            std::string answer =
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                acceptKey(key) + "\r\n\r\n";
            // Goes out in the same write as the 101 answer, so the client may find frame bytes
            // right behind the headers.
            if (path == "/ws-extra") {
                answer += serverFrame(0x2, "early");
            } else if (path == "/ws-big") {
                answer += serverFrame(0x2, std::string(512001, 'x'));
            }
            // For "/ws-drop" the loop is skipped but notify stays true, so the link ends with a
            // close notification.
            bool open = session.write(answer) && path != "/ws-drop";
            while (open) {
                // The longest header: 2 fixed bytes, 8 of extended length and 4 of mask.
                unsigned char header[14];
                if (!session.readExact(header, 2, record.requestBytes)) {
                    break;
                }
                const int opcode = header[0] & 0x0F;
                const bool masked = (header[1] & 0x80) != 0;
                uint64_t size = header[1] & 0x7F;
                // A masked 300-byte frame has 0xFE as second byte: the low bits give 126, so two
                // more bytes follow, and 0x01, 0x2C make 300 below.
                const std::size_t extra = size == 127 ? 8 : size == 126 ? 2 : 0;
                if (!session.readExact(header + 2, extra + (masked ? 4 : 0), record.requestBytes)) {
                    break;
                }
                if (extra > 0) {
                    size = 0;
                    for (std::size_t i = 0; i < extra; ++i) {
                        size = (size << 8) | header[2 + i];
                    }
                }
                // Refuses more than 64 MiB before the length, which the client chose, is used to
                // allocate memory.
                if (size > (64u << 20)) {
                    break;
                }
                std::string payload(size, '\0');
                // Waits between header and payload, so that unread data piles up and a fast sender
                // is held back.
                pause(mOptions.readDelayMs);
                if (!session.readExact(reinterpret_cast<unsigned char*>(&payload[0]), size, record.requestBytes)) {
                    break;
                }
                // Each payload byte is XORed with one of the four mask bytes in turn; they sit
                // right behind the extended length, if there is one.
                if (masked) {
                    for (std::size_t i = 0; i < size; ++i) {
                        payload[i] = static_cast<char>(payload[i] ^ header[2 + extra + i % 4]);
                    }
                }
                // A close frame is answered with its own payload, status included, and is not
                // recorded as a frame.
                if (opcode == 0x8) {
                    session.write(serverFrame(0x8, payload));
                    break;
                }
                // This copy becomes visible only when the connection ends; the shared list below
                // is filled at once, so waitFrames() works on an open link.
                record.frames.push_back(payload);
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    mFrames.push_back(payload);
                    mChanged.notify_all();
                }
                // Called without the mutex, so the handler does not hold up other connections.
                if (mOptions.frameHandler) {
                    for (const std::string& answer : mOptions.frameHandler(path, payload)) {
                        // Answers before the special one are sent, those after it are dropped. The
                        // break leaves only the inner loop; clearing open ends the outer one.
                        if (answer == closeLinkAnswer() || answer == closeFrameAnswer() || answer == dropLinkAnswer()) {
                            if (answer == closeFrameAnswer()) {
                                // The two bytes are status 1000 (0x03E8), high byte first.
                                session.write(serverFrame(0x8, std::string("\x03\xe8", 2)));
                            }
                            notify = answer != dropLinkAnswer();
                            open = false;
                            break;
                        }
                        // Once a write has failed, no further answers are written.
                        open = open && session.write(serverFrame(0x2, answer));
                    }
                } else if (mOptions.echoFrames) {
                    // Keeps the received opcode, so text comes back as text and binary as binary.
                    open = session.write(serverFrame(opcode, payload));
                }
            }
        } else {
            const std::string body = "hello " + path;
            session.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        }
        // Has to come before the context is freed and the descriptor closed, as it still writes to
        // the link.
        if (record.handshakeOk && notify) {
            mbedtls_ssl_close_notify(&ssl);
        }
    }
    mbedtls_ssl_free(&ssl);
    record.rawBytes = link.rawBytes;
    // Removing and closing happen under one lock, so stop() cannot shut down a number the system
    // has already given to something else. The record is added after the close, so waitFinished()
    // also means that the socket is closed.
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mOpenFds.begin(); it != mOpenFds.end(); ++it) {
        if (*it == fd) {
            mOpenFds.erase(it);
            break;
        }
    }
    ::close(fd);
    mFinished.push_back(record);
    mChanged.notify_all();
}

bool TlsServer::answerScripted(const std::string& head, const std::function<bool(unsigned char*, std::size_t)>& read,
                               const std::function<bool(const std::string&)>& write) {
    HttpRequest request;
    request.head = head;
    request.method = head.substr(0, head.find(' '));
    const std::size_t targetBegin = head.find(' ') + 1;
    request.target = head.substr(targetBegin, head.find(' ', targetBegin) - targetBegin);
    const std::string lengthText = headerValue(head, "Content-Length");
    const unsigned long length = lengthText.empty() ? 0 : std::strtoul(lengthText.c_str(), nullptr, 10);
    // Bodies above 1 MiB end the link unanswered and unrecorded, as does a body that breaks off.
    // Without a Content-Length the body is empty.
    if (length > (1u << 20)) {
        return false;
    }
    request.body.assign(length, '\0');
    if (length > 0 && !read(reinterpret_cast<unsigned char*>(&request.body[0]), length)) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Recorded before the script and its delay run, so waitRequests() may return while the
        // answer is still to come.
        mRequests.push_back(request);
        mChanged.notify_all();
    }
    // In the reply, drop wins over stall, and stall over raw; status and body count only when none
    // of them is set.
    const HttpReply reply = mOptions.httpScript(request);
    pause(reply.delayMs);
    if (reply.drop) {
        return false;
    }
    if (reply.stall) {
        unsigned char byte = 0;
        // Returns when the link ends or another byte arrives; the result does not matter.
        read(&byte, 1);
        return true;
    }
    if (!reply.raw.empty()) {
        write(reply.raw);
        return true;
    }
    // The length is taken from the body itself, so a client on a kept-alive link knows where the
    // answer ends.
    write("HTTP/1.1 " + std::to_string(reply.status) + (reply.status == 200 ? " OK" : " Error") +
          "\r\nContent-Type: " + reply.contentType + "\r\nContent-Length: " + std::to_string(reply.body.size()) +
          (mOptions.keepAlive ? "\r\nConnection: keep-alive" : "\r\nConnection: close") + "\r\n\r\n" + reply.body);
    return true;
}

std::vector<HttpRequest> TlsServer::requests() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

// Counts from the server's start, not from this call, so it returns at once when enough requests
// are already there. The condition is checked again on each wake-up, since frames, connections and
// requests share one condition variable.
bool TlsServer::waitRequests(std::size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mRequests.size() >= count; });
}

std::string HttpRequest::header(const std::string& name) const { return headerValue(head, name); }

bool TlsServer::waitFinished(std::size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mFinished.size() >= count; });
}

bool TlsServer::waitFrames(std::size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mFrames.size() >= count; });
}

// Returns a copy, so the caller can read it while connections go on adding records.
std::vector<ConnectionRecord> TlsServer::finished() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFinished;
}

std::vector<std::string> TlsServer::frames() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFrames;
}

// Counts TCP connections as they are accepted, so those whose handshake fails later are included.
std::size_t TlsServer::accepted() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAccepted;
}

}  // namespace cloudsim
