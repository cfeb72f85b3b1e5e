// Round trip (deflate then inflate) of log-like text through compressData/decompressData, which walk
// the input in 16 KiB steps with one 16 KiB output buffer, beside zlib's one-shot compress2 and
// uncompress on whole buffers. bytes_per_second counts the original input once per round trip.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <string>

#include "compression.h"

namespace {

std::string logText(size_t size) {
    static const char* const words[] = {"sid=",           "iat ", "result ", "{\"ws\":[",
                                        "1702000000123 ", "vad ", "eos\n",   "appid "};
    std::mt19937 random(11);
    std::string text;
    while (text.size() < size) {
        text += words[random() % 8];
        text += std::to_string(random() % 1000);
    }
    text.resize(size);
    return text;
}

void BM_StepsRoundTrip(benchmark::State& state, bool gzip) {
    const std::string input = logText(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::string packed;
        compressData(input.data(), static_cast<int>(input.size()), packed, gzip, -1);
        std::string unpacked;
        if (!decompressData(packed.data(), static_cast<int>(packed.size()), unpacked, gzip) || unpacked != input) {
            state.SkipWithError("round trip lost data");
            break;
        }
        benchmark::DoNotOptimize(unpacked.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OneShotRoundTrip(benchmark::State& state) {
    const std::string input = logText(static_cast<size_t>(state.range(0)));
    std::string packed(compressBound(input.size()), '\0');
    std::string unpacked(input.size(), '\0');
    for (auto _ : state) {
        uLongf packedSize = packed.size();
        compress2(reinterpret_cast<Bytef*>(&packed[0]), &packedSize, reinterpret_cast<const Bytef*>(input.data()),
                  input.size(), Z_DEFAULT_COMPRESSION);
        uLongf unpackedSize = unpacked.size();
        if (uncompress(reinterpret_cast<Bytef*>(&unpacked[0]), &unpackedSize,
                       reinterpret_cast<const Bytef*>(packed.data()), packedSize) != Z_OK ||
            unpackedSize != input.size()) {
            state.SkipWithError("round trip lost data");
            break;
        }
        benchmark::DoNotOptimize(unpacked.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK_CAPTURE(BM_StepsRoundTrip, zlib, false)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK_CAPTURE(BM_StepsRoundTrip, gzip, true)->Arg(4096)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_OneShotRoundTrip)->Arg(4096)->Arg(65536)->Arg(1 << 20);

}  // namespace

int main(int argc, char** argv) {
    // Every round trip allocates and frees zlib's state (a few hundred KiB). Until glibc has freed one
    // large mapped block it keeps returning that memory to the system on each free, and whichever
    // benchmark runs first pays page faults for it. One large round trip first settles the allocator.
    const std::string warmUp = logText(1 << 21);
    std::string packed, unpacked;
    compressData(warmUp.data(), static_cast<int>(warmUp.size()), packed, false, -1);
    decompressData(packed.data(), static_cast<int>(packed.size()), unpacked, false);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
