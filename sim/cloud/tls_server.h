// Stand-in for the cloud service in tests: a loopback TLS server on mbedtls (127.0.0.1, a port of
// the system's choosing). It answers HTTPS requests and echoes WebSocket frames, and records what it
// saw so that tests can tell what reached it. Never linked into a product.
//
// Request paths choose what happens after the answer: "/close-notify" closes with a close notification,
// "/drop" drops the TCP link without one, "/silent" answers nothing and waits, "/ws-extra" sends a
// server frame "early" with the 101 answer, "/ws-big" one of 512001 bytes, "/ws-drop" closes right after
// the 101 answer. Every other path gets "200 OK" with the body "hello " + path,
// unless the test gives a script of HTTP replies (ServerOptions::httpScript), which then answers every
// request that is not a WebSocket upgrade; each request (with its body) is recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloudsim {

// A frameHandler answer equal to this closes the link (with a close notification) in its place.
inline const std::string& closeLinkAnswer() {
    static const std::string answer("\x01cloudsim-close-link");
    return answer;
}
// The same after a WebSocket close frame (status 1000), as a service that ends the link cleanly.
inline const std::string& closeFrameAnswer() {
    static const std::string answer("\x01cloudsim-close-frame");
    return answer;
}

// The same without a close notification: the TCP link just ends, as a link broken on the way.
inline const std::string& dropLinkAnswer() {
    static const std::string answer("\x01cloudsim-drop-link");
    return answer;
}

// One HTTP request as the server read it.
struct HttpRequest {
    std::string method;
    std::string target;
    std::string head;  // request line and header lines, as received
    std::string body;  // Content-Length bytes
    std::string header(const std::string& name) const;
};

// What to do with one request.
struct HttpReply {
    int status = 200;
    std::string body;
    std::string contentType = "text/json";
    int delayMs = 0;     // before answering
    bool stall = false;  // answer nothing; wait until the client leaves
    bool drop = false;   // drop the TCP link without an answer or a close notification
    std::string raw;     // when set, written as it stands in place of a built answer (garbage)
};

struct ServerOptions {
    std::string certFile;
    std::string keyFile;
    // Every TLS record carries one byte of the answer.
    bool singleByteWrites = false;
    // The highest TLS minor version offered (mbedtls' numbering: 1 TLS 1.0, 2 TLS 1.1, 3 TLS 1.2);
    // 0 leaves mbedtls' default. Plays an old server.
    int maxTlsMinorVersion = 0;
    // Pause before each write, and before each read of frame data.
    int writeDelayMs = 0;
    int readDelayMs = 0;
    // Echo received WebSocket frames back.
    bool echoFrames = true;
    // SO_RCVBUF of accepted sockets (0: the system's), to make a fast sender wait.
    int receiveBufferSize = 0;
    // Answers HTTP requests (not WebSocket upgrades) when set; called on the connection's thread.
    std::function<HttpReply(const HttpRequest&)> httpScript;
    // Scripted answers keep the link open ("Connection: keep-alive") for the client's next request.
    bool keepAlive = false;
    // Answers WebSocket frames in place of the echo when set: given the request path and one payload,
    // the payloads to send back. Called on the connection's thread.
    std::function<std::vector<std::string>(const std::string& path, const std::string& payload)> frameHandler;
};

// What one connection showed the server.
struct ConnectionRecord {
    uint64_t rawBytes = 0;  // TCP bytes received, TLS records included
    std::string head;       // the request's line and headers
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

    uint16_t listenPort() const { return mPort; }
    // Waits until count connections have ended; false when timeoutMs passed first.
    bool waitFinished(std::size_t count, int timeoutMs);
    // Waits until count frames arrived over all connections.
    bool waitFrames(std::size_t count, int timeoutMs);
    std::vector<ConnectionRecord> finished();
    std::vector<std::string> frames();
    std::size_t accepted();
    // HTTP requests seen so far (scripted mode), and a wait for count of them.
    std::vector<HttpRequest> requests();
    bool waitRequests(std::size_t count, int timeoutMs);

    void stop();

private:
    struct Tls;
    void acceptLoop();
    void serve(int fd);
    // Reads the body, records the request, answers it from the script; false: drop without notify.
    bool answerScripted(const std::string& head, const std::function<bool(unsigned char*, std::size_t)>& read,
                        const std::function<bool(const std::string&)>& write);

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
    std::vector<HttpRequest> mRequests;
    std::size_t mAccepted = 0;
};

}  // namespace cloudsim
