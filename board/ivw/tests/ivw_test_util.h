// Shared by the engine foundation tests: a temporary working folder (the engine's default paths
// are relative) and a logging set-up with a fixed clock, thread, process and host.
#ifndef IVW_TEST_UTIL_H
#define IVW_TEST_UTIL_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/logging.h"

namespace ivw_test {

// 2024-03-05 09:07:03.045 UTC.
const int64_t kStartUs = 1709629623LL * 1000000 + 45000;

struct FakeClock {
    static int64_t now_us;
    static int64_t now() { return now_us; }
    static unsigned long thread() { return 1026; }
    static int pid;
    static int process() { return pid; }
    static std::string host;
    static bool host_name(std::string& name) {
        name = host;
        return !host.empty();
    }
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Lines of a text, each without its newline.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Runs each test in a fresh temporary folder.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        old_cwd_ = cwd;
        char tmpl[] = "/tmp/ivw_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_;

private:
    std::string old_cwd_;
};

// Logging in a temporary folder at a fixed time (UTC), thread 1026, process 812, host "boardhost".
// Tests change GlogCfg fields directly: the record is built once per process.
class LogTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        umask(022);
        FakeClock::now_us = kStartUs;
        FakeClock::pid = 812;
        FakeClock::host = "boardhost";
        IVW::google::LogEnvironment env = {FakeClock::now, FakeClock::thread, FakeClock::process, FakeClock::host_name};
        IVW::google::SetLogEnvironment(env);
        saved_cfg_ = new IVW::google::GlogCfg(IVW::google::GlogCfg::get_inst());
        IVW::google::glog_internal_namespace_::UtilitesHelper::get_inst().pid_ = 812;
        IVW::google::LogDestination::get_inst().hostname_.clear();
        IVW::google::GlobalLogController::get_inst().stop_writing_ = false;
        IVW::google::GlobalLogController::get_inst().min_log_level_ = 4;
    }
    void TearDown() override {
        IVW::google::ShutdownGoogleLogging();
        IVW::google::GlogCfg::get_inst() = *saved_cfg_;
        delete saved_cfg_;
        IVW::google::ResetLogEnvironment();
        TempDirTest::TearDown();
    }
    // What wIvwInitialize does for a level of 0 to 3.
    void open_log(int level, const char* path = "./log/ivw.log") {
        IVW::google::InitGoogleLogging("ivw");
        IVW::google::LogDestination::SetLogDestination(level, path);
    }
    // Closes the log (flushing it) and returns the live file's lines after the five header lines.
    std::vector<std::string> logged_lines(const char* path = "./log/ivw.log") {
        IVW::google::ShutdownGoogleLogging();
        std::vector<std::string> lines = lines_of(read_file(path));
        if (lines.size() >= 5) lines.erase(lines.begin(), lines.begin() + 5);
        return lines;
    }
    // Starts a log holding only what follows.
    void fresh_log() {
        remove("./log/ivw.log");
        open_log(0);
    }
    // Whether a line holding text was logged since the log was opened (closes the log).
    bool logged(const std::string& text) {
        for (const std::string& l : logged_lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    const char* prefix_ = "[ERROR][2024/03/05-09:07:03 045][Tx01026] ";

private:
    IVW::google::GlogCfg* saved_cfg_ = nullptr;
};

}  // namespace ivw_test

#endif
