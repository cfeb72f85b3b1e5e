// The SDK's log call: every SDK class logs through xelu::Logger::printLog with a level, a tag naming
// the class and the source line. Lines go to the process logger once one is installed; until then,
// and for levels outside 0-3, nothing is written. Callers never learn of a failure.
#pragma once

#include <string>

namespace xelu {

// Receives finished lines; installed by the process logger (and by tests). Called under the logger
// lock, one line at a time.
class LogSink {
public:
    virtual ~LogSink();
    // net: the line's channel (false the process channel); level: "I", "D", "W" or "E".
    virtual void writeLine(bool net, const char* level, const std::string& tag, int line, const char* text) = 0;
};

class Logger {
public:
    enum Level { LEVEL_INFO = 0, LEVEL_DEBUG = 1, LEVEL_WARN = 2, LEVEL_ERROR = 3, LEVEL_OFF = 4 };
    // The formatted text of one line holds at most LINE_BUFFER_SIZE - 2 characters.
    static constexpr int LINE_BUFFER_SIZE = 20480;

    // net false: the process log, written when level >= the process log level (0 until set);
    // net true: the session log, written when level >= the network log level (4, off, until set).
    static void printLog(bool net, int level, const char* tag, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));
    static void printLogStr(bool net, int level, const std::string& tag, int line, const char* format, ...)
        __attribute__((format(printf, 5, 6)));

    static void setLogLevel(int level);
    static int getLogLevel();
    // Only the threshold; opening and closing the process logger belongs to the logger itself.
    static void setNetLogLevel(int level);
    static int getNetLogLevel();

    // Installs the process logger's sink (null: none, nothing is written); returns the previous one.
    // Once this returns, the previous sink receives no further line.
    static LogSink* installSink(LogSink* sink);
};

}  // namespace xelu
