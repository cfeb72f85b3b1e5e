/* Readers of the board's answers and notifications, converting to the host's numbering. */
#include <string.h>

#include "json_body.h"
#include "micbridge.h"
#include "numbering.h"
#include "status_lines.h"

using namespace micbridge;

extern "C" {

int get_awake_mic_id(const char* data, const char* key) {
    if (!board_up(kNotBooted)) return MICBRIDGE_ERR_NOT_BOOTED;
    int beam = 0;
    if (!read_int(data, key, &beam)) return 0;
    return board_beam_to_mic(beam);
}

int get_awake_mic_angle(const char* data, const char* key) {
    if (!board_up(kNotBooted)) return MICBRIDGE_ERR_NOT_BOOTED;
    int angle = 0;
    if (!read_int(data, key, &angle)) return MICBRIDGE_ERR_OTHER;
    return board_angle_to_host(angle);
}

int whether_set_awake_word(const char* data, const char* key) {
    (void)key; /* the answer's code is always "errcode" */
    if (!board_up(kNotBooted)) return MICBRIDGE_ERR_NOT_BOOTED;
    int errcode = 0;
    if (!read_int(data, PROTO_KEY_ERRCODE, &errcode)) return MICBRIDGE_ERR_OTHER;
    return errcode == 0 ? MICBRIDGE_OK : MICBRIDGE_ERR_RANGE;
}

int whether_set_succeed(const char* data, const char* key) {
    int value = 0;
    if (!read_int(data, key, &value)) return MICBRIDGE_ERR_OTHER;
    /* The GET_BEAM answer maps without the exception for beam 0. */
    return strcmp(key, PROTO_KEY_BEAM) == 0 ? kMicCount - value : value;
}

int get_protocol_version(const char* data, char* out, size_t out_size) {
    if (data == nullptr || out == nullptr || out_size == 0) return MICBRIDGE_ERR_OTHER;
    cJSON* root = cJSON_Parse(data);
    const char* version = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(root, PROTO_KEY_VERSION));
    int res = MICBRIDGE_ERR_OTHER;
    if (version != nullptr) {
        const size_t need = strlen(version) + 1;
        if (need <= out_size) {
            memcpy(out, version, need);
            res = MICBRIDGE_OK;
        } else {
            out[0] = '\0';
            res = MICBRIDGE_ERR_RANGE;
        }
    }
    cJSON_Delete(root);
    return res;
}

void whether_set_resource_info(const char* data) {
    if (data == nullptr) return;
    /* The answer is read and deliberately not reported: the board reports its own errors. */
    cJSON* root = cJSON_Parse(data);
    (void)cJSON_GetObjectItemCaseSensitive(root, PROTO_KEY_ERRCODE);
    (void)cJSON_GetObjectItemCaseSensitive(root, PROTO_KEY_ERRSTRING);
    cJSON_Delete(root);
}

}  // extern "C"
