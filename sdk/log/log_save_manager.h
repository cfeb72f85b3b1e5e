// The local copy of the session-information records: rotating text files "sessinfo_<time>.log" below
// the configuration folder, one record per line, limited in number and size by the "xelu" settings.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "locked_file_stream.h"
#include "ref_base.h"

class RztConfig;

// One session-log file, open for appending.
class SessLogFile : public android::RefBase {
public:
    SessLogFile(const std::string& path, RztConfig& config);
    ~SessLogFile() override;

    // The file has reached "sessinfo_file_size" MiB.
    bool isFull();
    // -1 when full or when the text or the path is empty; else appends text and "\n" and gives 0.
    int write(const std::string& text);
    void close();
    const std::string& getPath() const { return mPath; }

private:
    const std::string mPath;
    RztConfig& mConfig;
    LockedFileStream mStream;
};

struct SessLogFileEntry {
    // Seconds since 1970 as the row's creation time, and the finer time the rows are ordered by.
    int64_t created;
    int64_t createdMicros;
    std::string path;
    bool full;
};

class LogSaveManager : public android::RefBase {
public:
    // The first call's configuration is the manager's (the process configuration by default).
    static android::StrongRef<LogSaveManager> getInstance();
    static android::StrongRef<LogSaveManager> getInstance(RztConfig& config);
    static void releaseInstance();
    // Whether the ini configuration file exists.
    static bool configFileExists();
    static bool configFileExists(RztConfig& config);
    // 0 and the sid when text is a JSON object with a non-empty string "sid"; else -1.
    static int parseSid(const std::string& text, std::string& sid);

    // Keeps its files in config's folder + "sessinfo/" (the process manager uses the process config).
    explicit LogSaveManager(RztConfig& config);

    void loadIndex();
    // 1 when the record was written, 0 when no file could be had or the write was refused.
    int save(const std::string& text);

    const std::string& getDirectory() const { return mDirectory; }
    std::vector<SessLogFileEntry> getIndex() const { return mIndex; }

private:
    void insertRow(const SessLogFileEntry& row);
    android::StrongRef<SessLogFile> createFile();

    RztConfig& mConfig;
    std::string mDirectory;
    // Not locked: the session-log manager calls save only under its queue mutex.
    std::vector<SessLogFileEntry> mIndex;
    android::StrongRef<SessLogFile> mCurrent;
};
