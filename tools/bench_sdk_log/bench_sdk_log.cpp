// The process logger's costs. Log calls: time in the calling thread only (the line is built and queued;
// "XELULogger" writes it). File lines: lines per second from the call until they are flushed into
// "xelu.log". Deleter stall: the slowest LogFile::write while a 100 MB old file is being removed, in
// microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "log_file.h"
#include "logger.h"
#include "process_logger.h"
#include "rzt_config.h"
#include "temp_dir.h"

namespace {

using xelu::Logger;
using xelu::ProcessLogger;

TempDir& workDir() {
    static TempDir dir;
    return dir;
}

// One logger for the whole run, with its log file (net level 1) in the work folder.
void ensureLogger() {
    static const bool ready = [] {
        RztConfig::getInstance().setDir(workDir().path());
        RztConfig::getInstance().loadFromText("[logger]\nxelu-level=1\nxelu-maxsize=-1\n");
        ProcessLogger::initLogger(workDir().path() + "log/", false);
        return true;
    }();
    (void)ready;
}

void BM_LogCall(benchmark::State& state) {
    ensureLogger();
    int i = 0;
    for (auto _ : state) {
        Logger::printLog(false, Logger::LEVEL_ERROR, "DataSender", 412, "sent block %d of stream %s", ++i, "s1");
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        ProcessLogger::sync();
    }
}
BENCHMARK(BM_LogCall)->Threads(1)->Threads(8)->UseRealTime();

void BM_FileLines(benchmark::State& state) {
    ensureLogger();
    constexpr int kLines = 10000;
    for (auto _ : state) {
        for (int i = 0; i < kLines; ++i) {
            Logger::printLog(true, Logger::LEVEL_DEBUG, "DataSender", 412, "ack frame %d of stream %s", i, "s1");
        }
        ProcessLogger::sync();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_FileLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DeleterStall(benchmark::State& state) {
    const std::string path = workDir().path() + "stall.log";
    const std::string line(120, 'l');
    double longestUs = 0;
    for (auto _ : state) {
        {
            std::ofstream old(path, std::ios::binary | std::ios::trunc);
            const std::string block(1 << 20, 'o');
            for (int i = 0; i < 100; ++i) {
                old.write(block.data(), block.size());
            }
        }
        android::StrongRef<xelu::LogFile> file(new xelu::LogFile(path, 2097152));
        const auto timedWrite = [&] {
            const auto begin = std::chrono::steady_clock::now();
            file->write(line.data(), line.size());
            const auto took = std::chrono::steady_clock::now() - begin;
            longestUs = std::max(longestUs, std::chrono::duration<double, std::micro>(took).count());
        };
        // Lines while the old file goes, then two more: the first of them moves the side file back.
        do {
            timedWrite();
        } while (!file->waitDeleted(0));
        timedWrite();
        timedWrite();
    }
    state.counters["longest_write_us"] = longestUs;
}
BENCHMARK(BM_DeleterStall)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
