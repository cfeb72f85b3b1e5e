// Frame building, the send and receive threads and the reassembling parser of the protocol
// service. The host library's build (CORVANE_PROTOCOL_HOST) differs only in buffer sizes,
// the send-queue bound, the error callback and a few diagnostics.
#include "protocol_proc_unit.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <cstddef>

#include "board_log.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "frames are built in host byte order");
static_assert(sizeof(message_client_header_t) == PROTOCOL_HEADER_SIZE, "header must be packed");
static_assert(PROTOCOL_LEFT_BUF_SIZE >= PROTOCOL_HEADER_SIZE + PROTOCOL_MAX_PAYLOAD + PROTOCOL_READ_BUF_SIZE,
              "the reassembly buffer must hold the largest incomplete frame plus one read");

namespace {

constexpr uint8_t kCrcPoly = 0x07;
constexpr int kErrNoMem = -12;
constexpr int kModIdOffset = PROTOCOL_HEADER_SIZE;
constexpr int kMsgIdOffset = PROTOCOL_HEADER_SIZE + 1;
constexpr int kBodyOffset = PROTOCOL_HEADER_SIZE + 2;

// table[k][b]: the register after feeding byte b followed by k zero bytes, so that eight
// bytes can be folded in at once.
constexpr int kCrcSlices = 8;
using CrcTables = std::array<std::array<uint8_t, 256>, kCrcSlices>;

constexpr CrcTables make_crc_tables()
{
    CrcTables t{};
    for (int b = 0; b < 256; ++b) {
        uint8_t crc = static_cast<uint8_t>(b);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ kCrcPoly : crc << 1);
        }
        t[0][b] = crc;
    }
    for (int k = 1; k < kCrcSlices; ++k) {
        for (int b = 0; b < 256; ++b) {
            t[k][b] = t[0][t[k - 1][b]];
        }
    }
    return t;
}

constexpr CrcTables kCrcTables = make_crc_tables();

// The service's flags and callbacks are plain fields of the record; the threads and stop
// touch them only through these.
template <typename T>
T load_shared(const T& field)
{
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

template <typename T>
void store_shared(T& field, T value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

message_client_header_t read_header(const uint8_t* frame)
{
    message_client_header_t h;
    memcpy(&h, frame, sizeof(h));
    return h;
}

#ifndef CORVANE_PROTOCOL_HOST
bool is_audio(const uint8_t* frame)
{
    return protocol_frame_is_audio(frame[offsetof(message_client_header_t, opcode)], frame[kModIdOffset],
                                   frame[kMsgIdOffset]) != 0;
}

// A host that stops reading makes every audio frame a drop: the log gets one line per this many.
constexpr uint32_t kDropLogEvery = 100;

// Filter of queue_put_making_room: its records start with the stored frame pointer.
int audio_record(void* record, void* /*unused*/)
{
    return is_audio(*static_cast<const uint8_t**>(record)) ? 0 : 1;
}

void count_audio_drop(protocol_service_handle_t* h, bool evicted)
{
    const uint32_t dropped = __atomic_add_fetch(&h->audio_dropped, 1, __ATOMIC_RELAXED);
    const uint32_t ofThemEvicted = evicted ? __atomic_add_fetch(&h->audio_evicted, 1, __ATOMIC_RELAXED)
                                           : __atomic_load_n(&h->audio_evicted, __ATOMIC_RELAXED);
    if (dropped % kDropLogEvery == 1) {
        BOARD_LOG_ERROR("queue message has readched its limit, limit number = %d, audio frames dropped = %u, "
                        "%u of them to make room",
                        PROTOCOL_SEND_QUEUE_LIMIT, dropped, ofThemEvicted);
    }
}

// The board's send queue holds PROTOCOL_SEND_QUEUE_LIMIT frames and one more before audio gives way:
// audio arriving then is dropped, and any other frame takes the place of the oldest queued audio
// frame. Without audio to drop, other frames queue on up to PROTOCOL_SEND_QUEUE_HARD_LIMIT and their
// poster then waits for the host, so that no answer is lost while memory stays bounded.
int queue_on_board(protocol_service_t* service, uint8_t* frame)
{
    protocol_service_handle_t* h = &service->protocolServiceHandle;
    queue_t* q = h->send_queue;
    if (is_audio(frame)) {
        if (queue_elements(q) > PROTOCOL_SEND_QUEUE_LIMIT) {
            count_audio_drop(h, false);
            free(frame);
            return -1;
        }
        const int rc = queue_put(q, frame);
        if (rc != Q_OK) {
            free(frame);
        }
        return rc;
    }
    void* evicted = nullptr;
    int rc = queue_put_making_room(q, frame, PROTOCOL_SEND_QUEUE_LIMIT, PROTOCOL_SEND_QUEUE_HARD_LIMIT, audio_record,
                                   nullptr, &evicted);
    if (rc == Q_ERR_NUM_ELEMENTS) {
        const uint32_t waits = __atomic_add_fetch(&h->post_waits, 1, __ATOMIC_RELAXED);
        if (waits % kDropLogEvery == 1) {
            BOARD_LOG_WARN("send queue holds %d frames and no audio: waiting for the host, waits = %u",
                           PROTOCOL_SEND_QUEUE_HARD_LIMIT, waits);
        }
        rc = queue_put_making_room_wait(q, frame, PROTOCOL_SEND_QUEUE_LIMIT, PROTOCOL_SEND_QUEUE_HARD_LIMIT,
                                        audio_record, nullptr, &evicted);
    }
    if (evicted != nullptr) {
        free(evicted);
        count_audio_drop(h, true);
    }
    if (rc != Q_OK) {
        BOARD_LOG_ERROR("send queue refused a frame, result = %d, message module id = %d, msg id = %d", rc,
                        frame[kModIdOffset], frame[kMsgIdOffset]);
        free(frame);
    }
    return rc;
}
#endif

int post_message(uint8_t opcode, uint8_t modId, uint8_t msgId, const void* data, int size,
                 protocol_service_t* service)
{
    if (service == nullptr) {
        return -1;
    }
    const uint32_t n = (data != nullptr && size > 0) ? static_cast<uint32_t>(size) : 0;
    if (load_shared(service->sendMsg) == nullptr) {
        BOARD_LOG_ERROR("not start service");
        return -1;
    }
    uint8_t* frame = static_cast<uint8_t*>(malloc(static_cast<size_t>(n) + PROTOCOL_FRAME_OVERHEAD));
    if (frame == nullptr) {
        BOARD_LOG_ERROR("malloc error\n");
        return -1;
    }
    message_client_header_t h;
    h.start_flag = PROTOCOL_START_FLAG;
    h.handle = 0;
    h.version = PROTOCOL_VERSION;
    h.opcode = opcode;
    h.length = n + PROTOCOL_LENGTH_OVERHEAD;
    memcpy(frame, &h, sizeof(h));
    frame[kModIdOffset] = modId;
    frame[kMsgIdOffset] = msgId;
    if (n > 0) {
        memcpy(frame + kBodyOffset, data, n);
    }
    frame[kBodyOffset + n] = crc8_atm(frame, kBodyOffset + n);

#ifdef CORVANE_PROTOCOL_HOST
    const int rc = queue_put(service->protocolServiceHandle.send_queue, frame);
    if (rc != Q_OK) {
        free(frame);
    }
    return rc;
#else
    return queue_on_board(service, frame);
#endif
}

void* send_thread(void* arg)
{
    protocol_service_t* service = static_cast<protocol_service_t*>(arg);
    protocol_service_handle_t* h = &service->protocolServiceHandle;
    // The queue is this thread's to destroy; a later start of the same record makes a new one.
    queue_t* q = h->send_queue;

    while (load_shared(h->running)) {
        void* item = nullptr;
        if (queue_get_wait(q, &item) != Q_OK || item == nullptr) {
            continue;
        }
        uint8_t* frame = static_cast<uint8_t*>(item);
        const message_client_header_t hdr = read_header(frame);
        const int len = static_cast<int>(hdr.length) + PROTOCOL_HEADER_SIZE;
        // After a stop the callback is gone; what is still queued is dropped, not written.
        const pfunc_send_msg send = load_shared(service->sendMsg);
        if (send != nullptr) {
            const int ret = send(frame, len);
            if (ret != len) {
#ifdef CORVANE_PROTOCOL_HOST
                BOARD_LOG_ERROR("send msg error, message module id = %d, msg id = %d", frame[kModIdOffset],
                                frame[kMsgIdOffset]);
#else
                BOARD_LOG_ERROR("send msg error, ret = %d, message module id = %d, msg id = %d", ret,
                                frame[kModIdOffset], frame[kMsgIdOffset]);
#endif
            }
        }
        free(frame);
    }

    BOARD_LOG_INFO("clients thread (%ld) tid quit\n", static_cast<long>(pthread_self()));
    queue_destroy_complete(q, nullptr);
    return nullptr;
}

void* recv_thread(void* arg)
{
    protocol_service_t* service = static_cast<protocol_service_t*>(arg);
    protocol_service_handle_t* h = &service->protocolServiceHandle;

    while (load_shared(h->running)) {
        const pfunc_recv_msg recv = load_shared(service->recvMsg);
        if (recv == nullptr) {
            break;
        }
        const int n = recv(h->read_buf, PROTOCOL_READ_BUF_SIZE);
        if (n > 0) {
            h->rb_length = n;
            parse_message(service);
        } else if (n < 0) {
            BOARD_LOG_ERROR("read error");
        }
    }

#ifdef CORVANE_PROTOCOL_HOST
    printf("clients thread (%ld) tid quit\n", static_cast<long>(pthread_self()));
#else
    BOARD_LOG_DEBUG("clients thread (%ld) tid quit", static_cast<long>(pthread_self()));
#endif
    return nullptr;
}

void report_no_memory()
{
#ifdef CORVANE_PROTOCOL_HOST
    fputs("ENOMEM\n", stderr);
#else
    BOARD_LOG_ERROR("ENOMEM");
#endif
}

// Appends the new chunk behind the unconsumed bytes; 0 or -12.
int parse_init(protocol_service_t* service)
{
    parse_package_t* p = &service->parser;
    const int chunk = service->protocolServiceHandle.rb_length;
    // A chunk comes from read_buf, so it can never be longer than that.
    if (chunk < 0 || chunk > PROTOCOL_CHUNK_LIMIT || chunk > PROTOCOL_READ_BUF_SIZE) {
        report_no_memory();
        return kErrNoMem;
    }
    if (p->left_size == 0) {
        p->left_pos = 0;
    }
    if (chunk >= PROTOCOL_LEFT_BUF_SIZE - (p->left_pos + p->left_size)) {
        memmove(p->left, p->left + p->left_pos, static_cast<size_t>(p->left_size));
        p->left_pos = 0;
    }
    if (p->left_pos + p->left_size + chunk > PROTOCOL_LEFT_BUF_SIZE) {
        report_no_memory();
        return kErrNoMem;
    }
    memcpy(p->left + p->left_pos + p->left_size, service->protocolServiceHandle.read_buf,
           static_cast<size_t>(chunk));
    p->left_size += chunk;
    return 0;
}

void consume(parse_package_t* p, int n)
{
    p->left_pos += n;
    p->left_size -= n;
}

int parse_head(protocol_service_t* service)
{
    parse_package_t* p = &service->parser;
    bool skipped = false;
    while (p->left_size >= PROTOCOL_HEADER_SIZE) {
        p->message = read_header(p->left + p->left_pos);
        if (p->message.start_flag == PROTOCOL_START_FLAG) {
            consume(p, PROTOCOL_HEADER_SIZE);
            p->parse_pos = PARSE_PAYLOAD;
            return PARSE_NO_ERROR;
        }
#ifndef CORVANE_PROTOCOL_HOST
        if (!skipped) {
            BOARD_LOG_ERROR("package start flag error");
        }
#endif
        skipped = true;
        consume(p, 1);
    }
    return skipped ? PARSE_START_FLAG_ERROR : PARSE_DATA_DEFICIENCIES;
}

int parse_payload(protocol_service_t* service, pfunc_business_proc_callback cb)
{
    parse_package_t* p = &service->parser;
    const uint32_t length = p->message.length;
    // Below 3 there is no room for the ids and the CRC: as unusable as one that is too long.
    if (length > PROTOCOL_MAX_PAYLOAD || length < PROTOCOL_LENGTH_OVERHEAD) {
        BOARD_LOG_ERROR("payload length error len = %d", static_cast<int>(length));
        p->parse_pos = PARSE_HEAD;
        return PARSE_LENGTH_ERROR;
    }
    if (static_cast<uint32_t>(p->left_size) < length) {
        return PARSE_DATA_DEFICIENCIES;
    }
    const size_t frame_size = static_cast<size_t>(length) + PROTOCOL_HEADER_SIZE;
    uint8_t* frame = static_cast<uint8_t*>(malloc(frame_size));
    if (frame == nullptr) {
        BOARD_LOG_ERROR("malloc error");
        return PARSE_NOT_ENOUGH_MEMORY;
    }
    memcpy(frame, &p->message, PROTOCOL_HEADER_SIZE);
    memcpy(frame + PROTOCOL_HEADER_SIZE, p->left + p->left_pos, length);
    if (crc8_atm(frame, static_cast<unsigned>(frame_size - 1)) != frame[frame_size - 1]) {
        BOARD_LOG_ERROR("checksum error");
        free(frame);
        p->parse_pos = PARSE_HEAD;
        return PARSE_CHECKSUM_ERROR;
    }
    business_msg_t msg;
    msg.handle = p->message.handle;
    msg.version = p->message.version;
    msg.opcode = p->message.opcode;
    msg.modId = frame[kModIdOffset];
    msg.msgId = frame[kMsgIdOffset];
    msg.length = length - PROTOCOL_LENGTH_OVERHEAD;
    msg.data = msg.length > 0 ? frame + kBodyOffset : nullptr;
    cb(msg);
    consume(p, static_cast<int>(length));
    p->parse_pos = PARSE_SUCCESS;
    free(frame);
    return PARSE_NO_ERROR;
}

void parse_success(protocol_service_t* service)
{
    service->parser.parse_pos = PARSE_HEAD;
}

void report_parse_error(protocol_service_t* service)
{
    const pfunc_err_proc err = load_shared(service->errProc);
    if (err == nullptr) {
        return;
    }
#ifdef CORVANE_PROTOCOL_HOST
    err();
#else
    err(service);
#endif
}

} // namespace

uint8_t crc8_atm(const uint8_t* data, unsigned int length)
{
    if (data == nullptr) {
        return 0;
    }
    uint8_t crc = 0;
    while (length >= kCrcSlices) {
        crc = kCrcTables[7][data[0] ^ crc] ^ kCrcTables[6][data[1]] ^ kCrcTables[5][data[2]] ^
              kCrcTables[4][data[3]] ^ kCrcTables[3][data[4]] ^ kCrcTables[2][data[5]] ^
              kCrcTables[1][data[6]] ^ kCrcTables[0][data[7]];
        data += kCrcSlices;
        length -= kCrcSlices;
    }
    while (length-- > 0) {
        crc = kCrcTables[0][*data++ ^ crc];
    }
    return crc;
}

int start_protocol_service(protocol_service_t* service)
{
    if (service == nullptr) {
        return -1;
    }
    if (service->sendMsg == nullptr || service->recvMsg == nullptr || service->businessProcCb == nullptr) {
        BOARD_LOG_ERROR("sendMsg function or recvMsg function or businessProcCb is NULL");
        return -1;
    }
    if (load_shared(service->protocolServiceHandle.running) == 1) {
        BOARD_LOG_INFO("service already running");
        return -1;
    }
    memset(&service->parser, 0, sizeof(service->parser));
    memset(&service->protocolServiceHandle, 0, sizeof(service->protocolServiceHandle));
    protocol_service_handle_t* h = &service->protocolServiceHandle;
    h->send_queue = queue_create();
    if (h->send_queue == nullptr) {
        BOARD_LOG_ERROR("malloc error");
        return -1;
    }
    store_shared(h->running, 1);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc_send = pthread_create(&h->send_tid, &attr, send_thread, service);
    const int rc_recv = pthread_create(&h->recv_tid, &attr, recv_thread, service);
    pthread_attr_destroy(&attr);
    return rc_send + rc_recv;
}

int stop_protocol_service(protocol_service_t* service)
{
    if (service == nullptr) {
        return -1;
    }
    store_shared(service->sendMsg, static_cast<pfunc_send_msg>(nullptr));
    store_shared(service->recvMsg, static_cast<pfunc_recv_msg>(nullptr));
    store_shared(service->businessProcCb, static_cast<pfunc_business_proc_callback>(nullptr));
    store_shared(service->errProc, static_cast<pfunc_err_proc>(nullptr));
    store_shared(service->protocolServiceHandle.running, 0);
    return 0;
}

int clean_protocol_data(protocol_service_t* service)
{
    if (service == nullptr) {
        return -1;
    }
    memset(&service->parser, 0, sizeof(service->parser));
    return 0;
}

int send_request_message(uint8_t modId, uint8_t msgId, const void* data, int size, protocol_service_t* service)
{
    return post_message(OPCODE_REQUEST, modId, msgId, data, size, service);
}

int send_response_message(uint8_t modId, uint8_t msgId, const void* data, int size, protocol_service_t* service)
{
    return post_message(OPCODE_RESPONSE, modId, msgId, data, size, service);
}

int send_indication_message(uint8_t modId, uint8_t msgId, const void* data, int size, protocol_service_t* service)
{
    return post_message(OPCODE_INDICATION, modId, msgId, data, size, service);
}

int send_notification_message(uint8_t modId, uint8_t msgId, const void* data, int size,
                              protocol_service_t* service)
{
    return post_message(OPCODE_NOTIFICATION, modId, msgId, data, size, service);
}

int protocol_frame_is_audio(uint8_t opcode, uint8_t modId, uint8_t msgId)
{
    return opcode == OPCODE_NOTIFICATION && modId == RECORD_MODULE_ID &&
           (msgId == RECORD_DATA || msgId == ORI_RECORD_DATA);
}

int send_message(const void* data, int size, protocol_service_t* service)
{
    if (data == nullptr || service == nullptr) {
        return -1;
    }
    // The send thread writes as many bytes as the header announces, so they must all be here.
    if (size < PROTOCOL_HEADER_SIZE ||
        static_cast<int64_t>(read_header(static_cast<const uint8_t*>(data)).length) + PROTOCOL_HEADER_SIZE !=
            size) {
        return -1;
    }
    uint8_t* copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
    if (copy == nullptr) {
        return -1;
    }
    memcpy(copy, data, static_cast<size_t>(size));
    const int rc = queue_put(service->protocolServiceHandle.send_queue, copy);
    if (rc != Q_OK) {
        free(copy);
    }
    return rc;
}

int parse_message(protocol_service_t* service)
{
    if (service == nullptr) {
        return -1;
    }
    const pfunc_business_proc_callback cb = load_shared(service->businessProcCb);
    if (cb == nullptr) {
        BOARD_LOG_ERROR("parse_message: not start service");
        return -1;
    }
    const int init = parse_init(service);
    if (init != 0) {
        return init;
    }

    int result = PARSE_NO_ERROR;
    parse_package_t* p = &service->parser;
    while (result == PARSE_NO_ERROR) {
        switch (p->parse_pos) {
        case PARSE_PAYLOAD:
            result = parse_payload(service, cb);
            break;
        case PARSE_SUCCESS:
            parse_success(service);
            break;
        case PARSE_HEAD:
        default:
            p->parse_pos = PARSE_HEAD;
            result = parse_head(service);
            break;
        }
    }
    if (result != PARSE_DATA_DEFICIENCIES) {
        report_parse_error(service);
    }
    return result;
}
