// Command round trip of libmicbridge through the virtual cable: the host queues a status
// request, the scripted board answers, the time runs until the answer reaches the application's
// business callback. Reports the median and 99th percentile of single round trips, idle and
// with the board streaming raw and denoised audio at the real-time rate meanwhile.
#include <benchmark/benchmark.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host_side.h"
#include "micbridge.h"
#include "scripted_board.h"

using board_test::BoardFrame;
using board_test::ScriptedBoard;
using namespace host_test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kBlockPeriod = std::chrono::microseconds(32000);  // 512 frames at 16 kHz

struct Link {
    TempDir dir;
    ScriptedBoard board{dir.file("usb")};
    std::atomic<bool> streaming{false}, quit{false};
    std::thread streamer;

    Link() {
        board.set_script([](const BoardFrame& f, ScriptedBoard& b) {
            if (f.mod == SYSTEM_MODULE_ID && f.msg == VERSION_INFO)
                b.send_text(OPCODE_RESPONSE, f.mod, f.msg, R"({"status":0,"type":"3605R","version":"1.1.3"})");
        });
        board.plug();
        if (open_link(board.path()) == nullptr || !board.wait_connections(1)) abort();
        // The board's capture pace: one raw and one denoised block every 32 ms.
        streamer = std::thread([this] {
            const std::string raw(16384, 'r'), denoised(1024, 'd');
            auto next = Clock::now();
            while (!quit) {
                if (streaming) {
                    board.send(OPCODE_NOTIFICATION, RECORD_MODULE_ID, ORI_RECORD_DATA, raw.data(), raw.size());
                    board.send(OPCODE_NOTIFICATION, RECORD_MODULE_ID, RECORD_DATA, denoised.data(), denoised.size());
                }
                next += kBlockPeriod;
                std::this_thread::sleep_until(next);
            }
        });
    }
    ~Link() {
        quit = true;
        streamer.join();
        hid_close();
    }
};

Link* g_link = nullptr;  // made by the first benchmark, closed by main

Link& link() {
    if (g_link == nullptr) g_link = new Link();
    return *g_link;
}

void BM_CommandRoundTrip(benchmark::State& state) {
    Link& l = link();
    l.streaming = state.range(0) != 0;
    std::vector<double> us;
    us.reserve(100000);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (get_system_status() != 0) {
            state.SkipWithError("status request not queued");
            break;
        }
        HostFrame f;
        bool answered = false;
        while (!answered && next_received(&f)) answered = f.mod == SYSTEM_MODULE_ID && f.msg == VERSION_INFO;
        if (!answered) {
            state.SkipWithError("no answer");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    l.streaming = false;
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["round_trips"] = (double)us.size();
}
BENCHMARK(BM_CommandRoundTrip)->ArgName("streaming")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    // The bench drives the simulated board: it needs the stand-in libusb, not the real one.
    if (!stand_in_loaded()) {
        if (getenv("CORVANE_BENCH_REEXEC") != nullptr) {
            fprintf(stderr, "bench_host: the stand-in libusb was not loaded (%s)\n", loaded_libusb_path().c_str());
            return 1;
        }
        setenv("LD_LIBRARY_PATH", CORVANE_USB_SIM_LIBDIR, 1);
        setenv("CORVANE_BENCH_REEXEC", "1", 1);
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = '\0';
            execv(self, argv);
        }
        perror("bench_host: re-exec");
        return 1;
    }
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    delete g_link;
    return 0;
}
