/* Bulk, interrupt and control transfers to the board: frames out in packet-sized pieces,
 * board bytes in through a 1024-byte staging buffer, so a caller's buffer of any size is safe. */
#include <string.h>
#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "board_log.h"
#include "status_lines.h"
#include "usb_link.h"

using namespace micbridge;

namespace {

/* Pause after a failed read that did not lose the board, so a persistent error cannot spin. */
constexpr int kReadErrorPauseMs = 10;

/* read_lock serialises readers and guards the staging buffer: every bulk IN transfer is
 * kReadSize bytes whatever the caller asked for, and what the caller had no room for waits
 * here for the next call. */
std::mutex read_lock;
unsigned char stage[kReadSize];
int stage_pos = 0;
int stage_len = 0;
unsigned stage_generation = 0; /* link_generation of the stream the stage holds bytes of */

int take_staged(unsigned char* buf, int len) {
    const int n = std::min(len, stage_len);
    memcpy(buf, stage + stage_pos, (size_t)n);
    stage_pos += n;
    stage_len -= n;
    return n;
}

/* Waits up to ms for dev or its handle to change. */
void wait_for_link_change(int ms) {
    std::unique_lock<std::mutex> lock(link_lock);
    const unsigned seen = link_generation;
    link_changed.wait_for(lock, std::chrono::milliseconds(ms), [seen] { return link_generation != seen; });
}

}  // namespace

extern "C" {

int bulk_hid_write(const unsigned char* data, int len) {
    if (data == nullptr) {
        BOARD_LOG_WARN("send data is NULL");
        return -1;
    }
    if (len < 0) return -1;
    HandleUse use;
    if (hold_handle(&use) != Hold::taken) {
        BOARD_LOG_ERROR("usb disconnect cann't send data");
        return -1;
    }
    int piece = use.record.bulk_out_max_packet;
    if (len == 0 || piece <= 0) { /* piece 0: no bulk OUT endpoint was found */
        release_handle();
        return len == 0 ? 0 : -1;
    }
    std::vector<unsigned char> buf((size_t)piece);
    int sent = 0;
    while (sent < len) {
        piece = std::min(piece, len - sent);
        memcpy(buf.data(), data + sent, (size_t)piece);
        int actual = 0;
        const int res = libusb_bulk_transfer(use.record.usb_handle, (unsigned char)use.record.bulk_out_ep, buf.data(),
                                             piece, &actual, kTransferTimeoutMs);
        release_handle();
        if (res != 0) {
            printf("can not write use the bulk endpoint--res:%d\n", res);
            return -1;
        }
        if (actual < piece) printf("write byte error, write len = %d, actual write len = %d\n", piece, actual);
        if (actual <= 0) return sent;
        sent += actual;
        if (sent == len) break;
        /* The rest of a frame goes only to the board that took its beginning. */
        HandleUse next;
        if (hold_handle(&next) != Hold::taken) break;
        if (next.generation != use.generation) {
            release_handle();
            break;
        }
    }
    return sent;
}

int send_to_usb_device(const unsigned char* data, int len) { return bulk_hid_write(data, len); }

int recv_from_usb_device(unsigned char* buf, int len) {
    if (buf == nullptr || len <= 0) return -1;
    std::lock_guard<std::mutex> reader(read_lock);
    for (;;) {
        HandleUse use;
        const Hold hold = hold_handle(&use);
        if (hold == Hold::no_record) {
            printf("dev is NULL\n");
            wait_for_link_change(kReopenIntervalMs);
            return 0;
        }
        if (hold == Hold::board_away) {
            wait_for_link_change(kReopenIntervalMs);
            return 0;
        }
        if (use.generation != stage_generation) {
            /* Another board, or the same one reopened: its byte stream starts afresh, and so
             * does the parser of the protocol service whose receive thread this is (the only
             * thread that reads into its read buffer). */
            stage_len = 0;
            stage_generation = use.generation;
            if (buf == audioService.protocolServiceHandle.read_buf) clean_protocol_data(&audioService);
        }
        if (stage_len > 0) {
            release_handle();
            return take_staged(buf, len);
        }
        int got = 0;
        const int res = libusb_bulk_transfer(use.record.usb_handle, (unsigned char)use.record.bulk_in_ep, stage,
                                             (int)kReadSize, &got, kReadSliceMs);
        release_handle();
        if (got > 0) {
            stage_pos = 0;
            stage_len = got;
            return take_staged(buf, len);
        }
        if (res == LIBUSB_ERROR_TIMEOUT) continue; /* the board is quiet: wait on */
        if (res == LIBUSB_ERROR_NO_DEVICE) {
            recover();
            return 0;
        }
        if (res != 0) sleep_ms(kReadErrorPauseMs);
        return 0;
    }
}

int interrupt_hid_write(const unsigned char* data, int len) {
    if (data == nullptr || len < 0) return -1;
    HandleUse use;
    if (hold_handle(&use) != Hold::taken) return -1;
    std::vector<unsigned char> buf(data, data + len);
    int actual = 0;
    const int res = libusb_interrupt_transfer(use.record.usb_handle, (unsigned char)use.record.intr_out_ep, buf.data(),
                                              len, &actual, kTransferTimeoutMs);
    release_handle();
    if (res != 0) return -1;
    BOARD_LOG_DEBUG("write %d Bytes", actual);
    return actual;
}

int interrupt_hid_read(unsigned char* buf, int len) {
    if (buf == nullptr || len < 0 || len > 0xFFFF) return -1;
    HandleUse use;
    if (hold_handle(&use) != Hold::taken) return -1;
    int result;
    if (use.record.intr_in_ep > 0) {
        /* The transfer is one whole packet; only what fits the caller's buffer is copied. */
        std::vector<unsigned char> packet((size_t)std::max(use.record.intr_in_max_packet, 1));
        int actual = 0;
        const int res = libusb_interrupt_transfer(use.record.usb_handle, (unsigned char)use.record.intr_in_ep,
                                                  packet.data(), (int)packet.size(), &actual, kTransferTimeoutMs);
        result = std::min(actual, len);
        memcpy(buf, packet.data(), (size_t)result);
        if (res != 0 && actual == 0) result = -1;
    } else {
        printf("No interrupt input endpoint. Use the Control Endpoint to read\n");
        const uint16_t report = len > 0 ? buf[0] : 0;
        result = libusb_control_transfer(use.record.usb_handle, 0xA1, 3, (uint16_t)(0x0200 | report),
                                         (uint16_t)use.record.interface_num, buf, (uint16_t)len, kTransferTimeoutMs);
        if (result < 0) result = -1;
    }
    release_handle();
    return result;
}

void sleep_ms(int ms) {
    const unsigned u = (unsigned)ms;
    struct timeval tv;
    tv.tv_sec = u / 1000;
    tv.tv_usec = (u * 1000) % 1000000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

}  // extern "C"
