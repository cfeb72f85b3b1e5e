/* Commands that steer the board: streaming, beam and LEDs, wake word, status. Each builds its
 * body and queues one frame on audioService; none waits for the answer. */
#include <stdlib.h>
#include <string.h>

#include "json_body.h"
#include "micbridge.h"
#include "numbering.h"
#include "shared_state.h"
#include "status_lines.h"

using namespace micbridge;

namespace {

/* The board takes the wake word with its confidence threshold appended. */
constexpr const char* kKeywordSuffix = ";nCM:600";

cJSON* object_with_int(const char* key, int value) {
    cJSON* obj = cJSON_CreateObject();
    if (obj != nullptr && cJSON_AddNumberToObject(obj, key, value) == nullptr) {
        cJSON_Delete(obj);
        obj = nullptr;
    }
    return obj;
}

/* Queues a request without body; prints line once queued. */
int request_without_body(uint8_t mod, uint8_t msg, const char* line) {
    const int res = queue_text(OPCODE_REQUEST, mod, msg, nullptr);
    if (res == MICBRIDGE_OK && line != nullptr) say(line);
    return res;
}

int switch_ori_record(int ori, const char* line) {
    if (!board_up(kNotBooted)) return MICBRIDGE_ERR_NOT_BOOTED;
    char text[MICBRIDGE_BODY_SIZE];
    int res = ori_audio_switch(text, ori);
    if (res == MICBRIDGE_OK) res = queue_text(OPCODE_REQUEST, RECORD_MODULE_ID, ORI_RECORD_SWITCH, text);
    if (res == MICBRIDGE_OK) say(line);
    return res;
}

}  // namespace

extern "C" {

int get_system_status(void) { return send_request_message(SYSTEM_MODULE_ID, VERSION_INFO, nullptr, 0, &audioService); }

int start_to_record_denoised_sound(void) {
    if (!board_up(kNotBooted)) return MICBRIDGE_ERR_OTHER;
    return request_without_body(RECORD_MODULE_ID, START_RECORD, ">>>>>开始录制降噪音频");
}

int finish_to_record_denoised_sound(void) {
    if (!board_up(kNotBooted)) return MICBRIDGE_ERR_NOT_BOOTED;
    return request_without_body(RECORD_MODULE_ID, STOP_RECORD, ">>>>>停止录制降噪音频");
}

int start_to_record_original_sound(void) { return switch_ori_record(1, ">>>>>开始录制原始音频"); }

int finish_to_record_original_sound(void) { return switch_ori_record(0, ">>>>>停止录制原始音频"); }

void set_major_mic_led_on(int beam, int led) {
    if (!led_valid(led)) return;
    char text[MICBRIDGE_BODY_SIZE];
    /* The beam goes to the board as given: the caller passes a board beam here. */
    if (set_mic_and_led_on(text, beam, led_to_board(led)) == MICBRIDGE_OK)
        queue_text(OPCODE_REQUEST, RECORD_MODULE_ID, SET_BEAM, text);
}

int set_major_mic_id(int mic) {
    if (!board_up(kNotBooted)) return MICBRIDGE_ERR_NOT_BOOTED;
    if (!mic_valid(mic)) {
        say(">>>>>麦克风id有误,请重新设置");
        return MICBRIDGE_ERR_RANGE;
    }
    cJSON* body = object_with_int(PROTO_KEY_BEAM, mic_to_board_beam(mic));
    store_shared(major_mic_id, mic);
    return send_json(OPCODE_REQUEST, RECORD_MODULE_ID, SET_BEAM_WITHOUT_LED, body);
}

int set_target_led_on(int led) {
    if (!board_up(kNotBootedLed)) return MICBRIDGE_ERR_NOT_BOOTED;
    if (!led_valid(led)) {
        say(">>>>>灯光id有误,请重新设置");
        return MICBRIDGE_ERR_RANGE;
    }
    return send_json(OPCODE_REQUEST, RECORD_MODULE_ID, SET_LED, object_with_int(PROTO_KEY_LED, led_to_board(led)));
}

int get_major_mic_id(void) {
    if (!board_up(kNotBooted)) return MICBRIDGE_ERR_NOT_BOOTED;
    return request_without_body(RECORD_MODULE_ID, GET_BEAM, nullptr);
}

int set_awake_word(const char* word) {
    if (!board_up(kNotBooted)) return MICBRIDGE_ERR_NOT_BOOTED;
    if (word == nullptr) return MICBRIDGE_ERR_OTHER;
    const size_t size = strlen(word) + strlen(kKeywordSuffix) + 1;
    char* keyword = (char*)malloc(size);
    if (keyword == nullptr) return MICBRIDGE_ERR_OTHER;
    strcpy(keyword, word);
    strcat(keyword, kKeywordSuffix);
    printf("唤醒词是:%s\n", keyword);
    cJSON* body = cJSON_CreateObject();
    if (body != nullptr && cJSON_AddStringToObject(body, PROTO_KEY_KEYWORD, keyword) == nullptr) {
        cJSON_Delete(body);
        body = nullptr;
    }
    free(keyword);
    /* A word too long for the body buffer is out of range (-2). */
    return send_json(OPCODE_RESPONSE, WAKEUP_MODULE_ID, SET_IVW, body);
}

}  // extern "C"
