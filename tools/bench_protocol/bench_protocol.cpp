// Throughput of the frame protocol on one core: frames are built and queued as posters do,
// taken off the send queue and written to a loopback "wire", read back in 4096-byte chunks
// and reassembled, checked and handed to a business handler. Bytes counted are frame bytes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol_proc_unit.h"
#include "queue_simple.h"

namespace {

constexpr int kAudioBytes = 16384;  // one raw capture frame: 512 x 8 channels x 32 bit
const char kJsonRequest[] = "{\n\t\"beam\":\t2,\n\t\"led\":\t4\n}";

size_t g_delivered_bytes = 0;

int count_frame(business_msg_t m) {
    g_delivered_bytes += m.length;
    return 0;
}

int accept_write(const uint8_t*, int len) { return len; }

struct Loopback {
    Loopback() {
        svc->sendMsg = accept_write;
        svc->businessProcCb = count_frame;
        svc->protocolServiceHandle.send_queue = queue_create();
    }
    ~Loopback() { queue_destroy_complete(svc->protocolServiceHandle.send_queue, nullptr); }

    // What the send thread does, with the wire kept in memory.
    void drain_to_wire() {
        void* item = nullptr;
        while (queue_get(svc->protocolServiceHandle.send_queue, &item) == Q_OK) {
            const uint8_t* f = static_cast<const uint8_t*>(item);
            uint32_t length;
            memcpy(&length, f + 10, sizeof(length));
            wire.insert(wire.end(), f, f + length + PROTOCOL_HEADER_SIZE);
            free(item);
        }
    }

    // What the receive thread does.
    void read_back() {
        protocol_service_handle_t& h = svc->protocolServiceHandle;
        for (size_t at = 0; at < wire.size(); at += PROTOCOL_READ_BUF_SIZE) {
            const size_t n = std::min(wire.size() - at, static_cast<size_t>(PROTOCOL_READ_BUF_SIZE));
            memcpy(h.read_buf, wire.data() + at, n);
            h.rb_length = static_cast<int>(n);
            parse_message(svc.get());
        }
        wire.clear();
    }

    std::unique_ptr<protocol_service_t> svc = std::make_unique<protocol_service_t>();
    std::vector<uint8_t> wire;
};

// One round: `audio` raw notifications and `json` requests, interleaved.
void run_mix(benchmark::State& state, int audio, int json) {
    Loopback lb;
    std::vector<uint8_t> pcm(kAudioBytes);
    for (size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    const int jsonSize = static_cast<int>(sizeof(kJsonRequest));  // with the NUL
    const size_t roundBytes = static_cast<size_t>(audio) * (kAudioBytes + PROTOCOL_FRAME_OVERHEAD) +
                              static_cast<size_t>(json) * (jsonSize + PROTOCOL_FRAME_OVERHEAD);
    lb.wire.reserve(roundBytes + PROTOCOL_READ_BUF_SIZE);
    g_delivered_bytes = 0;

    for (auto _ : state) {
        for (int i = 0; i < std::max(audio, json); ++i) {
            if (i < audio) {
                send_notification_message(RECORD_MODULE_ID, ORI_RECORD_DATA, pcm.data(), kAudioBytes, lb.svc.get());
            }
            if (i < json) {
                send_request_message(RECORD_MODULE_ID, SET_BEAM, kJsonRequest, jsonSize, lb.svc.get());
            }
        }
        lb.drain_to_wire();
        lb.read_back();
    }
    const size_t expected = state.iterations() * (static_cast<size_t>(audio) * kAudioBytes +
                                                  static_cast<size_t>(json) * static_cast<size_t>(jsonSize));
    if (g_delivered_bytes != expected) {
        state.SkipWithError("frames were lost");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * roundBytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (audio + json));
}

void BM_EncodeParseRawAudio(benchmark::State& state) { run_mix(state, 8, 0); }

void BM_EncodeParseJsonRequests(benchmark::State& state) { run_mix(state, 0, 64); }

// A capture stream with commands and answers among it.
void BM_EncodeParseAudioWithJson(benchmark::State& state) { run_mix(state, 8, 8); }

void BM_Crc8(benchmark::State& state) {
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(crc8_atm(data.data(), static_cast<unsigned>(data.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

BENCHMARK(BM_EncodeParseRawAudio);
BENCHMARK(BM_EncodeParseJsonRequests);
BENCHMARK(BM_EncodeParseAudioWithJson);
BENCHMARK(BM_Crc8)->Arg(16400);

BENCHMARK_MAIN();
