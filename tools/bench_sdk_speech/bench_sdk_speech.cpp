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

#include "dns_cache.h"
#include "gen_test_certs.h"
#include "json_util.h"
#include "logger.h"
#include "rzt_config.h"
#include "temp_dir.h"
#include "tls_server.h"
#include "up_channel.h"
#include "xelu_agent.h"
#include "xelu_setting.h"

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
        const std::size_t before = up.messages().size();
        const std::string params = "data_type=audio,sample_rate=16000" + encoding;
        for (int i = 0; i < kBlocks; ++i) {
            send(xelu::IXELUMessage::CMD_WRITE, params, pcm);
        }
        send(xelu::IXELUMessage::CMD_STOP_WRITE, "data_type=audio");
        up.waitMessages(before + kBlocks + 1, 60000);
    }

    TempDir dir;
    testcerts::Files certs;
    cloudsim::UpChannel up;
    std::unique_ptr<cloudsim::TlsServer> server;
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
