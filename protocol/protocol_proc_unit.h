/* The framed protocol between board and host (14-byte header, module and message ids, body,
 * CRC-8) and the protocol service: a send thread, a receive thread and a reassembling parser
 * over caller-supplied transport callbacks.
 * The host library's build defines CORVANE_PROTOCOL_HOST (different buffer size and error
 * callback); every unit that includes this header must see the same definition. */
#ifndef CORVANE_PROTOCOL_PROC_UNIT_H
#define CORVANE_PROTOCOL_PROC_UNIT_H

#include <pthread.h>
#include <stdint.h>

#include "protocol_catalogue.h"
#include "queue_simple.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PROTOCOL_START_FLAG 0xFFAA5500u
#define PROTOCOL_VERSION 1
#define PROTOCOL_HEADER_SIZE 14     /* sizeof(message_client_header_t) */
#define PROTOCOL_FRAME_OVERHEAD 17  /* header, module id, message id, CRC */
#define PROTOCOL_LENGTH_OVERHEAD 3  /* `length` = body length + module id, message id, CRC */
#define PROTOCOL_MAX_PAYLOAD 102400 /* largest acceptable `length` field */
#define PROTOCOL_READ_BUF_SIZE 4096 /* one transport read */
#define PROTOCOL_SEND_QUEUE_LIMIT 200
/* The board's send queue past PROTOCOL_SEND_QUEUE_LIMIT: audio gives way to answers and
 * notifications, which may queue up to this many before their poster waits for the host. */
#define PROTOCOL_SEND_QUEUE_HARD_LIMIT 1000
/* With a timed receive (recvMsgWait), bytes of a frame still incomplete after this long without a
 * new byte are dropped: the rest is not coming. */
#define PROTOCOL_QUIET_MS 1000

#ifdef CORVANE_PROTOCOL_HOST
#define PROTOCOL_CHUNK_LIMIT 0x30000
#define PROTOCOL_LEFT_BUF_SIZE 0x30000
#else
#define PROTOCOL_CHUNK_LIMIT PROTOCOL_MAX_PAYLOAD
/* Room for the largest frame still incomplete plus one whole read behind it. */
#define PROTOCOL_LEFT_BUF_SIZE (PROTOCOL_HEADER_SIZE + PROTOCOL_MAX_PAYLOAD + PROTOCOL_READ_BUF_SIZE)
#endif

/* Frame header as it is on the wire (little-endian, packed). */
typedef struct __attribute__((packed)) {
    uint32_t start_flag;
    uint32_t handle;
    uint8_t version;
    uint8_t opcode;
    uint32_t length; /* bytes after the header: body length + 3 */
} message_client_header_t;

/* A whole frame: the header followed by module id, message id, body and CRC. */
typedef struct __attribute__((packed)) {
    message_client_header_t header;
    uint8_t payload[];
} message_client_t;

typedef enum { OPCODE_REQUEST = 1, OPCODE_RESPONSE = 2, OPCODE_INDICATION = 3, OPCODE_NOTIFICATION = 4 } opcode_type_t;

/* A received frame handed to the business handler; `data` lives only during the call. */
typedef struct {
    uint32_t handle;
    uint8_t version;
    uint8_t opcode;
    uint8_t modId;
    uint8_t msgId;
    uint8_t* data;   /* body, or null when empty */
    uint32_t length; /* body length */
} business_msg_t;

typedef int (*pfunc_send_msg)(const uint8_t* data, int len);
typedef int (*pfunc_recv_msg)(uint8_t* buf, int len);
/* One read that waits at most timeout_ms for bytes (-1: no limit): the count read, 0 when none came
 * in time (or the link changed), -1 on a read error. */
typedef int (*pfunc_recv_msg_wait)(uint8_t* buf, int len, int timeout_ms);
typedef int (*pfunc_business_proc_callback)(business_msg_t businessMsg);
#ifdef CORVANE_PROTOCOL_HOST
typedef void (*pfunc_err_proc)(void);
#else
typedef void (*pfunc_err_proc)(void* service);
#endif

typedef enum {
    PARSE_HEAD = 0,
    PARSE_HANDLE = 1,
    PARSE_VERSION = 2,
    PARSE_OPCODE = 3,
    PARSE_LENGTH = 4,
    PARSE_PAYLOAD = 5,
    PARSE_CHECKSUM = 6,
    PARSE_SUCCESS = 7
} PARSE_POSITION;

enum {
    PARSE_NO_ERROR = 0,
    PARSE_DATA_DEFICIENCIES = 1,
    PARSE_START_FLAG_ERROR = 2,
    PARSE_CHECKSUM_ERROR = 3,
    PARSE_LENGTH_ERROR = 4,
    PARSE_NOT_ENOUGH_MEMORY = 5
};

typedef struct {
    int handle_fd;
    int running; /* 1 while the service runs; read and written atomically */
    pthread_t send_tid;
    pthread_t recv_tid;
    queue_t* send_queue;
    /* Counts of the board's send queue, updated atomically by any poster. */
    uint32_t audio_dropped; /* audio frames dropped, refused at a full queue or evicted */
    uint32_t audio_evicted; /* of those, the ones taken out of the queue to let another frame in */
    uint32_t post_waits;    /* posts that found the queue full without audio and waited */
    /* Host build: frames queued, and frames the send thread has finished with (written or
     * dropped); read and written atomically. */
    uint32_t frames_queued;
    uint32_t frames_done;
    uint8_t read_buf[PROTOCOL_READ_BUF_SIZE];
    int rb_length;
} protocol_service_handle_t;

/* Reassembly state; touched only by the receive thread. A frame's bytes stay here until its CRC
 * checks out, so that after a bad one the search for the next start flag goes on from the byte
 * behind its flag. */
typedef struct {
    message_client_header_t message; /* header of the frame being reassembled */
    uint8_t left[PROTOCOL_LEFT_BUF_SIZE];
    int left_pos;  /* first unconsumed byte */
    int left_size; /* unconsumed bytes */
    PARSE_POSITION parse_pos;
    int resyncing;         /* 1 from a framing error until the next frame checks out */
    int64_t last_bytes_ms; /* monotonic time of the latest chunk */
    uint32_t error_count;  /* framing errors since the service started; kept by clean_protocol_data */
} parse_package_t;

typedef struct {
    pfunc_send_msg sendMsg;
    pfunc_recv_msg recvMsg;
    pfunc_business_proc_callback businessProcCb;
    pfunc_err_proc errProc; /* may be null */
    /* May be null; when set the receive thread reads through it instead of recvMsg and drops a
     * partial frame once the link has been quiet for PROTOCOL_QUIET_MS. */
    pfunc_recv_msg_wait recvMsgWait;
    protocol_service_handle_t protocolServiceHandle;
    parse_package_t parser;
} protocol_service_t;

/* Needs sendMsg, businessProcCb, and recvMsg or recvMsgWait. */
int start_protocol_service(protocol_service_t* service);
int stop_protocol_service(protocol_service_t* service);
/* Drops what the parser holds (a new byte stream starts); on the receive thread only. */
int clean_protocol_data(protocol_service_t* service);

/* Host build: waits until every frame queued before the call has been handed to sendMsg (or
 * dropped), at most timeout_ms. 0 when they all were, or the service does not run; -1 on time-out. */
int protocol_wait_sent(protocol_service_t* service, int timeout_ms);

int send_request_message(uint8_t modId, uint8_t msgId, const void* data, int size, protocol_service_t* service);
int send_response_message(uint8_t modId, uint8_t msgId, const void* data, int size, protocol_service_t* service);
int send_indication_message(uint8_t modId, uint8_t msgId, const void* data, int size, protocol_service_t* service);
int send_notification_message(uint8_t modId, uint8_t msgId, const void* data, int size, protocol_service_t* service);
/* Non-zero for the frames that give way when the board's send queue is full: the two audio
 * streams (notifications RECORD_MODULE_ID with RECORD_DATA or ORI_RECORD_DATA). */
int protocol_frame_is_audio(uint8_t opcode, uint8_t modId, uint8_t msgId);
/* Queues a copy of `size` bytes that already form a whole frame. */
int send_message(const void* data, int size, protocol_service_t* service);

/* Consumes the rb_length bytes of read_buf and hands every whole frame that checks out to the
 * business handler. A framing error (stray bytes, a length out of range, a bad CRC, a partial frame
 * gone stale) is logged with the running count and the parser resynchronises: it drops bytes up to
 * the next start flag whose header and CRC check out. Returns PARSE_DATA_DEFICIENCIES, or the code
 * of the chunk's first framing error, PARSE_NOT_ENOUGH_MEMORY, -1 or -12; the error handler is
 * called once for a chunk with framing errors. */
int parse_message(protocol_service_t* service);

uint8_t crc8_atm(const uint8_t* data, unsigned int length);

#ifdef __cplusplus
}
#endif

#endif
