// bench_daemon: frames per second through the board daemon (its test build on the scripted engine
// doubles) from the capture device to the host: the capture thread, algorithm threads 1 and 2, the
// wake-word thread and the USB link. A host on the virtual cable turns the main-channel stream on
// and a feeder writes the capture frames into the capture FIFO as fast as the daemon reads them.
//   free-running: CORVANE_CAPTURE_PACE=0; frames the daemon cannot keep up with are dropped (counted)
//   paced: capture paced at N times real time; every frame must get through
// The daemon's own timing lines (every 625 frames) are printed after the runs. allocs_per_frame is
// the daemon's heap allocations (its test build counts them) from the stream request's answer to the
// last frame's wake-up, per frame fed: the capture, pipeline and uplink paths and the protocol's sends.
//   real engines: the product corvane_main (both real engines, three wake-word instances on the
//   resources of tools/gen_ivw_res's tone pattern) at real time; cpu_share is the daemon's CPU time over
//   the run's wall time (one core = 1). Pinned to one core: taskset -c N bench_daemon
//   --benchmark_filter=RealEngines; every frame must get through (dropped 0).
#include "daemon_harness.h"

#include "gen_cae_ini.h"
#include "scene.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace scene = corvane::scene;

constexpr int kFrameSamples = 512;
constexpr int kFrameValues = 4096;
constexpr double kFrameSeconds = 0.032;

int FrameCount() {
    const char* s = getenv("BENCH_DAEMON_FRAMES");
    int n = s != nullptr ? atoi(s) : 0;
    return n > 0 ? n : 1875;  // one minute of audio, three timing periods
}

const std::vector<int32_t>& Capture() {
    static const std::vector<int32_t> capture = [] {
        const size_t n = static_cast<size_t>(FrameCount()) * kFrameSamples;
        scene::Channels mics = scene::PlaneWave(scene::SpeechLike(n, 21, 5000.0), 60.0);
        scene::Channels refs = {scene::WhiteNoise(n, 22, 300.0), scene::WhiteNoise(n, 23, 300.0)};
        return scene::InterleaveCapture(mics, refs);
    }();
    return capture;
}

bool IsMain(const HostFrame& f) { return f.nOpcode == 4 && f.nModId == 1 && f.nMsgId == 2; }

std::vector<std::string> g_timingLines;

// CPU seconds a process has used (user and system), from /proc; -1 when it cannot be read.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = stat.rfind(')');  // the command name may hold blanks
    if (end == std::string::npos) return -1.0;
    std::istringstream fields(stat.substr(end + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

#if CORVANE_BENCH_REAL_ENGINES
// The wake-word resources of the tone pattern, written once into a folder of their own.
std::string PatternResources() {
    static const std::string dir = [] {
        char name[] = "/tmp/bench-daemon-ivw-XXXXXX";
        if (mkdtemp(name) == nullptr) return std::string();
        const std::string cmd =
            std::string(CORVANE_PYTHON) + " '" + CORVANE_GEN_IVW_RES + "' pattern '" + name + "' hold=8 cm=500";
        return system(cmd.c_str()) == 0 ? std::string(name) : std::string();
    }();
    return dir;
}
#endif

void RunDaemon(benchmark::State& state, const std::string& pace, bool bRealEngines = false) {
    const std::vector<int32_t>& capture = Capture();
    const int nFrames = FrameCount();
    for (auto _ : state) {
        DaemonRun::Config config;
        config.sPace = pace;
        if (bRealEngines) {
#if CORVANE_BENCH_REAL_ENGINES
            config.sExe = CORVANE_MAIN_PATH;
            config.sIvwResDir = PatternResources();
            if (config.sIvwResDir.empty() || !corvane::caeini::CaeIniText({}, &config.sCaeIni)) {
                state.SkipWithError("cannot write the board's files");
                break;
            }
#endif
        } else {
            config.bCountAllocs = true;
            // The last frame wakes beam 0: its notification shows it passed the wake-word thread too.
            config.sIvwScript = "wake ivw_handle_1 " + std::to_string(nFrames) + " 10 20 900 end\n";
        }
        DaemonRun run(config);
        if (!run.Start() || !run.SendText(1, 1, "")) {
            state.SkipWithError("the daemon did not start");
            break;
        }
        HostFrame answer;
        if (!run.NextAnswer(1, 1, &answer)) {
            state.SkipWithError("no answer to the stream request");
            break;
        }
        const long nAllocsBefore = run.AllocationCount();
        const double cpuBefore = CpuSeconds(run.Pid());
        const auto start = std::chrono::steady_clock::now();
        std::thread feeder([&] { run.WriteCapture(capture.data(), capture.size() * sizeof(int32_t)); });
        // Every frame either reaches the host or is dropped, with its log line, by a queue on the way:
        // the record queue, the queue in front of step 2, or the protocol's send queue.
        size_t nMain = 0;
        size_t nDropped = 0;
        size_t pDrops[3] = {0, 0, 0};  // record queue, queue to step 2, send queue
        // Each wait is bounded (DaemonRun::kWait); a paced minute takes several, while frames keep coming.
        auto allThrough = [&](const std::vector<std::string>& log, const std::vector<HostFrame>& frames) {
            pDrops[0] = pDrops[1] = pDrops[2] = 0;
            for (const std::string& line : log) {
                pDrops[0] += line.find("record queue message has readched its limit") != std::string::npos ? 1 : 0;
                pDrops[1] += (line.find("cae queue message has readched its limit") != std::string::npos &&
                              line.find("Function:alg_thread_1") != std::string::npos)
                                 ? 1
                                 : 0;
                pDrops[2] += line.find("limit number = 200") != std::string::npos ? 1 : 0;
            }
            nDropped = pDrops[0] + pDrops[1] + pDrops[2];
            nMain = 0;
            for (const HostFrame& f : frames) nMain += IsMain(f) ? 1 : 0;
            return nMain + nDropped >= static_cast<size_t>(nFrames);
        };
        for (size_t seen = static_cast<size_t>(-1); !run.WaitFor(allThrough) && nMain + nDropped != seen;)
            seen = nMain + nDropped;
        const auto end = std::chrono::steady_clock::now();
        const double cpu = CpuSeconds(run.Pid()) - cpuBefore;
        feeder.join();
        const bool bWakeUp =
            !bRealEngines && run.WaitFrameCount([](const HostFrame& f) { return f.nModId == 2 && f.nMsgId == 1; }, 1);
        const long nAllocsAfter = run.AllocationCount();
        run.Stop();
        const double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        state.counters["frames"] = static_cast<double>(nFrames);
        state.counters["delivered"] = static_cast<double>(nMain);
        state.counters["dropped"] = static_cast<double>(nDropped);
        state.counters["dropped_record_q"] = static_cast<double>(pDrops[0]);
        state.counters["dropped_step2_q"] = static_cast<double>(pDrops[1]);
        state.counters["dropped_send_q"] = static_cast<double>(pDrops[2]);
        state.counters["frames_per_s"] = static_cast<double>(nMain) / seconds;
        state.counters["x_realtime"] = static_cast<double>(nMain) * kFrameSeconds / seconds;
        state.counters["allocs_per_frame"] = (nAllocsBefore >= 0 && nAllocsAfter >= 0)
                                                 ? static_cast<double>(nAllocsAfter - nAllocsBefore) / nFrames
                                                 : -1.0;
        state.counters["last_frame_woke"] = bRealEngines ? -1.0 : (bWakeUp ? 1.0 : 0.0);
        state.counters["cpu_share"] = cpu / seconds;
        for (const std::string& line : run.LogLines()) {
            if (line.find("20000ms") != std::string::npos) g_timingLines.push_back("[pace " + pace + "] " + line);
        }
        const std::string problems = run.Problems();
        if (!problems.empty()) fprintf(stderr, "%s", problems.c_str());
    }
}

void BM_DaemonFreeRunning(benchmark::State& state) { RunDaemon(state, "0"); }

void BM_DaemonPaced(benchmark::State& state) { RunDaemon(state, std::to_string(state.range(0))); }

#if CORVANE_BENCH_REAL_ENGINES
void BM_DaemonRealEngines(benchmark::State& state) { RunDaemon(state, "1", true); }
#endif

BENCHMARK(BM_DaemonFreeRunning)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonPaced)->Arg(50)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#if CORVANE_BENCH_REAL_ENGINES
BENCHMARK(BM_DaemonRealEngines)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
#endif

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printf("\nThe daemon's timing lines (milliseconds each stage spent per 625 frames):\n");
    for (const std::string& line : g_timingLines) printf("%s\n", line.c_str());
    benchmark::Shutdown();
    return 0;
}
