// The push connection: registers the session with the service (one HTTPS POST to "xelu_chid_url") and
// keeps the channel id it obtains for the session number. It sends nothing else and keeps no socket
// open after the exchange; the data receiver owns it and reconnects it.
//
// Threading: connect, reconnect and close run on the owner's thread; each registration attempt runs on
// a connect thread "XELUPushConnect" that waits for its exchange thread "XELUGetChid". close waits for
// the attempt's threads to end (except when called from one of them).
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <Poco/URI.h>

#include "connection.h"
#include "dns_cache.h"
#include "rzt_config.h"
#include "server_config.h"
#include "thread.h"

class PushConnection : public Connection {
public:
    static constexpr const char* TAG = "PushConnection";
    // The time limit of the registration exchange (connect, send and receive).
    static constexpr int REQUEST_TIMEOUT_MS = 3000;

    explicit PushConnection(int32_t sessionNo, ServerConfig& serverConfig = ServerConfig::getInstance(),
                            RztConfig& tlsConfig = RztConfig::getInstance());

    void connect(const android::StrongRef<ConnectionListener>& listener) override;
    void reconnect() override;
    void close() override;
    int32_t send(const uint8_t* data, int32_t length) override;

    // One registration exchange; true when a chid was obtained.
    bool getChidHttps();

protected:
    ~PushConnection() override = default;

private:
    class ConnectThread;
    class GetChidThread;

    void startConnectThread();
    void runAttempt();

    const int32_t mSessionNo;
    ServerConfig& mServerConfig;
    RztConfig& mTlsConfig;
    std::mutex mThreadMutex;
    bool mHasConnectThread = false;  // guarded by mThreadMutex
    std::mutex mAddressMutex;
    HostAddress mHostAddress;  // guarded by mAddressMutex
    const Poco::URI mUri;
    std::atomic<bool> mRegistered{false};
    android::StrongRef<android::Thread> mConnectThread;  // guarded by mThreadMutex
    // An attempt that started the next one from its own report and has not ended yet.
    android::StrongRef<android::Thread> mEndingThread;  // guarded by mThreadMutex
};
