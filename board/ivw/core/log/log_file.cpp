/* The engine log file: creation of its folder and file, the header, buffered writes, rotation by
 * size and after a change of process id, and pruning of the rotated copies. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "logging.h"

namespace IVW {
namespace google {

using glog_internal_namespace_::MutexLock;
using glog_internal_namespace_::UtilitesHelper;

namespace {

// A closed file is reopened on the 32nd write after closing; the counter starts one short.
const unsigned int kRolloverAttemptFrequency = 32;
// Unflushed bytes at which Write flushes without waiting for the time limit, so a burst of INFO
// lines cannot stay buffered without bound.
const uint32_t kFlushBytes = 1000000;

// stat follows symbolic links, so a link to a folder counts as a folder; a missing path or a
// failing stat gives false.
bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

/* yyyymmdd-hhmmss.pid of a line's time stamp. */
std::string time_pid_string(time_t timestamp, int pid) {
    struct tm t;
    localtime_r(&timestamp, &t);
    char buf[64];
    snprintf(buf, sizeof(buf), "%04d%02d%02d-%02d%02d%02d.%d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_sec, pid);
    return buf;
}

/* True when entry is name followed by a time-pid text: 8 digits, '-', 6 digits, '.', digits. */
bool is_rotated_copy(const char* entry, const std::string& name) {
    if (strncmp(entry, name.c_str(), name.size()) != 0) return false;
    const char* p = entry + name.size();
    // Positions 0-7 and 9-14 must be digits and position 8 the dash. The terminating zero fails
    // either test, so p cannot run past the end of a short name.
    for (int i = 0; i < 15; ++i, ++p) {
        bool ok = (i == 8) ? *p == '-' : (*p >= '0' && *p <= '9');
        if (!ok) return false;
    }
    if (*p++ != '.') return false;
    // At least one process id digit is required: "ivw.log20240102-030405.77" matches,
    // "ivw.log20240102-030405." does not.
    if (*p == '\0') return false;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

/* Every '\\' as '/', apart from a leading pair. */
std::string slash_path(const std::string& path) {
    std::string out = path;
    size_t start = (out.size() >= 2 && out[0] == '\\' && out[1] == '\\') ? 2 : 0;
    for (size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\\') out[i] = '/';
    }
    return out;
}

}  // namespace

// The attempt counter starts at 31, so the first Write opens the file. A next_flush_time_ of 0
// lies in the past, so that same write also flushes and sets the first real deadline.
LogFileObject::LogFileObject(LogSeverity severity, const char* base_filename)
    : base_filename_selected_(base_filename != nullptr),
      base_filename_(base_filename ? base_filename : ""),
      symlink_basename_(UtilitesHelper::get_inst().program_tag_ ? UtilitesHelper::get_inst().program_tag_ : "UNKNOWN"),
      filename_extension_(),
      file_(nullptr),
      severity_(severity),
      bytes_since_flush_(0),
      file_length_(0),
      rollover_attempt_(kRolloverAttemptFrequency - 1),
      next_flush_time_(0) {}

LogFileObject::~LogFileObject() {
    MutexLock l(&lock_);
    if (file_ != nullptr) {
        fclose(file_);
        file_ = nullptr;
    }
}

// Giving the current name again leaves an open file alone. A new name closes the old file and
// presets the counter so that the next Write opens the new one. Null is stored as an empty name,
// which makes Write return at once.
void LogFileObject::SetBaseFileName(const char* base_filename) {
    MutexLock l(&lock_);
    base_filename_selected_ = true;
    std::string name = base_filename ? base_filename : "";
    if (name != base_filename_) {
        if (file_ != nullptr) {
            fclose(file_);
            file_ = nullptr;
            rollover_attempt_ = kRolloverAttemptFrequency - 1;
        }
        base_filename_ = name;
    }
}

void LogFileObject::Flush() {
    MutexLock l(&lock_);
    FlushUnlocked(GetLogEnvironment().now_us());
}

// Call with lock_ held. The deadline moves on even when no file is open.
void LogFileObject::FlushUnlocked(int64_t now_us) {
    if (file_ != nullptr) {
        fflush(file_);
        bytes_since_flush_ = 0;
    }
    next_flush_time_ = now_us + static_cast<int64_t>(GlogCfg::get_inst().flushSeconds) * 1000000;
}

// Counts the bytes handed to the file through this object, header included; rotation sets it back
// to 0.
uint32_t LogFileObject::LogSize() {
    MutexLock l(&lock_);
    return file_length_;
}

int LogFileObject::path_to_dir_tree(const char* path, std::vector<std::string>& list) {
    if (path == nullptr || *path == '\0') return -1;
    size_t len = strlen(path);
    size_t start = 0;
    if (len >= 3) {
        // The scan starts behind the root, so "/var/log" yields "/var" and "/var/log" with no
        // empty first prefix.
        if (path[0] == '/') {
            start = 1;
        } else if (path[0] == '\\' && path[1] == '\\') {
            start = 2;
        } else if (path[1] == ':') {
            start = 3;
        }
    }
    for (size_t i = start; i < len; ++i) {
        if (is_separator(path[i])) list.push_back(std::string(path, i));
    }
    // A path ending in a separator was already added whole by the loop ("logs/" gives "logs"); any
    // other path still needs its full text as the last prefix.
    if (!is_separator(path[len - 1])) list.push_back(std::string(path, len));
    return 0;
}

void LogFileObject::find_files(const std::string& directory, const std::string& name, int count) {
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> copies;
    while (struct dirent* entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        // This filter protects the live file and unrelated files in the folder: only names
        // carrying the full time and process id text can be deleted below.
        if (!is_rotated_copy(entry->d_name, name)) continue;
        copies.push_back(slash_path(directory + entry->d_name));
    }
    closedir(dir);
    if (static_cast<long>(copies.size()) <= count) return;
    // The copies share one folder and name, and the fixed-width time stamp follows, so text order
    // is age order. One file at most, the oldest, is removed per call.
    std::sort(copies.begin(), copies.end());
    remove(copies.front().c_str());
}

// The folder part is empty for a bare file name, and then no folder is made. A failed mkdir ends
// the loop but not the method: the open below decides the result.
bool LogFileObject::CreateLogfile(const std::string& /*time_pid_string*/) {
    size_t last_sep = base_filename_.find_last_of("/\\");
    std::string dir = last_sep == std::string::npos ? std::string() : base_filename_.substr(0, last_sep);
    if (!dir.empty() && !is_directory(dir)) {
        std::vector<std::string> tree;
        if (path_to_dir_tree(dir.c_str(), tree) != 0) {
            printf("log can't create dir:%s\n", dir.c_str());
        } else {
            for (const std::string& prefix : tree) {
                if (!is_directory(prefix) && mkdir(prefix.c_str(), 0755) != 0) {
                    printf("log can't create dir:%s\n", dir.c_str());
                    break;
                }
            }
        }
    }
    // O_APPEND keeps what an existing file holds, so a restarted process continues it. The process
    // umask can clear bits of fileMode.
    int fd = open(base_filename_.c_str(), O_WRONLY | O_CREAT | O_APPEND, GlogCfg::get_inst().fileMode);
    if (fd == -1) {
        printf("log can't create file:%s\n", base_filename_.c_str());
        return false;
    }
    file_ = fdopen(fd, "a");
    // Once fdopen succeeds, fclose also closes the descriptor; when it fails, the descriptor still
    // belongs to this method and must be closed here.
    if (file_ == nullptr) {
        close(fd);
        return false;
    }
    return true;
}

// The order of steps matters: rotate, reopen, test for a full disk, write, then flush. Each early
// return drops the line it was called with.
void LogFileObject::Write(bool force_flush, time_t timestamp, const char* message, int message_len) {
    MutexLock l(&lock_);
    // Only the destination given a file name writes; the others would otherwise take the
    // process-id change for themselves and the live file would never rotate on it.
    if (base_filename_.empty()) return;

    GlogCfg& cfg = GlogCfg::get_inst();
    GlobalLogController& controller = GlobalLogController::get_inst();
    UtilitesHelper& helper = UtilitesHelper::get_inst();
    const LogEnvironment& env = GetLogEnvironment();

    uint32_t limit = cfg.maxFileMb > 0 ? static_cast<uint32_t>(cfg.maxFileMb) : 1;
    // Compares whole megabytes before the line is written: with a limit of 2 the file rotates on
    // the first write after it reaches 2,097,152 bytes, so it can exceed the limit by about one
    // line.
    bool rotate = (file_length_ >> 20) >= limit;
    if (!rotate) {
        int pid = env.process_id();
        if (pid != helper.pid_) {
            // Stored at once, so that one change of process id causes one rotation.
            helper.pid_ = pid;
            rotate = true;
        }
    }
    if (rotate) {
        // Closing before the rename writes the buffered lines out to the file that becomes the
        // copy.
        if (file_ != nullptr) {
            fclose(file_);
            file_ = nullptr;
        }
        // "./log/ivw.log" becomes, for example, "./log/ivw.log20240102-030405.77", the form
        // is_rotated_copy recognises; change both together.
        std::string copy = base_filename_ + filename_extension_ + time_pid_string(timestamp, helper.pid_);
        rename(base_filename_.c_str(), copy.c_str());
        size_t last_slash = base_filename_.find_last_of('/');
        // A bare file name lives in the working folder.
        std::string dir =
            last_slash == std::string::npos ? std::string("./") : base_filename_.substr(0, last_slash + 1);
        std::string name = (last_slash == std::string::npos ? base_filename_ : base_filename_.substr(last_slash + 1)) +
                           filename_extension_;
        // Runs after the rename, so the copy just made is counted too.
        find_files(dir, name, cfg.fileCount);
        bytes_since_flush_ = 0;
        file_length_ = 0;
        rollover_attempt_ = kRolloverAttemptFrequency - 1;
    }

    if (file_ == nullptr) {
        // After a failed attempt the counter is 0: the next 31 writes are dropped and the 32nd
        // tries again, which spares a system call per line while the path is unusable.
        if (++rollover_attempt_ != kRolloverAttemptFrequency) return;
        rollover_attempt_ = 0;
        if (!base_filename_selected_ || !CreateLogfile(time_pid_string(timestamp, helper.pid_))) return;
        if (severity_ == controller.min_log_level_) {
            LogDestination& dest = LogDestination::get_inst();
            // The host name is kept in LogDestination for later files; a failed lookup is repeated
            // when the next file is opened.
            if (dest.hostname_.empty()) {
                std::string host;
                if (env.host_name(host)) dest.hostname_ = host;
            }
            struct tm t;
            localtime_r(&timestamp, &t);
            char when[64];
            snprintf(when, sizeof(when), "%04d/%02d/%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
            static const char kRule[] = "============================================================\n";
            std::string header = std::string(kRule) + "Log file created at: " + when + "\n" +
                                 "Running on machine: " + (dest.hostname_.empty() ? "(unknown)" : dest.hostname_) +
                                 "\n" + "Log line format: [IWEF]mmdd hh:mm:ss.mmm threadid: msg\n" + kRule;
            fwrite(header.data(), 1, header.size(), file_);
            file_length_ += static_cast<uint32_t>(header.size());
            bytes_since_flush_ += static_cast<uint32_t>(header.size());
        }
    }

    int64_t now = env.now_us();
    // While the disk was found full, lines are dropped until the flush deadline passes. The line
    // that finds it passed is dropped too, and the one after it is written.
    if (controller.stop_writing_) {
        if (now >= next_flush_time_) controller.stop_writing_ = false;
        return;
    }
    // Cleared so that an ENOSPC left by an earlier call is not taken for this write's. Output is
    // buffered, so the error shows when the buffer drains.
    errno = 0;
    // SendToLog offers a line to several destinations; this test lets the one at the minimum
    // severity write it, so it appears once in the file.
    if (severity_ == controller.min_log_level_) {
        fwrite(message, 1, static_cast<size_t>(message_len), file_);
        if (cfg.stopWhenDiskFull && errno == ENOSPC) {
            controller.stop_writing_ = true;
            return;
        }
        file_length_ += static_cast<uint32_t>(message_len);
        bytes_since_flush_ += static_cast<uint32_t>(message_len);
    }
    if (force_flush || bytes_since_flush_ >= kFlushBytes || now >= next_flush_time_) FlushUnlocked(now);
}

}  // namespace google
}  // namespace IVW
