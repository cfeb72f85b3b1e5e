/* The logging facility: statements, the send path, stderr copies and raw lines. */
#include "logging.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

// The default level 4 lies above FATAL, so LogIsOn is false for all four severities until a lower
// level is set. The stderr threshold of 4 likewise lets no line through by severity.
CFG_GLOG::CFG_GLOG()
    : wlog_loglevel(4),
      wlog_logfile("./log/ivw.log"),
      wlog_alsologtostderr(false),
      wlog_stderrthreshold(4),
      wlog_logbufsecs(2),
      wlog_logcount(10),
      wlog_logmaxsize(2) {}

CFG_GLOG& CFG_GLOG::get_inst() {
    static CFG_GLOG inst;
    return inst;
}

namespace IVW {
namespace google {

using glog_internal_namespace_::MutexLock;
using glog_internal_namespace_::UtilitesHelper;

namespace {

// Eight characters hold the longest name, "WARNING", and its terminator exactly; a longer name
// needs a wider array.
const char LogSeverityNames[NUM_SEVERITIES][8] = {"INFO", "WARNING", "ERROR", "FATAL"};

int64_t system_now_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}
// This is the pthread handle, not the kernel's thread number, so the prefix does not match the ids
// that system tools list.
unsigned long system_thread_id() { return static_cast<unsigned long>(pthread_self()); }
int system_process_id() { return static_cast<int>(getpid()); }
bool system_host_name(std::string& name) {
    struct utsname buf;
    if (uname(&buf) != 0) return false;
    name = buf.nodename;
    return true;
}

const LogEnvironment kSystemEnvironment = {system_now_us, system_thread_id, system_process_id, system_host_name};
// Read without a lock on each statement, so replace it while no other thread is logging.
LogEnvironment g_environment = kSystemEnvironment;

// Read and set in SendToLog, which Flush runs under the log mutex, so the warning is printed once
// per process.
bool already_warned_before_initgoogle = false;

}  // namespace

/* A severity outside 0-3 is a programming error; it stops the process in every build, since the
 * severity indexes the tables below. */
static void check_severity(LogSeverity severity) {
    if (severity >= 0 && severity < NUM_SEVERITIES) return;
    static const char msg[] = "Check failed: severity >= 0 && severity < NUM_SEVERITIES\n";
    // Written straight to the descriptor, since the logging path itself depends on a valid
    // severity.
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof(msg) - 1);
    (void)ignored;
    abort();
}

const char* GetLogSeverityName(LogSeverity severity) {
    check_severity(severity);
    return LogSeverityNames[severity];
}

void SetLogEnvironment(const LogEnvironment& env) { g_environment = env; }
void ResetLogEnvironment() { g_environment = kSystemEnvironment; }
const LogEnvironment& GetLogEnvironment() { return g_environment; }

// dropBelowSeverity 0 discards nothing. flushAboveSeverity 0 leaves INFO lines buffered, while
// WARNING and higher are flushed as they are written.
GlogCfg::GlogCfg(const CFG_GLOG& cfg)
    : stderrOnly(false),
      alsoToStderr(cfg.wlog_alsologtostderr),
      colorStderr(false),
      stderrThreshold(cfg.wlog_stderrthreshold),
      withPrefix(true),
      flushAboveSeverity(0),
      flushSeconds(cfg.wlog_logbufsecs),
      dropBelowSeverity(0),
      fileMode(0664),
      maxFileMb(cfg.wlog_logmaxsize),
      stopWhenDiskFull(true),
      fileCount(cfg.wlog_logcount) {}

GlogCfg& GlogCfg::get_inst() {
    static GlogCfg inst(CFG_GLOG::get_inst());
    return inst;
}

namespace glog_internal_namespace_ {

// is_safe_ turns true after a successful init; until then the lock calls do nothing, and the
// destructor destroys nothing.
Mutex::Mutex() : is_safe_(false) {
    if (pthread_rwlock_init(&mutex_, nullptr) != 0) abort();
    is_safe_ = true;
}
Mutex::~Mutex() {
    if (is_safe_ && pthread_rwlock_destroy(&mutex_) != 0) abort();
}
// Takes the write side, so holders exclude each other. The lock is not recursive: a thread that
// locks it again while holding it deadlocks or aborts.
void Mutex::Lock() {
    if (is_safe_ && pthread_rwlock_wrlock(&mutex_) != 0) abort();
}
void Mutex::Unlock() {
    if (is_safe_ && pthread_rwlock_unlock(&mutex_) != 0) abort();
}
void Mutex::ReaderLock() {
    if (is_safe_ && pthread_rwlock_rdlock(&mutex_) != 0) abort();
}
// pthread uses one unlock call for readers and writers alike.
void Mutex::ReaderUnlock() { Unlock(); }

// The process id recorded here is the baseline that LogFileObject::Write compares with to notice a
// change of process.
UtilitesHelper::UtilitesHelper()
    : pid_(GetLogEnvironment().process_id()), program_tag_(nullptr), main_thread_(), crash_reason_(nullptr) {}

}  // namespace glog_internal_namespace_

// min_log_level_ is read from CFG_GLOG when the controller is first used, so load the settings
// before that. SetLogDestination replaces it afterwards.
GlobalLogController::GlobalLogController()
    : stop_writing_(false),
      exit_on_dfatal_(true),
      crash_reason_(),
      fatal_msg_exclusive_(true),
      fatal_time_(0),
      fatal_message_(),
      min_log_level_(CFG_GLOG::get_inst().wlog_loglevel),
      num_messages_() {}

void InitGoogleLogging(const char* tag) {
    UtilitesHelper& helper = UtilitesHelper::get_inst();
    // The first tag wins: later calls change nothing until ShutdownGoogleLogging clears it. A null
    // tag leaves logging uninitialised.
    if (helper.program_tag_ != nullptr) return;
    helper.program_tag_ = tag;
    helper.main_thread_ = pthread_self();
}

void ShutdownGoogleLogging() {
    // The tag is cleared before the destinations go, so LogIsOn turns later statements away. A
    // line already being built finds logging uninitialised in SendToLog and goes to stderr.
    UtilitesHelper::get_inst().program_tag_ = nullptr;
    LogDestination::DeleteLogDestinations();
}

// Defined out of line so that the class's virtual table is emitted in this one source file.
base::Logger::~Logger() {}

// The terminal is examined once, here; a later change of TERM has no effect.
LogDestination::LogDestination() : log_destinations_(), terminal_supports_color_(TerminalSupportsColor()) {}

void LogDestination::SetLogDestination(LogSeverity severity, const char* base_filename) {
    check_severity(severity);
    GlobalLogController& controller = GlobalLogController::get_inst();
    MutexLock l(&controller.log_mutex_);
    // The minimum severity and the named destination must change together: LogFileObject::Write
    // returns at once without a file name and writes lines only where its severity equals this
    // minimum. Naming a destination of another severity would leave the file without lines.
    controller.min_log_level_ = severity;
    log_destination(severity)->fileobject_.SetBaseFileName(base_filename);
}

LogDestinationData* LogDestination::log_destination(LogSeverity severity) {
    check_severity(severity);
    LogDestination& self = get_inst();
    // A new destination has no file name, so its Write returns at once until SetLogDestination
    // names it.
    if (self.log_destinations_[severity] == nullptr)
        self.log_destinations_[severity] = new LogDestinationData(severity);
    return self.log_destinations_[severity];
}

void LogDestination::DeleteLogDestinations() {
    LogDestination& self = get_inst();
    for (int s = 0; s < NUM_SEVERITIES; ++s) {
        delete self.log_destinations_[s];
        // Cleared so that log_destination can create a fresh object after a restart. That object
        // has no file name, so SetLogDestination must be called again.
        self.log_destinations_[s] = nullptr;
    }
}

bool TerminalSupportsColor() {
    static const char* const kColorTerms[] = {"xterm",  "xterm-color", "xterm-256color", "screen-256color",
                                              "screen", "linux",       "cygwin"};
    const char* term = getenv("TERM");
    if (term == nullptr || *term == '\0') return false;
    // Names must match exactly: "xterm-256color" passes, but an unlisted variant such as
    // "xterm-mono" gets no colour.
    for (const char* t : kColorTerms) {
        if (strcmp(term, t) == 0) return true;
    }
    return false;
}

void ColoredWriteToStderr(LogSeverity severity, const char* message, size_t len) {
    if (LogDestination::get_inst().terminal_supports_color_ && GlogCfg::get_inst().colorStderr && severity != INFO) {
        // WARNING gives "\033[0;33m", yellow; ERROR and FATAL give "\033[0;31m", red. INFO lines
        // stay plain.
        fprintf(stderr, "\033[0;3%sm", severity == WARNING ? "3" : "1");
        fwrite(message, len, 1, stderr);
        fprintf(stderr, "\033[m");
        return;
    }
    fwrite(message, len, 1, stderr);
}

struct LogMessage::LogMessageData {
    // LogStreamBuf holds back two of the 3,000 characters it is given, so streamed text ends at
    // 2,998 and the newline Flush may add still fits in the array. Keep that margin when changing
    // either size.
    LogMessageData() : stream_(message_text_, kMaxLogMessageLen) {}
    int preserved_errno_;
    char message_text_[kMaxLogMessageLen + 1];
    LogStream stream_;
    char severity_;
    int line_;
    SendMethod send_method_;
    void* sink_;
    time_t timestamp_;
    struct tm tm_time_;
    int msecs_;
    size_t num_prefix_chars_;
    size_t num_chars_to_log_;
    size_t num_chars_to_syslog_;
    const char* basename_;
    const char* fullname_;
    bool has_been_flushed_;
    bool first_fatal_;
};

namespace {
// Static, so the record needs no heap while the process is failing, and the crash message that
// points into its text stays valid after the statement ends.
LogMessage::LogMessageData& fatal_msg_data_exclusive() {
    static LogMessage::LogMessageData data;
    return data;
}
// Serves the FATAL statements after the first. They are not marked first_fatal_, so the recorded
// crash reason stays that of the first.
LogMessage::LogMessageData& fatal_msg_data_shared() {
    static LogMessage::LogMessageData data;
    return data;
}
}  // namespace

LogMessage::LogMessage(const char* file, int line) : allocated_(nullptr), data_(nullptr) {
    Init(file, line, INFO, &LogMessage::SendToLog);
}

LogMessage::LogMessage(const char* file, int line, LogSeverity severity) : allocated_(nullptr), data_(nullptr) {
    Init(file, line, severity, &LogMessage::SendToLog);
}

// Chooses the record, then stamps it with time, place and prefix. file is kept as a pointer, also
// by the crash reason, so it must outlive the statement; a __FILE__ literal does.
void LogMessage::Init(const char* file, int line, LogSeverity severity, SendMethod send_method) {
    check_severity(severity);
    GlobalLogController& controller = GlobalLogController::get_inst();
    // Ordinary statements own a heap record that the destructor frees. A FATAL one that will end
    // the process uses a static record and leaves allocated_ null.
    if (severity != FATAL || !controller.exit_on_dfatal_) {
        allocated_ = new LogMessageData();
        data_ = allocated_;
        data_->first_fatal_ = false;
    } else {
        // Two threads may fail at the same moment; the lock lets exactly one of them claim the
        // exclusive record.
        MutexLock l(&controller.fatal_msg_lock_);
        if (controller.fatal_msg_exclusive_) {
            controller.fatal_msg_exclusive_ = false;
            data_ = &fatal_msg_data_exclusive();
            data_->first_fatal_ = true;
        } else {
            data_ = &fatal_msg_data_shared();
            data_->first_fatal_ = false;
        }
    }
    // Numbers streamed with a width are padded with zeros: setw(3) turns 7 into 007.
    data_->stream_.fill('0');
    // Kept so that Flush can put it back after the file and stderr writes have changed errno.
    data_->preserved_errno_ = errno;
    data_->severity_ = static_cast<char>(severity);
    data_->line_ = line;
    data_->send_method_ = send_method;
    data_->sink_ = nullptr;

    // Milliseconds come from the integer microseconds so that the prefix never reads one short.
    int64_t now_us = GetLogEnvironment().now_us();
    // For example, 1700000000123456 microseconds give the time stamp 1700000000 and 123
    // milliseconds.
    data_->timestamp_ = static_cast<time_t>(now_us / 1000000);
    int msecs = static_cast<int>((now_us % 1000000) / 1000);
    localtime_r(&data_->timestamp_, &data_->tm_time_);
    data_->msecs_ = msecs;

    data_->num_chars_to_log_ = 0;
    data_->num_chars_to_syslog_ = 0;
    const char* slash = strrchr(file, '/');
    data_->basename_ = slash ? slash + 1 : file;
    data_->fullname_ = file;
    data_->has_been_flushed_ = false;

    data_->num_prefix_chars_ = 0;
    // A line number of -1 asks for a line without prefix.
    if (GlogCfg::get_inst().withPrefix && line != -1) {
        const struct tm& t = data_->tm_time_;
        int n =
            snprintf(data_->message_text_, kMaxLogMessageLen - 1, "[%s][%04d/%02d/%02d-%02d:%02d:%02d %03d][Tx%05lu] ",
                     LogSeverityNames[severity], t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                     t.tm_sec, msecs, GetLogEnvironment().thread_id());
        if (n > 0) {
            // snprintf wrote into the array behind the stream's back; moving the stream position
            // by n makes the streamed text follow the prefix instead of overwriting it.
            data_->stream_.skip(n);
            data_->num_prefix_chars_ = static_cast<size_t>(n);
        }
    }
}

LogMessage::~LogMessage() {
    // The IVW_LOG macro builds a temporary, so this runs at the end of the full statement, once
    // all the text has been streamed.
    Flush();
    delete allocated_;
}

std::ostream& LogMessage::stream() { return data_->stream_; }

void LogMessage::Flush() {
    GlogCfg& cfg = GlogCfg::get_inst();
    // After an explicit Flush the destructor's call returns here, so a statement is sent once.
    if (data_->has_been_flushed_ || data_->severity_ < cfg.dropBelowSeverity) return;
    data_->num_chars_to_log_ = data_->stream_.pcount();
    data_->num_chars_to_syslog_ = data_->num_chars_to_log_ - data_->num_prefix_chars_;

    // An empty statement becomes a lone newline, and text that already ends in one gets no second.
    bool append_newline = data_->num_chars_to_log_ == 0 || data_->message_text_[data_->num_chars_to_log_ - 1] != '\n';
    char original_final_char = '\0';
    if (append_newline) {
        // The character under the added newline is saved and put back after sending, which leaves
        // the record as the stream left it.
        original_final_char = data_->message_text_[data_->num_chars_to_log_];
        data_->message_text_[data_->num_chars_to_log_++] = '\n';
    }
    {
        GlobalLogController& controller = GlobalLogController::get_inst();
        MutexLock l(&controller.log_mutex_);
        // The time of the most recent line, for raw lines; copied under the log mutex because
        // every thread's statements reach it.
        RawLogging& raw = RawLogging::get_inst();
        raw.last_tm_time_ = data_->tm_time_;
        raw.last_usecs_ = data_->msecs_;
        (this->*(data_->send_method_))();
        // Counted under the log mutex. A FATAL line that ends the process does not get here,
        // because the send method aborts.
        ++controller.num_messages_[static_cast<int>(data_->severity_)];
    }
    if (append_newline) data_->message_text_[data_->num_chars_to_log_ - 1] = original_final_char;
    if (data_->preserved_errno_ != 0) errno = data_->preserved_errno_;
    data_->has_been_flushed_ = true;
}

// Reached from Flush with the log mutex held, which log_destination and the shared flags rely on.
void LogMessage::SendToLog() {
    if (!(data_->num_chars_to_log_ > 0 && data_->message_text_[data_->num_chars_to_log_ - 1] == '\n')) {
        RawLogging::RawLog__(
            FATAL, __FILE__, __LINE__, "Check %s failed: %s",
            "data_->num_chars_to_log_ > 0 && data_->message_text_[data_->num_chars_to_log_-1] == '\\n'", "");
    }
    GlogCfg& cfg = GlogCfg::get_inst();
    GlobalLogController& controller = GlobalLogController::get_inst();
    bool initialised = IsGoogleLoggingInitialized();
    LogSeverity severity = data_->severity_;
    if (!initialised && !already_warned_before_initgoogle) {
        static const char w[] = "WARNING: Logging before InitGoogleLogging() is written to STDERR\n";
        fwrite(w, sizeof(w) - 1, 1, stderr);
        already_warned_before_initgoogle = true;
    }
    if (cfg.stderrOnly || !initialised) {
        ColoredWriteToStderr(severity, data_->message_text_, data_->num_chars_to_log_);
    } else {
        // An ERROR line is offered to destinations 2, 1 and 0. With a minimum severity of 1 the
        // WARNING destination holds the file and writes it, so higher severities reach the file
        // too.
        for (int s = severity; s >= 0; --s) {
            LogDestination::log_destination(s)->logger_->Write(severity > cfg.flushAboveSeverity, data_->timestamp_,
                                                               data_->message_text_,
                                                               static_cast<int>(data_->num_chars_to_log_));
        }
        if (severity >= cfg.stderrThreshold || cfg.alsoToStderr) {
            ColoredWriteToStderr(severity, data_->message_text_, data_->num_chars_to_log_);
        }
    }

    if (severity == FATAL && controller.exit_on_dfatal_) {
        if (data_->first_fatal_) {
            controller.crash_reason_.filename = data_->fullname_;
            controller.crash_reason_.line_number = data_->line_;
            // Points past the prefix into the static record, so the crash reason holds the bare
            // message.
            controller.crash_reason_.message = data_->message_text_ + data_->num_prefix_chars_;
            UtilitesHelper& helper = UtilitesHelper::get_inst();
            // Whichever crash is recorded first, here or in RawLog__, is kept for the process.
            if (helper.crash_reason_ == nullptr) helper.crash_reason_ = &controller.crash_reason_;
            // At most 255 characters are copied, which leaves room for the terminator.
            size_t copy = data_->num_chars_to_log_ < sizeof(controller.fatal_message_) - 1
                              ? data_->num_chars_to_log_
                              : sizeof(controller.fatal_message_) - 1;
            memcpy(controller.fatal_message_, data_->message_text_, copy);
            controller.fatal_message_[copy] = '\0';
            controller.fatal_time_ = data_->timestamp_;
        }
        if (!cfg.stderrOnly) {
            // abort does not promise to write out stdio buffers, so empty forced writes flush the
            // files first. The array is read directly so that no destination is created at this
            // point.
            for (int s = 0; s < NUM_SEVERITIES; ++s) {
                LogDestinationData* d = LogDestination::get_inst().log_destinations_[s];
                if (d != nullptr) d->logger_->Write(true, 0, "", 0);
            }
        }
        // abort does not unwind, so the MutexLock in Flush would not release the mutex. Releasing
        // it here lets a SIGABRT handler log without blocking on it.
        controller.log_mutex_.Unlock();
        static const char trace[] = "*** Check failure stack trace: ***\n";
        ssize_t ignored = write(STDERR_FILENO, trace, sizeof(trace) - 1);
        (void)ignored;
        abort();
    }
}

RawLogging::RawLogging() : last_tm_time_(), last_usecs_(0), crashed_(false), crash_reason_(), crash_buf_() {}

// Appends at *buf, then advances it and reduces *size by the length written, so that consecutive
// calls build one line. When it returns false, both are unchanged.
bool RawLogging::DoRawLog(char** buf, int* size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(*buf, static_cast<size_t>(*size), format, ap);
    va_end(ap);
    if (n < 0 || n > *size) return false;
    *size -= n;
    *buf += n;
    return true;
}

// Formats on the stack and writes to the descriptor without taking the log mutex, because
// SendToLog calls it with that mutex already held.
void RawLogging::RawLog__(LogSeverity severity, const char* file, int line, const char* format, ...) {
    GlogCfg& cfg = GlogCfg::get_inst();
    if (!(cfg.stderrOnly || severity >= cfg.stderrThreshold || cfg.alsoToStderr || !IsGoogleLoggingInitialized())) {
        return;
    }
    RawLogging& self = get_inst();
    char buffer[LogMessage::kMaxLogMessageLen];
    char* buf = buffer;
    int size = sizeof(buffer);
    // The time is that of the last flushed statement, not the present; before any statement it is
    // all zeros and prints as month 01, day 00.
    const struct tm& t = self.last_tm_time_;
    const char* slash = strrchr(file, '/');
    const char* base = slash ? slash + 1 : file;
    DoRawLog(&buf, &size, "%c%02d%02d %02d:%02d:%02d.%06d %5u %s:%d] RAW: ", LogSeverityNames[severity][0],
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, self.last_usecs_,
             static_cast<unsigned>(GetLogEnvironment().thread_id()), base, line);
    const char* msg_start = buf;
    int msg_size = size;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, static_cast<size_t>(size), format, ap);
    va_end(ap);
    // vsnprintf returns the full length wanted, so a value below size means that the message and
    // its terminator fitted.
    bool no_chop = n >= 0 && n < size;
    if (no_chop) {
        buf += n;
        size -= n;
        DoRawLog(&buf, &size, "\n");
    } else {
        // buf has not moved, so the notice overwrites the start of the chopped message.
        DoRawLog(&buf, &size, "RAW_LOG ERROR: The Message was too long!\n");
    }
    ssize_t ignored = write(STDERR_FILENO, buffer, sizeof(buffer) - static_cast<size_t>(size));
    (void)ignored;
    if (severity == FATAL) {
        if (!self.crashed_) {
            // msg_size is at most 3,000 and crash_buf_ holds 3,001, so the copy fits. It is needed
            // because buffer lives on the stack, while the crash reason keeps a pointer.
            memcpy(self.crash_buf_, msg_start, static_cast<size_t>(msg_size));
            self.crash_buf_[sizeof(self.crash_buf_) - 1] = '\0';
            self.crash_reason_.filename = file;
            self.crash_reason_.line_number = line;
            self.crash_reason_.message = self.crash_buf_;
            self.crashed_ = true;
            UtilitesHelper& helper = UtilitesHelper::get_inst();
            if (helper.crash_reason_ == nullptr) helper.crash_reason_ = &self.crash_reason_;
        }
        abort();
    }
}

}  // namespace google
}  // namespace IVW
