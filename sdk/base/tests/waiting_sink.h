// A log sink that keeps every line and lets a test wait for one: lines that read exactly a text, or
// with Match::Part lines that hold it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>

#include "capture_sink.h"

class WaitingSink : public CaptureSink {
public:
    enum class Match { Whole, Part };
    explicit WaitingSink(Match match = Match::Whole) : match_(match) {}
    ~WaitingSink() override { uninstall(); }
    void writeLine(bool net, const char* level, const std::string& tag, int line, const char* text) override {
        CaptureSink::writeLine(net, level, tag, line, text);
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
    // Lines whose text is text (holds it, with Match::Part).
    int count(const std::string& text) {
        int n = 0;
        for (const LoggedLine& line : lines()) {
            n += (match_ == Match::Part ? line.text.find(text) != std::string::npos : line.text == text) ? 1 : 0;
        }
        return n;
    }
    int countMatching(const std::string& pattern) {
        const std::regex re(pattern);
        int n = 0;
        for (const LoggedLine& line : lines()) n += std::regex_match(line.text, re) ? 1 : 0;
        return n;
    }
    // Waits until `times` lines are counted for text.
    bool waitFor(const std::string& text, int times = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        // count takes the base's lock inside this one; writeLine never holds both.
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count(text) >= times; });
    }
    // Waits until more than `seen` lines are logged, for at most `within`.
    bool waitMoreLines(std::size_t seen, std::chrono::milliseconds within) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, within, [&] { return lines().size() > seen; });
    }

private:
    const Match match_;
    std::mutex mutex_;
    std::condition_variable changed_;  // notified under mutex_ after each line
};
