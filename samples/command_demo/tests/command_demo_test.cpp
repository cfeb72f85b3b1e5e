// The voice-command demo: what it reads out of the recogniser's XML and announces, and, against
// the scripted board, a start-up through "still starting", wake-ups it must ignore, and one wake-up
// that records the streamed audio byte for byte and announces the movement recognised in it.
#include <gtest/gtest.h>
#include <cjson/cJSON.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "command_demo.h"
#include "scripted_board.h"

namespace fs = std::filesystem;
using board_test::BoardFrame;
using board_test::ScriptedBoard;

namespace {

// A local-grammar result as the recogniser writes it (well over 250 characters).
std::string Xml(const std::string& word, const std::string& confidence, const std::string& id = "65535") {
    // The confidence appears twice and show_result takes the first. The id has to stand behind it,
    // because the search for "id=" starts there.
    return "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\" ?><nlp><version>1.1</version><rawtext>" + word +
           "</rawtext><confidence>" + confidence +
           "</confidence><engine>local</engine><result><focus>move</focus><confidence>" + confidence +
           "</confidence><object><move id=\"" + id + "\">" + word +
           "</move></object></result><padding>....................................................</padding></nlp>";
}

// Rows sit on the limits of show_result: confidence 40 passes a minimum of 40 and 39 does not, 250
// bytes are too short, and the 36-letter word is cut to 31. The row without tags uses minimum 0,
// so it gets past the confidence check and shows that the word and id searches find nothing
// either.
TEST(ShowResult, ReadsEachFieldWithinItsSize) {
    struct Row {
        std::string text;
        int min;
        const char* word;
        int confidence, id;
    } rows[] = {
        {Xml("向前", "45"), 40, "向前", 45, 65535},
        {Xml("向前", "40"), 40, "向前", 40, 65535},
        {Xml("向前", "39"), 40, "", 39, 0},
        {Xml("向前", "45").substr(0, 250), 40, " ", 0, 0},  // 250 characters: no keyword
        {Xml("向前", "100"), 5, "向前", 10, 65535},         // the field holds two digits
        {Xml("abcdefghijklmnopqrstuvwxyz0123456789", "45", "123456789"), 40, "abcdefghijklmnopqrstuvwxyz01234", 45,
         1234567},
        {std::string(300, 'x'), 0, "", 0, 0},  // long, but no tags at all
        {Xml("向前", "45", ""), 40, "向前", 45, 0},
    };
    for (const Row& row : rows) {
        Effective_Result r = show_result(row.text.c_str(), row.min);
        EXPECT_STREQ(r.effective_word, row.word) << row.text;
        EXPECT_EQ(r.effective_confidence, row.confidence) << row.text;
        EXPECT_EQ(r.effective_id, row.id) << row.text;
    }
}

// Covers the ways out of command_demo_announce: a keyword with a movement, a keyword outside the
// table (printed, but nothing moves), a confidence one below the threshold, a text too short to
// hold a keyword, and a failed recognition.
TEST(Announce, TheMovementOnlyForAConfidentKeywordOfTheTable) {
    const std::string forward = ">>>>>执行运动指令中，小车正在向前走\n";
    const std::string low = ">>>>>关键字置信度较低，文本不予显示\n";
    struct Row {
        Recognise_Result result;
        std::string content;
        // Each text in shown must appear in the output and none in hidden may.
        std::vector<std::string> shown, hidden;
    } rows[] = {
        {{true, nullptr, ""}, Xml("向前", "40"), {">>>>>关键字识别结果: [ 向前 ]\n", forward}, {low}},
        {{true, nullptr, ""}, Xml("开门", "80"), {">>>>>关键字识别结果: [ 开门 ]\n"}, {">>>>>执行运动"}},
        {{true, nullptr, ""}, Xml("向前", "39"), {">>>>>关键字的置信度: [ 39 ]\n", low}, {forward}},
        {{true, nullptr, ""}, Xml("向前", "45").substr(0, 250), {">>>>>关键字的置信度: [ 0 ]\n", low}, {forward}},
        {{false, nullptr, "login error"},
         "",
         {">>>>>是否识别成功:　[ 否 ]\n", ">>>>>错误原因: [ login error ]\n"},
         {forward}},
    };
    for (Row& row : rows) {
        // Set only now, when the strings have their final place in the table; a pointer taken
        // earlier could be left dangling. The failed row keeps its null, which announce does not
        // read.
        if (row.result.whether_recognised) row.result.whole_content = row.content.data();
        testing::internal::CaptureStdout();
        command_demo_announce(&row.result);
        std::string out = testing::internal::GetCapturedStdout();
        for (const std::string& s : row.shown) EXPECT_NE(out.find(s), std::string::npos) << out;
        for (const std::string& s : row.hidden) EXPECT_EQ(out.find(s), std::string::npos) << out;
    }
    // Recognised but without a text: kept out of the table because the loop gives every recognised
    // row a pointer.
    Recognise_Result none = {true, nullptr, ""};
    testing::internal::CaptureStdout();
    command_demo_announce(&none);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(">>>>>未能检测到有效声音,请重试\n"), std::string::npos);
}

// Read as binary for byte-for-byte comparison. A file that cannot be opened gives "".
std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The number under key, or -12345 when the body is no JSON or has no such number, so a missing
// field fails the comparison. The value is copied out before the delete because item belongs to
// root.
int Number(const std::string& body, const char* key) {
    cJSON* root = cJSON_Parse(body.c_str());
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    int v = cJSON_IsNumber(item) ? item->valueint : -12345;
    cJSON_Delete(root);
    return v;
}

// The samples' tree as the demo sees it from its working folder, the scripted board beside it.
class Demo : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("command_demo_" + std::to_string(getpid()));
        fs::remove_all(root_);
        for (const char* d : {"samples/bin", "samples/audio", "samples/tmp", "samples/config", "config/rzt/res/asr"})
            fs::create_directories(root_ / d);
        // The start-up test expects exactly this text as the body of the configuration frame.
        std::ofstream(root_ / "samples/tmp/config.txt") << "[board]\nmode=demo\n";
        std::ofstream(root_ / "samples/config/call.bnf") << "#BNF+IAT 1.0 UTF-8;\n!grammar call;\n!start <cmd>;\n"
                                                            "<cmd>:向前|向后;\n";
        // The demo's paths are relative: from samples/bin, "../audio" and "../../config" both land
        // inside root_.
        ASSERT_EQ(chdir((root_ / "samples/bin").c_str()), 0);
        journal_ = (root_ / "journal.txt").string();
        setenv("CORVANE_RZT_JOURNAL", journal_.c_str(), 1);
        // Confidence 45, enough for the keyword to be shown and the movement announced.
        std::ofstream(root_ / "script.txt") << "session result=" << Xml("向前", "45") << "\n";
        setenv("CORVANE_RZT_SCRIPT", (root_ / "script.txt").c_str(), 1);
        // Comes after the chdir and the creation of the folders, since realpath resolves the
        // resource folder against the working folder at this moment.
        command_demo_settings();
    }
    void TearDown() override {
        // Leaves the tree before it is removed, so the process is not left in a deleted working
        // folder.
        if (chdir("/") != 0) ADD_FAILURE();
        fs::remove_all(root_);
    }
    fs::path root_;
    std::string journal_;
};

TEST_F(Demo, SettingsNameTheInstallationsResource) {
    EXPECT_STREQ(APPID, "b2e0d4a6");
    // Compared with the canonical path because the program resolves symbolic links too, and the
    // temporary folder may lie behind one.
    EXPECT_EQ(std::string(ASR_RES_PATH), "fo|" + fs::canonical(root_ / "config/rzt/res/asr").string() + "/common.jet");
    EXPECT_STREQ(GRM_FILE, "../config/call.bnf");
}

TEST_F(Demo, NoBoardGivesTheMessageAndMinusOne) {
    // Nothing creates this path, so start-up fails at opening the device and returns before the
    // protocol service is set up.
    setenv("CORVANE_USB_SIM", (root_ / "no-board").c_str(), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(command_demo_start(), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find(">>>>>无法打开麦克风设备，尝试重新插拔进行测试"),
              std::string::npos);
}

// One continuous session in which the steps build on each other: each next_frame takes the next
// frame the demo sent, so the checks must follow the order of sending.
TEST_F(Demo, BootsIgnoresBadWakeUpsAndRecordsOneCommand) {
    // The board: still starting until it has its configuration; 12 denoised blocks once recording starts.
    std::string streamed;
    // 37 * 1024 is a multiple of 256, so without i / 1024 all blocks would be alike. With it each
    // block is the one before plus 1 (byte 0 is 0, byte 1024 is 1), and a lost, repeated or
    // swapped block shows in the comparison.
    for (int i = 0; i < 12 * 1024; ++i) streamed.push_back(static_cast<char>((i * 37 + i / 1024) & 0xff));
    ScriptedBoard board((root_ / "usb").string());
    // The script holds streamed by reference; streamed is declared before the board and so
    // outlives it.
    board.set_script([&streamed](const BoardFrame& f, ScriptedBoard& b) {
        if (f.mod == SYSTEM_MODULE_ID && f.msg == VERSION_INFO && f.connection == 1)
            b.send_text(OPCODE_RESPONSE, SYSTEM_MODULE_ID, VERSION_INFO, R"({"status":1,"version":"1.1.3"})");
        if (f.mod == 4 && f.msg == 1)
            b.send_text(OPCODE_RESPONSE, SYSTEM_MODULE_ID, VERSION_INFO, R"({"status":0,"version":"1.1.3"})");
        if (f.mod == RECORD_MODULE_ID && f.msg == START_RECORD) {
            // The start is acknowledged first, then the audio follows in pieces of 1024 bytes,
            // just the length on_record accepts.
            b.answer_ok(f);
            for (size_t at = 0; at < streamed.size(); at += 1024)
                b.send(OPCODE_NOTIFICATION, RECORD_MODULE_ID, RECORD_DATA, streamed.data() + at, 1024);
        }
    });
    // The board is plugged in and named in the environment before command_demo_start opens the
    // device.
    board.plug();
    setenv("CORVANE_USB_SIM", board.path().c_str(), 1);
    ASSERT_EQ(command_demo_start(), 0);
    EXPECT_EQ(is_boot, 1);
    BoardFrame f;
    ASSERT_TRUE(board.next_frame(&f));
    EXPECT_EQ(f.mod, SYSTEM_MODULE_ID);
    ASSERT_TRUE(board.next_frame(&f));
    EXPECT_EQ(f.mod, 4);
    EXPECT_EQ(f.msg, 1);
    EXPECT_EQ(f.body, Contents("../tmp/config.txt"));

    // Beam 7 and angle 400 are no wake-up, nor is a text that does not end within its frame; the
    // status answer behind them shows they were handled.
    board.send_text(OPCODE_NOTIFICATION, WAKEUP_MODULE_ID, WAKEUP_RES, R"({"beam":7,"angle":90})");
    board.send_text(OPCODE_NOTIFICATION, WAKEUP_MODULE_ID, WAKEUP_RES, R"({"beam":1,"angle":400})");
    // size() leaves out the closing zero, so is_readable finds none in the frame and drops it,
    // although beam 2 and angle 90 would be a valid wake-up.
    const std::string unended = R"({"beam":2,"angle":90})";
    board.send(OPCODE_NOTIFICATION, WAKEUP_MODULE_ID, WAKEUP_RES, unended.data(), unended.size());
    board.send_text(OPCODE_RESPONSE, SYSTEM_MODULE_ID, VERSION_INFO, R"({"status":1,"version":"1.1.3"})");
    // Had one of the three been taken for a wake-up, its microphone frame would have come before
    // this one.
    ASSERT_TRUE(board.next_frame(&f));
    EXPECT_EQ(f.mod, 4);  // the configuration again
    // Loaded atomically because the receiving thread writes the flag.
    EXPECT_EQ(__atomic_load_n(&if_awake, __ATOMIC_ACQUIRE), 0);

    // Beam 2 at 90 degrees: microphone 4 at 270 degrees, LED 9 (the board's 11).
    board.send_text(OPCODE_NOTIFICATION, WAKEUP_MODULE_ID, WAKEUP_RES, R"({"beam":2,"angle":90})");
    ASSERT_TRUE(board.next_frame(&f));
    EXPECT_EQ(f.msg, SET_BEAM_WITHOUT_LED);
    EXPECT_EQ(Number(f.body, "beam"), 2);
    ASSERT_TRUE(board.next_frame(&f));
    EXPECT_EQ(f.msg, SET_LED);
    EXPECT_EQ(Number(f.body, "led"), 11);
    // No wait is needed: on_wakeup raises the flag before it sends the two frames just read.
    EXPECT_EQ(__atomic_load_n(&if_awake, __ATOMIC_ACQUIRE), 1);

    // One command of one second. Both are set before the call, which copies awake_count at its
    // start; if_awake is already 1, so it goes straight to recording.
    awake_count = 1;
    time_per_order = 1;
    testing::internal::CaptureStdout();
    command_demo_serve_wakeup();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(if_awake, 0);
    // The file is still there because a recording is removed only when the next command begins.
    EXPECT_EQ(Contents("../audio/pobu_deno.pcm"), streamed);
    ASSERT_TRUE(board.next_frame(&f));
    EXPECT_EQ(f.msg, START_RECORD);
    ASSERT_TRUE(board.next_frame(&f));
    EXPECT_EQ(f.msg, STOP_RECORD);
    EXPECT_NE(out.find(">>>>>关键字识别结果: [ 向前 ]\n>>>>>执行运动指令中，小车正在向前走\n"), std::string::npos)
        << out;
    // The recogniser got the file whole, as one piece.
    std::string journal = Contents(journal_);
    // 12 blocks of 1024 bytes make 12288, below the 12800 from which a file is written in two
    // pieces.
    EXPECT_NE(journal.find("QISRAudioWrite sim-isr-1 12288 1\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("KTWLogin user=(null) password=(null) params=appid = b2e0d4a6, work_dir = ."),
              std::string::npos);
    // command_demo_serve_wakeup leaves the device open, so the test closes what command_demo_start
    // opened.
    hid_close();
}

}  // namespace
