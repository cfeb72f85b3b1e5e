/*
 * Holds the process-wide choice of where data logs go, and gives each DataLogger object its own
 * writer into the chosen folder. The settings are static and shared under one mutex, which does
 * not cover an object's writer. The order of use is prepareSaveDir to pick the folder, resetWriter
 * to bind a writer to it, then openFile, write and close. A later change of folder reaches an
 * object only at its next resetWriter.
 */
#include "data_logger.h"

#include <cstdlib>
#include <mutex>

#include "directory_daemon.h"
#include "xelu_setting.h"

namespace xelu {

namespace {

const char* const kIndexName = "index";
const char* const kIndexExtension = ".txt";

// Guards the settings below: the application, the scheduler and the speech units reach them from
// their own threads.
std::mutex gMutex;
bool gSaveDataLog = false;
int32_t gSizeMb = -1;
std::string gRootDir;
std::string gRawAudioDir;
std::string gCurrentDir;
int32_t gLogIndex = 0;
android::StrongRef<DirectoryDaemon> gDaemon;

std::string defaultRoot() { return std::string(getXELUDir()) + "data" + "/"; }

// Under gMutex.
void makeNumberedDirLocked(const std::string& label) {
    // The default is stored on first use, so a working directory set after that no longer moves
    // the root.
    if (gRootDir.empty()) {
        gRootDir = defaultRoot();
    }
    const std::string indexFile = std::string(kIndexName) + kIndexExtension;
    int32_t index = 1;
    {
        LockedFileStream reader(gRootDir);
        if (reader.openForRead(indexFile, true)) {
            // Text that does not start with a number gives 0, because strtol's failure is not
            // checked.
            index = static_cast<int32_t>(strtol(reader.readLine().c_str(), nullptr, 10));
            reader.close();
        }
    }
    gLogIndex = index;
    const std::string dir = gRootDir + label + std::to_string(index) + "/";
    {
        // The reader's scope has ended, so this function never holds two streams on the index file
        // at once.
        LockedFileStream writer(gRootDir);
        writer.openForWrite("", indexFile, false, true);
        // The file holds the next number to use: reading 7 with the label "wake" gives "wake7/"
        // and writes back 8. Without a file the folder gets 1 and the file 2.
        const std::string next = std::to_string(index + 1);
        writer.append(next.data(), static_cast<int64_t>(next.size()), 0, static_cast<int64_t>(next.size()), true);
        writer.close();
    }
    gCurrentDir = dir;
}

}  // namespace

void DataLogger::setSaveDataLog(bool on, int32_t sizeMb) {
    std::lock_guard<std::mutex> lock(gMutex);
    gSaveDataLog = on;
    gSizeMb = sizeMb;
}

bool DataLogger::isSaveDataLog() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gSaveDataLog;
}

void DataLogger::setDataLogDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!dir.empty()) {
        gRootDir = dir;
    }
}

void DataLogger::setRawAudioDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!dir.empty()) {
        gRawAudioDir = dir;
    }
}

std::string DataLogger::getDataLogDir() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gRootDir;
}

std::string DataLogger::getCurrentDir() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gCurrentDir;
}

int32_t DataLogger::getLogIndex() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gLogIndex;
}

void DataLogger::prepareSaveDir(const std::string& dir, const std::string& label) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gSaveDataLog) {
        return;
    }
    // A given folder is taken as it is; the index file and gLogIndex stay untouched.
    if (!dir.empty()) {
        gCurrentDir = dir;
    } else {
        makeNumberedDirLocked(label);
    }
}

bool DataLogger::startDirDaemon() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gSaveDataLog || gSizeMb == -1) {
        return false;
    }
    // A running daemon keeps the root and limit it was made with; new settings count only after a
    // stop and another start.
    if (gDaemon.get() == nullptr) {
        const std::string root = gRootDir.empty() ? defaultRoot() : gRootDir;
        // The shift turns megabytes into kilobytes, the unit of the margin: 100 becomes 102400.
        // The cast comes first so that the shift is done in 64 bits.
        gDaemon = new DirectoryDaemon(root, static_cast<uint64_t>(gSizeMb) << 10, DAEMON_INTERVAL_MS, DAEMON_MARGIN_KB,
                                      std::string(kIndexName) + kIndexExtension);
        gDaemon->start();
    }
    return true;
}

void DataLogger::stopDirDaemon() {
    android::StrongRef<DirectoryDaemon> daemon;
    {
        // The reference is taken out under the lock but stopped after it, so a slow stop does not
        // block users of the settings.
        std::lock_guard<std::mutex> lock(gMutex);
        daemon = gDaemon;
        gDaemon = android::StrongRef<DirectoryDaemon>();
    }
    if (daemon.get() != nullptr) {
        daemon->stop();
    }
}

DataLogger::~DataLogger() {
    if (mWriter != nullptr) {
        mWriter->close();
        delete mWriter;
    }
}

void DataLogger::resetWriter() {
    std::string base;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!gSaveDataLog) {
            return;
        }
        base = gCurrentDir;
    }
    if (mWriter != nullptr) {
        mWriter->close();
        delete mWriter;
    }
    mWriter = new LockedFileStream(base);
}

void DataLogger::openFile(const std::string& name, const std::string& extension, bool append) {
    if (mWriter != nullptr) {
        mWriter->openForWrite("", name + extension, append, true);
    }
}

bool DataLogger::write(const char* data, int32_t length, bool flush) {
    // Length 0 is accepted; only a negative one is refused.
    if (mWriter == nullptr || data == nullptr || length < 0) {
        return false;
    }
    return mWriter->append(data, length, 0, length, flush);
}

void DataLogger::close() {
    if (mWriter != nullptr) {
        mWriter->close();
    }
}

}  // namespace xelu
