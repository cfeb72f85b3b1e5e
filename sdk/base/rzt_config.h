// The SDK's local configuration and its small persistent cache.
//
// RztConfig: the configuration directory (default "rzt/") and the ini text "rzt.cfg" read from it,
// or handed over by the application, parsed at most once per process. Loading and reading share one
// reader-writer lock, so a load may overlap readers on other threads.
//
// LocalCache: text values kept across restarts in <configuration directory>/<application key>/local/
// local.cache, a compact JSON object whose bytes are XOR-ed with the SDK's obscuring mask. The
// application key is the MD5 of the application id in lowercase hexadecimal. Puts and gets of one
// process serialise on the cache mutex; two processes are not coordinated.
#pragma once

#include <shared_mutex>
#include <string>

#include "ini_reader.h"

class RztConfig {
public:
    static constexpr const char* DEFAULT_DIR = "rzt/";
    static constexpr const char* CONFIG_FILE = "rzt.cfg";

    // The process's configuration, created on the first call and never destroyed.
    static RztConfig& getInstance();

    // An empty configuration of its own (for tests and tools; the SDK uses getInstance()).
    RztConfig();
    RztConfig(const RztConfig&) = delete;
    RztConfig& operator=(const RztConfig&) = delete;

    // Accepted only with a final "/".
    bool setDir(const std::string& dir);
    // The directory ("rzt/" when none was set), with its missing directories created.
    std::string getDir();
    std::string getConfigPath();

    // Only the first successful load of either kind takes effect; later ones return false. A failed
    // file load (missing, unreadable, empty) may be tried again.
    bool load();
    bool loadFromText(const std::string& text);
    // Why the last file load refused an existing rzt.cfg (not a regular file, too large, unreadable),
    // as a log line's text; empty when nothing was refused. Cleared by the call. load() runs inside
    // the process logger's start, where nothing can be logged: the logger's owner logs this after it.
    std::string takeLoadError();
    // The same text, kept for as long as the configuration in force is not the existing rzt.cfg
    // because the last file load refused it: a later successful load of either kind clears it.
    std::string getLoadRefusal();

    std::string getString(const std::string& section, const std::string& key, const std::string& defaultValue);
    int getInt(const std::string& section, const std::string& key, int defaultValue);
    long getLong(const std::string& section, const std::string& key, long defaultValue);
    IniSection getSection(const std::string& section);

private:
    std::string dirLocked();

    // Guards dir, reader, loaded, loadError and loadRefusal: readers share it, setDir, getDir and the
    // loads take it alone.
    std::shared_mutex mutex;
    std::string dir;
    IniReader reader;
    bool loaded = false;
    std::string loadError;
    std::string loadRefusal;
};

namespace LocalCache {

// The directory name used for an empty application id.
extern const char* const DEFAULT_APP_KEY;  // "3fa94b20c8d71e6b5a02f4c9d83b71ea"

// Sets the cache directory to RztConfig's directory + the application key + "/".
void init(const std::string& appId);
std::string getDir();
// Rewrites the cache file with key set to value.
void put(const std::string& key, const std::string& value);
// The value of key, or the default when there is no file, it does not parse or lacks the key.
std::string get(const std::string& key, const std::string& defaultValue);
// The file unmasked; empty when it does not exist.
std::string readFile(const std::string& path);
// Creates the missing directories, then writes the text masked over the file. Failures are not reported.
void writeFile(const std::string& path, const std::string& text);

}  // namespace LocalCache
