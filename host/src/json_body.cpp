/* Frame bodies from cJSON objects and integers from the board's answers. */
#include "json_body.h"

#include <stdlib.h>
#include <string.h>

#include "micbridge.h"

namespace micbridge {

// Owns obj from the call on and deletes it on every path, so callers must not use it afterwards.
int print_body(cJSON* obj, char* out, size_t size) {
    if (obj == nullptr) return MICBRIDGE_ERR_OTHER;
    char* text = cJSON_Print(obj);
    cJSON_Delete(obj);
    if (text == nullptr) return MICBRIDGE_ERR_OTHER;
    // The terminator counts: with 4096 bytes a text of 4095 characters fits, while one of 4096
    // gives -2 and leaves out untouched.
    const size_t need = strlen(text) + 1;
    int result = MICBRIDGE_OK;
    if (need > size)
        result = MICBRIDGE_ERR_RANGE;
    else
        memcpy(out, text, need);
    cJSON_free(text);
    return result;
}

int queue_text(uint8_t opcode, uint8_t mod, uint8_t msg, const char* text) {
    // The terminator travels with the body, so "{}" is queued as 3 bytes.
    const int size = text ? (int)strlen(text) + 1 : 0;
    int res;
    switch (opcode) {
    case OPCODE_REQUEST: res = send_request_message(mod, msg, text, size, &audioService); break;
    case OPCODE_RESPONSE: res = send_response_message(mod, msg, text, size, &audioService); break;
    default: res = send_indication_message(mod, msg, text, size, &audioService); break;
    }
    return res == 0 ? MICBRIDGE_OK : MICBRIDGE_ERR_OTHER;
}

int send_json(uint8_t opcode, uint8_t mod, uint8_t msg, cJSON* obj) {
    char text[MICBRIDGE_BODY_SIZE];
    const int res = print_body(obj, text, sizeof text);
    return res != MICBRIDGE_OK ? res : queue_text(opcode, mod, msg, text);
}

// Writes *value only on success, so the caller's initial value survives a false result.
bool read_int(const char* data, const char* key, int* value) {
    if (data == nullptr || key == nullptr) return false;
    cJSON* root = cJSON_Parse(data);
    // A failed parse gives a null root, which the cJSON calls below accept, ending in false.
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    const bool found = cJSON_IsNumber(item);
    // Must be copied before the delete, since item belongs to root; a fraction is cut, 2.7 reading
    // as 2.
    if (found) *value = item->valueint;
    cJSON_Delete(root);
    return found;
}

}  // namespace micbridge
