// libFuzzer target over the board's frame reassembly and dispatch: the input, cut into reads of the
// sizes its first bytes choose, goes through parse_message to a recording business handler. Any
// input must be taken without reading or writing out of bounds, and every frame handed over must
// be one that the bytes fed so far carry whole, after the frame handed over before it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "protocol_proc_unit.h"

namespace {

struct Record {
    const uint8_t* stream = nullptr;
    size_t fed = 0;     // bytes handed to the parser so far
    size_t cursor = 0;  // end of the latest frame handed over, or of the bytes before a reset
    int errCalls = 0;
};

Record g_record;

void put_le32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

int record_frame(business_msg_t m) {
    if ((m.data == nullptr) != (m.length == 0) || m.length > PROTOCOL_MAX_PAYLOAD - PROTOCOL_LENGTH_OVERHEAD) {
        __builtin_trap();
    }
    std::vector<uint8_t> frame;
    put_le32(frame, PROTOCOL_START_FLAG);
    put_le32(frame, m.handle);
    frame.push_back(m.version);
    frame.push_back(m.opcode);
    put_le32(frame, m.length + PROTOCOL_LENGTH_OVERHEAD);
    frame.push_back(m.modId);
    frame.push_back(m.msgId);
    if (m.length > 0) {
        frame.insert(frame.end(), m.data, m.data + m.length);
    }
    frame.push_back(crc8_atm(frame.data(), static_cast<unsigned>(frame.size())));
    const uint8_t* begin = g_record.stream + g_record.cursor;
    const uint8_t* end = g_record.stream + g_record.fed;
    const uint8_t* at = std::search(begin, end, frame.begin(), frame.end());
    if (at == end) {
        __builtin_trap();  // not in what was fed since the previous frame
    }
    g_record.cursor = static_cast<size_t>(at - g_record.stream) + frame.size();
    return 0;
}

void record_error(void*) { ++g_record.errCalls; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    // The first two bytes seed the read sizes and the resets between reads.
    uint32_t x = (static_cast<uint32_t>(data[0]) << 8 | data[1]) * 2654435761u + 1;
    data += 2;
    size -= 2;

    static protocol_service_t* service = new protocol_service_t();
    memset(service, 0, sizeof(*service));
    service->businessProcCb = record_frame;
    service->errProc = record_error;
    g_record = Record();
    g_record.stream = data;

    size_t at = 0;
    while (at < size) {
        x = x * 1664525u + 1013904223u;
        const uint32_t r = x >> 8;
        // Mostly small reads, sometimes a whole read buffer; now and then a new connection.
        size_t n = (r & 3) == 0 ? PROTOCOL_READ_BUF_SIZE : 1 + (r >> 2) % 64;
        n = std::min(n, size - at);
        if ((r >> 20) % 61 == 0) {
            clean_protocol_data(service);
            g_record.cursor = at;
        }
        memcpy(service->protocolServiceHandle.read_buf, data + at, n);
        service->protocolServiceHandle.rb_length = static_cast<int>(n);
        g_record.fed = at + n;
        const int calls = g_record.errCalls;
        const int result = parse_message(service);
        at += n;
        const bool error = result != PARSE_DATA_DEFICIENCIES;
        if (result < PARSE_DATA_DEFICIENCIES || result > PARSE_LENGTH_ERROR || error != (g_record.errCalls > calls)) {
            __builtin_trap();
        }
        const parse_package_t& p = service->parser;
        if (p.left_size < 0 || p.left_pos < 0 || p.left_pos + p.left_size > PROTOCOL_LEFT_BUF_SIZE) {
            __builtin_trap();
        }
    }
    return 0;
}
