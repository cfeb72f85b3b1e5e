// What the two scripted engine doubles (cae_double, ivw_double) share: reading their scripts,
// and marking their objects in use so that calls overlapping on one object are reported.
#ifndef CORVANE_APP_TESTS_DOUBLE_SUPPORT_H
#define CORVANE_APP_TESTS_DOUBLE_SUPPORT_H

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace double_support {

// Hands each script line that holds a command ('#' starts a comment) to
// onCommand(command, rest of the line), which returns false for a command it does not know;
// such lines are reported on stderr under the double's name.
template <class OnCommand>
void ForEachScriptCommand(const std::string& text, const char* who, OnCommand onCommand) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line.substr(0, line.find('#')));
        std::string cmd;
        if (!(in >> cmd)) continue;
        if (!onCommand(cmd, in)) fprintf(stderr, "%s: unknown script line: %s\n", who, line.c_str());
    }
}

// The first call loads the script in the file named by the environment variable env, if any;
// later calls, and calls after a script was given directly (loaded set), do nothing.
template <class Load>
void LoadEnvScriptOnce(bool& loaded, const char* env, Load load) {
    if (loaded) return;
    loaded = true;
    const char* path = getenv(env);
    if (path == nullptr) return;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    load(text.str());
}

// An object's in-use marks.
struct CallMarks {
    std::atomic<int> nBusy{0};
    unsigned nCalls = 0;  // plain on purpose: unserialised calls on one object are a data race here
};

// Marks an object in use for the duration of one call. A call that finds it in use already is
// counted in overlaps (under lock) and announced on stdout with overlapLine.
class InUse {
public:
    InUse(CallMarks& marks, std::mutex& lock, int& overlaps, const char* overlapLine) : m_marks(marks) {
        ++m_marks.nCalls;
        if (m_marks.nBusy.exchange(1) != 0) {
            std::lock_guard<std::mutex> lk(lock);
            ++overlaps;
            printf("%s\n", overlapLine);
            fflush(stdout);
        }
    }
    ~InUse() { m_marks.nBusy = 0; }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

private:
    CallMarks& m_marks;
};

}  // namespace double_support

#endif
