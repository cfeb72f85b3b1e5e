// Frame building, the send and receive threads and the reassembling parser of the protocol
// service. The host library's build (CORVANE_PROTOCOL_HOST) differs only in buffer sizes,
// the send-queue bound, the error callback and a few diagnostics.
#include "protocol_proc_unit.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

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

// Signalled whenever a send thread has finished with a frame or a service stops. Never destroyed:
// the detached send threads may still use them while the process exits.
std::mutex& sent_lock = *new std::mutex();
std::condition_variable& sent_changed = *new std::condition_variable();

void count_queued(protocol_service_handle_t* h, int delta) {
    __atomic_fetch_add(&h->frames_queued, static_cast<uint32_t>(delta), __ATOMIC_ACQ_REL);
}

void count_done(protocol_service_handle_t* h) {
    {
        std::lock_guard<std::mutex> guard(sent_lock);
        __atomic_fetch_add(&h->frames_done, 1u, __ATOMIC_ACQ_REL);
    }
    sent_changed.notify_all();
}

// table[k][b]: the register after feeding byte b followed by k zero bytes, so that eight
// bytes can be folded in at once.
constexpr int kCrcSlices = 8;
using CrcTables = std::array<std::array<uint8_t, 256>, kCrcSlices>;

constexpr CrcTables make_crc_tables() {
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
T load_shared(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_ACQUIRE);
}

template <typename T>
void store_shared(T& field, T value) {
    __atomic_store_n(&field, value, __ATOMIC_RELEASE);
}

message_client_header_t read_header(const uint8_t* frame) {
    message_client_header_t h;
    memcpy(&h, frame, sizeof(h));
    return h;
}

#ifndef CORVANE_PROTOCOL_HOST
bool is_audio(const uint8_t* frame) {
    return protocol_frame_is_audio(frame[offsetof(message_client_header_t, opcode)], frame[kModIdOffset],
                                   frame[kMsgIdOffset]) != 0;
}

// A host that stops reading makes every audio frame a drop: the log gets one line per this many.
constexpr uint32_t kDropLogEvery = 100;

// Filter of queue_put_making_room: its records start with the stored frame pointer.
int audio_record(void* record, void* /*unused*/) { return is_audio(*static_cast<const uint8_t**>(record)) ? 0 : 1; }

void count_audio_drop(protocol_service_handle_t* h, bool evicted) {
    const uint32_t dropped = __atomic_add_fetch(&h->audio_dropped, 1, __ATOMIC_RELAXED);
    const uint32_t ofThemEvicted = evicted ? __atomic_add_fetch(&h->audio_evicted, 1, __ATOMIC_RELAXED)
                                           : __atomic_load_n(&h->audio_evicted, __ATOMIC_RELAXED);
    if (dropped % kDropLogEvery == 1) {
        BOARD_LOG_ERROR(
            "queue message has readched its limit, limit number = %d, audio frames dropped = %u, "
            "%u of them to make room",
            PROTOCOL_SEND_QUEUE_LIMIT, dropped, ofThemEvicted);
    }
}

// The board's send queue holds PROTOCOL_SEND_QUEUE_LIMIT frames and one more before audio gives way:
// audio arriving then is dropped, and any other frame takes the place of the oldest queued audio
// frame. Without audio to drop, other frames queue on up to PROTOCOL_SEND_QUEUE_HARD_LIMIT and their
// poster then waits for the host, so that no answer is lost while memory stays bounded.
int queue_on_board(protocol_service_t* service, uint8_t* frame) {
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
                 protocol_service_t* service) {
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
    // Counted before it can be taken, so that a wait for what was queued never misses it.
    count_queued(&service->protocolServiceHandle, 1);
    const int rc = queue_put(service->protocolServiceHandle.send_queue, frame);
    if (rc != Q_OK) {
        count_queued(&service->protocolServiceHandle, -1);
        free(frame);
    }
    return rc;
#else
    return queue_on_board(service, frame);
#endif
}

void* send_thread(void* arg) {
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
        count_done(h);
    }

    BOARD_LOG_INFO("clients thread (%ld) tid quit\n", static_cast<long>(pthread_self()));
    queue_destroy_complete(q, nullptr);
    return nullptr;
}

// How long the receive thread may wait for bytes before what the parser holds goes stale; -1 when
// it holds nothing.
int quiet_wait_ms(const parse_package_t* p);
void drop_stale(protocol_service_t* service);

void* recv_thread(void* arg) {
    protocol_service_t* service = static_cast<protocol_service_t*>(arg);
    protocol_service_handle_t* h = &service->protocolServiceHandle;

    while (load_shared(h->running)) {
        const pfunc_recv_msg_wait wait = load_shared(service->recvMsgWait);
        const pfunc_recv_msg recv = load_shared(service->recvMsg);
        int n;
        if (wait != nullptr) {
            n = wait(h->read_buf, PROTOCOL_READ_BUF_SIZE, quiet_wait_ms(&service->parser));
        } else if (recv != nullptr) {
            n = recv(h->read_buf, PROTOCOL_READ_BUF_SIZE);
        } else {
            break;
        }
        if (n > 0) {
            h->rb_length = n;
            parse_message(service);
        } else if (n == 0) {
            if (wait != nullptr) {
                drop_stale(service);
            }
        } else {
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

void report_no_memory() {
#ifdef CORVANE_PROTOCOL_HOST
    fputs("ENOMEM\n", stderr);
#else
    BOARD_LOG_ERROR("ENOMEM");
#endif
}

int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A chunk comes from read_buf, so it can never be longer than that.
bool chunk_fits(int chunk) { return chunk >= 0 && chunk <= PROTOCOL_CHUNK_LIMIT && chunk <= PROTOCOL_READ_BUF_SIZE; }

// Appends the new chunk behind the unconsumed bytes; 0 or -12.
int parse_init(protocol_service_t* service) {
    parse_package_t* p = &service->parser;
    const int chunk = service->protocolServiceHandle.rb_length;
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
    memcpy(p->left + p->left_pos + p->left_size, service->protocolServiceHandle.read_buf, static_cast<size_t>(chunk));
    p->left_size += chunk;
    return 0;
}

void consume(parse_package_t* p, int n) {
    p->left_pos += n;
    p->left_size -= n;
}

// One pass of the parser over what it holds.
struct ParseRun {
    parse_package_t* p;
    pfunc_business_proc_callback cb;
    int first_error;  // PARSE_* code of the first framing error met, or PARSE_NO_ERROR
    int errors;       // framing errors met
};

enum class Step { kGoOn, kNeedBytes, kNoMemory };

#ifdef CORVANE_PROTOCOL_HOST
constexpr bool kLogStrayBytes = false;  // the host's log never had them
#else
constexpr bool kLogStrayBytes = true;
#endif

// Counts and logs one framing error; bytes are dropped from here on until a frame checks out.
void framing_error(ParseRun& r, int code, const char* what, bool log = true) {
    parse_package_t* p = r.p;
    ++p->error_count;
    ++r.errors;
    if (r.first_error == PARSE_NO_ERROR) {
        r.first_error = code;
    }
    p->resyncing = 1;
    p->parse_pos = PARSE_HEAD;
    if (log) {
        BOARD_LOG_ERROR("framing error %u: %s, resynchronising", static_cast<unsigned>(p->error_count), what);
    }
}

// Looks for a start flag whose header holds a usable length, then for the whole frame, checks its
// CRC and hands it over. A frame stays in the buffer until it checks out: a bad one costs only the
// first byte of its flag, and whatever followed it is searched again.
Step parse_step(ParseRun& r) {
    parse_package_t* p = r.p;
    if (p->parse_pos != PARSE_PAYLOAD) {
        p->parse_pos = PARSE_HEAD;
        if (p->left_size < static_cast<int>(sizeof(uint32_t))) {
            return Step::kNeedBytes;
        }
        uint32_t flag;
        memcpy(&flag, p->left + p->left_pos, sizeof(flag));
        if (flag != PROTOCOL_START_FLAG) {
            if (!p->resyncing) {
                framing_error(r, PARSE_START_FLAG_ERROR, "package start flag error", kLogStrayBytes);
            }
            consume(p, 1);
            return Step::kGoOn;
        }
        if (p->left_size < PROTOCOL_HEADER_SIZE) {
            return Step::kNeedBytes;
        }
        p->message = read_header(p->left + p->left_pos);
        const uint32_t length = p->message.length;
        // Below 3 there is no room for the ids and the CRC: as unusable as one that is too long.
        if (length > PROTOCOL_MAX_PAYLOAD || length < PROTOCOL_LENGTH_OVERHEAD) {
            char what[64];
            snprintf(what, sizeof(what), "payload length error len = %u", static_cast<unsigned>(length));
            framing_error(r, PARSE_LENGTH_ERROR, what);
            consume(p, 1);
            return Step::kGoOn;
        }
        p->parse_pos = PARSE_PAYLOAD;
    }
    const uint32_t length = p->message.length;
    const int frame_size = static_cast<int>(length) + PROTOCOL_HEADER_SIZE;
    if (p->left_size < frame_size) {
        return Step::kNeedBytes;
    }
    const uint8_t* at = p->left + p->left_pos;
    if (crc8_atm(at, static_cast<unsigned>(frame_size - 1)) != at[frame_size - 1]) {
        framing_error(r, PARSE_CHECKSUM_ERROR, "checksum error");
        consume(p, 1);
        return Step::kGoOn;
    }
    uint8_t* frame = static_cast<uint8_t*>(malloc(static_cast<size_t>(frame_size)));
    if (frame == nullptr) {
        BOARD_LOG_ERROR("malloc error");
        return Step::kNoMemory;
    }
    memcpy(frame, at, static_cast<size_t>(frame_size));
    // Consumed before the handler runs: whatever it does to the parser, the frame is gone.
    consume(p, frame_size);
    p->parse_pos = PARSE_HEAD;
    p->resyncing = 0;
    business_msg_t msg;
    msg.handle = p->message.handle;
    msg.version = p->message.version;
    msg.opcode = p->message.opcode;
    msg.modId = frame[kModIdOffset];
    msg.msgId = frame[kMsgIdOffset];
    msg.length = length - PROTOCOL_LENGTH_OVERHEAD;
    msg.data = msg.length > 0 ? frame + kBodyOffset : nullptr;
    r.cb(msg);
    free(frame);
    return Step::kGoOn;
}

Step parse_held(ParseRun& r) {
    for (;;) {
        const Step s = parse_step(r);
        if (s != Step::kGoOn) {
            return s;
        }
    }
}

// Nothing came for PROTOCOL_QUIET_MS: the rest of the partial frame is not coming. Whole frames
// behind its start still count; every byte that does not end up in one is dropped.
Step flush_stale(ParseRun& r) {
    parse_package_t* p = r.p;
    while (p->left_size > 0) {
        const Step s = parse_held(r);
        if (s == Step::kNoMemory) {
            return s;
        }
        if (p->left_size == 0) {
            break;
        }
        if (!p->resyncing) {
            char what[96];
            snprintf(what, sizeof(what), "partial frame dropped after %d ms without a byte (%d bytes)",
                     PROTOCOL_QUIET_MS, p->left_size);
            framing_error(r, PARSE_NO_ERROR, what);
        }
        p->parse_pos = PARSE_HEAD;
        consume(p, 1);
    }
    return Step::kGoOn;
}

bool held_bytes_stale(const parse_package_t* p) {
    return p->left_size > 0 && monotonic_ms() - p->last_bytes_ms >= PROTOCOL_QUIET_MS;
}

void report_parse_error(protocol_service_t* service) {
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

int quiet_wait_ms(const parse_package_t* p) {
    if (p->left_size == 0) {
        return -1;
    }
    const int64_t left = p->last_bytes_ms + PROTOCOL_QUIET_MS - monotonic_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

void drop_stale(protocol_service_t* service) {
    const pfunc_business_proc_callback cb = load_shared(service->businessProcCb);
    if (cb == nullptr || !held_bytes_stale(&service->parser)) {
        return;
    }
    ParseRun r{&service->parser, cb, PARSE_NO_ERROR, 0};
    const Step s = flush_stale(r);
    if (r.errors > 0 || s == Step::kNoMemory) {
        report_parse_error(service);
    }
}

}  // namespace

uint8_t crc8_atm(const uint8_t* data, unsigned int length) {
    if (data == nullptr) {
        return 0;
    }
    uint8_t crc = 0;
    while (length >= kCrcSlices) {
        crc = kCrcTables[7][data[0] ^ crc] ^ kCrcTables[6][data[1]] ^ kCrcTables[5][data[2]] ^ kCrcTables[4][data[3]] ^
              kCrcTables[3][data[4]] ^ kCrcTables[2][data[5]] ^ kCrcTables[1][data[6]] ^ kCrcTables[0][data[7]];
        data += kCrcSlices;
        length -= kCrcSlices;
    }
    while (length-- > 0) {
        crc = kCrcTables[0][*data++ ^ crc];
    }
    return crc;
}

int start_protocol_service(protocol_service_t* service) {
    if (service == nullptr) {
        return -1;
    }
    if (service->sendMsg == nullptr || (service->recvMsg == nullptr && service->recvMsgWait == nullptr) ||
        service->businessProcCb == nullptr) {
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

int stop_protocol_service(protocol_service_t* service) {
    if (service == nullptr) {
        return -1;
    }
    store_shared(service->sendMsg, static_cast<pfunc_send_msg>(nullptr));
    store_shared(service->recvMsg, static_cast<pfunc_recv_msg>(nullptr));
    store_shared(service->recvMsgWait, static_cast<pfunc_recv_msg_wait>(nullptr));
    store_shared(service->businessProcCb, static_cast<pfunc_business_proc_callback>(nullptr));
    store_shared(service->errProc, static_cast<pfunc_err_proc>(nullptr));
    store_shared(service->protocolServiceHandle.running, 0);
    { std::lock_guard<std::mutex> guard(sent_lock); }
    sent_changed.notify_all();
    return 0;
}

int protocol_wait_sent(protocol_service_t* service, int timeout_ms) {
    if (service == nullptr) {
        return -1;
    }
    protocol_service_handle_t* h = &service->protocolServiceHandle;
    const uint32_t target = __atomic_load_n(&h->frames_queued, __ATOMIC_ACQUIRE);
    std::unique_lock<std::mutex> guard(sent_lock);
    const bool sent =
        sent_changed.wait_for(guard, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms), [h, target] {
            const uint32_t done = __atomic_load_n(&h->frames_done, __ATOMIC_ACQUIRE);
            // Counters wrap: "done has reached target" in modular arithmetic.
            return static_cast<int32_t>(done - target) >= 0 || !load_shared(h->running);
        });
    return sent ? 0 : -1;
}

int clean_protocol_data(protocol_service_t* service) {
    if (service == nullptr) {
        return -1;
    }
    const uint32_t errors = service->parser.error_count;
    memset(&service->parser, 0, sizeof(service->parser));
    service->parser.error_count = errors;
    return 0;
}

int send_request_message(uint8_t modId, uint8_t msgId, const void* data, int size, protocol_service_t* service) {
    return post_message(OPCODE_REQUEST, modId, msgId, data, size, service);
}

int send_response_message(uint8_t modId, uint8_t msgId, const void* data, int size, protocol_service_t* service) {
    return post_message(OPCODE_RESPONSE, modId, msgId, data, size, service);
}

int send_indication_message(uint8_t modId, uint8_t msgId, const void* data, int size, protocol_service_t* service) {
    return post_message(OPCODE_INDICATION, modId, msgId, data, size, service);
}

int send_notification_message(uint8_t modId, uint8_t msgId, const void* data, int size, protocol_service_t* service) {
    return post_message(OPCODE_NOTIFICATION, modId, msgId, data, size, service);
}

int protocol_frame_is_audio(uint8_t opcode, uint8_t modId, uint8_t msgId) {
    return opcode == OPCODE_NOTIFICATION && modId == RECORD_MODULE_ID &&
           (msgId == RECORD_DATA || msgId == ORI_RECORD_DATA);
}

int send_message(const void* data, int size, protocol_service_t* service) {
    if (data == nullptr || service == nullptr) {
        return -1;
    }
    // The send thread writes as many bytes as the header announces, so they must all be here.
    if (size < PROTOCOL_HEADER_SIZE ||
        static_cast<int64_t>(read_header(static_cast<const uint8_t*>(data)).length) + PROTOCOL_HEADER_SIZE != size) {
        return -1;
    }
    uint8_t* copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(size)));
    if (copy == nullptr) {
        return -1;
    }
    memcpy(copy, data, static_cast<size_t>(size));
    count_queued(&service->protocolServiceHandle, 1);
    const int rc = queue_put(service->protocolServiceHandle.send_queue, copy);
    if (rc != Q_OK) {
        count_queued(&service->protocolServiceHandle, -1);
        free(copy);
    }
    return rc;
}

int parse_message(protocol_service_t* service) {
    if (service == nullptr) {
        return -1;
    }
    const pfunc_business_proc_callback cb = load_shared(service->businessProcCb);
    if (cb == nullptr) {
        BOARD_LOG_ERROR("parse_message: not start service");
        return -1;
    }
    if (!chunk_fits(service->protocolServiceHandle.rb_length)) {
        report_no_memory();
        return kErrNoMem;
    }
    parse_package_t* p = &service->parser;
    ParseRun r{p, cb, PARSE_NO_ERROR, 0};
    Step s = Step::kGoOn;
    // With a timed receive the bytes held can go stale; a link that cannot time its reads shows it
    // only when the next bytes come.
    if (load_shared(service->recvMsgWait) != nullptr && held_bytes_stale(p)) {
        s = flush_stale(r);
    }
    const int init = parse_init(service);
    if (init != 0) {
        return init;
    }
    p->last_bytes_ms = monotonic_ms();
    if (s != Step::kNoMemory) {
        s = parse_held(r);
    }
    int result = r.first_error != PARSE_NO_ERROR ? r.first_error : PARSE_DATA_DEFICIENCIES;
    if (s == Step::kNoMemory) {
        result = PARSE_NOT_ENOUGH_MEMORY;
    }
    if (r.errors > 0 || s == Step::kNoMemory) {
        report_parse_error(service);
    }
    return result;
}
