// Copies of what the SDK processed, kept when data logging is on: each wake-up gets a numbered folder
// "wakeN/" below the data-log root, numbered on across restarts through "index.txt" in the root, and
// the thread "DirDaemon" keeps the root within its size limit. Each user has a writer of its own.
#pragma once

#include <cstdint>
#include <string>

#include "locked_file_stream.h"
#include "ref_base.h"

namespace xelu {

class DataLogger : public android::RefBase {
public:
    static constexpr int32_t DAEMON_INTERVAL_MS = 60000;
    static constexpr uint64_t DAEMON_MARGIN_KB = 10240;

    // sizeMb -1: no directory daemon. Starts nothing.
    static void setSaveDataLog(bool on, int32_t sizeMb);
    static bool isSaveDataLog();
    // Empty text is ignored.
    static void setDataLogDir(const std::string& dir);
    static void setRawAudioDir(const std::string& dir);
    static std::string getDataLogDir();
    static std::string getCurrentDir();
    static int32_t getLogIndex();
    // Logging on: the current folder becomes dir, or when empty a new numbered folder label + N + "/".
    static void prepareSaveDir(const std::string& dir, const std::string& label);
    // Logging off or no limit: false. Starts the daemon when none runs.
    static bool startDirDaemon();
    static void stopDirDaemon();

    DataLogger() = default;
    // Logging on: a new writer on the current folder.
    void resetWriter();
    void openFile(const std::string& name, const std::string& extension, bool append);
    bool write(const char* data, int32_t length, bool flush);
    void close();

protected:
    ~DataLogger() override;

private:
    LockedFileStream* mWriter = nullptr;
};

}  // namespace xelu
