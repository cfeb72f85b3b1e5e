/*
 * Passes the application's log settings on to the process logger and the data logger, refusing
 * null or unusable directories first, and logs a configuration refusal once logging is possible.
 */
#include "xelu_setting.h"

#include <string>

#include "data_logger.h"
#include "logger.h"
#include "process_logger.h"
#include "rzt_config.h"

namespace xelu {

namespace {

// The configuration is read while the process logger starts, when nothing can be logged yet; a
// refused rzt.cfg is told once the logger runs.
void logConfigRefusal() {
    const std::string error = RztConfig::getInstance().takeLoadError();
    if (!error.empty()) {
        // The text contains a file path, so it is passed as an argument: a percent sign in it must
        // not be read as a format.
        Logger::printLog(false, Logger::LEVEL_ERROR, "RztConfig", __LINE__, "%s", error.c_str());
    }
}

// Null must be ruled out by the caller, since a std::string cannot be built from it.
bool endsInSlash(const char* text) {
    const std::string dir(text);
    return !dir.empty() && dir.back() == '/';
}

}  // namespace

bool XELUSetting::initLogger(const char* dir) {
    if (dir == nullptr) {
        return false;
    }
    ProcessLogger::initLogger(dir, false);
    // Only after the start above is there a load result to ask for.
    logConfigRefusal();
    return true;
}

void XELUSetting::setLogLevel(LogLevel level) { ProcessLogger::setLogLevel(level); }

void XELUSetting::setNetLogLevel(LogLevel level) {
    ProcessLogger::setNetLogLevel(level);
    logConfigRefusal();
}

void XELUSetting::setSaveDataLog(bool save, int sizeMb) { DataLogger::setSaveDataLog(save, sizeMb); }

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

}  // namespace xelu
