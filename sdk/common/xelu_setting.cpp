/*
 * Takes process-wide settings and passes them to where they are kept. The directory returned by
 * getXELUDir stays here under a mutex, configuration text and its directory go to RztConfig, and
 * the unique id and system information go to free functions. The setters that report a result
 * answer false to null or empty text and change nothing.
 */
#include "xelu_setting.h"

#include <mutex>
#include <string>

#include "identifiers.h"
#include "network_info.h"
#include "rzt_config.h"

namespace xelu {

namespace {

constexpr int kVersionType = 2;  // desktop PC

std::mutex gDirMutex;
// The returned pointer stays valid until the next setXELUDir.
std::string gXeluDir = std::string("XELU") + "/";  // guarded by gDirMutex

bool empty(const char* text) { return text == nullptr || text[0] == '\0'; }

}  // namespace

const char* getVersion() { return "5.5.1059.0000"; }

const char* getXELUDir() {
    std::lock_guard<std::mutex> lock(gDirMutex);
    return gXeluDir.c_str();
}

bool XELUSetting::setXELUDir(const char* dir) {
    if (empty(dir)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(gDirMutex);
    // Stored as given, with no slash added, though the default ends in one.
    gXeluDir = dir;
    return true;
}

bool XELUSetting::setRztDir(const char* dir) {
    if (empty(dir)) {
        return false;
    }
    return RztConfig::getInstance().setDir(dir);
}

bool XELUSetting::setRztCfg(const char* text) {
    if (empty(text)) {
        return false;
    }
    return RztConfig::getInstance().loadFromText(text);
}

bool XELUSetting::isMobileVersion() { return kVersionType == 1; }

int XELUSetting::getVersionType() { return kVersionType; }

void XELUSetting_Internal::setUniqueId(const char* id) {
    // Unlike a directory, an empty id is passed on; only null is ignored.
    if (id != nullptr) {
        ::setGlobalUniqueId(id);
    }
}

void XELUSetting_Internal::setSystemInfo(const char* key, const char* value) {
    if (empty(key)) {
        return;
    }
    ::putSystemInfo(key, value != nullptr ? value : "");
}

}  // namespace xelu
