// The SDK's cloud session: what the agent's scheduler talks to the cloud service through. While begun
// it owns the data sender (up connection), the data receiver (push registration), the data syncher and
// a name server for the service host; everything they learn arrives as session messages 1-10 on the
// session's thread "XELUSession", which alone calls the SessionListener.
//
// Threading: begin, end, syncData, clearData, hasBegun, isWriting on the scheduler's thread; write on
// any producer's thread; the transport's threads post messages and read the login state. sessionLock
// and handlerLock are never held together; loginLock is innermost. The listener's onResult and
// onError run with sessionLock held: a listener must not call back into this session from there.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "data_block.h"
#include "handler.h"
#include "handler_thread.h"
#include "json_params.h"
#include "message.h"
#include "session_listener.h"
#include "transport_session.h"

class DataSender;
class DataReceiver;
class DataSyncher;
class NameServer;
class RecvResult;

// Under its own mutex: the counter's value, then (value + 1) modulo 0x7fffffff stored back.
int32_t nextSessionNumber();
// Tests only: where the process-wide counter stands.
void setNextSessionNumberForTest(int32_t value);

class XELUSession : public TransportSession {
public:
    static constexpr const char* TAG = "XELUSession";
    static constexpr int32_t ERROR_NULL_BLOCK = 10106;
    static constexpr int32_t ERROR_TIMEOUT = 10114;
    static constexpr int32_t ERROR_INVALID_OPERATION = 10132;
    static constexpr int32_t ERROR_UNKNOWN_CHANNEL = 11800;
    static constexpr int64_t RAPID_REBEGIN_MS = 5000;
    static constexpr int64_t LOGIN_GRACE_MS = 2000;
    static constexpr int64_t AFTER_REGISTERED_DELAY_MS = 5000;
    static constexpr int64_t RESOLVE_LIMIT_MS = 300;
    static constexpr int32_t MAX_ALL_FAILED = 5;
    static constexpr const char* REBEGIN_CACHE_KEY = "ssb_mt";

    XELUSession();

    int32_t begin(const xelu::JsonParams& params, const android::StrongRef<SessionListener>& listener);
    int32_t end();
    int32_t write(const android::StrongRef<DataBlock>& block);
    int32_t syncData(const android::StrongRef<DataBlock>& block);
    void clearData();
    bool hasBegun();
    bool isWriting();

    // TransportSession.
    int32_t getSessionNo() override { return sessionNo; }
    bool isRapidRebegin() override { return rapidRebegin; }
    void sendMessage(const Message& message) override { sendMessage(message, false); }
    void sendMessage(const Message& message, bool atFront);
    void sendMessageDelayed(const Message& message, int64_t delayMs) override;
    bool isLogined() override;

    // For tests: the components while begun.
    android::StrongRef<DataSender> getDataSender();
    android::StrongRef<DataReceiver> getDataReceiver();
    std::string getHost();

    // Rapid re-begin check on "ssb_mt" with the begin time t (boot-time ms); stores t.
    static bool checkRapidRebegin(int64_t t);

protected:
    ~XELUSession() override;

private:
    class SessionHandler;
    friend class SessionHandler;

    void handleMessage(SessionHandler& handler, const Message& message);
    void setLoginStatus(int32_t status);
    bool isLoginWithin(int64_t ms);
    void onServerDisconnected();
    void notifyError(int32_t code, const xelu::JsonParams& params);
    void resumeSending();
    void startChidExpireTimer();
    void createTimerThread();
    void reset();
    void handleError(int32_t code, const xelu::JsonParams& params);
    void handleResult(const android::StrongRef<RecvResult>& result, const std::string& scene);
    void applyServerConfig();
    void loadHostSections();
    void loadHostSection(const std::string& section, int source);

    std::mutex sessionLock;
    std::mutex handlerLock;
    std::mutex loginLock;
    std::string host;  // sessionLock
    const int32_t sessionNo;
    int32_t allFailedCount = 0;  // sessionLock
    Json::Value params;
    bool begun = false;                                     // sessionLock
    bool pushConnected = false;                             // handler thread only
    bool connectAnnounced = false;                          // handler thread only
    bool upLinkLost = false;                                // handler thread only: told, not yet back
    bool writing = false;                                   // sessionLock
    bool pushRebuilding = false;                            // handler thread only
    bool rapidRebegin = false;                              // written by begin before the components start
    int32_t loginStatus = 1;                                // loginLock
    int64_t loginTime = 0;                                  // loginLock
    android::StrongRef<SessionListener> sessionListener;    // sessionLock
    android::StrongRef<DataSender> dataSender;              // sessionLock
    android::StrongRef<DataReceiver> dataReceiver;          // sessionLock
    android::StrongRef<DataSyncher> dataSyncher;            // sessionLock
    android::StrongRef<NameServer> nameServer;              // sessionLock
    android::StrongRef<xelu::HandlerThread> handlerThread;  // handlerLock
    android::StrongRef<xelu::Handler> sessionHandler;       // handlerLock
};
