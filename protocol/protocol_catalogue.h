/* The board's message catalogue shared by board and host: module ids, message ids,
 * answer codes, the answer texts and the keys of the JSON bodies. */
#ifndef CORVANE_PROTOCOL_CATALOGUE_H
#define CORVANE_PROTOCOL_CATALOGUE_H

typedef enum { DEBUG_MODULE_ID = 0, RECORD_MODULE_ID = 1, WAKEUP_MODULE_ID = 2, SYSTEM_MODULE_ID = 3 } EN_MODULE_ID;

typedef enum {
    START_RECORD = 1,
    RECORD_DATA = 2,
    STOP_RECORD = 3,
    ORI_RECORD_SWITCH = 4,
    SET_BEAM = 5,
    ORI_RECORD_DATA = 6,
    GET_BEAM = 7,
    SET_BEAM_WITHOUT_LED = 8,
    SET_LED = 9
} EN_RECORD_MSG_ID;

typedef enum { WAKEUP_RES = 1, WAKEUP_AUDIO = 2, SET_IVW = 8 } EN_WAKEUP_MSG_ID;

typedef enum { VERSION_INFO = 1, SYSTEM_BOOT_COMPLETED = 2, SYSTEM_REBOOT = 3 } EN_SYSTEM_MSG_ID;

typedef enum {
    ACKFLAG_OK = 0,
    ACKFLAG_PARAM_ERR = 30001,
    ACKFLAG_MOD_ID_ERR = 30002,
    ACKFLAG_MSG_ID_ERR = 30003,
    ACKFLAG_UNKNOW_ERR = 30004, /* with ACKFLAG_TEXT_FAIL: a request the board could not carry out */
    ACKFLAG_FILE_ERROR = 30005  /* declared, never sent */
} EN_ACKFLAG;

/* Texts that go with the answer codes in {"errcode", "errstring"} answers. */
#define ACKFLAG_TEXT_OK "ok"
/* With ACKFLAG_UNKNOW_ERR: a wake-word change that did not take effect, LEDs that could not be set,
 * a stream or beam setting after the pipeline failed to start. Never with code 0, which a host reads as
 * success (libmicbridge maps 30004 to MICBRIDGE_ERR_RANGE). */
#define ACKFLAG_TEXT_FAIL "fail"
#define ACKFLAG_TEXT_PARAM_ERR "param error"
#define ACKFLAG_TEXT_MOD_ID_ERR "Mod_id error"
#define ACKFLAG_TEXT_MSG_ID_ERR "Msg_id error"

/* Keys of the JSON bodies of requests, answers and notifications. */
#define PROTO_KEY_BEAM "beam"           /* SET_BEAM, SET_BEAM_WITHOUT_LED, GET_BEAM answer, wake-up */
#define PROTO_KEY_ANGLE "angle"         /* wake-up notification */
#define PROTO_KEY_ORI "ori"             /* ORI_RECORD_SWITCH */
#define PROTO_KEY_LED "led"             /* SET_BEAM, SET_LED */
#define PROTO_KEY_KEYWORD "keyword"     /* SET_IVW */
#define PROTO_KEY_ERRCODE "errcode"     /* answers */
#define PROTO_KEY_ERRSTRING "errstring" /* answers */
#define PROTO_KEY_STATUS "status"       /* VERSION_INFO answer */
#define PROTO_KEY_TYPE "type"           /* VERSION_INFO answer */
#define PROTO_KEY_VERSION "version"     /* VERSION_INFO answer */

#endif
