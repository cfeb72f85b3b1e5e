/*
 * Appends session records to text files, one current file at a time, and keeps an index of them
 * with the newest first. loadIndex picks up files from earlier runs; save first deletes surplus
 * files, then settles on a current file and writes to it. A manager that skips loadIndex neither
 * continues nor deletes those older files. Both limits are read from the settings when they are
 * tested, so a changed setting takes effect at the next save.
 */
#include "log_save_manager.h"

#include <json/json.h>

#include <filesystem>
#include <fstream>

#include "file_time.h"
#include "file_util.h"
#include "json_util.h"
#include "logger.h"
#include "rzt_config.h"
#include "string_util.h"

namespace {
const char* const TAG = "LogSaveManager";
// Ends at .log, so the .log.cache files of the upload cache do not match.
const char* const FILE_PATTERN = "^sessinfo(.)+\\.log$";

std::mutex gInstanceMutex;
android::StrongRef<LogSaveManager> gInstance;  // guarded by gInstanceMutex

std::string fileName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

SessLogFile::SessLogFile(const std::string& path, RztConfig& config) : mPath(path), mConfig(config) {
    mStream.openForWrite(path, "", true, false);
}

SessLogFile::~SessLogFile() { mStream.close(); }

bool SessLogFile::isFull() {
    // A second stream opened at the end gives the size on disk; a file that cannot be opened
    // counts as not full.
    std::ifstream in(mPath, std::ios::binary | std::ios::ate);
    if (!in) {
        return false;
    }
    const int64_t size = static_cast<int64_t>(in.tellg());
    // The limit is kept in 64 bits so that settings of 2048 MiB and more stay a limit, not a negative number.
    const int64_t limit = static_cast<int64_t>(mConfig.getInt("xelu", "sessinfo_file_size", 20)) << 20;
    // The default 20 gives 20 << 20 = 20971520 bytes, and a file of just that size is full.
    return size >= limit;
}

int SessLogFile::write(const std::string& text) {
    if (isFull() || text.empty() || mPath.empty()) {
        return -1;
    }
    const std::string line = text + "\n";
    mStream.append(line.data(), static_cast<int64_t>(line.size()), 0, static_cast<int64_t>(line.size()), true);
    return 0;
}

void SessLogFile::close() { mStream.close(); }

android::StrongRef<LogSaveManager> LogSaveManager::getInstance() { return getInstance(RztConfig::getInstance()); }

android::StrongRef<LogSaveManager> LogSaveManager::getInstance(RztConfig& config) {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    // config counts only when there is no instance yet; the manager keeps a reference to it, so it
    // must outlive the manager.
    if (!gInstance) {
        gInstance = new LogSaveManager(config);
    }
    return gInstance;
}

void LogSaveManager::releaseInstance() {
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    // Others may still hold the old manager; the next getInstance makes a new one beside it.
    gInstance.clear();
}

bool LogSaveManager::configFileExists() { return configFileExists(RztConfig::getInstance()); }

bool LogSaveManager::configFileExists(RztConfig& config) { return FileUtil::exists(config.getConfigPath()); }

int LogSaveManager::parseSid(const std::string& text, std::string& sid) {
    Json::Value value;
    // JsonCpp allows member access by name only on objects or null, so the type is tested before
    // "sid" is looked up. The output sid stays untouched on failure.
    if (!JsonUtil::parse(text, value) || !value.isObject()) {
        return -1;
    }
    const Json::Value& member = value["sid"];
    if (!member.isString() || member.asString().empty()) {
        return -1;
    }
    sid = member.asString();
    return 0;
}

LogSaveManager::LogSaveManager(RztConfig& config) : mConfig(config) {
    std::string dir = config.getDir();
    if (dir.empty()) {
        dir = RztConfig::DEFAULT_DIR;
    }
    mDirectory = dir + "sessinfo/";
    FileUtil::makeDirs(mDirectory);
}

// Newest first. The file system stamps creation times in coarse ticks, so a file made just now can
// share its stamp with older ones: among equal stamps the row inserted last counts as the newest.
void LogSaveManager::insertRow(const SessLogFileEntry& row) {
    auto it = mIndex.cbegin();
    // With stamps 30, 20, 20, a new 20 becomes the second row, ahead of its equals.
    while (it != mIndex.cend() && it->createdMicros > row.createdMicros) {
        ++it;
    }
    mIndex.insert(it, row);
}

void LogSaveManager::loadIndex() {
    std::error_code error;
    std::filesystem::directory_iterator dir(mDirectory, error);
    if (error) {
        return;
    }
    for (const auto& item : dir) {
        const std::string path = item.path().string();
        if (!item.is_regular_file(error) || !StringUtil::matchRegexp(fileName(path), FILE_PATTERN)) {
            continue;
        }
        const int64_t micros = fileCreatedMicros(path);
        if (micros < 0) {
            continue;
        }
        // Opened for its size test alone; the reference ends with the loop pass, and the
        // destructor closes the stream.
        android::StrongRef<SessLogFile> file = new SessLogFile(path, mConfig);
        insertRow({micros / 1000000, micros, path, file->isFull()});
    }
}

android::StrongRef<SessLogFile> LogSaveManager::createFile() {
    const std::string path = mDirectory + "sessinfo_" + FileUtil::getTimeStamp() + ".log";
    android::StrongRef<SessLogFile> file = new SessLogFile(path, mConfig);
    const int64_t micros = fileCreatedMicros(path);
    if (micros < 0) {
        xelu::Logger::printLog(false, xelu::Logger::LEVEL_WARN, TAG, __LINE__, "%s, code=%d.",
                               ("cannot stat " + path).c_str(), -1);
        return android::StrongRef<SessLogFile>();
    }
    insertRow({micros / 1000000, micros, path, false});
    return file;
}

int LogSaveManager::save(const std::string& text) {
    const int limit = mConfig.getInt("xelu", "sessinfo_file_num", 5);
    // With a limit of 5, a sixth file lives until the next save, which deletes row 5, the oldest.
    // The comparison is signed so that a negative setting is not read as a huge one; it then keeps
    // no file, like 0.
    if (static_cast<int>(mIndex.size()) > limit) {
        if (mCurrent) {
            mCurrent->close();
            mCurrent.clear();
        }
        const size_t keep = limit > 0 ? static_cast<size_t>(limit) : 0;
        for (size_t i = keep; i < mIndex.size(); ++i) {
            FileUtil::removeAll(mIndex[i].path);
        }
        mIndex.resize(keep);
    }
    if (mCurrent && mCurrent->isFull()) {
        mCurrent->close();
        mCurrent = createFile();
    } else if (!mCurrent) {
        for (const SessLogFileEntry& row : mIndex) {
            if (!row.full) {
                mCurrent = new SessLogFile(row.path, mConfig);
                break;
            }
        }
        if (!mCurrent) {
            mCurrent = createFile();
        }
    }
    if (!mCurrent) {
        return 0;
    }
    return mCurrent->write(text) == 0 ? 1 : 0;
}
