// xelu::AsrUnit: the local grammar recognition stage beside the cloud dictation
// unit. It takes a copy of every speech block from the VAD unit, runs one
// session of the outside speech-client library per utterance (through its
// IsrSession), turns the library's answer into an "asr" result for the result
// scheduler, and reports grammar builds and lexicon updates as command-return
// events.
//
// Threading: write is called on the VAD unit's thread; start, stop, reset,
// release, buildGrammar and updateLexicon on the speech module's thread (or the
// scheduler's); "ASR-WAThread" feeds audio and waits for each session to end;
// "ASR-SEThread" ends sessions the library has answered; the library's
// callbacks arrive on its own threads and find the unit through a process-wide
// pointer, holding a strong reference for the whole callback. Locks: mUnitMutex
// (start, stop, write and the writer handler) before mStateMutex (the session
// flags, the started flag, the grammar and stream ids, the session-end
// handler). mStateMutex is never held across a library call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "audio_flow_unit.h"
#include "handler.h"
#include "handler_thread.h"
#include "isr_session.h"
#include "message.h"

namespace xelu {

class AsrUnit : public AudioFlowUnit {
public:
    static constexpr const char *TAG = "AsrUnit";
    static constexpr const char *WRITER_THREAD_NAME = "ASR-WAThread";
    static constexpr const char *SESSION_END_THREAD_NAME = "ASR-SEThread";
    static constexpr const char *GRAMMAR_TYPE = "bnf";
    // Parameter texts of buildParams.
    enum ParamsMode { MODE_SESSION = 0, MODE_BUILD = 1, MODE_LEXICON = 2 };
    // Handler messages: a block for the writer, a session end (first argument:
    // the hints code).
    enum What : int32_t { MSG_BLOCK = 1, MSG_SESSION_END = 2 };
    // Command codes of the command-return events.
    static constexpr int32_t CMD_BUILD_GRAMMAR = 16;
    static constexpr int32_t CMD_UPDATE_LOCAL_LEXICON = 17;
    // Library errors that mean "nothing in the grammar matched".
    static constexpr int32_t ERROR_NO_MATCH = 20005;
    static constexpr int32_t ERROR_NO_MATCH_OTHER = 23008;
    static constexpr int32_t ERROR_EMPTY_RESULT = 10118;
    // The error event of a session whose answer did not come within the result
    // time-out.
    static constexpr int32_t ERROR_RESULT_TIMEOUT = 10120;
    static constexpr int32_t DEFAULT_RESULT_TIMEOUT_MS = 5000;

    // Starts both worker threads, loads the library and becomes the unit the
    // callbacks reach.
    explicit AsrUnit(const android::StrongRef<XELUSpeechModule> &module);

    int32_t start() override;
    void stop() override;
    void reset() override;
    void release() override;
    void readParams() override {}
    bool updateParams() override;

    // A copy of a speech block, status 0 begin, 1 continue, 2 end; other statuses
    // are ignored.
    void write(const android::StrongRef<DataBlock> &block);
    // 0 when the build has started (its outcome comes as a command-return event);
    // otherwise the code, with errorText for the application.
    int32_t buildGrammar(const std::string &content, std::string &errorText);
    int32_t updateLexicon(const std::string &text, std::string &errorText);

    // The library's parameter text of one mode: sorted "key=value," entries.
    std::string buildParams(int mode);
    std::string getGrammarId();

protected:
    ~AsrUnit() override;

private:
    class AsrHandler;
    class AsrSessionEndHandler;

    void processBlock(const android::StrongRef<DataBlock> &block);
    int32_t startRecognizing();
    void stopRecognizing(int32_t code);
    void waitForSessionEnd();
    void readResParams();
    bool isRunning();

    void onResult(const char *result, int length, int resultStatus, int64_t now);
    void onEmptyResult(int resultStatus, int64_t now);
    void onError(int32_t code, int64_t now);
    void deliverIntent(const std::string &text, int64_t now);
    void onGrammarBuilt(int32_t code, const char *info);
    void postSessionEnd(int32_t code);

    static android::StrongRef<AsrUnit> currentUnit();
    static void isrResultCallback(const char *sessionId, const char *result, int length, int resultStatus,
                                  void *userData);
    static void isrStatusCallback(const char *sessionId, int type, int status, int param1, const void *param2,
                                  void *userData);
    static void isrErrorCallback(const char *sessionId, int errorCode, const char *detail, void *userData);
    static int grammarCallback(int errorCode, const char *info, void *userData);
    static int lexiconCallback(int errorCode, const char *info, void *userData);

    std::mutex mUnitMutex;
    std::mutex mStateMutex;
    std::condition_variable mSessionEnded;  // notified under mStateMutex when mWaitingResult clears
    bool mAudioOpen = false;                // guarded by mStateMutex
    bool mEndPushed = false;                // guarded by mStateMutex
    bool mWaitingResult = false;            // guarded by mStateMutex: the writer waits for the session's end
    bool mSessionClosed = false;            // guarded by mStateMutex
    const int32_t mSampleRate = 16000;
    std::string mGrammarId;  // guarded by mStateMutex
    std::string mStreamId;   // guarded by mStateMutex
    std::string mResPath;    // guarded by mStateMutex
    std::string mThreshold;  // guarded by mStateMutex
    const std::string mGrammarDir;
    const android::StrongRef<IsrSession> mIsrSessionPtr;
    const android::StrongRef<HandlerThread> mWriterThread;
    const android::StrongRef<HandlerThread> mSessionEndThread;
    android::StrongRef<AsrHandler> mWriteHandler;                    // guarded by mUnitMutex
    android::StrongRef<AsrSessionEndHandler> mAsrSessionEndHandler;  // guarded by mStateMutex
};

}  // namespace xelu
