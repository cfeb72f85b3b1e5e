/* The wake-word engine's logging facility: a log statement names a severity and streams text; the
 * facility adds the line prefix "[SEVERITY][yyyy/mm/dd-hh:mm:ss mmm][Txnnnnn] ", writes the line to
 * the one engine log file (log_file.cpp), optionally copies it to stderr, and ends the process after
 * a FATAL line. Silent until InitGoogleLogging has stored a program tag; statements below the
 * minimum severity format nothing.
 * Threads: any thread may log; the log mutex serialises sending, each log file has its own mutex
 * taken inside it. The program tag changes only under the engine manager's lock. */
#ifndef IVW_LOG_LOGGING_H
#define IVW_LOG_LOGGING_H

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "glog.h"

namespace IVW {
namespace google {

typedef int LogSeverity;
const LogSeverity INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3;
const int NUM_SEVERITIES = 4;

const char* GetLogSeverityName(LogSeverity severity);

/* What the facility reads from the system. Tests install their own so that lines are exact. */
struct LogEnvironment {
    int64_t (*now_us)();                  /* wall clock, microseconds since the epoch */
    unsigned long (*thread_id)();         /* the calling thread, as the prefix prints it */
    int (*process_id)();                  /* the current process id */
    bool (*host_name)(std::string& name); /* the machine's node name; false when unknown */
};
void SetLogEnvironment(const LogEnvironment& env);
void ResetLogEnvironment();
const LogEnvironment& GetLogEnvironment();

/* Logging settings, built once per process from CFG_GLOG at their first use. */
struct GlogCfg {
    explicit GlogCfg(const CFG_GLOG& cfg);
    static GlogCfg& get_inst();

    bool stderrOnly;        /* all lines to stderr instead of files; no key sets it */
    bool alsoToStderr;      /* wlog_alsologtostderr */
    bool colorStderr;       /* colour the stderr copy; no key sets it */
    int stderrThreshold;    /* wlog_stderrthreshold */
    bool withPrefix;        /* write the line prefix */
    int flushAboveSeverity; /* lines above it are flushed at once */
    int flushSeconds;       /* wlog_logbufsecs */
    int dropBelowSeverity;  /* lines below it are discarded */
    int fileMode;           /* permission bits of a new log file */
    int maxFileMb;          /* wlog_logmaxsize; 0 or less means 1 */
    bool stopWhenDiskFull;  /* stop writing while the disk is full */
    int fileCount;          /* wlog_logcount */
};

namespace glog_internal_namespace_ {

/* Reader/writer lock; does nothing until initialised, aborts on any failing call. */
class Mutex {
public:
    Mutex();
    ~Mutex();
    void Lock();
    void Unlock();
    void ReaderLock();
    void ReaderUnlock();

private:
    Mutex(const Mutex&);
    Mutex& operator=(const Mutex&);
    pthread_rwlock_t mutex_;
    bool is_safe_;
};

class MutexLock {
public:
    explicit MutexLock(Mutex* mu) : mu_(mu) { mu_->Lock(); }
    ~MutexLock() { mu_->Unlock(); }

private:
    MutexLock(const MutexLock&);
    MutexLock& operator=(const MutexLock&);
    Mutex* mu_;
};

struct CrashReason {
    const char* filename;
    int line_number;
    const char* message;
    void* stack[32];
    int depth;
};

/* The process record: a non-null program tag means logging is initialised. */
class UtilitesHelper {
public:
    static UtilitesHelper& get_inst() {
        static UtilitesHelper inst;
        return inst;
    }
    std::string name_;
    int pid_;
    const char* program_tag_;
    pthread_t main_thread_;
    const CrashReason* crash_reason_;

private:
    UtilitesHelper();
};

}  // namespace glog_internal_namespace_

/* Process-wide logging state. Every field but the mutexes is guarded by log_mutex_, except
 * min_log_level_, which statements read without a lock (it changes only during initialisation). */
class GlobalLogController {
public:
    static GlobalLogController& get_inst() {
        static GlobalLogController inst;
        return inst;
    }
    glog_internal_namespace_::Mutex log_mutex_;
    bool stop_writing_;
    bool exit_on_dfatal_;
    glog_internal_namespace_::Mutex fatal_msg_lock_;
    glog_internal_namespace_::CrashReason crash_reason_;
    bool fatal_msg_exclusive_;
    time_t fatal_time_;
    char fatal_message_[256];
    int min_log_level_;
    uint64_t num_messages_[NUM_SEVERITIES];

private:
    GlobalLogController();
};

inline bool IsGoogleLoggingInitialized() {
    return glog_internal_namespace_::UtilitesHelper::get_inst().program_tag_ != nullptr;
}

/* True when a statement of this severity would produce a line. */
inline bool LogIsOn(LogSeverity severity) {
    return IsGoogleLoggingInitialized() && GlobalLogController::get_inst().min_log_level_ <= severity;
}

/* Stores the program tag (kept, not copied) and the calling thread when no tag is set. */
void InitGoogleLogging(const char* tag);
/* Clears the program tag and deletes every destination, closing its file. */
void ShutdownGoogleLogging();

namespace base {
/* A log writer. */
class Logger {
public:
    virtual ~Logger();
    virtual void Write(bool force_flush, time_t timestamp, const char* message, int message_len) = 0;
    virtual void Flush() = 0;
    virtual uint32_t LogSize() = 0;
};
}  // namespace base

/* One log file with its rotation and pruning (log_file.cpp). Every member is guarded by lock_. */
class LogFileObject : public base::Logger {
public:
    LogFileObject(LogSeverity severity, const char* base_filename);
    ~LogFileObject() override;

    void Write(bool force_flush, time_t timestamp, const char* message, int message_len) override;
    void Flush() override;
    uint32_t LogSize() override;

    void SetBaseFileName(const char* base_filename);
    bool CreateLogfile(const std::string& time_pid_string);
    /* The successive prefixes of a directory path ("./log" gives ".", "./log"); -1 for an empty path. */
    static int path_to_dir_tree(const char* path, std::vector<std::string>& list);
    /* Keeps at most count rotated copies of the log file name in directory, deleting the oldest. */
    static void find_files(const std::string& directory, const std::string& name, int count);

private:
    void FlushUnlocked(int64_t now_us);

    glog_internal_namespace_::Mutex lock_;
    bool base_filename_selected_;
    std::string base_filename_;
    std::string symlink_basename_;
    std::string filename_extension_;
    FILE* file_;
    LogSeverity severity_;
    uint32_t bytes_since_flush_;
    uint32_t file_length_;
    unsigned int rollover_attempt_;
    int64_t next_flush_time_;
};

struct LogDestinationData {
    explicit LogDestinationData(LogSeverity severity) : fileobject_(severity, nullptr), logger_(&fileobject_) {}
    LogFileObject fileobject_;
    base::Logger* logger_;
};

class LogDestination {
public:
    static LogDestination& get_inst() {
        static LogDestination inst;
        return inst;
    }
    /* Makes severity the minimum severity and gives its destination the log file name. */
    static void SetLogDestination(LogSeverity severity, const char* base_filename);
    /* The destination of a severity, created on first use. Call with the log mutex held. */
    static LogDestinationData* log_destination(LogSeverity severity);
    static void DeleteLogDestinations();

    std::string hostname_;
    LogDestinationData* log_destinations_[NUM_SEVERITIES];
    bool terminal_supports_color_;

private:
    LogDestination();
};

bool TerminalSupportsColor();
void ColoredWriteToStderr(LogSeverity severity, const char* message, size_t len);

namespace base_logging {
/* Writes into a fixed array; what does not fit is dropped. */
class LogStreamBuf : public std::streambuf {
public:
    LogStreamBuf(char* buf, int len) { setp(buf, buf + len - 2); }
    int_type overflow(int_type ch) override { return ch; }
    size_t pcount() const { return static_cast<size_t>(pptr() - pbase()); }
    void skip(int n) { pbump(n); }
};
}  // namespace base_logging

/* One log statement: formats into a fixed 3,001-character record and sends the line when it ends. */
class LogMessage {
public:
    static const size_t kMaxLogMessageLen = 3000;

    class LogStream : public std::ostream {
    public:
        LogStream(char* buf, int len) : std::ostream(nullptr), streambuf_(buf, len) { rdbuf(&streambuf_); }
        size_t pcount() const { return streambuf_.pcount(); }
        void skip(int n) { streambuf_.skip(n); }

    private:
        base_logging::LogStreamBuf streambuf_;
    };

    typedef void (LogMessage::*SendMethod)();
    struct LogMessageData;

    LogMessage(const char* file, int line);
    LogMessage(const char* file, int line, LogSeverity severity);
    ~LogMessage();

    std::ostream& stream();
    void Flush();
    void SendToLog();

private:
    void Init(const char* file, int line, LogSeverity severity, SendMethod send_method);
    LogMessage(const LogMessage&);
    LogMessage& operator=(const LogMessage&);

    LogMessageData* allocated_;
    LogMessageData* data_;
};

/* Lets the statement macro discard the stream in a conditional expression. */
class LogMessageVoidify {
public:
    void operator&(std::ostream&) {}
};

/* The facility's own consistency reports, written straight to file descriptor 2. */
class RawLogging {
public:
    static RawLogging& get_inst() {
        static RawLogging inst;
        return inst;
    }
    static void RawLog__(LogSeverity severity, const char* file, int line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    static bool DoRawLog(char** buf, int* size, const char* format, ...) __attribute__((format(printf, 3, 4)));

    struct tm last_tm_time_;
    int last_usecs_;
    bool crashed_;
    glog_internal_namespace_::CrashReason crash_reason_;
    char crash_buf_[LogMessage::kMaxLogMessageLen + 1];

private:
    RawLogging();
};

}  // namespace google
}  // namespace IVW

/* IVW_LOG(INFO) << "name | text"; nothing is formatted unless the line would be written. */
#define IVW_LOG(severity)                            \
    !::IVW::google::LogIsOn(::IVW::google::severity) \
        ? (void)0                                    \
        : ::IVW::google::LogMessageVoidify() &       \
              ::IVW::google::LogMessage(__FILE__, __LINE__, ::IVW::google::severity).stream()

#endif
