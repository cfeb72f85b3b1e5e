// Command handler. Runs only on the protocol receive thread, so commands are handled one at a time
// in arrival order. A request body is JSON text whose last byte is its NUL; a body without a NUL is
// not read at all.
#include "business_proc.h"

#include "algorithm.h"
#include "board_log.h"
#include "ivw_corvane.h"
#include "led.h"
#include "pipeline_settings.h"
#include "protocol_catalogue.h"
#include "record.h"
#include "request_json.h"
#include "uplink.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

// Takes over root and deletes it on every path, failures included, so a builder must not touch or
// free its tree after this call. The text is refused at BUSINESS_ANSWER_SIZE characters, because
// its NUL needs a byte too: 4095 characters fit, 4096 do not.
int PrintAnswer(char* buf, cJSON* root) {
    if (buf == nullptr || root == nullptr) {
        cJSON_Delete(root);
        return -1;
    }
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    if (text == nullptr || strlen(text) >= BUSINESS_ANSWER_SIZE) {
        cJSON_free(text);
        return -1;
    }
    strcpy(buf, text);
    cJSON_free(text);
    return 0;
}

// The answer goes out under the request's own module and message ids. The length counts the NUL,
// the same form ParseBody demands of a request body.
void Respond(const business_msg_t& m, const char* text) {
    send_response_message(m.modId, m.msgId, text, static_cast<int>(strlen(text)) + 1, &gAudioService);
}

// When the answer cannot be built, nothing is sent and the host gets no reply to this request.
void Answer(const business_msg_t& m, int errcode, const char* errstring) {
    char buf[BUSINESS_ANSWER_SIZE];
    if (creat_package_recv_response(buf, errcode, errstring) == 0) Respond(m, buf);
}

// Null stands for an empty body, a body without a NUL and, from the parser, text it refuses, so
// handlers must accept a null root.
cJSON* ParseBody(const business_msg_t& m) {
    if (m.length == 0 || m.data == nullptr) return nullptr;
    // The parser is given no length and reads up to a NUL, so one has to lie within the received
    // bytes or it would run past them.
    if (memchr(m.data, '\0', m.length) == nullptr) {
        BOARD_LOG_ERROR("request body of %u bytes has no terminating NUL", m.length);
        return nullptr;
    }
    return request_json_parse(reinterpret_cast<const char*>(m.data));
}

// A key is there when the object has a member of that name; a value that is not a number reads as 0.
bool GetInt(const cJSON* root, const char* key, int* pValue) {
    // A null root finds no member either, so a request without a body ends as a missing key.
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    if (item == nullptr) return false;
    *pValue = cJSON_IsNumber(item) ? item->valueint : 0;
    return true;
}

bool BeamInRange(int beam) { return beam >= BOARD_BEAM_MIN && beam <= BOARD_BEAM_MAX; }

bool LedInRange(int led) { return led >= 0 && led <= BOARD_LED_MAX; }

// Every LED is switched even after a failure; false when any of them could not be set, since the
// board then does not show what was asked.
bool LightOnly(int led) {
    bool ok = true;
    // The call stands left of && so that it runs even when ok is already false. The other way
    // round, a failure on LED 2 would leave LEDs 3 and up unswitched.
    for (int i = 0; i < LED_COUNT; ++i) ok = led_switch(i, LED_OFF) == 0 && ok;
    return led_switch(led, LED_ON) == 0 && ok;
}

// A case that has answered returns; one that breaks falls to the parameter error at the end, so a
// new case must pick one of the two or the host is answered twice. root may be null: the cases
// that read no key work without a body.
void HandleRecord(const business_msg_t& m, const cJSON* root) {
    int ori = 0;
    int beam = 0;
    int led = 0;
    switch (m.msgId) {
    case START_RECORD:
        gFlagSendAudio = 1;
        Answer(m, ACKFLAG_OK, ACKFLAG_TEXT_OK);
        return;
    case STOP_RECORD:
        gFlagSendAudio = 0;
        Answer(m, ACKFLAG_OK, ACKFLAG_TEXT_OK);
        return;
    case ORI_RECORD_SWITCH:
        if (!GetInt(root, PROTO_KEY_ORI, &ori)) break;
        BOARD_LOG_DEBUG("ori audio switch: ori = %d", ori);
        if (!pipeline_set_ori_record_flag(ori)) {
            Answer(m, ACKFLAG_UNKNOW_ERR, ACKFLAG_TEXT_FAIL);
            return;
        }
        Answer(m, ACKFLAG_OK, ACKFLAG_TEXT_OK);
        return;
    case SET_BEAM:
        if (!GetInt(root, PROTO_KEY_BEAM, &beam) || !GetInt(root, PROTO_KEY_LED, &led)) break;
        BOARD_LOG_DEBUG("beam audio switch: beam = %d", beam);
        // Both values are checked before anything changes, so beam 2 with LED 12 is refused and
        // leaves beam and LEDs as they were.
        if (!BeamInRange(beam) || !LedInRange(led)) break;
        if (!pipeline_set_current_beam(beam)) {
            Answer(m, ACKFLAG_UNKNOW_ERR, ACKFLAG_TEXT_FAIL);
            return;
        }
        // The beam is already set by now and is not put back, so a failure answer from here still
        // leaves the new beam chosen.
        if (!LightOnly(led)) {
            Answer(m, ACKFLAG_UNKNOW_ERR, ACKFLAG_TEXT_FAIL);
            return;
        }
        Answer(m, ACKFLAG_OK, ACKFLAG_TEXT_OK);
        return;
    case GET_BEAM: {
        char buf[BUSINESS_ANSWER_SIZE];
        if (creat_get_beam_response(buf) == 0) Respond(m, buf);
        return;
    }
    case SET_BEAM_WITHOUT_LED:
        if (!GetInt(root, PROTO_KEY_BEAM, &beam)) break;
        BOARD_LOG_DEBUG("beam audio switch: beam = %d", beam);
        if (!BeamInRange(beam)) break;
        if (!pipeline_set_current_beam(beam)) {
            Answer(m, ACKFLAG_UNKNOW_ERR, ACKFLAG_TEXT_FAIL);
            return;
        }
        Answer(m, ACKFLAG_OK, ACKFLAG_TEXT_OK);
        return;
    case SET_LED:
        // led is tested only once GetInt has filled it, as || stops at a missing key. The beam
        // stays as it is.
        if (!GetInt(root, PROTO_KEY_LED, &led) || !LedInRange(led)) break;
        if (!LightOnly(led)) {
            Answer(m, ACKFLAG_UNKNOW_ERR, ACKFLAG_TEXT_FAIL);
            return;
        }
        Answer(m, ACKFLAG_OK, ACKFLAG_TEXT_OK);
        return;
    default: Answer(m, ACKFLAG_MSG_ID_ERR, ACKFLAG_TEXT_MSG_ID_ERR); return;
    }
    // A key missing or a value out of range.
    Answer(m, ACKFLAG_PARAM_ERR, ACKFLAG_TEXT_PARAM_ERR);
}

// Another message id or a body that did not parse is dropped without an answer. A parsed body
// whose keyword is absent or not a string gets the parameter error.
void HandleWakeup(const business_msg_t& m, const cJSON* root) {
    if (m.msgId != SET_IVW || root == nullptr) return;
    const cJSON* keyword = cJSON_GetObjectItemCaseSensitive(root, PROTO_KEY_KEYWORD);
    if (!cJSON_IsString(keyword) || keyword->valuestring == nullptr) {
        Answer(m, ACKFLAG_PARAM_ERR, ACKFLAG_TEXT_PARAM_ERR);
        return;
    }
    // Points into the JSON tree, which business_proc_cb deletes once the handler returns, so this
    // text must not be kept beyond the call.
    const char* text = keyword->valuestring;
    BOARD_LOG_DEBUG("dmr set ivw szPath_content_new=%s, key_word =%s", text, text);
    if (update_ivw(text) == 0) {
        Answer(m, ACKFLAG_OK, ACKFLAG_TEXT_OK);
    } else {
        Answer(m, ACKFLAG_UNKNOW_ERR, ACKFLAG_TEXT_FAIL);
    }
}

void HandleSystem(const business_msg_t& m) {
    switch (m.msgId) {
    case VERSION_INFO: {
        char buf[BUSINESS_ANSWER_SIZE];
        if (creat_version_info_response(buf) == 0) Respond(m, buf);
        return;
    }
    case SYSTEM_REBOOT:
        BOARD_LOG_DEBUG("exit");
        // Does not return, so this request gets no answer.
        end_daemon(0);
        return;
    default: Answer(m, ACKFLAG_MSG_ID_ERR, ACKFLAG_TEXT_MSG_ID_ERR); return;
    }
}

}  // namespace

void end_daemon(int status) {
    // _exit does not flush stdio buffers as exit does, so log text still held in stdout would be
    // lost without this.
    fflush(stdout);
    _exit(status);
}

int creat_package_recv_response(char* buf, int errcode, const char* errstring) {
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) return -1;
    cJSON_AddNumberToObject(root, PROTO_KEY_ERRCODE, errcode);
    cJSON_AddStringToObject(root, PROTO_KEY_ERRSTRING, errstring != nullptr ? errstring : "");
    // root is gone after this call, whichever way it ends, and buf holds a text worth logging only
    // when the result is 0.
    if (PrintAnswer(buf, root) != 0) return -1;
    BOARD_LOG_DEBUG("response = %s", buf);
    return 0;
}

int creat_version_info_response(char* buf) {
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) return -1;
    cJSON_AddNumberToObject(root, PROTO_KEY_STATUS, 0);
    cJSON_AddStringToObject(root, PROTO_KEY_TYPE, BOARD_CHIP_TYPE);
    cJSON_AddStringToObject(root, PROTO_KEY_VERSION, BOARD_VERSION);
    if (PrintAnswer(buf, root) != 0) return -1;
    BOARD_LOG_DEBUG("response = %s", buf);
    return 0;
}

int creat_get_beam_response(char* buf) {
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) return -1;
    // Read when the answer is built, not remembered from the last SET_BEAM.
    cJSON_AddNumberToObject(root, PROTO_KEY_BEAM, pipeline_current_beam());
    if (PrintAnswer(buf, root) != 0) return -1;
    BOARD_LOG_DEBUG("response = %s", buf);
    return 0;
}

// Returns 0 whatever became of the command; success or failure reaches the host only through the
// answer frame. The JSON tree belongs to this function and the handlers merely borrow it.
int business_proc_cb(business_msg_t businessMsg) {
    BOARD_LOG_DEBUG("modId = %d, msgId = %d, size = %d", businessMsg.modId, businessMsg.msgId,
                    static_cast<int>(businessMsg.length));
    cJSON* root = ParseBody(businessMsg);
    switch (businessMsg.modId) {
    case RECORD_MODULE_ID: HandleRecord(businessMsg, root); break;
    case WAKEUP_MODULE_ID: HandleWakeup(businessMsg, root); break;
    case SYSTEM_MODULE_ID: HandleSystem(businessMsg); break;
    default: Answer(businessMsg, ACKFLAG_MOD_ID_ERR, ACKFLAG_TEXT_MOD_ID_ERR); break;
    }
    // Also reached with a null root, which cJSON_Delete ignores.
    cJSON_Delete(root);
    return 0;
}
