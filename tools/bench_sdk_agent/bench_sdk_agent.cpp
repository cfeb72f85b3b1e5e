// The agent's event path: a real agent whose cloud session talks to the loopback cloud, an application
// listener that counts events. Events per second: a burst of commands or module errors through the
// scheduler's queue to onEvent. Latency: one CMD_GET_STATE at a time, from sendMessage to onEvent.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_cloud.h"
#include "json_util.h"
#include "xelu_agent.h"
#include "xelu_agent_impl.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingListener : public xelu::XELUListener {
public:
    void onEvent(const xelu::IXELUEvent& /*event*/) override {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        ++events;
        last = now;
        changed.notify_all();
    }
    // Waits until the count reaches target; the time of that event.
    Clock::time_point waitCount(long target) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return events >= target; });
        return last;
    }
    long count() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    std::mutex mutex;
    std::condition_variable changed;
    long events = 0;
    Clock::time_point last;
};

struct Agent {
    Agent() {
        Json::Value config = cloud.agentConfig();
        agent = xelu::IXELUAgent::createAgent(JsonUtil::toString(config).c_str(), &listener);
        listener.waitCount(1);  // ready
    }
    void send(int type) {
        xelu::IXELUMessage* message = xelu::IXELUMessage::create(type, 0, 0, "", nullptr);
        agent->sendMessage(*message);
        message->destroy();
    }

    benchcloud::LoopbackCloud cloud;
    CountingListener listener;
    xelu::IXELUAgent* agent = nullptr;
};

Agent& theAgent() {
    static Agent* agent = new Agent();
    return *agent;
}

constexpr int kBurst = 1000;

// Commands from the application, each answered by one event.
void BM_CommandEventsPerSecond(benchmark::State& state) {
    Agent& a = theAgent();
    for (auto _ : state) {
        const long target = a.listener.count() + kBurst;
        for (int i = 0; i < kBurst; ++i) {
            a.send(xelu::IXELUMessage::CMD_GET_STATE);
        }
        a.listener.waitCount(target);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_CommandEventsPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

// Errors posted by a module (any thread) and delivered by the scheduler.
void BM_PostedEventsPerSecond(benchmark::State& state) {
    Agent& a = theAgent();
    android::StrongRef<xelu::XELUScheduler> scheduler = static_cast<xelu::XELUAgent*>(a.agent)->getScheduler();
    for (auto _ : state) {
        const long target = a.listener.count() + kBurst;
        for (int i = 0; i < kBurst; ++i) {
            scheduler->notifyError(30000, "bench", nullptr);
        }
        a.listener.waitCount(target);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PostedEventsPerSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendMessageToOnEvent(benchmark::State& state) {
    Agent& a = theAgent();
    std::vector<double> micros;
    for (auto _ : state) {
        const long target = a.listener.count() + 1;
        const Clock::time_point start = Clock::now();
        a.send(xelu::IXELUMessage::CMD_GET_STATE);
        const Clock::time_point seen = a.listener.waitCount(target);
        micros.push_back(std::chrono::duration<double, std::micro>(seen - start).count());
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        state.counters["median_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
}
BENCHMARK(BM_SendMessageToOnEvent)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    theAgent().agent->destroy();
    benchmark::Shutdown();
    return 0;
}
