/* The offline voice-command demo's pieces: start-up, the command loop, the board's messages and the
 * reading of the recogniser's XML result. */
#include "command_demo.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define PACKAGE_MODULE_ID 4
// The shortest body on_record passes on to be stored as denoised audio.
#define DENOISED_BLOCK_BYTES 1024
#define ORIGINAL_BLOCK_BYTES 16384
// Counted by strlen, so in bytes: 250 is still too short and 251 is the first length that is
// searched for a keyword.
#define SHORT_RESULT_CHARS 250
// One less than the 32 bytes of effective_word, which leaves room for the closing zero.
#define KEYWORD_BYTES 31
#define CONFIDENCE_CHARS 2
#define ID_CHARS 7
#define BOOT_POLL_US 100000
#define RES_PREFIX "fo|"
#define RES_FOLDER "../../config/rzt/res/asr"
#define RES_FILE "common.jet"

int once_awake = 0;

// The acquire load pairs with the release store in put: a thread that sees a flag raised also sees
// what the other thread stored before raising it.
static int get(int* v) { return __atomic_load_n(v, __ATOMIC_ACQUIRE); }
static void put(int* v, int value) { __atomic_store_n(v, value, __ATOMIC_RELEASE); }

void command_demo_settings(void) {
    // Static because ASR_RES_PATH keeps pointing here after the return. Twice PATH_MAX leaves room
    // for the prefix and the file name around a full-length folder.
    static char res_path[2 * PATH_MAX];
    char folder[PATH_MAX];
    // The installation's resource folder, seen from the samples' working folder.
    if (realpath(RES_FOLDER, folder) != NULL) {
        snprintf(res_path, sizeof(res_path), RES_PREFIX "%s/" RES_FILE, folder);
    } else {
        // realpath gives null when the folder cannot be resolved. The path is then put together
        // unresolved from the working folder, or from "." when even that cannot be had.
        char cwd[PATH_MAX];
        snprintf(res_path, sizeof(res_path), RES_PREFIX "%s/" RES_FOLDER "/" RES_FILE,
                 getcwd(cwd, sizeof(cwd)) != NULL ? cwd : ".");
    }
    // Set these before the first command: serve_wakeup hands the four paths and names to
    // deal_with, which takes the application id from APPID itself.
    APPID = COMMAND_DEMO_APPID;
    ASR_RES_PATH = res_path;
    GRM_BUILD_PATH = "../../config/rzt/res/asr/GrmBuilld";
    GRM_FILE = "../config/call.bnf";
    LEX_NAME = "contact";
}

/* Copies the text between open and close found from `from`, at most max bytes; the position just
 * after open, or null when either tag is missing (out is then ""). */
static const char* between(const char* from, const char* open, const char* close, char* out, size_t max) {
    // Emptied before the search, so a caller may read out even after a null return. out needs max
    // + 1 bytes.
    out[0] = '\0';
    const char* start = strstr(from, open);
    if (start == NULL) return NULL;
    start += strlen(open);
    // Searched from behind the opening tag, so a closing tag further up cannot give a negative
    // length.
    const char* end = strstr(start, close);
    if (end == NULL) return NULL;
    size_t n = (size_t)(end - start) < max ? (size_t)(end - start) : max;
    memcpy(out, start, n);
    out[n] = '\0';
    return start;
}

// The confidence is read first and decides the rest: below min_confidence the word stays "" and
// the id 0, and only the confidence is filled in. A null or short text gives the word " " with
// confidence 0.
Effective_Result show_result(const char* result, int min_confidence) {
    Effective_Result r;
    memset(&r, 0, sizeof(r));
    if (result == NULL || strlen(result) <= SHORT_RESULT_CHARS) {
        strcpy(r.effective_word, " ");
        return r;
    }
    // Used twice, first for the confidence and then for the id; sized for the longer of the two.
    char number[ID_CHARS + 1];
    const char* confidence_at = between(result, "<confidence>", "</confidence>", number, CONFIDENCE_CHARS);
    // Without the tags number is "" and this gives 0, which still passes when min_confidence is 0.
    r.effective_confidence = atoi(number);
    if (r.effective_confidence < min_confidence) return r;
    between(result, "<rawtext>", "</rawtext>", r.effective_word, KEYWORD_BYTES);
    if (confidence_at != NULL) {
        // id="digits": from the fourth character after "id=" up to the quote before the next '>'.
        const char* id = strstr(confidence_at, "id=");
        const char* gt = id != NULL ? strchr(id, '>') : NULL;
        // id + 4 is the first digit and gt - 1 the closing quote: id="65535"> gives five digits.
        // With id=""> both are the same place, so the copy is skipped and the id stays 0.
        if (gt != NULL && gt - 1 > id + 4) {
            size_t n = (size_t)(gt - 1 - (id + 4));
            // Seven digits at most, which fit both number and an int: 123456789 is read as
            // 1234567.
            if (n > ID_CHARS) n = ID_CHARS;
            memcpy(number, id + 4, n);
            number[n] = '\0';
            r.effective_id = atoi(number);
        }
    }
    return r;
}

void control_jetbot(const char* judge_type, const char* keyword) {
    (void)judge_type;
    static const struct {
        const char* words[3];
        const char* movement;
    } kMoves[] = {
        {{"左转", "往左转", "向左转"}, ">>>>>执行运动指令中，小车正在左转"},
        {{"右转", "往右转", "向右转"}, ">>>>>执行运动指令中，小车正在右转"},
        {{"往前走", "向前走", "向前"}, ">>>>>执行运动指令中，小车正在向前走"},
        {{"往后走", "向后走", "向后"}, ">>>>>执行运动指令中，小车正在向后走"},
        {{"左走", "往左走", "向左走"}, ">>>>>执行运动指令中，小车正在往左走"},
        {{"右走", "往右走", "向右走"}, ">>>>>执行运动指令中，小车正在往右走"},
    };
    // A keyword must equal a table entry as a whole; one that is not in the table, such as " ",
    // prints nothing.
    if (keyword == NULL) return;
    for (size_t i = 0; i < sizeof(kMoves) / sizeof(kMoves[0]); ++i)
        for (size_t w = 0; w < 3; ++w)
            if (strcmp(keyword, kMoves[i].words[w]) == 0) {
                printf("%s\n", kMoves[i].movement);
                return;
            }
}

void command_demo_announce(const Recognise_Result* r) {
    if (!r->whether_recognised) {
        printf(">>>>>是否识别成功:　[ %s ]\n", "否");
        printf(">>>>>错误原因: [ %s ]\n", r->fail_reason);
        return;
    }
    printf(">>>>>是否识别成功:　[ %s ]\n", "是");
    // Apart from the " " that stands for an empty result: that one goes on to show_result and
    // comes back with confidence 0.
    if (r->whole_content == NULL) {
        printf(">>>>>未能检测到有效声音,请重试\n");
        return;
    }
    printf(">>>>>全部返回结果:　[ %s ]\n", r->whole_content);
    Effective_Result e = show_result(r->whole_content, confidence);
    printf(">>>>>关键字的置信度: [ %d ]\n", e.effective_confidence);
    // The same threshold went into show_result, so the word is empty here. A confidence equal to
    // the threshold is accepted.
    if (e.effective_confidence < confidence) {
        printf(">>>>>关键字置信度较低，文本不予显示\n");
        return;
    }
    printf(">>>>>关键字识别结果: [ %s ]\n", e.effective_word);
    control_jetbot("word", e.effective_word);
}

static void on_wakeup(const char* data) {
    int id = get_awake_mic_id(data, "beam");
    int angle = get_awake_mic_angle(data, "angle");
    put(&major_mic_id, id);
    put(&mic_angle, angle);
    // Microphones 0 to 5 and angles 0 to 360 count as a wake-up. Anything else ends here, before
    // if_awake is raised, though the two globals already hold the reported values.
    if (id < 0 || id > 5 || angle < 0 || angle > 360) return;
    int led = get_led_based_angle(angle);
    put(&led_id, led);
    // Raised after the microphone, angle and LED are stored, so the command loop finds them in
    // place. It stays raised even if the board calls below fail; only the messages depend on
    // those.
    put(&if_awake, 1);
    if (set_major_mic_id(id) == 0 && set_target_led_on(led) == 0) {
        printf("\n>>>>>第%d个麦克风被唤醒\n", id);
        printf("\n>>>>>唤醒角度为:%d\n", angle);
        printf("\n>>>>>已点亮%d灯\n", led);
    }
}

static void on_status(const char* data) {
    int status = whether_set_succeed(data, "status");
    char version[VERSION_SIZE] = "";
    get_protocol_version(data, version, sizeof(version));
    printf(">>>>>麦克风%s,软件版本为:%s,协议版本为:%s\n", status != 0 ? "正在启动" : "正常工作", get_software_version(),
           version);
    // Status 1 is answered with the configuration file. Other values raise is_boot, which ends the
    // wait in command_demo_start.
    if (status == 1)
        send_resource_info(CONFIG_FILE, 0);
    else
        put(&is_boot, 1);
}

static void on_record(const business_msg_t* msg, const char* data) {
    switch (msg->msgId) {
    case START_RECORD:
    case STOP_RECORD: whether_set_succeed(data, "errcode"); break;
    case RECORD_DATA:
        // The library stores whole blocks: a shorter one would be read past its end.
        if (msg->length >= DENOISED_BLOCK_BYTES) get_denoised_sound(DENOISED_FILE, data);
        break;
    case ORI_RECORD_SWITCH:
        if (whether_set_succeed(data, "errcode") == 0) printf(">>>>>开/关原始音频成功\n");
        break;
    case SET_BEAM:
        if (whether_set_succeed(data, "errcode") == 0) printf(">>>>>设置主麦克风和灯光成功,新版本已去除建议更换接口\n");
        break;
    case ORI_RECORD_DATA:
        if (msg->length >= ORIGINAL_BLOCK_BYTES) get_original_sound(ORIGINAL_FILE, data);
        break;
    case GET_BEAM:
        put(&major_mic_id, whether_set_succeed(data, "beam"));
        printf(">>>>>主麦克风id为%d号麦克风\n", get(&major_mic_id));
        break;
    case SET_BEAM_WITHOUT_LED:
        if (whether_set_succeed(data, "errcode") == 0) printf("\n>>>>>设置主麦克风成功\n");
        break;
    case SET_LED:
        if (whether_set_succeed(data, "errcode") == 0) printf("\n>>>>>设置灯光成功\n");
        break;
    default: break;
    }
}

/* Audio blocks are raw bytes; every other body is JSON text, read only when it ends within the frame. */
static int is_readable(const business_msg_t* msg) {
    if (msg->data == NULL || msg->length == 0) return 0;
    if (msg->modId == RECORD_MODULE_ID && (msg->msgId == RECORD_DATA || msg->msgId == ORI_RECORD_DATA)) return 1;
    return memchr(msg->data, '\0', msg->length) != NULL;
}

// Picks the handler by module and then by message id. Messages that are unreadable or have no case
// here are dropped, and the return is 0 either way.
int business_proc_callback(business_msg_t msg) {
    const char* data = (const char*)msg.data;
    if (!is_readable(&msg)) return 0;
    switch (msg.modId) {
    case RECORD_MODULE_ID: on_record(&msg, data); break;
    case WAKEUP_MODULE_ID:
        if (msg.msgId == WAKEUP_RES) {
            on_wakeup(data);
        } else if (msg.msgId == SET_IVW) {
            int r = whether_set_awake_word(data, "errstring");
            if (r == 0) printf("\n>>>>>唤醒词设置成功 \n");
            if (r == -2) printf("\n>>>>>唤醒词设置失败 \n");
        }
        break;
    case SYSTEM_MODULE_ID:
        if (msg.msgId == VERSION_INFO) on_status(data);
        break;
    case PACKAGE_MODULE_ID:
        switch (msg.msgId) {
        case 1:
        case 3: whether_set_resource_info(data); break;
        case 4: whether_upgrade_succeed(data); break;
        case 5: send_resource((char*)msg.data, UPGRADE_FILE, 1); break;
        case 8: printf("config.json: %s", data); break;
        default: break;
        }
        break;
    default: break;
    }
    // The config.json text is printed without a newline of its own, so line buffering alone could
    // hold it back.
    fflush(stdout);
    return 0;
}

int command_demo_start(void) {
    if (hid_open() == NULL || get(&mic_open_status) != 0) {
        printf(">>>>>无法打开麦克风设备，尝试重新插拔进行测试\n");
        return -1;
    }
    printf(">>>>>成功打开麦克风设备\n");
    // The callback has to be in place before the status is asked for, since is_boot is raised from
    // the board's answer.
    protocol_proc_init(send_to_usb_device, recv_from_usb_device, business_proc_callback, err_proc);
    get_system_status();
    sleep(1);
    if (!get(&is_boot)) printf(">>>>>开机中，请稍等！\n");
    fflush(stdout);
    while (!get(&is_boot) && !get(&is_reboot)) usleep(BOOT_POLL_US);
    printf(">>>>>开机成功！\n");
    fflush(stdout);
    return 0;
}

void command_demo_serve_wakeup(void) {
    if (!get(&if_awake)) printf(">>>>>待唤醒，请用唤醒词进行唤醒！\n");
    fflush(stdout);
    // Set here as well as in the loop, because the loop is skipped when the wake-up has already
    // come. While waiting, a changed awake_count is picked up each second.
    put(&once_awake, awake_count);
    while (!get(&if_awake)) {
        put(&once_awake, awake_count);
        sleep(1);
    }
    printf(">>>>>唤醒成功，已开启录音！\n");
    while (get(&once_awake) > 0) {
        // Counted down before recording, so once_awake holds the commands still to follow: with
        // awake_count 1 it is 0 during the only pass.
        put(&once_awake, get(&once_awake) - 1);
        // Otherwise a recording in which no block arrives would leave the previous command's audio
        // to be recognised again.
        remove(DENOISED_FILE);
        start_to_record_denoised_sound();
        fflush(stdout);
        // The blocks are stored by the callback on the receiving thread while this one sleeps.
        for (int s = 0; s < time_per_order; ++s) sleep(1);
        finish_to_record_denoised_sound();
        Recognise_Result r = deal_with(DENOISED_FILE, ASR_RES_PATH, GRM_BUILD_PATH, GRM_FILE, LEX_NAME);
        // Must come before the next deal_with, which reuses the buffer whole_content points into.
        command_demo_announce(&r);
        fflush(stdout);
        sleep(1);
    }
    // Also drops a wake-up reported while the commands were being recorded; the next call waits
    // for a new one.
    put(&if_awake, 0);
}
