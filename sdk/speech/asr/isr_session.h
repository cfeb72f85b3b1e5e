// The local grammar unit's wrapper over the recognition calls of the outside speech-client library
// librzt.so, which it loads by name at run time. Thread-safe: sessionBegin, audioWrite and sessionEnd
// are serialised by the session mutex; the callbacks arrive on the library's threads untouched.
// Every call returns -1 while the library or one of its six calls is missing.
#pragma once

#include <mutex>
#include <string>

#include "ref_base.h"
#include "rzt_speech_client.h"

namespace xelu {

class IsrSession : public android::RefBase {
public:
    // Loads the library (load).
    IsrSession();

    // True once the library and all six calls were found; the library is never unloaded.
    bool load();

    // grammarList: empty passes null. The library's error code (0: a session is open).
    int sessionBegin(const std::string& grammarList, const std::string& params);
    int registerNotify(qisr_result_ntf_handler onResult, qisr_status_ntf_handler onStatus,
                       qisr_error_ntf_handler onError);
    // audioStatus: RZT_AUDIO_SAMPLE_CONTINUE or RZT_AUDIO_SAMPLE_LAST.
    int audioWrite(const void* data, unsigned int length, int audioStatus);
    // -1 without touching the library for no data or no length.
    int writeAudio(const void* data, unsigned int length);
    int writeLastAudio();
    // 0 also when no session is open; a failed end keeps the session.
    int sessionEnd(const std::string& hints);
    // errorText receives the failure's description.
    int buildGrammar(const std::string& type, const std::string& content, const std::string& params,
                     GrammarCallBack callback, std::string& errorText);
    int updateLexicon(const std::string& name, const std::string& content, const std::string& params,
                      LexiconCallBack callback, std::string& errorText);

protected:
    // Forgets the session id without ending the session.
    ~IsrSession() override;

private:
    bool mLoaded = false;              // written by load (construction) only
    int mEpStatus = 0;                 // guarded by mSessionMutex; kept, never read
    const char* mSessionId = nullptr;  // guarded by mSessionMutex; owned by the library
    std::mutex mSessionMutex;
};

}  // namespace xelu
