// Cost of one engine log statement as the engine writes them ("function | text" with a few values):
// below the minimum severity, where nothing may be formatted, and an INFO line written to the log
// file (buffered by stdio, flushed every few seconds, rotated at 2 MB as by default).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "log/logging.h"
#include "perf_log.h"

namespace {

// A log folder of its own, removed at exit.
struct LogFolder {
    LogFolder() {
        char tmpl[] = "/tmp/bench_ivw_log_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) abort();
        dir = tmpl;
        path = dir + "/log/ivw.log";
    }
    ~LogFolder() {
        IVW::google::ShutdownGoogleLogging();
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
    }
    std::string dir;
    std::string path;
};

LogFolder& folder() {
    static LogFolder f;
    return f;
}

void BM_StatementBelowLevel(benchmark::State& state) {
    IVW::google::InitGoogleLogging("bench");
    IVW::google::LogDestination::SetLogDestination(IVW::google::ERROR, folder().path.c_str());
    int value = 0;
    for (auto _ : state) {
        IVW_LOG(INFO) << "wIvwWrite | nLen = " << value << ", ret = " << 0.5f;
        benchmark::DoNotOptimize(++value);
    }
    IVW::google::ShutdownGoogleLogging();
}
BENCHMARK(BM_StatementBelowLevel);

void BM_InfoLineWritten(benchmark::State& state) {
    IVW::google::InitGoogleLogging("bench");
    IVW::google::LogDestination::SetLogDestination(IVW::google::INFO, folder().path.c_str());
    int value = 0;
    for (auto _ : state) {
        IVW_LOG(INFO) << "wIvwWrite | nLen = " << value << ", ret = " << 0.5f;
        ++value;
    }
    state.SetItemsProcessed(state.iterations());
    IVW::google::ShutdownGoogleLogging();
}
BENCHMARK(BM_InfoLineWritten);

// A traced call with logging above INFO: two clock readings, nothing formatted.
void BM_CallTraceSilent(benchmark::State& state) {
    IVW::google::InitGoogleLogging("bench");
    IVW::google::LogDestination::SetLogDestination(IVW::google::ERROR, folder().path.c_str());
    for (auto _ : state) {
        PerfLogRpt trace("wIvwWrite");
        benchmark::ClobberMemory();
    }
    IVW::google::ShutdownGoogleLogging();
}
BENCHMARK(BM_CallTraceSilent);

}  // namespace

BENCHMARK_MAIN();
