/*
 * Loads the speech-client library at run time and keeps one wake session of it for the process,
 * feeding it audio and passing its reports back to a wake unit. create makes the engine and
 * resolves the entry points; sessionBegin must then succeed before audioWrite passes anything on.
 * The library answers through onMessage, which calls dispatch at once or, inside a write, parks
 * the report in a list of the writing thread for deliverHeldReports. gEngineMutex covers the
 * engine pointer and loading, mCallMutex the calls on the session; where both are held, mCallMutex
 * is taken first.
 */
#include "ivw_engine.h"

#include <dlfcn.h>

#include <atomic>
#include <vector>

#include "ivw_unit.h"
#include "logger.h"
#include "rzt_speech_client.h"

namespace xelu {

#define IVW_ENGINE_LOG(level, ...) Logger::printLog(false, Logger::level, TAG, __LINE__, __VA_ARGS__)

namespace {

std::mutex gEngineMutex;           // guards gEngine and the library's entry points while loading
IVWEngine* gEngine = nullptr;      // the process's one engine
std::atomic<bool> gLoaded{false};  // set once the six entry points below are found; never cleared after

KTWLoginFn gLogin = nullptr;
KTWLogoutFn gLogout = nullptr;
QIVWSessionBeginFn gSessionBegin = nullptr;
QIVWSessionEndFn gSessionEnd = nullptr;
QIVWAudioWriteFn gAudioWrite = nullptr;
QIVWRegisterNotifyFn gRegisterNotify = nullptr;

// Reports the library made from inside QIVWAudioWrite on this thread, not yet delivered.
struct HeldReport {
    int type;
    int param1;
    std::string info;
};
thread_local bool tInsideWrite = false;
thread_local std::vector<HeldReport> tHeldReports;

template <typename Fn>
Fn findEntry(void* handle, const char* name) {
    return reinterpret_cast<Fn>(dlsym(handle, name));
}

}  // namespace

IVWEngine::IVWEngine(const android::StrongRef<IvwUnit>& listener) : mListener(listener) {}

IVWEngine::~IVWEngine() = default;

IVWEngine* IVWEngine::create(const std::string& libPath, const android::StrongRef<IvwUnit>& listener) {
    {
        std::lock_guard<std::mutex> lock(gEngineMutex);
        // An engine that already exists keeps the listener it was built with; the one passed in is
        // then used only for the load error below.
        if (gEngine == nullptr) {
            gEngine = new IVWEngine(listener);
        }
        // Once the library is loaded, libPath is no longer looked at. A failed load leaves gEngine
        // in place, still holding its listener, so the next create tries the load again with that
        // same engine.
        if (gLoaded || loadLibrary(libPath)) {
            return gEngine;
        }
    }
    // Outside the engine lock: the listener reports to the scheduler.
    if (listener) {
        listener->onError(-1, "ivw lib load fail.");
    }
    return nullptr;
}

// Under gEngineMutex.
bool IVWEngine::loadLibrary(const std::string& path) {
    void* handle = dlopen(path.c_str(), RTLD_LAZY);
    if (handle == nullptr) {
        const char* error = dlerror();
        IVW_ENGINE_LOG(LEVEL_ERROR, "load ivw lib error, %s.", error != nullptr ? error : "");
        gLoaded = false;
        return false;
    }
    gLogin = findEntry<KTWLoginFn>(handle, "KTWLogin");
    gLogout = findEntry<KTWLogoutFn>(handle, "KTWLogout");
    gSessionBegin = findEntry<QIVWSessionBeginFn>(handle, "QIVWSessionBegin");
    gSessionEnd = findEntry<QIVWSessionEndFn>(handle, "QIVWSessionEnd");
    gAudioWrite = findEntry<QIVWAudioWriteFn>(handle, "QIVWAudioWrite");
    gRegisterNotify = findEntry<QIVWRegisterNotifyFn>(handle, "QIVWRegisterNotify");
    if (gLogin == nullptr || gLogout == nullptr || gSessionBegin == nullptr || gSessionEnd == nullptr ||
        gAudioWrite == nullptr || gRegisterNotify == nullptr) {
        gLoaded = false;
        return false;
    }
    // Set last, because sessionBegin and audioWrite test gLoaded without gEngineMutex: whoever
    // reads true also sees the six pointers written above.
    gLoaded = true;
    IVW_ENGINE_LOG(LEVEL_DEBUG, "load ivw lib %s success.", path.c_str());
    return true;
}

void IVWEngine::destroy() {
    IVWEngine* engine = nullptr;
    {
        std::lock_guard<std::mutex> lock(gEngineMutex);
        engine = gEngine;
        // Cleared before the session is ended, so a report arriving during the end finds no engine
        // and is refused with -1. The lock is let go before mCallMutex is taken, since a write
        // holds mCallMutex while onMessage asks for gEngineMutex; nesting them here the other way
        // round could deadlock.
        gEngine = nullptr;
    }
    if (engine == nullptr) {
        return;
    }
    {
        // Waits for a library call in progress. The inner scope releases the mutex before delete
        // destroys it together with the engine.
        std::lock_guard<std::mutex> lock(engine->mCallMutex);
        if (engine->mSessionOpen) {
            engine->endLocked();
        }
    }
    delete engine;
}

void IVWEngine::destroyIfListener(const IvwUnit* unit) {
    {
        std::lock_guard<std::mutex> lock(gEngineMutex);
        if (gEngine == nullptr || gEngine->mListener.get() != unit) {
            return;
        }
    }
    // Called after the scope above has closed, because destroy locks gEngineMutex itself and the
    // mutex is not recursive.
    destroy();
}

int32_t IVWEngine::sessionBegin(const char* grammar, const std::string& params) {
    if (!gLoaded) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(mCallMutex);
    if (mSessionOpen) {
        return 0;
    }
    // Starts at -1 so that a library giving no id and leaving the code untouched still counts as a
    // failure.
    int error = -1;
    const char* id = gSessionBegin(grammar, params.c_str(), &error);
    mSessionId = id != nullptr ? id : "";
    if (mSessionId.empty()) {
        return error;
    }
    if (error != 0) {
        return error;
    }
    // Needs the session id, so it follows the begin. mSessionOpen turns true only after it
    // succeeds, which keeps audioWrite from feeding a session whose reports would reach nobody.
    if (registerNotify() != 0) {
        return -1;
    }
    mSessionOpen = true;
    return 0;
}

int32_t IVWEngine::registerNotify() {
    const int result = gRegisterNotify(mSessionId.c_str(), &IVWEngine::onMessage, nullptr);
    if (result != 0) {
        IVW_ENGINE_LOG(LEVEL_ERROR, "QIVWRegisterNotify error, errorCode=%d.", result);
    }
    return result;
}

// The scope frees mCallMutex before sessionBegin locks it again. A write that slips in between
// finds no open session and returns -1, so its audio is dropped, not queued.
int32_t IVWEngine::sessionRestart(const char* grammar, const std::string& params) {
    {
        std::lock_guard<std::mutex> lock(mCallMutex);
        if (mSessionOpen) {
            endLocked();
        }
    }
    return sessionBegin(grammar, params);
}

void IVWEngine::sessionEnd() {
    std::lock_guard<std::mutex> lock(mCallMutex);
    endLocked();
}

void IVWEngine::endLocked() {
    if (gLoaded) {
        gSessionEnd(mSessionId.c_str(), nullptr);
    }
    mSessionOpen = false;
}

int32_t IVWEngine::audioWrite(const void* data, uint32_t length, int32_t audioStatus) {
    if (!gLoaded) {
        return -1;
    }
    int result = 0;
    {
        std::lock_guard<std::mutex> lock(mCallMutex);
        if (!mSessionOpen) {
            return -1;
        }
        // Marks this thread only, so a report the library makes on a thread of its own during the
        // write still goes straight to dispatch.
        tInsideWrite = true;
        result = gAudioWrite(mSessionId.c_str(), data, length, audioStatus);
        tInsideWrite = false;
    }
    if (result != 0 && mListener) {
        IVW_ENGINE_LOG(LEVEL_ERROR, "IVW engine write audio error, ret=%d.", result);
    }
    return result;
}

int IVWEngine::onMessage(const char* /*sessionId*/, int type, int param1, int /*param2*/, const void* info,
                         void* /*userData*/) {
    IVW_ENGINE_LOG(LEVEL_DEBUG, "ivwMsgCallBack called.");
    const std::string text = info != nullptr ? static_cast<const char*>(info) : "";
    if (tInsideWrite) {
        // The writer holds locks a wake report may need; it delivers this once the write has returned.
        std::lock_guard<std::mutex> lock(gEngineMutex);
        if (gEngine == nullptr) {
            return -1;
        }
        tHeldReports.push_back(HeldReport{type, param1, text});
        return 0;
    }
    return dispatch(type, param1, text);
}

void IVWEngine::deliverHeldReports() {
    std::vector<HeldReport> held;
    // Swapped out first, so the list is empty again before a listener runs and nothing can change
    // the vector being walked.
    held.swap(tHeldReports);
    for (const HeldReport& report : held) {
        dispatch(report.type, report.param1, report.info);
    }
}

int IVWEngine::dispatch(int type, int param1, const std::string& info) {
    android::StrongRef<IvwUnit> listener;
    {
        std::lock_guard<std::mutex> lock(gEngineMutex);
        if (gEngine == nullptr) {
            return -1;
        }
        // Takes its own reference, so the listener outlives a destroy on another thread. It is
        // called without gEngineMutex because start holds the unit's state mutex while create
        // takes gEngineMutex, and onWakeup takes that state mutex: holding both here would reverse
        // the order.
        listener = gEngine->mListener;
    }
    if (!listener) {
        IVW_ENGINE_LOG(LEVEL_ERROR, "listener is null.");
        return -1;
    }
    if (type == RZT_IVW_MSG_WAKEUP) {
        IVW_ENGINE_LOG(LEVEL_DEBUG, "wakeup result is %s.", info.c_str());
        listener->onWakeup(info);
    } else if (type == RZT_IVW_MSG_ERROR) {
        IVW_ENGINE_LOG(LEVEL_ERROR, "wakeup error.");
        listener->onError(param1, "IVW wakeup error.");
    } else {
        IVW_ENGINE_LOG(LEVEL_ERROR, "unknown message.");
    }
    return 0;
}

}  // namespace xelu
