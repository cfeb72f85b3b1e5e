// A cloud session's front to host resolution: resolves the session's up host into the host-address
// cache (making sure the host has a cached address whenever any source has one) and refreshes the
// host's system-resolver addresses later, through a timer on the session's "XELUTimer" thread and a
// one-pass thread "NsUpdate". It keeps no addresses of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "dns_cache.h"
#include "handler_timer.h"
#include "ref_base.h"
#include "thread.h"

class NameServer : public android::RefBase {
public:
    static constexpr int32_t UPDATE_TASK_ID = 1;
    static constexpr int32_t DEFAULT_TTL_SECONDS = 6000;  // a refresh when the ttl is 0 or negative
    static constexpr int64_t RESOLVE_LIMIT_MS = 300;      // whatever the caller passes
    static constexpr int ERROR_DNS_RESOLVE_FAILED = 10214;

    // session: the owning cloud session, held for the name server's whole life; sessionNo: its
    // number, which names the session's handler threads.
    NameServer(const android::StrongRef<android::RefBase>& session, int32_t sessionNo);

    // Creates the timer on the session's "XELUTimer" thread (when it exists) and the update task, once.
    void start();
    // Stops and drops the timer and the task (breaking the task's reference back to this object).
    void stop();
    // Replaces any pending refresh by one due after ttlSeconds (6000 s when 0 or negative; at most
    // 2147483 s). Without a timer nothing is scheduled.
    void startTask(int ttlSeconds);
    // Cancels a pending refresh, then resolves host into the cache within 300 ms: configured addresses
    // become the cached address; otherwise the resolver's (or fallback) best one does, when the host
    // had none. ignoreCache is logged only.
    void resolveHost(const std::string& host, int64_t timeoutMillis, bool resetFailures, bool ignoreCache);

    int32_t getSessionNo() const { return mSessionNo; }

protected:
    ~NameServer() override = default;

private:
    class UpdateTimerTask : public xelu::TimerTask {
    public:
        explicit UpdateTimerTask(const android::StrongRef<NameServer>& server) : mServer(server) {}
        void onTimer(int32_t id, const android::StrongRef<xelu::HandlerTimer>& timer) override;

    protected:
        ~UpdateTimerTask() override = default;

    private:
        const android::StrongRef<NameServer> mServer;
    };

    class UpdateThread : public android::Thread {
    public:
        explicit UpdateThread(const android::StrongRef<NameServer>& server) : android::Thread(true), mServer(server) {}

    protected:
        ~UpdateThread() override = default;
        bool loopOnce() override;

    private:
        const android::StrongRef<NameServer> mServer;
    };

    // One system-resolver pass with the fallback and the log lines of a failure; the addresses found.
    HostAddressList resolveOnce(const std::string& host);
    std::string getHost();
    void cancelPendingLocked();  // under mTimerLock

    const android::StrongRef<android::RefBase> mSession;
    const int32_t mSessionNo;

    std::mutex mResolveLock;  // serialises resolveHost; taken before mTimerLock
    std::mutex mTimerLock;
    bool mStarted = false;                          // guarded by mTimerLock
    android::StrongRef<UpdateTimerTask> mTask;      // guarded by mTimerLock
    android::StrongRef<xelu::HandlerTimer> mTimer;  // guarded by mTimerLock
    std::mutex mHostLock;                           // taken alone, so the update thread copies a whole text
    std::string mHost;                              // guarded by mHostLock
};
