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

#include "dns_cache.h"
#include "gen_test_certs.h"
#include "json_util.h"
#include "logger.h"
#include "rzt_config.h"
#include "temp_dir.h"
#include "tls_server.h"
#include "up_channel.h"
#include "xelu_agent.h"
#include "xelu_agent_impl.h"
#include "xelu_setting.h"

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
    Agent() : certs(testcerts::generate(dir.path())) {
        cloudsim::ServerOptions options;
        options.certFile = certs.serverCert;
        options.keyFile = certs.serverKey;
        options.frameHandler = up.handler();
        options.httpScript = [](const cloudsim::HttpRequest&) {
            cloudsim::HttpReply reply;
            reply.body = R"({"ret":0,"chid":"c1","uid":"u1"})";
            return reply;
        };
        server = std::make_unique<cloudsim::TlsServer>(options);
        RztConfig::getInstance().setDir(dir.path());
        RztConfig::getInstance().loadFromText("[xelu]\nca_path = " + certs.caCert +
                                              "\n[host]\ncloud.test = 127.0.0.1\n");
        DnsCache::setCachedAddress(
            testcerts::SERVER_NAME,
            HostAddress(Poco::Net::SocketAddress("127.0.0.1", server->port()), DnsCache::SOURCE_CONFIGURED, 0, false));
        xelu::XELUSetting::setXELUDir(dir.path().c_str());
        xelu::XELUSetting::initLogger("");
        xelu::Logger::setLogLevel(xelu::Logger::LEVEL_ERROR);
        const std::string base = "cloud.test:" + std::to_string(server->port());
        Json::Value config(Json::objectValue);
        config["login"]["appid"] = "a1";
        config["login"]["uid"] = "u1";
        config["xelu_ssb"]["xelu_up_url"] = "wss://" + base + cloudsim::UpChannel::PATH;
        config["xelu_ssb"]["xelu_chid_url"] = "https://" + base + "/v1.1/server/register";
        agent = xelu::IXELUAgent::createAgent(JsonUtil::toString(config).c_str(), &listener);
        listener.waitCount(1);  // ready
    }
    void send(int type) {
        xelu::IXELUMessage* message = xelu::IXELUMessage::create(type, 0, 0, "", nullptr);
        agent->sendMessage(*message);
        message->destroy();
    }

    TempDir dir;
    testcerts::Files certs;
    cloudsim::UpChannel up;
    std::unique_ptr<cloudsim::TlsServer> server;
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
