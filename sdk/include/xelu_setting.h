// The SDK's static surface that exists with or without an agent: settings of directories and logging,
// device identity, the configuration key names and values, the version and the working directory.
#pragma once

#include "xelu_export.h"

namespace xelu {

// Thresholds of the process logger; a line passes when its level is at or above the threshold.
enum LogLevel { LOG_INFO = 0, LOG_DEBUG = 1, LOG_WARN = 2, LOG_ERROR = 3, LOG_OFF = 4 };

XELU_API const char* getVersion();
// The working directory, "XELU/" until setXELUDir.
XELU_API const char* getXELUDir();

class XELU_API XELUSetting {
public:
    XELUSetting() = delete;
    // Refused (false) for NULL or empty text; otherwise taken exactly as given.
    static bool setXELUDir(const char* dir);
    // The configuration directory; needs a final "/".
    static bool setRztDir(const char* dir);
    // The configuration as ini text; only once per process (a file already read counts).
    static bool setRztCfg(const char* text);
    // Empty text: the default log directory. Nothing changes when a logger already exists.
    static bool initLogger(const char* dir);
    static void setLogLevel(LogLevel level);
    // LOG_OFF closes the process logger; other levels (re)open it.
    static void setNetLogLevel(LogLevel level);
    // sizeMb -1: the data-log folder is not bounded.
    static void setSaveDataLog(bool save, int sizeMb);
    // Both need a final "/".
    static bool setDataLogDir(const char* dir);
    static bool setRawAudioDir(const char* dir);
    static bool isMobileVersion();
    // 0 intelligent hardware, 1 mobile phone, 2 desktop PC.
    static int getVersionType();
};

class XELU_API XELUSetting_Internal {
public:
    XELUSetting_Internal() = delete;
    // NULL is ignored.
    static void setUniqueId(const char* id);
    // NULL or empty keys are ignored; NULL values store empty text.
    static void setSystemInfo(const char* key, const char* value);
};

class XELU_API XELUConstant {
public:
    XELUConstant() = delete;
    static const char* const KEY_RAW_AUDIO_PATH;
    static const char* const KEY_DATALOG_SIZE;
    static const char* const KEY_DATALOG_PATH;
    static const char* const KEY_SAVE_DATALOG;
    static const char* const KEY_DEBUG_LOG;
    static const char* const EMPTY_STRING;
    static const char* const KEY_CARD_SAMPLE_RATE;
    static const char* const KEY_SOUND_CARD;
    static const char* const KEY_CLEAN_DIALOG_HISTORY;
    static const char* const USER;
    static const char* const AUTO;
    static const char* const INTERACT_MODE_CONTINUOUS;
    static const char* const INTERACT_MODE_ONESHOT;
    static const char* const WORK_MODE_INTENT;
    static const char* const WORK_MODE_REC_ONLY;
    static const char* const ENGINE_TYPE_MIXED;
    static const char* const ENGINE_TYPE_LOCAL;
    static const char* const ENGINE_TYPE_CLOUD;
    static const char* const RES_TYPE_ASSETS;
    static const char* const RES_TYPE_PATH;
    static const char* const KEY_CAE_PARAMS;
    static const char* const KEY_LIB_CAE;
    static const char* const KEY_LEXICON_ID;
    static const char* const KEY_GRAMMAR_ID;
    static const char* const KEY_BUILD_PATH;
    static const char* const KEY_CONTENT;
    static const char* const KEY_NAME;
    static const char* const KEY_THRESHOLD;
    static const char* const KEY_INTERACT_MODE;
    static const char* const KEY_INTENT_ENGINE_TYPE;
    static const char* const KEY_WAKEUP_MODE;
    static const char* const KEY_WORK_MODE;
    static const char* const KEY_NLP_USER_DATA;
    static const char* const KEY_IAT_USER_DATA;
    static const char* const KEY_SAMPLE_RATE;
    static const char* const KEY_DATA_SOURCE;
    static const char* const KEY_DATA_TYPE;
    static const char* const KEY_SCENE;
    static const char* const KEY_TAG;
    static const char* const KEY_IVW_SST;
    static const char* const KEY_IVW_THRESHOLD;
    static const char* const KEY_RES_PATH;
    static const char* const KEY_RES_TYPE;
    static const char* const KEY_ENGINE_TYPE;
    static const char* const KEY_ASR_PTT;
    static const char* const KEY_ACCENT;
    static const char* const KEY_LANGUAGE;
    static const char* const KEY_CLOUD_VAD_EOS;
    static const char* const KEY_VAD_EOS;
    static const char* const KEY_VAD_BOS;
    static const char* const KEY_VAD_TYPE;
    static const char* const KEY_VAD_ENABLE;
    static const char* const KEY_RESULT_TIMEOUT;
    static const char* const KEY_NETWORK_TIMEOUT;
    static const char* const KEY_INTERACT_TIMEOUT;
    static const char* const KEY_XELU_CHID_URL;
    static const char* const KEY_XELU_PUSHNODE_URL;
    static const char* const KEY_XELU_UP_URL;
    static const char* const KEY_SERVER_URL;
    static const char* const KEY_SOURCE;
    static const char* const KEY_ENCRYPT_KEY;
    static const char* const KEY_UID;
    static const char* const KEY_APPID;
};

}  // namespace xelu
