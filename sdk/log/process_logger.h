// The process logger behind the SDK's log call: channel 0 lines go into the ring "log_map", a shared
// mapped file that a reader outside the process collects; net-channel lines go into the log file
// ("xelu.log" in the configuration directory unless "xelu-file" names another). Callers build the
// line; the thread "XELULogger" alone writes it. Settings come from the section "logger" of "rzt.cfg".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "handler.h"
#include "handler_thread.h"
#include "log_file.h"

namespace xelu {

// The layout of "log_map": three 32-bit integers in the machine's byte order, then the data area.
struct LogRingBuffer {
    static constexpr int32_t CAPACITY = 102400;

    int32_t capacity;
    int32_t readOffset;  // moved only by the outside reader
    int32_t writeOffset;
    char data[1];  // capacity bytes in the mapping

    void init(int32_t size);
    // Copies what fits while one byte stays free (full is capacity - 1); returns the bytes copied.
    int32_t write(const char* bytes, int32_t start, int32_t length);
};

class LogHandler;

class ProcessLogger : public virtual android::RefBase {
public:
    static constexpr int32_t DEFAULT_SIZE_LIMIT = 104857600;
    static constexpr int32_t MIN_SIZE_LIMIT = 2097152;
    static constexpr const char* MAP_FILE_NAME = "log_map";
    static constexpr const char* DEFAULT_FILE_NAME = "xelu.log";

    // Fixed clock text and ids for every line built afterwards (tests); null restores the real ones.
    struct LineFields {
        std::string time;
        uint32_t pid;
        uint32_t tid;
    };
    static void setLineFields(const LineFields* fields);

    // One line: "[time] [P0x%08x] [T0x%08x] L/" + the 32-character tag field + ":" + text + "\n",
    // and "##end##" after it on the process channel.
    static std::string buildLine(bool net, const char* letter, const std::string& tag, int sourceLine, const char* text,
                                 const std::string& time, uint32_t pid, uint32_t tid);

    // Creates the process logger when there is none; an empty directory means getXELUDir() + "log/".
    static void initLogger(const std::string& dir, bool keepLevel);
    static void closeLogger();
    static void setLogLevel(int32_t level);
    // 4 closes the logger; leaving 4 rebuilds it with its log file; others move only the threshold.
    static void setNetLogLevel(int32_t level);
    // "xelu-maxsize" as handed to the log file: -1 stays, anything below 2 MiB becomes 2 MiB.
    static int32_t sizeLimitFor(int32_t configured);
    // Waits until every line posted before the call is written; false when there is no logger. Not
    // to be raced with closeLogger, which drops the queued mark.
    static bool sync();
    // Called on "XELULogger" right before each ring copy (tests); null: none.
    static void setRingCopyHook(void (*hook)());
    // The current logger's ring (null without one) and its mapped length (tests).
    static LogRingBuffer* ringForTest(int32_t* mappedLength);

    ProcessLogger(const std::string& mapPath, const std::string& filePath, int32_t sizeLimit);
    // Stops the writer, then unmaps the ring; the log file stays until the logger is destroyed.
    void close();
    // Queues a built line for "XELULogger"; dropped after close.
    void post(bool net, const std::string& line);

protected:
    ~ProcessLogger() override;

private:
    friend class LogHandler;
    void writeRing(const std::string& line);

    LogRingBuffer* mRing = nullptr;  // guarded by mMutex
    int32_t mMappedLength = 0;
    android::StrongRef<HandlerThread> mThread;
    android::StrongRef<LogHandler> mHandler;  // guarded by mMutex; null after close
    android::StrongRef<LogFile> mLogFile;     // written on "XELULogger" only
    std::mutex mMutex;
};

class LogHandler : public Handler {
public:
    static constexpr int32_t WHAT_LINE = 0;
    static constexpr int32_t WHAT_SYNC = 1;

    LogHandler(const android::StrongRef<ProcessLogger>& logger, const android::StrongRef<android::Looper>& looper)
        : Handler(looper), mLogger(logger) {}
    void handleMessage(const Message& message) override;

private:
    android::StrongRef<ProcessLogger> mLogger;  // "XELULogger" only, after construction
};

}  // namespace xelu
