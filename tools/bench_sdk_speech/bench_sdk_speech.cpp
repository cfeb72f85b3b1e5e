// Audio blocks per second from CMD_WRITE to the loopback cloud: one utterance per iteration, 50
// blocks of 40 ms (2 s of 16 kHz PCM) written as fast as the application can send them, through the
// speech module, the VAD unit (pass-through: this build has no detection back-end), the dictation
// unit's encoder ("speex-wb;10" or "raw") and the session, until
// the service has opened the stream's end frame. Real time needs 25 blocks per second per stream.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_cloud.h"
#include "json_util.h"
#include "xelu_agent.h"

namespace {

constexpr int kBlocks = 50;
constexpr std::size_t kBlockBytes = 1280;

class StateListener : public xelu::XELUListener {
public:
    void onEvent(const xelu::IXELUEvent& event) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (event.getEventType() == 3) {
            state = event.getArg1();
            changed.notify_all();
        }
    }
    void waitState(int wanted) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return state == wanted; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int state = 0;
};

struct Agent {
    Agent() {
        Json::Value config = cloud.agentConfig();
        config["vad"]["vad_enable"] = "0";
        config["interact"]["interact_timeout"] = "-1";
        agent = xelu::IXELUAgent::createAgent(JsonUtil::toString(config).c_str(), &listener);
        listener.waitState(2);
        send(xelu::IXELUMessage::CMD_WAKEUP, "");
        listener.waitState(3);
        pcm.resize(kBlockBytes);
        for (std::size_t i = 0; i < kBlockBytes; i += 2) {
            const int16_t sample = static_cast<int16_t>((i * 97) % 6000 - 3000);
            std::memcpy(&pcm[i], &sample, 2);
        }
    }
    void send(int type, const std::string& params, const std::string& data = std::string()) {
        xelu::Buffer* buffer = nullptr;
        if (!data.empty()) {
            buffer = xelu::Buffer::alloc(data.size());
            std::memcpy(buffer->data(), data.data(), data.size());
        }
        xelu::IXELUMessage* message = xelu::IXELUMessage::create(type, 0, 0, params.c_str(), buffer);
        agent->sendMessage(*message);
        message->destroy();
    }
    // One utterance; returns when the service has opened all its frames.
    void utterance(const std::string& encoding) {
        const std::size_t before = cloud.up.messages().size();
        const std::string params = "data_type=audio,sample_rate=16000" + encoding;
        for (int i = 0; i < kBlocks; ++i) {
            send(xelu::IXELUMessage::CMD_WRITE, params, pcm);
        }
        send(xelu::IXELUMessage::CMD_STOP_WRITE, "data_type=audio");
        cloud.up.waitMessages(before + kBlocks + 1, 60000);
    }

    benchcloud::LoopbackCloud cloud;
    StateListener listener;
    xelu::IXELUAgent* agent = nullptr;
    std::string pcm;
};

Agent& theAgent() {
    static Agent* agent = new Agent();
    return *agent;
}

void runUtterances(benchmark::State& state, const std::string& encoding) {
    Agent& a = theAgent();
    a.utterance(encoding);  // the units start on the wakeup: the first utterance also waits for them
    for (auto _ : state) {
        a.utterance(encoding);
    }
    state.SetItemsProcessed(state.iterations() * (kBlocks + 1));
    state.counters["blocks_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * (kBlocks + 1)), benchmark::Counter::kIsRate);
}

void BM_SpeexBlocksToTheCloud(benchmark::State& state) { runUtterances(state, ""); }
BENCHMARK(BM_SpeexBlocksToTheCloud)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawBlocksToTheCloud(benchmark::State& state) { runUtterances(state, ",data_encoding=raw"); }
BENCHMARK(BM_RawBlocksToTheCloud)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    theAgent().agent->destroy();
    benchmark::Shutdown();
    return 0;
}
