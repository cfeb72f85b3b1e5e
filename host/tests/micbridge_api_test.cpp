// The command API of libmicbridge as one table, each row driven through the stand-in USB link
// against a scripted board: result, status line on stdout, and the frames the board received.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_side.h"
#include "micbridge.h"
#include "scripted_board.h"

using board_test::BoardFrame;
using board_test::formatted;
using board_test::ScriptedBoard;
using namespace host_test;

namespace {

// Shorthands that keep the table rows short and still tie the expected results to the library's
// own symbols, so no error value is copied into this test.
constexpr int NOT_UP = MICBRIDGE_ERR_NOT_BOOTED;
constexpr int RANGE = MICBRIDGE_ERR_RANGE;
constexpr int OTHER = MICBRIDGE_ERR_OTHER;

// A frame the board must receive: JSON bodies are given compact and compared with what cJSON
// prints for them, NUL included; raw bodies byte for byte.
struct Frame {
    // The three header values in the order the rows give them. Each is compared separately, so a
    // failure shows which one differs.
    uint8_t opcode, mod, msg;
    // JSON bodies are written here without the closing NUL, which the comparison loop adds. Raw
    // bodies may hold zero bytes, which is why this is a std::string and not a C string.
    std::string body;
    // Selects the comparison: true rebuilds the expected text with cJSON and adds a NUL, false
    // takes the body as it stands.
    bool json;
};
// For messages whose body is a JSON object. The key order matters, since the comparison is of
// printed text and not of parsed objects.
Frame json(uint8_t op, uint8_t mod, uint8_t msg, const std::string& body) { return {op, mod, msg, body, true}; }
// With the body left out, the board must receive an empty payload: raw(REQ, 3, 1) accepts the
// status request only if nothing follows the header.
Frame raw(uint8_t op, uint8_t mod, uint8_t msg, const std::string& body = "") { return {op, mod, msg, body, false}; }
constexpr uint8_t REQ = OPCODE_REQUEST, RSP = OPCODE_RESPONSE, IND = OPCODE_INDICATION;

// An aggregate filled by position, so a new field belongs at the end with a default, as json_fails
// has. Anywhere else it would shift the values of the existing rows.
struct Row {
    const char* what;
    int boot;                   // is_boot during the call
    // Runs once, inside the loop, after the boot flag is set and while stdout is captured. What it
    // captures by reference must therefore outlive the loop, not just the building of the table.
    std::function<int()> call;  // the result, 0 for functions without one
    // Rows that test a body builder return the truth of a comparison instead of the library's
    // code, so 1 means that the builder returned 0 and the text matched.
    int result;
    // Looked for as a substring, so a row can give just the start of a long output, as "send = {"
    // does for the application text. The "-" is a marker and is never searched for.
    std::string says;           // text expected on stdout; "-" for nothing at all
    // An empty list is a check too: the call must send nothing, which the status request after
    // each row brings to light.
    std::vector<Frame> frames;  // what the board receives, in order
    bool json_fails = false;    // cJSON cannot allocate during the call
};

// As cJSON's allocation hook this makes building or printing an object fail at the first
// allocation. cJSON uses realloc only while both hooks are the standard functions, so no growth
// path gets round it.
void* no_memory(size_t) { return nullptr; }

// Byte i is (7i + 3) mod 251, which repeats every 251 bytes and so never in step with 512-byte
// blocks: offsets 0, 512 and 1024 hold 3, 73 and 143. Swapped or repeated blocks therefore show.
// Byte 143 is zero (7 * 143 + 3 = 4 * 251), so code that treats the data as a C string would stop
// there.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (char)((i * 7 + 3) % 251);
    return s;
}

// All tests of the suite share one open link and one scripted board, because the library keeps its
// connection and boot flag as process-wide state. A test must therefore set the boot flag it needs
// and read every frame it causes, or the next reader on the board's side gets the leftovers.
class MicbridgeApi : public ::testing::Test {
protected:
    // Runs once, before the first test. The directory comes first because the board's path lies
    // inside it, and the board is plugged before the link is opened on that path.
    static void SetUpTestSuite() {
        dir = new TempDir();
        board = new ScriptedBoard(dir->file("usb"));
        board->plug();
        ASSERT_NE(open_link(board->path()), nullptr);
        // Waits for the board's side of the connection as well, so the tests start with both ends
        // in place.
        ASSERT_TRUE(board->wait_connections(1));
        // The sizes sit on the edges of 512-byte blocks: 0 gives no block, 511 a single short one,
        // 1024 exactly two with no empty one after them, and 1300 two full ones and a rest of 276.
        for (size_t n : {0, 511, 1024, 1300}) {
            // The stream is a temporary, destroyed at the end of the statement, so the file is
            // flushed and closed before any test reads it.
            std::ofstream(dir->file("f" + std::to_string(n)), std::ios::binary) << pattern(n);
        }
    }
    // The reverse of the set-up: the library lets go of the link while the board still exists, and
    // the directory goes last because the board's path is inside it.
    static void TearDownTestSuite() {
        hid_close();
        delete board;
        delete dir;
    }
    // Only builds the path. The file exists just for the sizes written in the set-up, so a row
    // with a new size needs it added there.
    static std::string file(size_t n) { return dir->file("f" + std::to_string(n)); }

    // Static because googletest makes a new fixture object for each test, while these must last
    // from the suite's set-up to its tear-down, which owns and deletes them.
    static TempDir* dir;
    static ScriptedBoard* board;
};
TempDir* MicbridgeApi::dir = nullptr;
ScriptedBoard* MicbridgeApi::board = nullptr;

// Guards the other tests: with the system's libusb loaded instead, their calls would not reach the
// scripted board, and their failures would say little about the library.
TEST_F(MicbridgeApi, StandInLibusbIsLoaded) {
    EXPECT_TRUE(stand_in_loaded()) << "libusb comes from " << loaded_libusb_path();
}

// The rows run in order over one link. A wrong result or body is recorded and the table goes on,
// but a missing frame ends the test, since later reads could no longer be matched to their rows.
TEST_F(MicbridgeApi, CommandTable) {
    // Static, so the lambda of the package row can use it without capturing it. Its sizeof counts
    // the closing NUL, and that row expects the NUL on the wire too.
    static char request[] = "{\"name\":\"system.tar\"}";
    const std::string f1300 = pattern(1300);
    // Shared by the rows that write text. Each of them fills it and checks it within its own call,
    // so no row depends on what an earlier one left here.
    char out[MICBRIDGE_BODY_SIZE];

    // The angle rows fix sectors of 30 degrees centred on each LED: 16 to 45 give LED 1, 345 still
    // gives 11, and 346 wraps to 0. Wake angles are mirrored, 90 becoming 360 - 90 = 270, while 0
    // stays 0. The two beam readers agree on 6 - beam except at beam 0, which get_awake_mic_id
    // reports as 0 and whether_set_succeed as 6, so one cannot stand in for the other.
    const std::vector<Row> rows = {
        // status, streaming
        {"status", 0, [] { return get_system_status(); }, 0, "-", {raw(REQ, 3, 1)}},
        {"start denoised", 1, [] { return start_to_record_denoised_sound(); }, 0, ">>>>>开始录制降噪音频\n", {raw(REQ, 1, 1)}},
        {"start denoised, not up", 0, [] { return start_to_record_denoised_sound(); }, OTHER, ">>>>>麦克风未启动\n", {}},
        {"finish denoised", 1, [] { return finish_to_record_denoised_sound(); }, 0, ">>>>>停止录制降噪音频\n", {raw(REQ, 1, 3)}},
        {"finish denoised, not up", 0, [] { return finish_to_record_denoised_sound(); }, NOT_UP, ">>>>>麦克风未启动\n", {}},
        {"start raw", 1, [] { return start_to_record_original_sound(); }, 0, ">>>>>开始录制原始音频\n", {json(REQ, 1, 4, R"({"ori":1})")}},
        {"start raw, not up", 0, [] { return start_to_record_original_sound(); }, NOT_UP, ">>>>>麦克风未启动\n", {}},
        {"start raw, no JSON", 1, [] { return start_to_record_original_sound(); }, OTHER, "-", {}, true},
        {"finish raw", 1, [] { return finish_to_record_original_sound(); }, 0, ">>>>>停止录制原始音频\n", {json(REQ, 1, 4, R"({"ori":0})")}},
        {"finish raw, not up", 0, [] { return finish_to_record_original_sound(); }, NOT_UP, ">>>>>麦克风未启动\n", {}},
        // main microphone: host mic 0 is beam 0, the others 6 - mic
        {"mic 0", 1, [] { return set_major_mic_id(0); }, 0, "-", {json(REQ, 1, 8, R"({"beam":0})")}},
        {"mic 1, remembered", 1, [] { return set_major_mic_id(1) * 10 + major_mic_id; }, 1, "-", {json(REQ, 1, 8, R"({"beam":5})")}},
        {"mic 5", 1, [] { return set_major_mic_id(5); }, 0, "-", {json(REQ, 1, 8, R"({"beam":1})")}},
        {"mic 6", 1, [] { return set_major_mic_id(6); }, RANGE, ">>>>>麦克风id有误,请重新设置\n", {}},
        {"mic -1", 1, [] { return set_major_mic_id(-1); }, RANGE, ">>>>>麦克风id有误,请重新设置\n", {}},
        {"mic, not up", 0, [] { return set_major_mic_id(2); }, NOT_UP, ">>>>>麦克风未启动\n", {}},
        {"mic 2, no JSON: remembered all the same", 1, [] { return set_major_mic_id(2) * 10 + major_mic_id; }, OTHER * 10 + 2, "-", {}, true},
        {"get mic", 1, [] { return get_major_mic_id(); }, 0, "-", {raw(REQ, 1, 7)}},
        {"get mic, not up", 0, [] { return get_major_mic_id(); }, NOT_UP, ">>>>>麦克风未启动\n", {}},
        // LEDs: 8 - k up to 8, 20 - k above, 99 (all off) as -79
        {"led 0", 1, [] { return set_target_led_on(0); }, 0, "-", {json(REQ, 1, 9, R"({"led":8})")}},
        {"led 8", 1, [] { return set_target_led_on(8); }, 0, "-", {json(REQ, 1, 9, R"({"led":0})")}},
        {"led 9", 1, [] { return set_target_led_on(9); }, 0, "-", {json(REQ, 1, 9, R"({"led":11})")}},
        {"led 11", 1, [] { return set_target_led_on(11); }, 0, "-", {json(REQ, 1, 9, R"({"led":9})")}},
        {"led 99", 1, [] { return set_target_led_on(99); }, 0, "-", {json(REQ, 1, 9, R"({"led":-79})")}},
        {"led 12", 1, [] { return set_target_led_on(12); }, RANGE, ">>>>>灯光id有误,请重新设置\n", {}},
        {"led -1", 1, [] { return set_target_led_on(-1); }, RANGE, ">>>>>灯光id有误,请重新设置\n", {}},
        {"led, not up", 0, [] { return set_target_led_on(1); }, NOT_UP, "\n>>>>>麦克风未启动\n", {}},
        {"led, no JSON", 1, [] { return set_target_led_on(3); }, OTHER, "-", {}, true},
        {"beam and led", 1, [] { set_major_mic_led_on(3, 0); return 0; }, 0, "-", {json(REQ, 1, 5, R"({"beam":3,"led":8})")}},
        {"beam and led 99", 1, [] { set_major_mic_led_on(0, 99); return 0; }, 0, "-", {json(REQ, 1, 5, R"({"beam":0,"led":-79})")}},
        {"beam and bad led: silent", 1, [] { set_major_mic_led_on(3, 12); return 0; }, 0, "-", {}},
        {"beam and led, not up", 0, [] { set_major_mic_led_on(3, 1); return 0; }, 0, ">>>>>麦克风未启动\n", {}},
        {"beam and led, no JSON", 1, [] { set_major_mic_led_on(3, 1); return 0; }, 0, "-", {}, true},
        // angle and microphone to LED
        {"angle 0", 1, [] { return get_led_based_angle(0); }, 0, "-", {}},
        {"angle 15", 1, [] { return get_led_based_angle(15); }, 0, "-", {}},
        {"angle 16", 1, [] { return get_led_based_angle(16); }, 1, "-", {}},
        {"angle 45", 1, [] { return get_led_based_angle(45); }, 1, "-", {}},
        {"angle 46", 1, [] { return get_led_based_angle(46); }, 2, "-", {}},
        {"angle 345", 1, [] { return get_led_based_angle(345); }, 11, "-", {}},
        {"angle 346", 1, [] { return get_led_based_angle(346); }, 0, "-", {}},
        {"angle 359", 1, [] { return get_led_based_angle(359); }, 0, "-", {}},
        {"angle 360", 1, [] { return get_led_based_angle(360); }, RANGE, "\n>>>>>输入角度有误\n", {}},
        {"angle -1", 1, [] { return get_led_based_angle(-1); }, RANGE, "\n>>>>>输入角度有误\n", {}},
        {"angle, not up", 0, [] { return get_led_based_angle(10); }, NOT_UP, "\n>>>>>麦克风未启动\n", {}},
        {"mic 5 to led", 1, [] { return get_led_based_mic_id(5); }, 10, "-", {}},
        {"mic 6 to led", 1, [] { return get_led_based_mic_id(6); }, RANGE, "\n>>>>>输入麦克风编号有误\n", {}},
        {"mic to led, not up", 0, [] { return get_led_based_mic_id(1); }, NOT_UP, "\n>>>>>麦克风未启动\n", {}},
        // wake word: a response (2, 8) carrying the word and the threshold
        {"wake word", 1, [] { return set_awake_word("derid"); }, 0, "唤醒词是:derid;nCM:600\n",
         {json(RSP, 2, 8, R"({"keyword":"derid;nCM:600"})")}},
        {"wake word with quotes", 1, [] { return set_awake_word("a\"b"); }, 0, "唤醒词是:a\"b;nCM:600\n", {json(RSP, 2, 8, R"({"keyword":"a\"b;nCM:600"})")}},
        {"wake word, not up", 0, [] { return set_awake_word("derid"); }, NOT_UP, ">>>>>麦克风未启动\n", {}},
        {"wake word null", 1, [] { return set_awake_word(nullptr); }, OTHER, "-", {}},
        {"wake word too long for a body", 1, [] { return set_awake_word(std::string(5000, 'x').c_str()); }, RANGE, "唤醒词是:xxx", {}},
        {"wake word, no JSON", 1, [] { return set_awake_word("derid"); }, OTHER, "唤醒词是:derid;nCM:600\n", {}, true},
        // answer readers
        {"wake beam 0", 1, [] { return get_awake_mic_id(R"({"beam":0,"angle":0})", "beam"); }, 0, "-", {}},
        {"wake beam 1", 1, [] { return get_awake_mic_id(R"({"beam":1})", "beam"); }, 5, "-", {}},
        {"wake beam missing", 1, [] { return get_awake_mic_id(R"({"angle":1})", "beam"); }, 0, "-", {}},
        {"wake beam no JSON", 1, [] { return get_awake_mic_id("beam", "beam"); }, 0, "-", {}},
        {"wake beam, not up", 0, [] { return get_awake_mic_id(R"({"beam":1})", "beam"); }, NOT_UP, ">>>>>麦克风未启动\n", {}},
        {"wake angle 0", 1, [] { return get_awake_mic_angle(R"({"angle":0})", "angle"); }, 0, "-", {}},
        {"wake angle 90", 1, [] { return get_awake_mic_angle(R"({"angle":90})", "angle"); }, 270, "-", {}},
        {"wake angle missing", 1, [] { return get_awake_mic_angle("{}", "angle"); }, OTHER, "-", {}},
        {"wake angle, not up", 0, [] { return get_awake_mic_angle(R"({"angle":90})", "angle"); }, NOT_UP, ">>>>>麦克风未启动\n", {}},
        {"word taken", 1, [] { return whether_set_awake_word(R"({"errcode":0,"errstring":"ok"})", "x"); }, 0, "-", {}},
        {"word answered fail, code 0", 1, [] { return whether_set_awake_word(R"({"errcode":0,"errstring":"fail"})", "x"); }, 0, "-", {}},
        {"word refused", 1, [] { return whether_set_awake_word(R"({"errcode":30001,"errstring":"param error"})", "x"); }, RANGE, "-", {}},
        {"word answer no JSON", 1, [] { return whether_set_awake_word("", "x"); }, OTHER, "-", {}},
        {"word answer, not up", 0, [] { return whether_set_awake_word(R"({"errcode":0})", "x"); }, NOT_UP, ">>>>>麦克风未启动\n", {}},
        {"GET_BEAM beam 0 is mic 6", 0, [] { return whether_set_succeed(R"({"beam":0})", "beam"); }, 6, "-", {}},
        {"GET_BEAM beam 2", 0, [] { return whether_set_succeed(R"({"beam":2})", "beam"); }, 4, "-", {}},
        {"status 0", 0, [] { return whether_set_succeed(R"({"status":0,"version":"1.1.3"})", "status"); }, 0, "-", {}},
        {"errcode", 0, [] { return whether_set_succeed(R"({"errcode":30001})", "errcode"); }, 30001, "-", {}},
        {"succeed missing key", 0, [] { return whether_set_succeed("{}", "errcode"); }, OTHER, "-", {}},
        {"version", 0, [&out] { return get_protocol_version(R"({"status":0,"version":"1.1.3"})", out, sizeof out); }, 0, "-", {}},
        {"version missing", 0, [&out] { return get_protocol_version(R"({"status":0})", out, sizeof out); }, OTHER, "-", {}},
        {"version no JSON", 0, [&out] { return get_protocol_version("1.1.3", out, sizeof out); }, OTHER, "-", {}},
        {"software version", 0, [] { return std::string(get_software_version()) == "R-2.2" ? 0 : 1; }, 0, "-", {}},
        // body builders
        {"builder ori", 0, [&out] { return ori_audio_switch(out, 1) == 0 && formatted(R"({"ori":1})") == out; }, 1, "-", {}},
        {"builder beam+led", 1, [&out] { return set_mic_and_led_on(out, 2, 3) == 0 && formatted(R"({"beam":2,"led":3})") == out; }, 1, "-", {}},
        {"builder beam+led, not up", 0, [&out] { return set_mic_and_led_on(out, 2, 3); }, NOT_UP, ">>>>>麦克风未启动\n", {}},
        {"builder answer", 0, [&out] { return creat_package_recv_response(out, 30001, "param error") == 0 && formatted(R"({"errcode":30001,"errstring":"param error"})") == out; }, 1, "-", {}},
        {"builder answer too long", 0, [&out] { return creat_package_recv_response(out, 0, std::string(5000, 'e').c_str()); }, RANGE, "-", {}},
        {"builder answer null text", 0, [&out] { return creat_package_recv_response(out, 0, nullptr); }, OTHER, "-", {}},
        {"builder application", 0, [&out] { return send_application(out); }, 0, "send = {", {}},
        {"builder ori, no JSON", 0, [&out] { return ori_audio_switch(out, 1); }, OTHER, "-", {}, true},
        // files and packages: every byte goes out, in 512-byte blocks in mode 1
        {"file 1300 in blocks", 0, [this] { return send_file(file(1300).c_str(), 1); }, 1300, "-",
         {raw(IND, 4, 2, f1300.substr(0, 512)), raw(IND, 4, 2, f1300.substr(512, 512)), raw(IND, 4, 2, f1300.substr(1024))}},
        {"file 1024 in blocks", 0, [this] { return send_file(file(1024).c_str(), 1); }, 1024, "-",
         {raw(IND, 4, 2, pattern(1024).substr(0, 512)), raw(IND, 4, 2, pattern(1024).substr(512))}},
        {"file 511 in blocks", 0, [this] { return send_file(file(511).c_str(), 1); }, 511, "-", {raw(IND, 4, 2, pattern(511))}},
        {"empty file in blocks", 0, [this] { return send_file(file(0).c_str(), 1); }, 0, "-", {}},
        {"file whole", 0, [this] { return send_file(file(1300).c_str(), 0); }, 1300, "-", {raw(REQ, 4, 1, f1300)}},
        {"missing file", 0, [] { return send_file("/nonexistent/f", 1); }, OTHER, "open file error\n", {}},
        {"resource info", 0, [this] { send_resource_info(file(511).c_str(), 0); return 0; }, 0, "-", {raw(REQ, 4, 1, pattern(511))}},
        {"package answer", 0, [this] { send_resource(request, file(1300).c_str(), 1); return 0; }, 0, "-",
         {raw(RSP, 4, 5, std::string(request, sizeof request)), raw(IND, 4, 2, f1300.substr(0, 512)),
          raw(IND, 4, 2, f1300.substr(512, 512)), raw(IND, 4, 2, f1300.substr(1024)), raw(REQ, 4, 3)}},
        {"upgrade report acknowledged", 0, [] { whether_upgrade_succeed(R"({"result":3})"); return 0; }, 0, "-",
         {json(RSP, 4, 4, R"({"errcode":0,"errstring":"ok"})")}},
        {"upgrade report no JSON", 0, [] { whether_upgrade_succeed("??"); return 0; }, 0, "-", {json(RSP, 4, 4, R"({"errcode":0,"errstring":"ok"})")}},
        {"upgrade acknowledgement, no JSON", 0, [] { whether_upgrade_succeed("{}"); return 0; }, 0, "-", {}, true},
    };

    // Allocation fails but free stays the real one. The cast below is needed because
    // cJSON_InitHooks takes a non-const pointer, though it only reads the struct.
    const cJSON_Hooks failing = {no_memory, free};
    for (const Row& row : rows) {
        // Adds the row's name to every failure reported in this pass, as all rows share the same
        // assertion lines.
        SCOPED_TRACE(row.what);
        // Set for each row, because the check at the end of the previous pass leaves the flag at
        // 1.
        set_boot(row.boot);
        ::testing::internal::CaptureStdout();
        // The hooks are global to cJSON, so they cover just the call. The expected bodies further
        // down are printed with cJSON too and need working allocation.
        if (row.json_fails) cJSON_InitHooks(const_cast<cJSON_Hooks*>(&failing));
        // The result is kept and checked later, so no assertion runs while the hooks are replaced
        // or stdout is captured.
        const int result = row.call();
        // A null argument brings back the standard malloc and free.
        if (row.json_fails) cJSON_InitHooks(nullptr);
        // Ends the capture before the first check, because googletest reports failures on stdout
        // and they would otherwise land in the captured text.
        const std::string said = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, row.result);
        if (row.says == "-")
            EXPECT_EQ(said, "");
        else
            EXPECT_NE(said.find(row.says), std::string::npos) << "stdout: " << said;

        for (const Frame& want : row.frames) {
            BoardFrame got;
            // Frames are taken in the order the board received them, so the row's list checks the
            // sequence as well as the contents.
            ASSERT_TRUE(board->next_frame(&got)) << "no frame (" << int(want.mod) << ", " << int(want.msg) << ")";
            EXPECT_EQ(got.opcode, want.opcode);
            EXPECT_EQ(got.mod, want.mod);
            EXPECT_EQ(got.msg, want.msg);
            // For {"beam":5} this is cJSON's printed form of the object and one zero byte. The NUL
            // is added as a counted string, since appending the literal "\0" would add nothing.
            const std::string body = want.json ? formatted(want.body) + std::string(1, '\0') : want.body;
            EXPECT_EQ(got.body, body);
        }
        // Nothing else was sent: the next frame is a fresh status request.
        set_boot(1);
        // Frames keep their order on the link, so a surplus one from the row would be read below
        // in place of this request. That proves silence without waiting for a timeout.
        ASSERT_EQ(get_system_status(), 0);
        BoardFrame marker;
        ASSERT_TRUE(board->next_frame(&marker));
        EXPECT_EQ(marker.mod, SYSTEM_MODULE_ID);
        EXPECT_EQ(marker.msg, VERSION_INFO)
            << "an unexpected frame (" << int(marker.mod) << ", " << int(marker.msg) << ")";
    }
}

// The version text "1.1.3" needs 6 bytes with its terminator. The buffers lie above, below and
// exactly at that size, and the last calls cover arguments and answers that cannot give a version
// at all.
TEST_F(MicbridgeApi, ProtocolVersionIsBoundedByTheCallersBuffer) {
    char out[16];
    // Longer than the new text, so the comparison holds only if the function writes its own
    // terminator.
    strcpy(out, "older, longer");
    EXPECT_EQ(get_protocol_version(R"({"version":"1.1.3"})", out, sizeof out), 0);
    EXPECT_STREQ(out, "1.1.3");

    // Filled with a known letter, so that a byte written past the terminator can be seen.
    char small[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(get_protocol_version(R"({"version":"1.1.3"})", small, sizeof small), MICBRIDGE_ERR_RANGE);
    // A version that does not fit leaves an empty string, not a cut one such as "1.1", which could
    // pass for a real version.
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(small[1], 'x') << "nothing is written beyond the terminator";
    // Five characters and the NUL, the smallest buffer that must succeed. It would catch a bound
    // that is one too strict.
    char exact[6];
    EXPECT_EQ(get_protocol_version(R"({"version":"1.1.3"})", exact, sizeof exact), 0);
    EXPECT_STREQ(exact, "1.1.3");
    EXPECT_EQ(get_protocol_version(R"({"version":"1.1.3"})", nullptr, 8), MICBRIDGE_ERR_OTHER);
    // A size of zero leaves no room even for a terminator and counts as a bad argument, not as a
    // text that is too long.
    EXPECT_EQ(get_protocol_version(R"({"version":"1.1.3"})", out, 0), MICBRIDGE_ERR_OTHER);
    // A version given as a number is refused just like a missing one and is not converted to text.
    EXPECT_EQ(get_protocol_version(R"({"version":113})", out, sizeof out), MICBRIDGE_ERR_OTHER);
}

// Checks the form of the text and that the printed line carries the same text as the buffer. The
// digest is tested only for its shape, not against a file.
TEST_F(MicbridgeApi, ApplicationPackageTextCarriesItsDigestAndSize) {
    char out[MICBRIDGE_BODY_SIZE];
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(send_application(out), 0);
    // Compared whole, unlike in the table, so the output must be this one line and nothing more.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), std::string("send = ") + out + "\n");
    cJSON* obj = cJSON_Parse(out);
    ASSERT_NE(obj, nullptr);
    EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(obj, "name")), "system.tar");
    EXPECT_EQ(cJSON_GetObjectItem(obj, "size")->valueint, 8038400);
    // Points into the parsed tree, so it is valid only until cJSON_Delete below.
    const char* md5 = cJSON_GetStringValue(cJSON_GetObjectItem(obj, "md5"));
    ASSERT_NE(md5, nullptr);
    EXPECT_EQ(strlen(md5), 32u);
    // strspn counts the leading characters from the set, so 32 here with a length of 32 means that
    // every character is a lower-case hex digit.
    EXPECT_EQ(strspn(md5, "0123456789abcdef"), 32u);
    cJSON_Delete(obj);
}

// The two stream writers get a pointer and no length. The expected files show that they take 1024
// bytes for denoised sound and 16384 for raw, so a caller must pass a whole block.
TEST_F(MicbridgeApi, StreamedBlocksAreAppendedToFiles) {
    const std::string denoised = dir->file("denoised.pcm"), rawf = dir->file("raw.pcm");
    // The two denoised blocks differ, so a second call that overwrote the first, or a wrong order,
    // would show.
    const std::string a = pattern(1024), b(1024, 'b'), r = pattern(16384);
    // Set here and not taken over from an earlier test, so this one also works when run alone.
    set_boot(1);
    EXPECT_EQ(get_denoised_sound(denoised.c_str(), a.data()), 0);
    EXPECT_EQ(get_denoised_sound(denoised.c_str(), b.data()), 0);
    EXPECT_EQ(get_original_sound(rawf.c_str(), r.data()), 0);
    // Read straight after the calls with nothing closed in between, so each call must have handed
    // its data to the file by the time it returns.
    std::ifstream d(denoised, std::ios::binary), o(rawf, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(d), {}), a + b);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(o), {}), r);

    ::testing::internal::CaptureStdout();
    // The directory does not exist, so the open fails, and the printed line is the only sign of it
    // that is checked.
    save_file("/nonexistent/dir/x.pcm", a.data(), 1024);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "无法打开文件，请确任文件路径是否则正确\n");

    set_boot(0);
    ::testing::internal::CaptureStdout();
    // With the flag at 0 both writers return the error and print one line each. The exact
    // comparison below rules out any further output.
    EXPECT_EQ(get_denoised_sound(denoised.c_str(), a.data()), MICBRIDGE_ERR_NOT_BOOTED);
    EXPECT_EQ(get_original_sound(rawf.c_str(), r.data()), MICBRIDGE_ERR_NOT_BOOTED);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), ">>>>>麦克风未启动\n>>>>>麦克风未启动\n");
}

}  // namespace
