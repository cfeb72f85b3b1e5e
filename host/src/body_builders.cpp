/* Body builders: JSON texts written into the caller's MICBRIDGE_BODY_SIZE buffer, not sent. */
#include <stdio.h>

#include "json_body.h"
#include "micbridge.h"
#include "status_lines.h"

using namespace micbridge;

namespace {

/* The upgrade package the library offers with send_application. */
constexpr const char* kPackageName = "system.tar";
// Sent in one body with the name above and the size below, so the three constants must change
// together.
constexpr const char* kPackageMd5 = "7c1e9a4f03b8d25e6a91f0c4b7d3e826";
constexpr int kPackageSize = 8038400;

}  // namespace

extern "C" {

// Has no board-up check of its own; switch_ori_record makes that check before calling here. The
// value of ori is written unchecked: the commands pass 1 to start and 0 to stop.
int ori_audio_switch(char* out, int ori) {
    if (out == nullptr) return MICBRIDGE_ERR_OTHER;
    cJSON* obj = cJSON_CreateObject();
    // A failed add drops the whole object, and the null left behind makes print_body return -1, so
    // a body lacking its key never reaches the caller.
    if (obj != nullptr && cJSON_AddNumberToObject(obj, PROTO_KEY_ORI, ori) == nullptr) {
        cJSON_Delete(obj);
        obj = nullptr;
    }
    return print_body(obj, out, MICBRIDGE_BODY_SIZE);
}

// Both numbers are written as given, in the board's numbering: set_major_mic_led_on converts the
// LED first, so host LED 3 arrives here as 5.
int set_mic_and_led_on(char* out, int beam, int led) {
    if (!board_up(kNotBooted)) return MICBRIDGE_ERR_NOT_BOOTED;
    if (out == nullptr) return MICBRIDGE_ERR_OTHER;
    cJSON* obj = cJSON_CreateObject();
    if (obj != nullptr && (cJSON_AddNumberToObject(obj, PROTO_KEY_BEAM, beam) == nullptr ||
                           cJSON_AddNumberToObject(obj, PROTO_KEY_LED, led) == nullptr)) {
        cJSON_Delete(obj);
        obj = nullptr;
    }
    // print_body deletes obj whether or not it succeeds; deleting it here as well would free it
    // twice.
    return print_body(obj, out, MICBRIDGE_BODY_SIZE);
}

int creat_package_recv_response(char* out, int errcode, const char* errstring) {
    if (out == nullptr || errstring == nullptr) return MICBRIDGE_ERR_OTHER;
    cJSON* obj = cJSON_CreateObject();
    if (obj != nullptr && (cJSON_AddNumberToObject(obj, PROTO_KEY_ERRCODE, errcode) == nullptr ||
                           cJSON_AddStringToObject(obj, PROTO_KEY_ERRSTRING, errstring) == nullptr)) {
        cJSON_Delete(obj);
        obj = nullptr;
    }
    return print_body(obj, out, MICBRIDGE_BODY_SIZE);
}

int send_application(char* out) {
    if (out == nullptr) return MICBRIDGE_ERR_OTHER;
    cJSON* obj = cJSON_CreateObject();
    if (obj != nullptr && (cJSON_AddStringToObject(obj, "name", kPackageName) == nullptr ||
                           cJSON_AddStringToObject(obj, "md5", kPackageMd5) == nullptr ||
                           cJSON_AddNumberToObject(obj, "size", kPackageSize) == nullptr)) {
        cJSON_Delete(obj);
        obj = nullptr;
    }
    const int res = print_body(obj, out, MICBRIDGE_BODY_SIZE);
    // On failure print_body leaves out unwritten, so the text is printed only after success.
    if (res == MICBRIDGE_OK) printf("send = %s\n", out);
    return res;
}

}  // extern "C"
