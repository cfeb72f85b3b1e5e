// Stand-in for the cloud service in tests: a loopback TLS server on mbedtls (127.0.0.1, a port of
// the system's choosing). It answers HTTPS requests and echoes WebSocket frames, and records what it
// saw so that tests can tell what reached it. Never linked into a product.
//
// Request paths choose what happens after the answer: "/close-notify" closes with a close notification,
// "/drop" drops the TCP link without one, "/silent" answers nothing and waits, "/ws-extra" sends a
// server frame "early" with the 101 answer. Every other path gets "200 OK" with the body "hello " + path.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloudsim {

struct ServerOptions {
    std::string certFile;
    std::string keyFile;
    // Every TLS record carries one byte of the answer.
    bool singleByteWrites = false;
    // Pause before each write, and before each read of frame data.
    int writeDelayMs = 0;
    int readDelayMs = 0;
    // Echo received WebSocket frames back.
    bool echoFrames = true;
    // SO_RCVBUF of accepted sockets (0: the system's), to make a fast sender wait.
    int receiveBufferSize = 0;
};

// What one connection showed the server.
struct ConnectionRecord {
    uint64_t rawBytes = 0;  // TCP bytes received, TLS records included
    bool handshakeOk = false;
    uint64_t requestBytes = 0;        // decrypted application bytes received
    std::vector<std::string> frames;  // WebSocket payloads received, unmasked
};

class TlsServer {
public:
    // Listens at once; throws std::runtime_error when the certificate, the key or the socket fails.
    explicit TlsServer(const ServerOptions& options);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    uint16_t port() const { return mPort; }
    // Waits until count connections have ended; false when timeoutMs passed first.
    bool waitFinished(std::size_t count, int timeoutMs);
    // Waits until count frames arrived over all connections.
    bool waitFrames(std::size_t count, int timeoutMs);
    std::vector<ConnectionRecord> finished();
    std::vector<std::string> frames();
    std::size_t accepted();

    void stop();

private:
    struct Tls;
    void acceptLoop();
    void serve(int fd);

    ServerOptions mOptions;
    Tls* mTls = nullptr;
    int mListenFd = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mStopping{false};
    std::thread mAcceptThread;

    // Guards everything below.
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::thread> mConnections;
    std::vector<int> mOpenFds;
    std::vector<ConnectionRecord> mFinished;
    std::vector<std::string> mFrames;
    std::size_t mAccepted = 0;
};

}  // namespace cloudsim
