// xelu::XELUScheduler: the agent's centre on its thread "XELUScheduler". Every command, timer and event
// for the application passes through its one queue, so the interaction state (idle, ready, working)
// changes on that thread only. It owns the cloud session and the business modules; they point back to
// it through SchedulerLink, and destroy() breaks those cycles.
//
// Threading: handleMessage and everything it calls run on the scheduler's thread. The constructor and
// start(true) run on the thread creating the agent, destroy() on the thread destroying it. postMessage
// and notifyError may be called from any thread; mLock makes a post and the setting of mStopping
// exclusive, so nothing enters the queue once destroy() has set it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "business_module.h"
#include "handler.h"
#include "json_params.h"
#include "message.h"
#include "result_scheduler.h"
#include "scheduler_link.h"
#include "uploaders.h"
#include "xelu_messages.h"
#include "xelu_session.h"
#include "xelu_speech_module.h"

namespace xelu {

class XELUScheduler : public SchedulerLink {
public:
    static constexpr const char* TAG = "XELUScheduler";

    enum State : int32_t { STATE_IDLE = 1, STATE_READY = 2, STATE_WORKING = 3 };

    // Clearing the queue removes these codes, one at a time.
    static constexpr int32_t FIRST_CLEARED_CODE = 1;
    static constexpr int32_t LAST_CLEARED_CODE = 13;

    static constexpr int32_t INTERACT_TIMEOUT_MIN = 10000;
    static constexpr int32_t INTERACT_TIMEOUT_MAX = 180000;
    static constexpr int32_t DEFAULT_RESULT_TIMEOUT = 5000;
    static constexpr int32_t STOP_WRITE_BYTES = 1280;

    XELUScheduler(const android::StrongRef<android::Looper>& looper, const std::string& params,
                  const android::StrongRef<InnerListener>& listener);

    int32_t start(bool withInitParams);
    void stop();
    void reset();
    void destroy();

    void postMessage(int32_t what, int64_t delayMs) override;
    void postMessage(const Message& message, bool atFront) override;
    void postMessage(int32_t what, int32_t arg1, int32_t arg2, const android::StrongRef<android::RefBase>& obj,
                     int64_t delayMs) override;
    void notifyError(int32_t code, const std::string& info, DataBundle* bundle) override;
    void notifyListener(const XELUEvent& event);
    void notifyState(bool direct);

    android::StrongRef<XELUSession> getSession() const override { return mSession; }
    android::StrongRef<TextUploader> getTextUploader() const override { return mTextUploader; }
    android::StrongRef<ResultScheduler> getResultScheduler() const override { return mResultScheduler; }
    android::StrongRef<EventUploader> getEventUploader() const override { return mEventUploader; }

    void handleMessage(const Message& message) override;

    android::StrongRef<XELUSpeechModule> getSpeechModule() const { return mSpeechModule; }

    // Tests only: sees each audio write (buffer, params, data status, first and second argument) as it
    // goes to the speech module. Set before the first command; the buffer is lent for the call only.
    using AudioTap = std::function<void(Buffer*, const JsonParams&, int32_t, int32_t, int32_t)>;
    void setAudioTapForTest(const AudioTap& tap) { mAudioTap = tap; }

    // For tests: what the scheduler thread keeps.
    int32_t getState() const { return mState; }
    int32_t getInteractTimeout() const { return mInteractTimeout; }
    int32_t getResultTimeout() const { return mResultTimeout; }
    std::string getInteractMode() const { return mInteractMode; }

protected:
    ~XELUScheduler() override;

private:
    static Message errorMessage(int32_t code, const std::string& info, DataBundle* bundle);
    void processCommand(XELUMessage* command);
    void writeData(XELUMessage* command);
    void stopWriteData(XELUMessage* command);
    void startSave(const std::string& params);
    void stopSave(const std::string& params);
    void handleTts(XELUMessage* command);
    void queryParams(const std::string& params);
    void startRecord(const std::string& params);
    void cleanDialogHistory();
    void sendSpeechMessage(int32_t what);
    void deliver(const Message& message);
    void clearQueue();

    void readParams();
    void applyLogParams();
    int32_t beginSession();
    void endSession();

    // The wakeup cycle: wakeups, sleeps, the interaction timer and the VAD-driven sleep.
    void wakeup(const Message& message, bool outer);
    void notifyWakeup(const std::string& info, bool outer);
    void resetWakeup(bool forced, bool clearSession);
    // CMD_RESET_WAKEUP: sleep (1) when working, then ready.
    void resetWakeupCommand();
    // EVENT_SLEEP 0, the wake state reset, then ready.
    void sleepToReady(bool clearSession);
    void restartInteractTimer();
    void handleWakeupCycleMessage(const Message& message);

    std::string mInitParams;
    int32_t mState = STATE_IDLE;
    int32_t mInteractTimeout = -1;
    int32_t mResultTimeout = DEFAULT_RESULT_TIMEOUT;
    std::string mIntentEngineType = "cloud";
    std::string mInteractMode = "continuous";
    std::string mWakeupMode;
    std::string mCleanDialogHistory = "auto";
    int64_t mWakeupTime = 0;
    android::StrongRef<InnerListener> mListener;
    android::StrongRef<XELUSession> mSession;
    android::StrongRef<ResultScheduler> mResultScheduler;
    android::StrongRef<XELUSpeechModule> mSpeechModule;
    AudioTap mAudioTap;
    android::StrongRef<EventUploader> mEventUploader;
    android::StrongRef<TextUploader> mTextUploader;
    android::StrongRef<SyncDataModule> mSyncDataModule;
    std::mutex mLock;
    bool mStopping = false;  // guarded by mLock
    // Held while a queued message is handled and for the whole of destroy(), so destroy never drops a
    // module under a command that uses it; recursive for a listener that destroys the agent.
    std::recursive_mutex mRunLock;
};

}  // namespace xelu
