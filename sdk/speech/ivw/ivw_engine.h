// IVWEngine: the process's one wake session of the outside speech-client library, loaded at run time
// with dlopen. It opens and restarts the session, writes audio to it and hands the library's wake and
// error reports to the wake unit that created it.
//
// Threading: the wake unit calls create, destroy and the session operations under its state mutex,
// and audioWrite on its thread "XELUIVW". Every library call on the session is made under the engine's
// call mutex, so a restart never overlaps a write. Reports the library makes from inside
// QIVWAudioWrite are held back until the write has returned and are then delivered by
// deliverHeldReports on the writing thread, outside every lock: the unit's handler of that thread may
// be waited for by a stop that holds the unit's state mutex, which the wake report also takes.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "ref_base.h"

namespace xelu {

class IvwUnit;

class IVWEngine {
public:
    static constexpr const char* TAG = "IVWEngine";
    static constexpr int32_t AUDIO_STATUS_CONTINUE = 2;

    // The process-wide engine, made for listener when there is none. Null when the library cannot be
    // loaded: the listener then hears of it through onError (-1, "ivw lib load fail.").
    static IVWEngine* create(const std::string& libPath, const android::StrongRef<IvwUnit>& listener);
    // Loads the library and finds its six entry points; the handle is never closed.
    static bool loadLibrary(const std::string& path);
    // Ends the session when open and deletes the process-wide engine.
    static void destroy();
    // destroy, when the process-wide engine reports to that unit.
    static void destroyIfListener(const IvwUnit* unit);

    // -1 library not loaded; 0 already open or opened; else the library's error code (-1 when the
    // callback cannot be registered).
    int32_t sessionBegin(const char* grammar, const std::string& params);
    int32_t sessionRestart(const char* grammar, const std::string& params);
    void sessionEnd();
    // -1 without a library or session, else QIVWAudioWrite's result.
    int32_t audioWrite(const void* data, uint32_t length, int32_t audioStatus);

    // The callback given to the library.
    static int onMessage(const char* sessionId, int type, int param1, int param2, const void* info, void* userData);
    // Reports the library made from inside an audioWrite of this thread, delivered now. Call with no
    // lock held.
    static void deliverHeldReports();

private:
    explicit IVWEngine(const android::StrongRef<IvwUnit>& listener);
    ~IVWEngine();
    int32_t registerNotify();  // under mCallMutex
    void endLocked();          // under mCallMutex
    static int dispatch(int type, int param1, const std::string& info);

    std::mutex mCallMutex;  // guards the two members below and every library call on the session
    bool mSessionOpen = false;
    std::string mSessionId;
    android::StrongRef<IvwUnit> mListener;  // set at construction, released with the engine
};

}  // namespace xelu
