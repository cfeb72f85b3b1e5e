/*
 * Filters, formats and hands log lines to one installed sink. The thresholds are atomics read
 * without the lock, so a suppressed line costs neither formatting nor waiting; the lock is taken
 * only around the sink call.
 */
#include "logger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace xelu {

namespace {

std::atomic<int> gLogLevel{Logger::LEVEL_INFO};
std::atomic<int> gNetLogLevel{Logger::LEVEL_OFF};
// The logger lock: guards gSink and serialises the lines handed to it.
std::mutex gLoggerMutex;
LogSink* gSink = nullptr;

const char* const kLevelLetters[] = {"I", "D", "W", "E"};

void printLine(bool net, int level, const char* tag, size_t tagLength, int line, const char* format, va_list args) {
    // Also keeps the index into kLevelLetters within 0 to 3.
    if (level < Logger::LEVEL_INFO || level > Logger::LEVEL_ERROR) {
        return;
    }
    if (level < (net ? gNetLogLevel.load() : gLogLevel.load())) {
        return;
    }
    // One character short of the buffer, as the line's consumers expect.
    char text[Logger::LINE_BUFFER_SIZE];
    // The size passed is 20479 and includes the terminator, so longer text is cut to 20478
    // characters.
    vsnprintf(text, sizeof(text) - 1, format, args);
    std::lock_guard<std::mutex> lock(gLoggerMutex);
    if (gSink != nullptr) {
        // Runs with the non-recursive logger lock held, so writeLine must not log or install a
        // sink itself.
        gSink->writeLine(net, kLevelLetters[level], std::string(tag, tagLength), line, text);
    }
}

}  // namespace

LogSink::~LogSink() = default;

void Logger::printLog(bool net, int level, const char* tag, int line, const char* format, ...) {
    if (tag == nullptr) {
        tag = "";
    }
    va_list args;
    va_start(args, format);
    printLine(net, level, tag, strlen(tag), line, format, args);
    va_end(args);
}

void Logger::printLogStr(bool net, int level, const std::string& tag, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    printLine(net, level, tag.data(), tag.size(), line, format, args);
    va_end(args);
}

void Logger::setLogLevel(int level) { gLogLevel.store(level); }

int Logger::getLogLevel() { return gLogLevel.load(); }

void Logger::setNetLogLevel(int level) { gNetLogLevel.store(level); }

int Logger::getNetLogLevel() { return gNetLogLevel.load(); }

// Waits for a writeLine in progress, so the caller may dispose of the returned sink afterwards.
// Ownership stays with the caller.
LogSink* Logger::installSink(LogSink* sink) {
    std::lock_guard<std::mutex> lock(gLoggerMutex);
    LogSink* previous = gSink;
    gSink = sink;
    return previous;
}

}  // namespace xelu
