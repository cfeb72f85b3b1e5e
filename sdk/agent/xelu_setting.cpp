/*
 * Checks process-wide settings and hands them to the component that keeps them: RztConfig,
 * ProcessLogger, DataLogger or the global identifiers. Only the XELU directory is held here, under
 * its own mutex. A false result means that the argument was refused here or, for the rzt settings,
 * by RztConfig. A configuration error waits in RztConfig until initLogger or setNetLogLevel has
 * set up logging and fetches it.
 */
#include "xelu_setting.h"

#include <mutex>
#include <string>

#include "data_logger.h"
#include "identifiers.h"
#include "logger.h"
#include "network_info.h"
#include "process_logger.h"
#include "rzt_config.h"

namespace xelu {

namespace {

constexpr int kVersionType = 2;  // desktop PC

std::mutex gDirMutex;
// The returned pointer stays valid until the next setXELUDir.
std::string gXeluDir = std::string("XELU") + "/";  // guarded by gDirMutex

bool empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The configuration is read while the process logger starts, when nothing can be logged yet; a
// refused rzt.cfg is told once the logger runs.
void logConfigRefusal() {
    const std::string error = RztConfig::getInstance().takeLoadError();
    if (!error.empty()) {
        // The error text goes through "%s", so a percent sign in it is not read as a format.
        Logger::printLog(false, Logger::LEVEL_ERROR, "RztConfig", __LINE__, "%s", error.c_str());
    }
}

// Callers test for null first, since std::string cannot be built from it. The empty text is ruled
// out before back(), which needs at least one character.
bool endsInSlash(const char* text) {
    const std::string dir(text);
    return !dir.empty() && dir.back() == '/';
}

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

// Only null is refused; an empty dir is passed on, unlike in setXELUDir.
bool XELUSetting::initLogger(const char* dir) {
    if (dir == nullptr) {
        return false;
    }
    ProcessLogger::initLogger(dir, false);
    logConfigRefusal();
    return true;
}

void XELUSetting::setLogLevel(LogLevel level) { ProcessLogger::setLogLevel(level); }

void XELUSetting::setNetLogLevel(LogLevel level) {
    ProcessLogger::setNetLogLevel(level);
    logConfigRefusal();
}

void XELUSetting::setSaveDataLog(bool save, int sizeMb) { DataLogger::setSaveDataLog(save, sizeMb); }

// "logs/" is accepted; "logs" and "" return false and leave the current directory in place.
bool XELUSetting::setDataLogDir(const char* dir) {
    if (dir == nullptr || !endsInSlash(dir)) {
        return false;
    }
    DataLogger::setDataLogDir(dir);
    return true;
}

bool XELUSetting::setRawAudioDir(const char* dir) {
    if (dir == nullptr || !endsInSlash(dir)) {
        return false;
    }
    DataLogger::setRawAudioDir(dir);
    return true;
}

// False in this build, because kVersionType is 2.
bool XELUSetting::isMobileVersion() { return kVersionType == 1; }

int XELUSetting::getVersionType() { return kVersionType; }

void XELUSetting_Internal::setUniqueId(const char* id) {
    if (id != nullptr) {
        ::setGlobalUniqueId(id);
    }
}

// A null value is stored as the empty text, while a null or empty key is ignored.
void XELUSetting_Internal::setSystemInfo(const char* key, const char* value) {
    if (empty(key)) {
        return;
    }
    ::putSystemInfo(key, value != nullptr ? value : "");
}

}  // namespace xelu
