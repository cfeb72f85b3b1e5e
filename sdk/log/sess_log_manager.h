// Gets session logs to the log service without blocking their producers: a local copy in the session-log
// files, a send queue of at most 200 normal logs (the cache past that), uploads on "XELUSLogSender"
// paced from "XELUSLogMngr", failed uploads kept in the cache and sent again once the queue is empty.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <atomic>
#include <mutex>
#include <string>

#include "handler.h"
#include "handler_thread.h"
#include "log_cache_manager.h"
#include "log_save_manager.h"
#include "sess_log.h"

class RztConfig;
class SessLogManager;
class SessLogSender;

// The pacing handler on "XELUSLogMngr": send-next steps (what 2) and upload results (what 1).
class QueueProHandler : public xelu::Handler {
public:
    QueueProHandler(const android::StrongRef<android::Looper>& looper,
                    const android::StrongRef<SessLogManager>& manager);
    void handleMessage(const Message& message) override;
    void post(const Message& message, bool atFront);
    void postDelayed(const Message& message, int64_t delayMs);
    void quit();

private:
    void handleResult(const Message& message);

    std::mutex mManagerMutex;
    std::mutex mPostMutex;
    uint8_t mFailureCount = 0;                    // only the handler's thread
    bool mQuitting = false;                       // guarded by mPostMutex
    android::StrongRef<SessLogManager> mManager;  // guarded by mManagerMutex
};

// The upload handler on "XELUSLogSender".
class SendLogHandler : public xelu::Handler {
public:
    SendLogHandler(const android::StrongRef<android::Looper>& looper, RztConfig& config,
                   const android::StrongRef<QueueProHandler>& queueHandler);
    void handleMessage(const Message& message) override;
    void post(const Message& message, bool atFront);
    void markQuitting();

private:
    std::atomic<bool> mQuitting{false};
    std::mutex mMutex;
    android::StrongRef<SessLogSender> mSender;  // guarded by mMutex
};

class SessLogManager : public android::RefBase {
public:
    static constexpr size_t QUEUE_LIMIT = 200;
    static constexpr int32_t IDLE_POLL_LIMIT = 12;
    static constexpr int64_t IDLE_POLL_DELAY_MS = 500;
    // The in-flight key of heartbeat logs: no map entry ever has it.
    static constexpr int32_t HEARTBEAT_KEY = -1;

    // Defaults: the process configuration and the per-application cache folder.
    static void createInstance();
    static void createInstance(RztConfig& config, const std::string& cacheDir);
    static void destroyInstance();
    static void submit(const android::StrongRef<SessLog>& log);
    static android::StrongRef<SessLogManager> getInstanceForTest();
    // The per-application cache folder "<local cache>/sessinfo/".
    static std::string defaultCacheDir();

    SessLogManager(RztConfig& config, const std::string& cacheDir);
    // Starts the two threads; called once after construction.
    void startThreads();

    void addLog(const android::StrongRef<SessLog>& log);
    int64_t sendNext();
    int32_t dispatch(const android::StrongRef<SessLog>& log, int32_t cached);
    void scheduleNext(int64_t delayMs);
    void liveResult(int32_t key, const std::string& sid, bool success);
    void cacheResult(const std::string& sid, const std::string& path, int32_t slot, bool success);
    int32_t saveToCache(const std::string& text, const std::string& sid, std::string& path);
    void setNetError(bool flag);
    bool isNetError();
    void stop();

    size_t queueSize();
    size_t inFlightSize();
    size_t cachedInFlightSize();

private:
    RztConfig& mConfig;
    android::StrongRef<LogSaveManager> mSaveManager;
    LogCacheManager mCache;  // guarded by mCacheMutex
    int32_t mNextKey = 0;    // guarded by mMapMutex
    std::atomic<bool> mNetError{false};
    int32_t mIdlePolls = 0;  // guarded by mQueueMutex
    bool mSavingEnabled = false;
    std::mutex mCacheMutex;
    std::mutex mQueueMutex;
    std::deque<android::StrongRef<SessLog>> mQueue;  // guarded by mQueueMutex
    std::mutex mMapMutex;
    std::map<int32_t, android::StrongRef<SessLog>> mInFlight;  // guarded by mMapMutex
    // Cached entries out for upload, by file and slot; their results settle them.
    std::set<std::pair<std::string, int32_t>> mCachedInFlight;  // guarded by mMapMutex
    std::mutex mThreadsMutex;
    android::StrongRef<xelu::HandlerThread> mSenderThread;  // guarded by mThreadsMutex, with the three below
    android::StrongRef<SendLogHandler> mSendHandler;
    android::StrongRef<xelu::HandlerThread> mPacingThread;
    android::StrongRef<QueueProHandler> mPacingHandler;
};
