// Microseconds per 10 ms frame of MetaVadWrite (PLP features, deltas, one network pass and the
// decision) on audio that alternates noise bursts and quiet, with the energy network of
// tools/metavad_model_writer, at 16 and 8 kHz; segments are read as they come and the engine is reset
// after every end. The counter "allocs_per_frame" counts system allocations (expected 0).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "alloc_counter.h"
#include "meta_vad.h"
#include "metavad_model_writer.h"

namespace {

// Each run of 120 blocks keeps one amplitude: blocks 0 to 119 stay within 40, blocks 120 to 239
// within 8000, and so on in turn. The fixed seed gives the same samples on every call with the
// same arguments.
std::vector<uint8_t> MakeAudio(int blocks, int blockSamples) {
    std::vector<uint8_t> out;
    uint32_t seed = 11;
    for (int k = 0; k < blocks; ++k) {
        const int amplitude = (k / 120) % 2 == 1 ? 8000 : 40;
        for (int i = 0; i < blockSamples; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // The remainder becomes signed before the subtraction. With amplitude 40 it is taken
            // modulo 81, so 0 to 80 turns into -40 to 40.
            const int32_t v = static_cast<int32_t>((seed >> 8) % (2u * amplitude + 1u)) - amplitude;
            // Low byte first: the stream is little-endian 16-bit PCM.
            out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF));
            out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
        }
    }
    return out;
}

void BM_MetaVadFrame(benchmark::State& state) {
    const int rateIndex = static_cast<int>(state.range(0));
    const int shiftBytes = rateIndex == META_VAD_RATE_16K ? 320 : 160;
    const int blocks = 3000;
    const std::vector<uint8_t> audio = MakeAudio(blocks, shiftBytes / 2);
    const std::vector<uint8_t> model = mvw::WriteModel(mvw::EnergyModel());
    MetaVadEngine* engine = nullptr;
    if (MetaVadLoadModel(rateIndex, model.data(), static_cast<uint32_t>(model.size())) != 0 ||
        MetaVadCreate(&engine, rateIndex) != 0) {
        state.SkipWithError("create failed");
        return;
    }
    MetaVadSetParam(engine, "vad_endtimeout", "500");
    MetaVadSetParam(engine, "vad_starttimeout", "5000");
    int at = 0;
    long frames = 0;
    long ends = 0;
    // Taken once the audio, model and engine exist, so their allocations stay out of the count.
    const long allocsBefore = alloc_counter_count();
    for (auto _ : state) {
        // The index counts blocks, not bytes. The last run, blocks 2880 to 2999, is quiet and so
        // is the first, so a wrap joins them into 240 quiet blocks.
        if (at == blocks) at = 0;
        int32_t level = 0;
        const int code = MetaVadWrite(engine, audio.data() + static_cast<size_t>(shiftBytes) * at,
                                      static_cast<uint32_t>(shiftBytes), 0, &level);
        MetaVadSegment segment;
        while (MetaVadRead(engine, &segment) == META_VAD_SEGMENT) benchmark::DoNotOptimize(segment);
        // The confidence is read before the reset, while the engine still holds the utterance that
        // ended.
        if (code == META_VAD_END) {
            float confidence = 1.0f;
            MetaVadConfidence(engine, &confidence);
            benchmark::DoNotOptimize(confidence);
            MetaVadReset(engine);
            ++ends;
        }
        ++at;
        ++frames;
    }
    const long allocs = alloc_counter_count() - allocsBefore;
    // -1 marks a run without an active counter, so that it cannot be taken for a measured 0.
    state.counters["allocs_per_frame"] =
        alloc_counter_active() ? static_cast<double>(allocs) / static_cast<double>(frames) : -1.0;
    state.counters["utterances"] = static_cast<double>(ends);
    MetaVadDestroy(engine);
    MetaVadUnloadModel(rateIndex);
}
BENCHMARK(BM_MetaVadFrame)->Arg(META_VAD_RATE_16K)->Arg(META_VAD_RATE_8K)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
