// A log sink that keeps every line, for tests of what the SDK logs.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "logger.h"

struct LoggedLine {
    std::string level;
    std::string tag;
    int line;
    std::string text;
    std::chrono::steady_clock::time_point at{};  // when it was logged
};

class CaptureSink : public xelu::LogSink {
public:
    CaptureSink() { previous_ = xelu::Logger::installSink(this); }
    ~CaptureSink() override { uninstall(); }

    void writeLine(bool /*net*/, const char* level, const std::string& tag, int line, const char* text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back({level, tag, line, text, std::chrono::steady_clock::now()});
    }
    std::vector<LoggedLine> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

protected:
    // The sink this one replaced (a derived sink may hand lines on to it).
    xelu::LogSink* previous() const { return previous_; }
    // A derived sink calls this first in its destructor: the SDK's threads may still be logging, and
    // they must not reach members already destroyed (the logger lock holds them off once this returns).
    void uninstall() {
        if (installed_) {
            xelu::Logger::installSink(previous_);
            installed_ = false;
        }
    }

private:
    xelu::LogSink* previous_;
    bool installed_ = true;  // the owner's thread only
    std::mutex mutex_;
    std::vector<LoggedLine> lines_;  // guarded by mutex_
};
