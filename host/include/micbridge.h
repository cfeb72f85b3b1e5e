/* libmicbridge: the host's USB link to the microphone-array board and its command API.
 * Frames of the board's protocol travel over the board's bulk endpoints; the commands only
 * build JSON bodies and queue frames on the protocol service `audioService`. */
#ifndef CORVANE_MICBRIDGE_H
#define CORVANE_MICBRIDGE_H

#include <stddef.h>
#include <stdint.h>

/* The host build of the protocol: its service record differs from the board's. */
#if defined(CORVANE_PROTOCOL_PROC_UNIT_H) && !defined(CORVANE_PROTOCOL_HOST)
#error "include micbridge.h before protocol_proc_unit.h, or define CORVANE_PROTOCOL_HOST"
#endif
#ifndef CORVANE_PROTOCOL_HOST
#define CORVANE_PROTOCOL_HOST 1
#endif
#include "protocol_proc_unit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ---------------------------------------------------------------------------- */

#define MICBRIDGE_OK 0
#define MICBRIDGE_ERR_OTHER (-1)      /* JSON text not produced, file not opened, bad pointer */
#define MICBRIDGE_ERR_RANGE (-2)      /* an argument out of range */
#define MICBRIDGE_ERR_NOT_BOOTED (-3) /* the board is not up (`is_boot` is 0) */

/* Size of the buffers that the body builders write into. */
#define MICBRIDGE_BODY_SIZE 4096

/* ---- Shared state ----------------------------------------------------------------------- */

/* The protocol service record under the name the host side has always used. */
typedef protocol_service_t protocal_service_t;

/* The variables below are defined here, not only declared: a process holds one instance of
 * each (the application's, when its objects use them, else the library's), which the library
 * and the application both read and write. No lock guards them: each has one writer; the
 * library reads and writes them with atomic operations and applications that poll them from
 * another thread should do the same (__atomic_load_n). */
#ifdef __cplusplus
#define MICBRIDGE_SHARED inline
#else
#define MICBRIDGE_SHARED __attribute__((weak))
#endif

MICBRIDGE_SHARED protocal_service_t audioService; /* the service every command queues on */
MICBRIDGE_SHARED int is_boot = 0;                 /* board answered its status; set by the application */
MICBRIDGE_SHARED int is_reboot = 0;               /* set once the library reopened a lost board */
MICBRIDGE_SHARED int major_mic_id = -1;           /* main microphone chosen by set_major_mic_id */
MICBRIDGE_SHARED int mic_open_status = 0;         /* hid_open: 0 ok, -1 failed, -2 interface held */
/* For the applications' own use; the library does not touch them. */
MICBRIDGE_SHARED protocal_service_t audioService1;
MICBRIDGE_SHARED uint16_t VID = 0;
MICBRIDGE_SHARED uint16_t PID = 0;
MICBRIDGE_SHARED int led_id = 0;
MICBRIDGE_SHARED int mic_angle = 0;
MICBRIDGE_SHARED int if_awake = 0;
MICBRIDGE_SHARED int record_count = 0;
/* The voice-command samples' settings and last result. The texts stay null here: each sample
 * program assigns its own (application id, recogniser resource, grammar build folder, grammar
 * file, lexicon name) before it first uses them. */
MICBRIDGE_SHARED int confidence = 40;    /* least keyword confidence announced */
MICBRIDGE_SHARED int time_per_order = 3; /* seconds recorded per spoken command */
MICBRIDGE_SHARED int awake_count = 5;    /* commands recorded per wake-up */
MICBRIDGE_SHARED const char* APPID = 0;
MICBRIDGE_SHARED const char* ASR_RES_PATH = 0;
MICBRIDGE_SHARED const char* GRM_BUILD_PATH = 0;
MICBRIDGE_SHARED const char* GRM_FILE = 0;
MICBRIDGE_SHARED const char* LEX_NAME = 0;
MICBRIDGE_SHARED const char* whole_result = " "; /* the latest recognition's text */

/* ---- USB link --------------------------------------------------------------------------- */

typedef struct hid_device_ hid_device;

extern uint16_t vendor_id;  /* 0x10D6 */
extern uint16_t product_id; /* 0xB003 */
extern hid_device* dev;     /* the opened board, or null */

int hid_init(void);
int hid_exit(void);
/* Finds, opens and claims the board; sets `dev` and `mic_open_status`. Null on failure. */
hid_device* hid_open(void);
void hid_close(void);
const char* hid_error(void);

/* The protocol service's transport: write a whole frame; read what the board sent, at most
 * len bytes (0 after the board was lost and found again). */
int send_to_usb_device(const unsigned char* data, int len);
int recv_from_usb_device(unsigned char* buf, int len);
int bulk_hid_write(const unsigned char* data, int len);
int interrupt_hid_write(const unsigned char* data, int len);
int interrupt_hid_read(unsigned char* buf, int len);
/* Blocks until the lost board is back; sets `is_reboot` and `is_boot`. */
void recover_usb_connection(void);
int whether_reboot(void);
void sleep_ms(int ms);

/* Stores the callbacks in `audioService` and starts its send and receive threads. */
int protocol_proc_init(pfunc_send_msg send, pfunc_recv_msg recv, pfunc_business_proc_callback business,
                       pfunc_err_proc err);
void err_proc(void);

/* ---- Commands (each queues one frame; none waits for the answer) ------------------------ */

int get_system_status(void);
int start_to_record_denoised_sound(void);
int finish_to_record_denoised_sound(void);
int start_to_record_original_sound(void);
int finish_to_record_original_sound(void);
void set_major_mic_led_on(int beam, int led);
int set_major_mic_id(int mic);
int set_target_led_on(int led);
int get_major_mic_id(void);
int set_awake_word(const char* word);
void send_resource_info(const char* path, int mode);
/* Mode 1 sends the file as 512-byte indications (the last one shorter), any other mode as one
 * request. Returns the bytes queued, or -1 when the file cannot be read. */
int send_file(const char* path, int mode);
void send_resource(char* request, const char* path, int mode);
void whether_upgrade_succeed(const char* report);

/* ---- Body builders: write the JSON text into out (MICBRIDGE_BODY_SIZE bytes) ------------ */

int ori_audio_switch(char* out, int ori);
int set_mic_and_led_on(char* out, int beam, int led);
int creat_package_recv_response(char* out, int errcode, const char* errstring);
int send_application(char* out);

/* ---- Answer readers (data: the NUL-terminated JSON body of a board frame) --------------- */

int get_awake_mic_id(const char* data, const char* key);
int get_awake_mic_angle(const char* data, const char* key);
int whether_set_awake_word(const char* data, const char* key);
int whether_set_succeed(const char* data, const char* key);
/* Copies "version" with its terminator into out, which holds out_size bytes. 0, -1 when the
 * key is absent or data is no JSON, -2 when the text does not fit (out is then ""). */
int get_protocol_version(const char* data, char* out, size_t out_size);
void whether_set_resource_info(const char* data);

/* ---- Numbering, files, version ---------------------------------------------------------- */

const char* get_software_version(void);
int get_led_based_angle(int angle);
int get_led_based_mic_id(int mic);
void save_file(const char* path, const void* data, unsigned len);
int get_original_sound(const char* path, const void* data);
int get_denoised_sound(const char* path, const void* data);

#ifdef __cplusplus
}
#endif

#endif
