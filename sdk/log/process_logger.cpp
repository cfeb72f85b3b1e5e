/*
 * Carries log lines from the calling threads to a file and to a ring buffer in shared memory.
 * ProcessSink stamps and builds each line under gMutex and posts it; on the logger thread
 * LogHandler gives net lines to the LogFile and the others to the ring. Locks are taken in one
 * order: the log call's, gMutex, then the logger's mMutex. initLogger makes the logger once and
 * closeLogger takes it away, after which lines are dropped until the next initLogger.
 */
#include "process_logger.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <vector>

#include "clocks.h"
#include "file_util.h"
#include "logger.h"
#include "rzt_config.h"
#include "xelu_setting.h"
#include "xelu_util.h"

namespace xelu {

namespace {

constexpr int32_t kHeaderSize = 12;
// Read and written by its owner only.
constexpr mode_t kMapFileMode = S_IRUSR | S_IWUSR;
constexpr int32_t kTagFieldWidth = 32;
const char* const kBanner = "================================================================\n";

// The logger mutex: guards the logger pointer and the settings below, and serialises line building.
std::mutex gMutex;
// The logger, guarded by gMutex. Its holder is never destroyed: SDK threads may still log while the
// process exits, and the logger (held back by its handler until close) stays reachable until then.
android::StrongRef<ProcessLogger>& theLogger() {
    static auto* const logger = new android::StrongRef<ProcessLogger>();
    return *logger;
}
int32_t gSizeLimit = ProcessLogger::DEFAULT_SIZE_LIMIT;
std::string gLogDir;
std::string gConfigDir;
std::string gFileName = ProcessLogger::DEFAULT_FILE_NAME;
// Atomic because the logger thread reads it without gMutex.
std::atomic<void (*)()> gRingCopyHook{nullptr};
bool gHaveFields = false;
ProcessLogger::LineFields gFields;

// Handed every passing line by the log call, under the log call's lock (taken before gMutex).
class ProcessSink : public LogSink {
public:
    void writeLine(bool net, const char* level, const std::string& tag, int line, const char* text) override {
        // Held until the line is posted, so lines queue in the order of their stamps.
        std::lock_guard<std::mutex> lock(gMutex);
        if (theLogger().get() == nullptr) {
            return;
        }
        const std::string time = gHaveFields ? gFields.time : getLocalTimeString();
        const uint32_t pid = gHaveFields ? gFields.pid : static_cast<uint32_t>(getpid());
        const uint32_t tid = gHaveFields ? gFields.tid : static_cast<uint32_t>(getThreadId());
        theLogger()->post(net, ProcessLogger::buildLine(net, level, tag, line, text, time, pid, tid));
    }
};

ProcessSink gSink;
std::once_flag gSinkInstalled;

// Holds its waiter until the logger thread has reached it.
class SyncMark : public android::RefBase {
public:
    void done() {
        std::lock_guard<std::mutex> lock(mLock);
        mDone = true;
        mCondition.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mLock);
        mCondition.wait(lock, [this] { return mDone; });
    }

private:
    std::mutex mLock;
    std::condition_variable mCondition;  // notified under mLock when mDone is set
    bool mDone = false;                  // guarded by mLock
};

}  // namespace

void LogRingBuffer::init(int32_t size) {
    capacity = size;
    readOffset = 0;
    writeOffset = 0;
}

int32_t LogRingBuffer::write(const char* bytes, int32_t start, int32_t length) {
    // The offsets come from a file another process may write: out-of-range values count as full.
    const int32_t read = readOffset;
    // Each offset is read once, so the checks and the copy use the same values even if the other
    // process changes them meanwhile.
    const int32_t written = writeOffset;
    if (capacity <= 0 || read < 0 || read >= capacity || written < 0 || written >= capacity || length <= 0) {
        return 0;
    }
    // Adding capacity keeps the difference from going negative: with capacity 10, read 7 and
    // written 2, used is 5 and free is 4.
    const int32_t used = (written - read + capacity) % capacity;
    // One byte stays unused; a ring filled to the last byte would have equal offsets and look
    // empty.
    const int32_t free = capacity - used - 1;
    if (free <= 0) {
        return 0;
    }
    const int32_t n = length < free ? length : free;
    // With capacity 10, written 8 and n 4, two bytes go to the end and two to the start, and the
    // offset becomes 2.
    if (written + n > capacity) {
        const int32_t first = capacity - written;
        memcpy(data + written, bytes + start, first);
        memcpy(data, bytes + start + first, n - first);
    } else {
        memcpy(data + written, bytes + start, n);
    }
    writeOffset = (written + n) % capacity;
    return n;
}

void ProcessLogger::setLineFields(const LineFields* fields) {
    std::lock_guard<std::mutex> lock(gMutex);
    gHaveFields = fields != nullptr;
    if (fields != nullptr) {
        gFields = *fields;
    }
}

std::string ProcessLogger::buildLine(bool net, const char* letter, const std::string& tag, int sourceLine,
                                     const char* text, const std::string& time, uint32_t pid, uint32_t tid) {
    char suffix[32];
    snprintf(suffix, sizeof(suffix), "(line %d)", sourceLine);
    const size_t keep = kTagFieldWidth - strlen(suffix);
    std::string field = tag.substr(0, keep) + suffix;
    if (field.size() < static_cast<size_t>(kTagFieldWidth)) {
        field.append(kTagFieldWidth - field.size(), ' ');
    }
    char ids[48];
    snprintf(ids, sizeof(ids), "[P0x%08x] [T0x%08x] ", pid, tid);
    std::string line;
    line.reserve(time.size() + field.size() + strlen(text) + 64);
    line.append("[").append(time).append("] ").append(ids).append(letter).append("/");
    line.append(field).append(":").append(text).append("\n");
    // The ring stores no lengths, so each line bound for it carries its own end mark.
    if (!net) {
        line.append("##end##");
    }
    return line;
}

int32_t ProcessLogger::sizeLimitFor(int32_t configured) {
    // -1 is LogFile's sign for no limit; other values below the minimum, negative ones too, are
    // raised to it.
    if (configured == -1) {
        return -1;
    }
    return configured < MIN_SIZE_LIMIT ? MIN_SIZE_LIMIT : configured;
}

void ProcessLogger::initLogger(const std::string& dir, bool keepLevel) {
    std::call_once(gSinkInstalled, [] { Logger::installSink(&gSink); });
    std::lock_guard<std::mutex> lock(gMutex);
    if (theLogger().get() != nullptr) {
        return;
    }
    gLogDir = !dir.empty() ? dir : std::string(getXELUDir()) + "log" + "/";
    RztConfig& config = RztConfig::getInstance();
    config.load();
    gConfigDir = config.getDir();
    // setNetLogLevel has already set the level its caller asked for, which the configured one must
    // not replace.
    if (!keepLevel) {
        Logger::setNetLogLevel(config.getInt("logger", "xelu-level", Logger::LEVEL_OFF));
    }
    gSizeLimit = sizeLimitFor(config.getInt("logger", "xelu-maxsize", DEFAULT_SIZE_LIMIT));
    std::string filePath;
    // A higher level leaves filePath empty, and the logger then has no log file.
    if (Logger::getNetLogLevel() <= Logger::LEVEL_ERROR) {
        gFileName = config.getString("logger", "xelu-file", gFileName);
        filePath = gConfigDir + gFileName;
    }
    theLogger() = new ProcessLogger(gLogDir + MAP_FILE_NAME, filePath, gSizeLimit);
}

void ProcessLogger::closeLogger() {
    android::StrongRef<ProcessLogger> closing;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Taken out under the lock but closed after it, so log calls are not held up by the
        // closing.
        closing = theLogger();
        theLogger() = android::StrongRef<ProcessLogger>();
    }
    if (closing.get() != nullptr) {
        closing->close();
    }
}

void ProcessLogger::setLogLevel(int32_t level) { Logger::setLogLevel(level); }

void ProcessLogger::setNetLogLevel(int32_t level) {
    const int32_t old = Logger::getNetLogLevel();
    Logger::setNetLogLevel(level);
    if (level == Logger::LEVEL_OFF) {
        closeLogger();
        return;
    }
    // A logger made while the level was off has no file, so it is closed and made anew below.
    if (old == Logger::LEVEL_OFF) {
        closeLogger();
    }
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        // Copied out because initLogger locks gMutex itself, and a std::mutex cannot be locked
        // twice by one thread.
        dir = gLogDir;
    }
    initLogger(dir, true);
}

bool ProcessLogger::sync() {
    android::StrongRef<SyncMark> mark(new SyncMark());
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (theLogger().get() == nullptr) {
            return false;
        }
        std::lock_guard<std::mutex> own(theLogger()->mMutex);
        if (theLogger()->mHandler.get() == nullptr) {
            return false;
        }
        // Queued behind the lines posted so far, so its turn comes when they have been handled.
        theLogger()->mHandler->sendMessage(Message(LogHandler::WHAT_SYNC, 0, 0, std::string(), mark));
    }
    // Waits without the locks: the logger thread needs mMutex in writeRing to get as far as the
    // mark.
    mark->wait();
    return true;
}

void ProcessLogger::setRingCopyHook(void (*hook)()) { gRingCopyHook.store(hook); }

LogRingBuffer* ProcessLogger::ringForTest(int32_t* mappedLength) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (theLogger().get() == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> own(theLogger()->mMutex);
    if (mappedLength != nullptr) {
        *mappedLength = theLogger()->mMappedLength;
    }
    return theLogger()->mRing;
}

ProcessLogger::ProcessLogger(const std::string& mapPath, const std::string& filePath, int32_t sizeLimit) {
    FileUtil::makeDirs(mapPath);
    // The ring carries the process's log lines: its reader runs as the same user, nobody else needs it.
    const int fd = ::open(mapPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kMapFileMode);
    if (fd < 0) {
        printf("%s\n", strerror(errno));
    } else {
        // A ring left by an earlier run keeps the mode it was made with until it is narrowed here.
        (void)fchmod(fd, kMapFileMode);
        const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
        // Rounds up to whole pages: 5000 bytes with pages of 4096 become 8192.
        const int32_t length = static_cast<int32_t>((kHeaderSize + LogRingBuffer::CAPACITY + page - 1) / page * page);
        const std::vector<char> zeros(length, 0);
        // The file must have its full length before it is mapped, since touching pages past its
        // end raises SIGBUS. If the write falls short, mRing stays null and ring lines are
        // dropped.
        if (::write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(length)) {
            void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (mapped == MAP_FAILED) {
                printf("%s\n", strerror(errno));
            } else {
                mMappedLength = length;
                mRing = static_cast<LogRingBuffer*>(mapped);
                mRing->init(LogRingBuffer::CAPACITY);
            }
        }
        ::close(fd);
    }
    if (!filePath.empty() && FileUtil::makeDirs(filePath)) {
        if (mLogFile.get() != nullptr) {
            mLogFile->close();
        }
        mLogFile = new LogFile(filePath, sizeLimit);
    }
    mThread = new HandlerThread("XELULogger");
    // The logger outlives every agent of the process.
    mThread->setProcessWide();
    // If the thread does not start, mHandler stays null and post drops every line.
    if (mThread->start(0) == 0) {
        // Handler and logger now hold each other; close breaks the cycle by clearing mHandler.
        mHandler = new LogHandler(android::StrongRef<ProcessLogger>(this), mThread->getLooper());
        const std::string banner = std::string(kBanner) + "Time " + getLocalTimeString() + "\n" + kBanner;
        mHandler->sendMessage(Message(LogHandler::WHAT_LINE, 1, 0, banner));
    }
}

ProcessLogger::~ProcessLogger() { close(); }

void ProcessLogger::post(bool net, const std::string& line) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mHandler.get() != nullptr) {
        mHandler->sendMessage(Message(LogHandler::WHAT_LINE, net ? 1 : 0, 0, line));
    }
}

void ProcessLogger::writeRing(const std::string& line) {
    // Under the logger's mutex, so close cannot unmap the ring during the copy.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRing != nullptr && !line.empty()) {
        if (void (*hook)() = gRingCopyHook.load()) {
            hook();
        }
        // Whatever the ring cannot take is lost; the logger thread does not wait for a reader.
        mRing->write(line.data(), 0, static_cast<int32_t>(line.size()));
    }
}

void ProcessLogger::close() {
    // Keeps the handler alive until mMutex is released. It may hold the last reference to the
    // logger, whose destructor would otherwise run, and lock mMutex again, inside the locked
    // block.
    android::StrongRef<LogHandler> handler;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mHandler.get() != nullptr) {
            mHandler->removeMessages(LogHandler::WHAT_LINE);
            handler = mHandler;
            mHandler = android::StrongRef<LogHandler>();
        }
        if (mThread.get() != nullptr) {
            mThread->requestExit();
        }
        // Cleared after unmapping, so that writeRing skips it and a second close, from the
        // destructor, does nothing here.
        if (mRing != nullptr) {
            munmap(mRing, mMappedLength);
            mRing = nullptr;
        }
    }
}

void LogHandler::handleMessage(const Message& message) {
    if (message.what == WHAT_SYNC) {
        static_cast<SyncMark*>(message.obj.get())->done();
        return;
    }
    if (message.intArg1 != 0) {
        if (mLogger->mLogFile.get() != nullptr) {
            mLogger->mLogFile->write(message.str.data(), static_cast<uint32_t>(message.str.size()));
        }
    } else {
        mLogger->writeRing(message.str);
    }
}

}  // namespace xelu
