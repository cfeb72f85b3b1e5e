// Microseconds per 10 ms frame of UrvoXELUFixFrontWrite + UrvoXELUFixFrontRead on 16 kHz audio that
// alternates speech-like tone bursts and low noise, per energy mode, and the heap allocations the
// process made while the frames ran (counter "allocs_per_frame"; -1 when the hooks are absent, as
// under a sanitizer).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "alloc_counter.h"
#include "urvo_fix_front.h"

namespace {

// Samples in 10 ms at 16 kHz; as 16-bit PCM one frame takes 320 bytes.
constexpr int kShift = 160;

std::vector<uint8_t> MakeAudio(int frames) {
    std::vector<uint8_t> out;
    uint32_t seed = 7;
    for (int k = 0; k < frames; ++k) {
        // Stretches of 150 frames (1.5 s) alternate, quiet first: frames 0 to 149 are noise, 150
        // to 299 carry the tone.
        const bool loud = (k / 150) % 2 == 1;
        for (int i = 0; i < kShift; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // The fixed seed repeats the same noise every run. The remainder is 0 to 128 and is
            // made signed before 64 is taken off, giving -64 to 64; with the tone the peak stays
            // near 6064, well inside int16_t.
            double v = static_cast<double>(static_cast<int32_t>((seed >> 8) % 129u) - 64);
            if (loud)
                v += 6000.0 * std::sin(2.0 * 3.14159265358979 * (440.0 + 3 * (k % 50)) * (k * kShift + i) / 16000.0);
            const int16_t s = static_cast<int16_t>(std::lround(v));
            // Samples are stored low byte first, whatever the host's byte order.
            out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
            out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
        }
    }
    return out;
}

void BM_WriteRead(benchmark::State& state) {
    // 3000 frames make 20 stretches ending on a loud one, so starting over at frame 0 keeps quiet
    // and loud alternating.
    const int frames = 3000;
    const std::vector<uint8_t> audio = MakeAudio(frames);
    // The front end is created on this buffer, so it must stay alive and unresized until the
    // destroy call.
    std::vector<uint8_t> work(URVO_FIX_FRONT_WORK_BUFFER_BYTES);
    ivUserSys sys{work.data(), static_cast<ivSize>(work.size())};
    UrvoXELUFixFront* front = nullptr;
    if (UrvoXELUFixFrontCreate(&front, &sys, 16000) != 0) {
        state.SkipWithError("create failed");
        return;
    }
    UrvoXELUFixFrontSetParam(front, URVO_FRONT_PARAM_ENERGY_MODE, static_cast<int32_t>(state.range(0)));
    UrvoXELUFixFrontSetParam(front, URVO_FRONT_PARAM_BOS_MS, 1000000);
    UrvoXELUFixFrontSetParam(front, URVO_FRONT_PARAM_SPEECH_TIMEOUT, 1000000);
    UrvoXELUFixFrontReset(front);
    int at = 0;
    long processed = 0;
    long resets = 0;
    // Read after creation and setup, so their allocations stay out of the per-frame figure.
    const long allocsBefore = alloc_counter_count();
    for (auto _ : state) {
        if (at == frames) at = 0;
        const void* speech = nullptr;
        uint32_t bytes = 0;
        int32_t nearSpeech, eosPhase, eosLeft, bosPhase, bosLeft;
        // The offset is in bytes: frame 3 starts at 2 * 160 * 3 = 960.
        UrvoXELUFixFrontWrite(front, audio.data() + 2 * kShift * at, 2 * kShift);
        const int code =
            UrvoXELUFixFrontRead(front, &speech, &bytes, &nearSpeech, &eosPhase, &eosLeft, &bosPhase, &bosLeft);
        benchmark::DoNotOptimize(code);
        // The end statuses stick: the detector starts the next utterance with a reset.
        if (code == 8 || code == 9 || code == 10 || code == 12) {
            UrvoXELUFixFrontReset(front);
            ++resets;
        }
        benchmark::DoNotOptimize(bytes);
        ++at;
        ++processed;
    }
    const long allocs = alloc_counter_count() - allocsBefore;
    state.counters["allocs_per_frame"] =
        alloc_counter_active() ? static_cast<double>(allocs) / static_cast<double>(processed) : -1.0;
    // Counts utterances that reached an end status; one still open when the loop stops is not
    // included.
    state.counters["utterances"] = static_cast<double>(resets);
    UrvoXELUFixFrontDestroy(front);
}
BENCHMARK(BM_WriteRead)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
