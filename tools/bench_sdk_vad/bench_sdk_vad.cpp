// The VAD back-ends through the VAD unit's detector interface, 40 ms blocks (1280 bytes) at 16 kHz:
//   BM_BackEnd          microseconds per 10 ms frame of process() on utterances in noise
//                       (counter "us_per_frame"), for "meta" and "fixfront".
//   BM_EndLatency       end-of-speech latency at 20, 10 and 5 dB: milliseconds from the true end of
//                       each utterance to the block whose status is 2 (counter "end_latency_ms",
//                       the mean; "missed" counts utterances without an end before the next one).
// Utterances: 1.5 s of a voiced-like signal (a 150 Hz pulse train through two formant resonators,
// syllable-rate amplitude) in white noise at the given SNR, 2 s of noise between them; "vad_eos"
// 500 ms. The model back-end runs the energy network of tools/metavad_model_writer, a test network
// that separates by level only; its log-energy threshold is set per scene halfway between the mean
// log energy of the noise-only and the speech frames, so its figures show the engine's timing (context,
// smoothing, end silence) under an ideal level detector rather than a trained model.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "audio_detectors.h"
#include "meta_vad.h"
#include "meta_vad_plp.h"
#include "metavad_model_writer.h"

namespace {

constexpr int kRate = 16000;
constexpr int kBlockBytes = 1280;
constexpr int kSpeechMs = 1500;
constexpr int kGapMs = 2000;

struct Scene {
    std::vector<uint8_t> bytes;
    std::vector<int64_t> trueEnds;  // byte offsets
    std::vector<bool> speech;       // per 10 ms frame
};

Scene MakeScene(double snrDb, int utterances) {
    Scene scene;
    const int speech = kRate * kSpeechMs / 1000;
    const int gap = kRate * kGapMs / 1000;
    std::vector<double> x;
    uint32_t seed = 17;
    auto noise = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>((seed >> 8) & 0xFFFF) / 32768.0 - 1.0;  // variance 1/3
    };
    // Voiced-like source: pulses at 150 Hz through resonators at 700 and 1200 Hz.
    std::vector<double> voiced(speech);
    double y1 = 0, y2 = 0, z1 = 0, z2 = 0;
    const double pi = 3.14159265358979323846;
    auto coeffs = [&](double f, double bw, double& a1, double& a2) {
        const double r = std::exp(-pi * bw / kRate);
        a1 = 2 * r * std::cos(2 * pi * f / kRate);
        a2 = -r * r;
    };
    double a1, a2, b1, b2;
    coeffs(700, 100, a1, a2);
    coeffs(1200, 120, b1, b2);
    double power = 0;
    for (int n = 0; n < speech; ++n) {
        const double pulse = n % (kRate / 150) == 0 ? 1.0 : 0.0;
        const double y = pulse + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        const double z = y + b1 * z1 + b2 * z2;
        z2 = z1;
        z1 = z;
        const double envelope = 0.6 + 0.4 * std::sin(2 * pi * 4.0 * n / kRate);
        voiced[n] = z * envelope;
        power += voiced[n] * voiced[n];
    }
    power /= speech;
    const double speechRms = 4000.0;
    const double gain = speechRms / std::sqrt(power);
    const double noiseRms = speechRms / std::pow(10.0, snrDb / 20.0);
    const double noiseGain = noiseRms / std::sqrt(1.0 / 3.0);
    for (int u = 0; u < utterances; ++u) {
        for (int n = 0; n < gap; ++n) x.push_back(noiseGain * noise());
        scene.speech.resize(x.size() / 160, false);
        for (int n = 0; n < speech; ++n) x.push_back(gain * voiced[n] + noiseGain * noise());
        scene.speech.resize(x.size() / 160, true);
        scene.trueEnds.push_back(static_cast<int64_t>(x.size()) * 2);
    }
    for (int n = 0; n < gap; ++n) x.push_back(noiseGain * noise());
    scene.speech.resize(x.size() / 160, false);
    for (double v : x) {
        const int16_t s = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, v))));
        scene.bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
        scene.bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return scene;
}

// Halfway between the mean log energy of the scene's noise frames and of its speech frames.
float LevelThreshold(const Scene& scene) {
    MetaVadFeature feature;
    MetaVadFeatureInit(&feature, kRate);
    const auto* pcm = reinterpret_cast<const int16_t*>(scene.bytes.data());
    double sum[2] = {0, 0};
    int count[2] = {0, 0};
    for (size_t k = 0; k + 1 < scene.speech.size(); ++k) {
        if (scene.speech[k] != scene.speech[k + 1]) continue;  // frames across an edge
        float out[kPlpStatics];
        MetaVadFeatureFrame(&feature, pcm + 160 * k, out);
        sum[scene.speech[k]] += out[kPlpOrder];
        ++count[scene.speech[k]];
    }
    return static_cast<float>((sum[0] / count[0] + sum[1] / count[1]) / 2.0);
}

std::string ModelPath() {
    static const std::string path = [] {
        const std::string p = "/tmp/bench_sdk_vad_energy_model.bin";
        mvw::WriteFile(p, mvw::WriteModel(mvw::EnergyModel()));
        return p;
    }();
    return path;
}

std::unique_ptr<xelu::AudioDetector> Make(int64_t kind) {
    Json::Value section;
    section["sample_rate"] = "16000";
    section["res_path"] = ModelPath();
    std::unique_ptr<xelu::AudioDetector> d(xelu::createAudioDetector(kind == 0 ? "meta" : "fixfront", section));
    d->setParam("vad_eos", "500");
    d->setParam("vad_bos", "100000");
    d->setParam("early_start", "0");
    d->setParam("vad_reduce_flow", "0");
    d->reset();
    return d;
}

bool IsEnd(const xelu::VadResult& r) { return r.status >= xelu::VadResult::STATUS_END; }

void BM_BackEnd(benchmark::State& state) {
    const Scene scene = MakeScene(20.0, 8);
    std::unique_ptr<xelu::AudioDetector> d = Make(state.range(0));
    size_t at = 0;
    int64_t blocks = 0;
    for (auto _ : state) {
        if (at + kBlockBytes > scene.bytes.size()) at = 0;
        xelu::VadResult r;
        d->process(reinterpret_cast<const char*>(scene.bytes.data() + at), kBlockBytes, false, &r);
        if (IsEnd(r)) d->reset();
        benchmark::DoNotOptimize(r);
        at += kBlockBytes;
        ++blocks;
    }
    state.SetLabel(state.range(0) == 0 ? "meta" : "fixfront");
    state.counters["us_per_frame"] =
        benchmark::Counter(static_cast<double>(blocks * 4), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BackEnd)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One block through a back-end; true at an end of speech, after which the runner has reset.
class Runner {
public:
    virtual ~Runner() = default;
    virtual bool step(const uint8_t* block) = 0;
};

class DetectorRunner : public Runner {
public:
    explicit DetectorRunner(int64_t kind) : d_(Make(kind)) {}
    bool step(const uint8_t* block) override {
        xelu::VadResult r;
        d_->process(reinterpret_cast<const char*>(block), kBlockBytes, false, &r);
        if (!IsEnd(r)) return false;
        d_->reset();
        return r.status == xelu::VadResult::STATUS_END;
    }

private:
    std::unique_ptr<xelu::AudioDetector> d_;
};

// The model back-end's own process keeps the first model it read, so the scene's network (its
// threshold fitted to the scene) runs on the engine directly: the detector's status 2 is the engine's
// write code 4 after a begin, on the same block.
class EngineRunner : public Runner {
public:
    explicit EngineRunner(float threshold) {
        const std::vector<uint8_t> model = mvw::WriteModel(mvw::EnergyModel(threshold));
        MetaVadLoadModel(META_VAD_RATE_16K, model.data(), static_cast<uint32_t>(model.size()));
        MetaVadCreate(&e_, META_VAD_RATE_16K);
        MetaVadSetParam(e_, "vad_endtimeout", "500");
    }
    ~EngineRunner() override { MetaVadDestroy(e_); }
    bool step(const uint8_t* block) override {
        int32_t level;
        const int code = MetaVadWrite(e_, block, kBlockBytes, 0, &level);
        if (code == META_VAD_SPEECH_BEGAN) began_ = true;
        if (code != META_VAD_END) return false;
        MetaVadReset(e_);
        const bool end = began_;
        began_ = false;
        return end;
    }

private:
    MetaVadEngine* e_ = nullptr;
    bool began_ = false;
};

void BM_EndLatency(benchmark::State& state) {
    const Scene scene = MakeScene(static_cast<double>(state.range(1)), 6);
    const int64_t gapBytes = 2LL * kRate * kGapMs / 1000;
    const float threshold = LevelThreshold(scene);
    double total = 0;
    int found = 0, missed = 0;
    for (auto _ : state) {
        std::unique_ptr<Runner> runner;
        if (state.range(0) == 0)
            runner = std::make_unique<EngineRunner>(threshold);
        else
            runner = std::make_unique<DetectorRunner>(1);
        total = 0;
        found = missed = 0;
        size_t u = 0;  // the utterance whose end is awaited
        for (size_t at = 0; at + kBlockBytes <= scene.bytes.size(); at += kBlockBytes) {
            const int64_t blockEnd = static_cast<int64_t>(at + kBlockBytes);
            // An end before the true end (a pause inside the utterance) is not a latency.
            if (runner->step(scene.bytes.data() + at) && u < scene.trueEnds.size() && blockEnd >= scene.trueEnds[u]) {
                total += static_cast<double>(blockEnd - scene.trueEnds[u]) / (2.0 * kRate) * 1000.0;
                ++found;
                ++u;
            }
            // No end before the next utterance began: missed.
            if (u < scene.trueEnds.size() && blockEnd > scene.trueEnds[u] + gapBytes) {
                ++missed;
                ++u;
            }
        }
    }
    state.SetLabel(std::string(state.range(0) == 0 ? "meta" : "fixfront") + " " + std::to_string(state.range(1)) +
                   " dB");
    state.counters["end_latency_ms"] = found > 0 ? total / found : -1.0;
    state.counters["ends"] = found;
    state.counters["missed"] = missed;
}
BENCHMARK(BM_EndLatency)->ArgsProduct({{0, 1}, {20, 10, 5}})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
