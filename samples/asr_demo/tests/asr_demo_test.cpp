// The grammar-recognition sample against the stand-in speech-client library: how a file is cut
// into writes, what a failed login or grammar build gives back (always logged out), that a failed
// run shows no earlier session's text, and how the result buffer grows.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "asr_demo.h"
#include "micbridge.h"

namespace fs = std::filesystem;

namespace {

const char kGrammar[] =
    "#BNF+IAT 1.0 UTF-8;\n!grammar call;\n!slot <move>;\n!start <cmd>;\n<cmd>:<move>;\n"
    "<move>:向前|向后;\n";

class AsrDemo : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("asr_demo_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        journal_ = (dir_ / "journal.txt").string();
        setenv("CORVANE_RZT_JOURNAL", journal_.c_str(), 1);
        grammar_ = (dir_ / "call.bnf").string();
        std::ofstream(grammar_) << kGrammar;
    }
    void TearDown() override { fs::remove_all(dir_); }
    void script(const std::string& text) {
        static int n = 0;  // a new text each time: the library starts its sessions afresh
        std::string path = (dir_ / "script.txt").string();
        std::ofstream(path) << "# " << ++n << "\n" << text;
        setenv("CORVANE_RZT_SCRIPT", path.c_str(), 1);
    }
    std::string audio(size_t bytes) {
        std::string path = (dir_ / ("audio_" + std::to_string(bytes) + ".pcm")).string();
        std::ofstream(path, std::ios::binary) << std::string(bytes, '\x11');
        return path;
    }
    std::vector<std::string> journal(const std::string& prefix = "") {
        std::ifstream in(journal_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
        return lines;
    }
    Recognise_Result run(const std::string& file, const std::string& grammar) {
        fs::remove(journal_);
        return deal_with(file.c_str(), "fo|/res/common.jet", "/res/GrmBuilld", grammar.c_str(), "contact");
    }
    fs::path dir_;
    std::string journal_, grammar_;
};

TEST_F(AsrDemo, AFileIsWrittenAsOnePieceAheadOfTheRestWhenLongEnough) {
    script("session result=<rawtext>向前</rawtext>\n");
    struct Row {
        size_t bytes;
        std::vector<std::string> writes;
    } rows[] = {
        {20000, {" 6400 1", " 13600 2", " 0 4"}},
        {12800, {" 6400 1", " 6400 2", " 0 4"}},
        {12799, {" 12799 1", " 0 4"}},
    };
    for (const Row& row : rows) {
        Recognise_Result r = run(audio(row.bytes), grammar_);
        EXPECT_TRUE(r.whether_recognised) << row.bytes;
        EXPECT_STREQ(r.whole_content, "<rawtext>向前</rawtext>");
        EXPECT_STREQ(r.fail_reason, "\xe3\x80\x80");
        std::vector<std::string> writes = journal("QISRAudioWrite");
        ASSERT_EQ(writes.size(), row.writes.size()) << row.bytes;
        for (size_t i = 0; i < writes.size(); ++i)
            EXPECT_NE(writes[i].find(row.writes[i]), std::string::npos) << writes[i];
        // The session named the grammar the build called back with, and the login the sample's id.
        std::vector<std::string> begun = journal("QISRSessionBegin");
        ASSERT_EQ(begun.size(), 1u);
        EXPECT_NE(begun[0].find("local_grammar = call, "), std::string::npos) << begun[0];
        EXPECT_NE(journal("KTWLogin")[0].find("params=appid = a7c3f08b, work_dir = ."), std::string::npos);
        EXPECT_EQ(journal("KTWLogout").size(), 1u);
    }
    EXPECT_EQ(whole_result, asr_result_text());
    EXPECT_TRUE(journal("misuse").empty());
}

// Whatever fails, the record says why and the sample logs out; a build that never calls back is
// given up after its bound; a failing run leaves no earlier text.
TEST_F(AsrDemo, FailuresAreReportedAndAlwaysLoggedOut) {
    grammar_build_wait_ms = 900;
    const std::string file = audio(12799);
    script("session result=<rawtext>earlier</rawtext>\n");
    ASSERT_STREQ(run(file, grammar_).whole_content, "<rawtext>earlier</rawtext>");
    struct Row {
        const char* name;
        std::string script;
        std::string grammar;
        std::string file;
        const char* reason;
        bool built;  // the build was asked for
    } rows[] = {
        {"login fails", "login 10407\n", grammar_, file, "login error", false},
        {"no grammar file", "", (dir_ / "missing.bnf").string(), file, "build_grammar_error", false},
        {"build refused", "build 23002\n", grammar_, file, "build_grammar_error", true},
        {"build fails later", "build 0 23001\n", grammar_, file, "build_grammar_error", true},
        {"build never ends", "build 0 none\n", grammar_, file, "build_grammar_error", true},
        {"no audio file", "session result=<rawtext>x</rawtext>\n", grammar_, (dir_ / "missing.pcm").string(),
         "recognise_error", true},
        {"fetch fails", "session error=10118\n", grammar_, file, "recognise_error", true},
    };
    for (const Row& row : rows) {
        script(row.script);
        Recognise_Result r = run(row.file, row.grammar);
        EXPECT_FALSE(r.whether_recognised) << row.name;
        EXPECT_STREQ(r.fail_reason, row.reason) << row.name;
        EXPECT_EQ(journal("KTWLogout").size(), 1u) << row.name;
        EXPECT_EQ(journal("QISRBuildGrammar").size(), row.built ? 1u : 0u) << row.name;
        EXPECT_STREQ(asr_result_text(), "") << row.name;  // nothing of the earlier session
        EXPECT_STREQ(whole_result, " ") << row.name;
    }
    // A recogniser that answers nothing: recognised, with " ".
    script("session empty\n");
    Recognise_Result r = run(file, grammar_);
    EXPECT_TRUE(r.whether_recognised);
    EXPECT_STREQ(r.whole_content, " ");
    grammar_build_wait_ms = 10000;
}

TEST(AsrDemoResults, TwoLargePiecesGrowTheBufferByOneStep) {
    testing::internal::CaptureStdout();
    on_speech_begin();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), ">>>>>正在识别\n");
    EXPECT_EQ(asr_result_buffer_size(), 4096);
    const std::string a(3000, 'a'), b(3000, 'b');
    on_result(a.c_str(), false);
    EXPECT_EQ(asr_result_buffer_size(), 4096);
    on_result(nullptr, false);
    on_result(b.c_str(), true);
    EXPECT_EQ(asr_result_buffer_size(), 8192);
    EXPECT_EQ(std::string(asr_result_text()), a + b);
    EXPECT_EQ(whole_result, asr_result_text());
}

}  // namespace
