// The up connection: one WebSocket link (plain "ws" or verified TLS "wss") over which the data sender
// uploads its packets and receives acknowledgements and results. Each connect attempt runs on its own
// thread ("XELUUpConn" / "XELUUpConnect"), which then stays in the receive loop until the link ends;
// sending runs on the caller's thread. The link closes itself after an idle time.
//
// Threading: the socket mutex guards the WebSocket (creation, destruction, every send); the receive
// loop reads without it. The thread mutex guards the connect-thread flag and the threads; counters are
// atomics. Once closed, nothing of the link runs: close waits for the connect threads (unless called on
// one of them) and wakes the receive loop's poll so that it ends at once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/URI.h>

#include "client_websocket.h"
#include "connection.h"
#include "dns_cache.h"
#include "rzt_config.h"
#include "thread.h"

class WSConnection : public Connection {
public:
    static constexpr int32_t RECV_BUFFER_SIZE = 512000;
    static constexpr int32_t MAX_TRY_AGAIN = 120;
    static constexpr int32_t TRY_AGAIN_WAIT_MS = 50;
    static constexpr int32_t HANDSHAKE_TIMEOUT_MS = 3000;
    static constexpr int32_t POLL_MS = 1000;

    WSConnection(int32_t sessionNo, const std::string& tag, const std::string& url,
                 RztConfig& tlsConfig = RztConfig::getInstance());

    void setHostName(const std::string& hostName);
    void setFreeTimeout(int64_t ms) { mFreeTimeout = ms; }

    void connect(const android::StrongRef<ConnectionListener>& listener) override;
    void reconnect() override;
    void close() override;
    int32_t send(const uint8_t* data, int32_t length) override;

    // The Origin header for a host and port.
    static std::string makeOrigin(const std::string& host, int port);

protected:
    ~WSConnection() override;
    // One write of raw frame bytes (tests replace it to make the socket "try again").
    virtual int writeBytes(ClientWebSocket& socket, const char* data, int length);
    // The pause before a try-again is repeated.
    virtual void retryWait();

private:
    class ConnectThread;

    void startConnectThread(const char* name);
    void connectAndReceive();
    void createWebSocket();
    void destroyWebSocket();
    void receiveLoop();
    // Waits up to POLL_MS for the socket to be readable; false when it is not (or close woke the wait).
    bool pollReadable(ClientWebSocket& socket);

    const std::string mTag;
    const Poco::URI mUri;
    const std::string mUrl;
    const int32_t mSessionNo;
    RztConfig& mTlsConfig;
    std::vector<char> mRecvBuffer;
    std::mutex mHostNameMutex;
    std::string mHostName;  // guarded by mHostNameMutex
    std::mutex mSocketMutex;
    std::unique_ptr<ClientWebSocket> mWebSocket;  // guarded by mSocketMutex (the receive loop reads through it)
    HostAddress mHostAddress;                     // guarded by mSocketMutex
    std::mutex mThreadMutex;
    bool mHasConnectThread = false;                      // guarded by mThreadMutex
    android::StrongRef<android::Thread> mConnectThread;  // guarded by mThreadMutex
    // The attempt before the latest, which may still be reporting its outcome.
    android::StrongRef<android::Thread> mEarlierThread;  // guarded by mThreadMutex
    bool mClosed = false;                                // guarded by mThreadMutex: no thread starts after close
    int mWakeFd = -1;  // readable once closed; the receive loop polls it beside the socket
    std::atomic<int64_t> mLastActiveTime{0};
    std::atomic<int32_t> mSendRetryCount{0};
    std::atomic<int32_t> mRecvRetryCount{0};
    std::atomic<int64_t> mFreeTimeout{2147483647};
};
