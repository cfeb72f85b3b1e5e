/*
 * Loads the ini configuration at most once and keeps a small masked JSON store in a directory
 * derived from it. LocalCache::init has to run before put and get, because it fixes the cache
 * directory from the configuration directory in force at that moment; a later setDir does not move
 * the cache. put and get then go through readFile and writeFile, which apply and remove the mask.
 * Methods ending in "Locked" expect the caller to hold the matching mutex already.
 */
#include "rzt_config.h"

#include <mutex>

#include <json/value.h>

#include "digest.h"
#include "file_util.h"
#include "json_util.h"
#include "locked_file_stream.h"
#include "obscure.h"
#include "string_util.h"

// The mutex is taken on every call, so two threads racing on the first call cannot both construct
// the object.
RztConfig& RztConfig::getInstance() {
    static std::mutex creation;
    static RztConfig* instance = nullptr;
    std::lock_guard<std::mutex> lock(creation);
    if (instance == nullptr) {
        instance = new RztConfig();
    }
    return *instance;
}

RztConfig::RztConfig() = default;

bool RztConfig::setDir(const std::string& newDir) {
    // Paths are built by plain concatenation: "conf" would turn into "confrzt.cfg". An empty
    // directory fails this test too.
    if (!StringUtil::endsWith(newDir, "/")) {
        return false;
    }
    std::unique_lock<std::shared_mutex> lock(mutex);
    dir = newDir;
    return true;
}

// The caller must hold the mutex exclusively, since this may assign dir. It takes no lock itself
// because load() calls it with the non-recursive mutex already held.
std::string RztConfig::dirLocked() {
    if (dir.empty()) {
        dir = DEFAULT_DIR;
    }
    FileUtil::makeDirs(dir);
    return dir;
}

std::string RztConfig::getDir() {
    std::unique_lock<std::shared_mutex> lock(mutex);
    return dirLocked();
}

std::string RztConfig::getConfigPath() { return getDir() + CONFIG_FILE; }

bool RztConfig::load() {
    std::unique_lock<std::shared_mutex> lock(mutex);
    if (loaded) {
        return false;
    }
    const std::string path = dirLocked() + CONFIG_FILE;
    FileUtil::ReadStatus status = FileUtil::ReadStatus::Ok;
    loaded = reader.loadFile(path, &status);
    // A missing file is a normal case and not a refusal. It clears loadRefusal, while a loadError
    // from an earlier attempt stays until takeLoadError() fetches it.
    if (status != FileUtil::ReadStatus::Ok && status != FileUtil::ReadStatus::Missing) {
        loadError = "configuration " + path + " refused: " + FileUtil::readStatusText(status) +
                    " (a regular file of at most " + std::to_string(FileUtil::MAX_TEXT_FILE_BYTES) + " bytes)";
        loadRefusal = loadError;
    } else {
        loadRefusal.clear();
    }
    return loaded;
}

std::string RztConfig::getLoadRefusal() {
    std::shared_lock<std::shared_mutex> lock(mutex);
    return loadRefusal;
}

std::string RztConfig::takeLoadError() {
    std::unique_lock<std::shared_mutex> lock(mutex);
    std::string error;
    // The swap hands the text over and empties the member in one step, which is why this getter
    // needs the exclusive lock.
    error.swap(loadError);
    return error;
}

bool RztConfig::loadFromText(const std::string& text) {
    std::unique_lock<std::shared_mutex> lock(mutex);
    if (loaded) {
        return false;
    }
    loaded = reader.parseText(text);
    // Text that fails to parse leaves an earlier refusal in place, because the refused file is
    // still the reason no configuration is loaded.
    if (loaded) {
        loadRefusal.clear();
    }
    return loaded;
}

std::string RztConfig::getString(const std::string& section, const std::string& key, const std::string& defaultValue) {
    std::shared_lock<std::shared_mutex> lock(mutex);
    return reader.getValue(section, key, defaultValue);
}

int RztConfig::getInt(const std::string& section, const std::string& key, int defaultValue) {
    std::shared_lock<std::shared_mutex> lock(mutex);
    return reader.getInt(section, key, defaultValue);
}

long RztConfig::getLong(const std::string& section, const std::string& key, long defaultValue) {
    std::shared_lock<std::shared_mutex> lock(mutex);
    return reader.getLong(section, key, defaultValue);
}

IniSection RztConfig::getSection(const std::string& section) {
    std::shared_lock<std::shared_mutex> lock(mutex);
    return reader.getSection(section);
}

namespace LocalCache {

const char* const DEFAULT_APP_KEY = "3fdfcf64a6738b6222610168c4f5c872";

namespace {

// Guards cacheDir and every read-modify-write of the cache file. Taken before RztConfig's locks.
std::mutex cacheMutex;
// Empty until init() runs; afterwards it ends in "/", which cachePathLocked() relies on when it
// appends "local/local.cache".
std::string cacheDir;

std::string cachePathLocked() { return cacheDir + "local" + "/" + "local.cache"; }

}  // namespace

void init(const std::string& appId) {
    const std::string key = appId.empty() ? std::string(DEFAULT_APP_KEY) : md5Hex(appId.data(), appId.size(), true);
    std::lock_guard<std::mutex> lock(cacheMutex);
    // Calls into RztConfig while cacheMutex is held. Code holding RztConfig's mutex must therefore
    // never call LocalCache, or the two locks could deadlock.
    cacheDir = RztConfig::getInstance().getDir() + key + "/";
}

std::string getDir() {
    std::lock_guard<std::mutex> lock(cacheMutex);
    return cacheDir;
}

// The lock spans reading, changing and writing. Without that, two puts could start from the same
// old content and the later write would drop the other's key.
void put(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    const std::string path = cachePathLocked();
    Json::Value object;
    JsonUtil::parse(readFile(path), object);
    // A damaged file that parsed to something other than an object keeps nothing of it.
    if (!object.isObject()) {
        object = Json::Value(Json::objectValue);
    }
    object[key] = Json::Value(value);
    writeFile(path, JsonUtil::toString(object));
}

std::string get(const std::string& key, const std::string& defaultValue) {
    std::lock_guard<std::mutex> lock(cacheMutex);
    const std::string path = cachePathLocked();
    if (!FileUtil::exists(path)) {
        return defaultValue;
    }
    Json::Value object;
    if (!JsonUtil::parse(readFile(path), object) || !JsonUtil::hasMember(object, key)) {
        return defaultValue;
    }
    // The non-const operator[] inserts a null member for an unknown key, so the membership test
    // above has to come first.
    const Json::Value& member = object[key];
    // asString() throws for objects and arrays. Scalars are converted instead, so a stored number
    // 5 comes back as "5".
    if (member.isObject() || member.isArray()) {
        return defaultValue;
    }
    return member.asString();
}

// Takes no lock, because put and get call it while holding the non-recursive cacheMutex.
std::string readFile(const std::string& path) {
    if (!FileUtil::exists(path)) {
        return std::string();
    }
    std::string text = FileUtil::readTextFile(path);
    // XOR with the same mask undoes itself, so this one call both masks and unmasks.
    xorBytes(text, kObscureMask);
    return text;
}

void writeFile(const std::string& path, const std::string& text) {
    FileUtil::makeDirs(path);
    // xorBytes changes its argument in place, so the caller's text is masked in a copy.
    std::string masked(text);
    xorBytes(masked, kObscureMask);
    LockedFileStream stream;
    stream.openForWrite(std::string(), path, false, false);
    stream.append(masked.data(), static_cast<int64_t>(masked.size()), 0, static_cast<int64_t>(masked.size()), true);
    stream.close();
}

}  // namespace LocalCache
