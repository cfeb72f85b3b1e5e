// A script and a journal for the stand-in speech-client library, in a temporary folder of the test.
#pragma once

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

class RztScript {
public:
    RztScript() {
        char pattern[] = "/tmp/rzt_test_XXXXXX";
        if (mkdtemp(pattern) != nullptr) dir_ = pattern;
        journal_ = dir_ + "/journal.txt";
        setenv("CORVANE_RZT_JOURNAL", journal_.c_str(), 1);
    }
    ~RztScript() {
        std::string command = "rm -rf '" + dir_ + "'";
        (void)system(command.c_str());
    }
    const std::string& dir() const { return dir_; }
    // The stand-in reads the script again when its text changes; the test's name keeps texts apart.
    void set(const std::string& text) {
        std::string path = dir_ + "/script.txt";
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::ofstream(path) << "# " << (info ? info->name() : "") << "\n" << text;
        setenv("CORVANE_RZT_SCRIPT", path.c_str(), 1);
    }
    std::vector<std::string> journal() const {
        std::ifstream in(journal_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // Journal lines that start with prefix.
    std::vector<std::string> calls(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const std::string& line : journal()) {
            if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
        }
        return out;
    }
    size_t misuses() const { return calls("misuse:").size() + calls("script:").size(); }

private:
    std::string dir_;
    std::string journal_;
};
