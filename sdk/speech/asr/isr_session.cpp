/*
 * Binds the six speech calls of librzt.so at run time and drives a recognition session through
 * them. The constructor loads the library; if that fails, the object still exists but its calls
 * return -1. A session runs in order: sessionBegin stores the library's id, registerNotify
 * attaches the callbacks, writeAudio feeds blocks, writeLastAudio marks the end of the audio, and
 * sessionEnd clears the id. The id is shared between threads under mSessionMutex. Grammar builds
 * and lexicon updates use neither the id nor that mutex, so they need no open session.
 */
#include "isr_session.h"

#include <dlfcn.h>

#include "clocks.h"
#include "logger.h"

#define TAG "IsrSession"

namespace xelu {

namespace {

// The library's calls, process-wide: every IsrSession of the process uses the one library.
struct RztCalls {
    QISRSessionBeginFn sessionBegin = nullptr;
    QISRAudioWriteFn audioWrite = nullptr;
    QISRRegisterNotifyFn registerNotify = nullptr;
    QISRSessionEndFn sessionEnd = nullptr;
    QISRBuildGrammarFn buildGrammar = nullptr;
    QISRUpdateLexiconFn updateLexicon = nullptr;
};

std::mutex gCallsMutex;  // guards gCalls while a load fills it
RztCalls gCalls;         // read without the lock only by sessions whose load found all six

// Gives null when the library lacks the symbol; load checks for that before it publishes anything.
template <typename Fn>
Fn lookUp(void* handle, const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

}  // namespace

IsrSession::IsrSession() { load(); }

// Only forgets the id; the library's session is not ended here, so sessionEnd has to come first.
IsrSession::~IsrSession() { mSessionId = nullptr; }

// Returns at once after an earlier success, while a failed load can be tried again. The handle is
// not closed on success, because gCalls keeps pointing into the library.
bool IsrSession::load() {
    if (mLoaded) return true;
    std::lock_guard<std::mutex> lock(gCallsMutex);
    void* handle = dlopen("librzt.so", RTLD_LAZY);
    if (handle == nullptr) {
        const char* why = dlerror();
        Logger::printLog(false, Logger::LEVEL_ERROR, TAG, __LINE__, "load rzt lib error, %s.", why ? why : "");
        return false;
    }
    // Filled locally first, so that a library with a missing symbol never leaves a partial set in
    // gCalls.
    RztCalls calls;
    calls.sessionBegin = lookUp<QISRSessionBeginFn>(handle, "QISRSessionBegin");
    calls.audioWrite = lookUp<QISRAudioWriteFn>(handle, "QISRAudioWrite");
    calls.registerNotify = lookUp<QISRRegisterNotifyFn>(handle, "QISRRegisterNotify");
    calls.sessionEnd = lookUp<QISRSessionEndFn>(handle, "QISRSessionEnd");
    calls.buildGrammar = lookUp<QISRBuildGrammarFn>(handle, "QISRBuildGrammar");
    calls.updateLexicon = lookUp<QISRUpdateLexiconFn>(handle, "QISRUpdateLexicon");
    if (calls.sessionBegin && calls.audioWrite && calls.registerNotify && calls.sessionEnd && calls.buildGrammar &&
        calls.updateLexicon) {
        // Written only once: sessions that are already loaded read gCalls without this lock, so a
        // later load must not rewrite it.
        if (gCalls.sessionBegin == nullptr) gCalls = calls;  // a loaded library's calls never move
        mLoaded = true;
        Logger::printLog(false, Logger::LEVEL_DEBUG, TAG, __LINE__, "load librzt success.");
    }
    return mLoaded;
}

int IsrSession::sessionBegin(const std::string& grammarList, const std::string& params) {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (!mLoaded) return -1;
    int errorCode = 0;
    // An empty grammar list is passed as null, not as an empty string.
    mSessionId = gCalls.sessionBegin(grammarList.empty() ? nullptr : grammarList.c_str(), params.c_str(), &errorCode);
    return errorCode;
}

int IsrSession::registerNotify(qisr_result_ntf_handler onResult, qisr_status_ntf_handler onStatus,
                               qisr_error_ntf_handler onError) {
    if (!mLoaded) return -1;
    const char* sessionId;
    {
        // Read under the lock: a session end on another thread may be clearing it.
        std::lock_guard<std::mutex> lock(mSessionMutex);
        sessionId = mSessionId;
    }
    // A null id means no session has begun or it has already ended, so this must follow a
    // successful sessionBegin.
    if (sessionId == nullptr || onResult == nullptr || onStatus == nullptr || onError == nullptr) {
        Logger::printLog(false, Logger::LEVEL_ERROR, TAG, __LINE__, "registerNotify error, entry exception.");
        return -1;
    }
    // The user data is null, so the callbacks must find their receiver by other means.
    return gCalls.registerNotify(sessionId, onResult, onStatus, onError, nullptr);
}

int IsrSession::audioWrite(const void* data, unsigned int length, int audioStatus) {
    // Held across the library call, so sessionEnd on another thread cannot end the session in the
    // middle of a write.
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (!mLoaded) return -1;
    if (mSessionId == nullptr) {
        Logger::printLog(false, Logger::LEVEL_DEBUG, TAG, __LINE__, "AsrUnit stopped.");
        return -1;
    }
    int recogStatus = RZT_REC_STATUS_INCOMPLETE;
    int ret = gCalls.audioWrite(mSessionId, data, length, audioStatus, &mEpStatus, &recogStatus);
    Logger::printLog(false, Logger::LEVEL_DEBUG, TAG, __LINE__, "audioWrite done, length:%d.",
                     static_cast<int>(length));
    return ret;
}

int IsrSession::writeAudio(const void* data, unsigned int length) {
    // Refuses empty blocks, so null data with length 0 reaches the library only from
    // writeLastAudio, with the LAST status.
    if (data == nullptr || length == 0) {
        Logger::printLog(false, Logger::LEVEL_ERROR, TAG, __LINE__, "data is null.");
        return -1;
    }
    return audioWrite(data, length, RZT_AUDIO_SAMPLE_CONTINUE);
}

int IsrSession::writeLastAudio() { return audioWrite(nullptr, 0, RZT_AUDIO_SAMPLE_LAST); }

int IsrSession::sessionEnd(const std::string& hints) {
    std::lock_guard<std::mutex> lock(mSessionMutex);
    if (!mLoaded) return -1;
    // Makes a repeated end harmless: the second call finds no id and returns 0 without reaching
    // the library.
    if (mSessionId == nullptr) {
        Logger::printLog(false, Logger::LEVEL_INFO, TAG, __LINE__, "sessionEnd has done.");
        return 0;
    }
    int64_t begin = systemTimeMillis(0);
    int ret = gCalls.sessionEnd(mSessionId, hints.c_str());
    if (ret == 0) {
        // Cleared only on success; after an error the id stays, so a later call tries the same
        // session again.
        mSessionId = nullptr;
        Logger::printLog(false, Logger::LEVEL_DEBUG, TAG, __LINE__, "sessionEnd done.");
        return 0;
    }
    Logger::printLog(false, Logger::LEVEL_ERROR, TAG, __LINE__, "sessionEnd error, time=%lldms, errorCode:%d",
                     static_cast<long long>(systemTimeMillis(0) - begin), ret);
    return ret;
}

// A return of 0 means only that the library took the request; the outcome comes through the
// callback. errorText is written only on failure, so the caller's text is otherwise left as it
// was.
int IsrSession::buildGrammar(const std::string& type, const std::string& content, const std::string& params,
                             GrammarCallBack callback, std::string& errorText) {
    if (!mLoaded) {
        errorText = "librzt.so load fail.";
        return -1;
    }
    int ret = gCalls.buildGrammar(type.c_str(), content.c_str(), static_cast<unsigned int>(content.size()),
                                  params.c_str(), callback, nullptr);
    if (ret != 0) errorText = "build grammar fail.";
    Logger::printLog(false, Logger::LEVEL_DEBUG, TAG, __LINE__, "qisrBuildGrammar leave: %d", ret);
    return ret;
}

int IsrSession::updateLexicon(const std::string& name, const std::string& content, const std::string& params,
                              LexiconCallBack callback, std::string& errorText) {
    if (!mLoaded) {
        errorText = "load librzt.so fail.";
        return -1;
    }
    int ret = gCalls.updateLexicon(name.c_str(), content.c_str(), static_cast<unsigned int>(content.size()),
                                   params.c_str(), callback, nullptr);
    if (ret != 0) errorText = "update local lexicon fail.";
    return ret;
}

}  // namespace xelu
