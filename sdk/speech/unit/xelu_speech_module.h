// xelu::XELUSpeechModule: the scheduler's module that owns the audio-unit chain (wake unit, VAD unit,
// cloud dictation unit, local grammar unit) and carries out the scheduler's speech work on its own
// thread "XELUSpeechMdl": written audio, start and stop with the interaction, wake and VAD resets,
// grammar building and lexicon updates, synthesis requests.
//
// Threading: every operation but handleMessage is called by the scheduler on its thread (or on the
// application's thread at agent creation and destruction); handleMessage runs on "XELUSpeechMdl".
// Lock order: mModuleMutex before mWakeMutex; nothing takes mModuleMutex while holding mWakeMutex or
// mAsrMutex. Unit calls made without a module lock rely on the unit's own locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "business_module.h"
#include "data_block.h"
#include "handler.h"
#include "handler_thread.h"
#include "json_params.h"
#include "message.h"
#include "xelu_buffer.h"

namespace xelu {

class AudioFlowUnit;
class VadUnit;
class IatUnit;

class XELUSpeechModule : public BusinessModule {
public:
    static constexpr const char* TAG = "SpeechModule";
    static constexpr const char* THREAD_NAME = "XELUSpeechMdl";

    // Messages of the module's handler.
    enum What : int32_t {
        MSG_START_UNITS = 1,
        MSG_SET_BEAM = 3,
        MSG_START_SAVE_RAW = 4,
        MSG_STOP_SAVE_RAW = 5,
        MSG_BUILD_GRAMMAR = 6,
        MSG_UPDATE_LEXICON = 8,
        MSG_START_THROW_AUDIO = 9,
        MSG_STOP_THROW_AUDIO = 10,
        MSG_PARAMS_CHANGED = 13,
        MSG_OUTER_WAKEUP = 16,
    };
    static constexpr int32_t CMD_BUILD_GRAMMAR = 16;
    static constexpr int32_t CMD_UPDATE_LOCAL_LEXICON = 17;

    class SpeechHandler : public Handler {
    public:
        SpeechHandler(const android::StrongRef<XELUSpeechModule>& module,
                      const android::StrongRef<android::Looper>& looper)
            : Handler(looper), mModule(module) {}
        void handleMessage(const Message& message) override;
        void detach();

    private:
        std::mutex mLock;
        android::StrongRef<XELUSpeechModule> mModule;  // guarded by mLock; dropped by release
    };

    explicit XELUSpeechModule(const android::StrongRef<SchedulerLink>& scheduler);

    void readParams() override;
    // Builds the chain on the first call; always 0.
    int32_t start();
    void stop();
    // Once, when the scheduler is destroyed: units released, handler and thread gone.
    void release();
    // The buffer is lent for the call (the module copies the bytes); status 0 for a write, 2 for its end.
    void writeAudio(Buffer* audio, const JsonParams& params, int32_t dataStatus, int32_t arg1, int32_t arg2);
    void resetWakeup();
    void resetVad(bool reWakeup);
    void sendMessage(const Message& message);
    void setBeam(int32_t beam);
    void startTts(JsonParams& params, const char* data, int32_t length);
    void cancelTts(const std::string& scene, const std::string& sid, bool byUser);
    int32_t startRecord() { return 0; }
    void stopRecord() {}
    void handleMessage(const Message& message);

    // For tests and the scheduler: what the module holds now.
    bool isStarted();
    android::StrongRef<VadUnit> getVadUnit();
    android::StrongRef<IatUnit> getIatUnit();
    std::string getWakeupMode();

protected:
    ~XELUSpeechModule() override;

private:
    void startUnits();
    void updateUnits();
    void buildGrammar(const std::string& text);
    void updateLexicon(const std::string& text);
    // A grammar or lexicon command: its answer when the local grammar unit is missing or the text
    // empty, else the call's failure.
    void asrCommand(int32_t cmd, const std::string& text, const char* emptyInfo,
                    int32_t (XELUSpeechModule::*call)(const std::string&, std::string&));
    void stopUnits(const android::StrongRef<VadUnit>& vad, const android::StrongRef<IatUnit>& iat);
    // The local grammar and wake units come from their own folders; null where this build has none.
    // The calls into them that their own types carry go through these few functions.
    android::StrongRef<AudioFlowUnit> makeAsrUnit();
    android::StrongRef<AudioFlowUnit> makeIvwUnit();
    int32_t asrBuildGrammar(const std::string& text, std::string& info);   // under mAsrMutex
    int32_t asrUpdateLexicon(const std::string& text, std::string& info);  // under mAsrMutex
    void linkIvwUnit(const android::StrongRef<VadUnit>& vad);              // under mWakeMutex
    void writeToIvwUnit(const android::StrongRef<DataBlock>& block);       // under mWakeMutex
    void resetIvwWakeup();                                                 // under mWakeMutex
    void setIvwWoken();                                                    // under mWakeMutex

    std::string mWakeupMode = "off";  // written by readParams (scheduler or module thread)
    std::string mIntentEngineType = "cloud";
    std::atomic<bool> mStarted{false};
    std::mutex mParamsMutex;                     // guards mWakeupMode and mIntentEngineType (a leaf lock)
    android::StrongRef<SpeechHandler> mHandler;  // guarded by mModuleMutex
    android::StrongRef<HandlerThread> mThread;
    std::mutex mWakeMutex;  // guards mIvwUnit and every call into it
    android::StrongRef<AudioFlowUnit> mIvwUnit;
    android::StrongRef<VadUnit> mVadUnit;
    android::StrongRef<IatUnit> mIatUnit;
    std::mutex mAsrMutex;  // guards mAsrUnit for grammar, lexicon and local start
    android::StrongRef<AudioFlowUnit> mAsrUnit;
    std::mutex mModuleMutex;  // guards mHandler, the VAD calls of resetVad and writeAudio, release
};

}  // namespace xelu
