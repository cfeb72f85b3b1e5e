// Encoding cost of one upload stream: 10 s of 16 kHz speech-like PCM written in 40 ms pieces (as the
// dictation unit hands them over). "RTF" is encoding time per second of audio; 1/RTF streams fit a core.
#include <vector>

#include <benchmark/benchmark.h>

#include "codec_signal.h"
#include "opus_codec.h"
#include "speex_codec.h"

namespace {

constexpr int kRate = 16000;
constexpr int kSeconds = 10;
constexpr int kPieceBytes = kRate / 25 * 2;

template <typename Codec>
void encodeStream(benchmark::State& state, int type, int param) {
    const std::vector<char> pcm = xelu::codec_test::makePcm(kRate * kSeconds, kRate);
    std::vector<char> out(10240);
    for (auto _ : state) {
        state.PauseTiming();
        android::StrongRef<Codec> codec(new Codec);
        codec->createEncoder(type);
        state.ResumeTiming();
        for (std::size_t at = 0; at + kPieceBytes <= pcm.size(); at += kPieceBytes) {
            int n = static_cast<int>(out.size());
            codec->encode(pcm.data() + at, kPieceBytes, out.data(), &n, param);
            benchmark::DoNotOptimize(n);
        }
    }
    state.counters["RTF"] =
        benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SpeexWidebandQ10(benchmark::State& state) { encodeStream<xelu::SpeexCodec>(state, 1, 10); }
void BM_Opus24k(benchmark::State& state) { encodeStream<xelu::OpusCodec>(state, 1, 24000); }

BENCHMARK(BM_SpeexWidebandQ10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Opus24k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
