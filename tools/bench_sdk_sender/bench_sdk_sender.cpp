/*
 * Measures a DataSender working against a TLS service in the same process, reached over loopback.
 * One benchmark times a long stream of blocks until the service has them, one writes ready-made
 * protobuf frames straight to the connection, and one times the acknowledgement and the result of
 * single-block streams. They share one Service, whose message and frame records carry over between
 * benchmarks, so counts are compared with a value taken beforehand. Each makes its own session and
 * sender, waits for the link, runs its loop and stops the sender.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "XELUPBTP.pb.h"
#include "data_block.h"
#include "data_sender.h"
#include "dns_cache.h"
#include "gen_test_certs.h"
#include "handler_thread.h"
#include "logger.h"
#include "rzt_config.h"
#include "server_config.h"
#include "temp_dir.h"
#include "tls_server.h"
#include "up_channel.h"
#include "ws_connection.h"
#include "xelu_buffer.h"

namespace {

// Used both for the timer thread requested in Service and for the number BenchSession reports; the
// two have to agree.
constexpr int kSessionNo = 900;
constexpr std::size_t kBlockBytes = 1280;
using Clock = std::chrono::steady_clock;

// Stands in for the cloud session: always logged in; counts result messages.
class BenchSession : public TransportSession {
public:
    int32_t getSessionNo() override { return kSessionNo; }
    bool isRapidRebegin() override { return false; }
    bool isLogined() override { return true; }
    // The count changes under the mutex that waitResults holds while it tests it, so a wakeup
    // cannot fall between the test and the wait. Other message kinds are dropped.
    void sendMessage(const Message& message) override {
        if (message.what == DataSender::SESSION_RESULT) {
            std::lock_guard<std::mutex> lock(mutex);
            ++results;
            changed.notify_all();
        }
    }
    // The count is a total since the session was made, not a number of further results. Returns
    // false if it is not reached within 10 seconds.
    bool waitResults(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return results >= count; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    int results = 0;
};

// The service side and the settings that lead a sender to it. The server must be listening before
// the address and URL are set, because both contain the port it was given.
struct Service {
    Service() : certs(testcerts::generate(dir.path())) {
        cloudsim::ServerOptions options;
        options.certFile = certs.serverCert;
        options.keyFile = certs.serverKey;
        options.frameHandler = up.handler();
        server = std::make_unique<cloudsim::TlsServer>(options);
        config.loadFromText("[xelu]\nca_path = " + certs.caCert + "\n");
        // The URL names the host by the test server name, and this entry maps that name to the
        // loopback address and port.
        DnsCache::setCachedAddress(
            testcerts::SERVER_NAME,
            HostAddress(Poco::Net::SocketAddress("127.0.0.1", server->listenPort()), DnsCache::SOURCE_CONFIGURED, 0, false));
        url = "wss://" + std::string(testcerts::SERVER_NAME) + ":" + std::to_string(server->listenPort()) +
              cloudsim::UpChannel::PATH;
        ServerConfig::getInstance().setUrl(ServerConfig::UP_URL_KEY, url);
        xelu::Logger::setNetLogLevel(4);
        xelu::getSessionHandlerThread(kSessionNo, "XELUTimer", 0);
    }
    // Declared before certs, whose initialiser writes into this directory; members are built in
    // declaration order.
    TempDir dir;
    testcerts::Files certs;
    cloudsim::UpChannel up;
    std::unique_ptr<cloudsim::TlsServer> server;
    RztConfig config;
    std::string url;
};

// Built on the first call and never deleted, so the server and its records last through all the
// benchmarks.
Service& service() {
    static Service* s = new Service();
    return *s;
}

// Repeatable noise: the same size and seed give the same bytes. The top byte of the generator is
// used because its low bits repeat after short periods. Such data leaves deflate almost nothing to
// gain.
std::string audio(std::size_t size, uint32_t seed) {
    std::string out(size, '\0');
    for (char& ch : out) {
        seed = seed * 1664525u + 1013904223u;
        ch = static_cast<char>(seed >> 24);
    }
    return out;
}

// Copies the data into a new buffer, so the caller can use one string for every block. Blocks with
// the same stream id belong to one stream, and the status marks its beginning, middle or end.
android::StrongRef<DataBlock> block(const std::string& streamId, int status, const std::string& data) {
    xelu::Buffer* buffer = xelu::Buffer::alloc(data.size());
    std::memcpy(buffer->data(), data.data(), data.size());
    Json::Value params(Json::objectValue);
    params["stmid"] = streamId;
    params["scene"] = "main";
    android::StrongRef<DataBlock> b(new DataBlock(buffer, xelu::JsonParams(params), status, 0, 0));
    b->dataType = DataBlock::TYPE_AUDIO;
    return b;
}

// A started sender on a connected up link.
android::StrongRef<DataSender> startSender(const android::StrongRef<BenchSession>& session) {
    android::StrongRef<DataSender> sender(new DataSender(session, ServerConfig::getInstance(), service().config));
    sender->start();
    sender->getConnection()->reconnect();  // the send loop would connect on its first block
    // Polls for at most 500 waits of 10 ms, about 5 seconds, so that connecting stays out of the
    // timed loops.
    for (int i = 0; i < 500 && sender->getConnection()->getStatus() != Connection::STATUS_CONNECTED; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sender;
}

// Blocks through the whole send path to the service: pack, deflate, AES, frame, TLS write.
void BM_SenderToService(benchmark::State& state) {
    Service& s = service();
    android::StrongRef<BenchSession> session(new BenchSession());
    android::StrongRef<DataSender> sender = startSender(session);
    // The function can run more than once in a process, and the counter gives each run a stream id
    // of its own: tp1, tp2 and so on.
    static int round = 0;
    const std::string streamId = "tp" + std::to_string(++round);
    const std::string data = audio(kBlockBytes, 11);
    // The service keeps messages from earlier runs, so the wait below is for this number plus the
    // blocks written here.
    const std::size_t before = s.up.messages().size();
    const Clock::time_point start = Clock::now();
    // The opening block is written outside the loop but inside the measured span, and it is
    // counted: 2000 iterations make 2001 blocks.
    sender->write(block(streamId, DataBlock::STATUS_BEGIN, data), false);
    std::size_t written = 1;
    for (auto _ : state) {
        sender->write(block(streamId, DataBlock::STATUS_CONTINUE, data), false);
        ++written;
    }
    // Timed until the service has opened every block, not only until the writes returned.
    if (!s.up.waitMessages(before + written, 60000)) {
        state.SkipWithError("the service did not receive every block");
    }
    // This span includes the wait for delivery, while the time per iteration that the library
    // reports covers just the write calls.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["delivered_blocks_per_s"] = static_cast<double>(written) / seconds;
    sender->stop();
}
// Real time is used because much of the work happens on other threads, which the CPU time of the
// calling thread would not show.
BENCHMARK(BM_SenderToService)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

// The same payload serialised bare and written as one frame over TLS: the floor of the path above.
void BM_BareSerialiseAndFrameWrite(benchmark::State& state) {
    Service& s = service();
    android::StrongRef<BenchSession> session(new BenchSession());
    android::StrongRef<DataSender> sender = startSender(session);
    android::StrongRef<Connection> connection = sender->getConnection();
    com::corvane::xelu::api::protocol::XELUPBTPMSG message;
    message.set_mversion(1);
    // The message is filled once, before the loop, so building it is not part of the measured
    // floor.
    message.mutable_mstream()->add_mdatalist()->set_mpayload(audio(kBlockBytes, 3));
    std::vector<uint8_t> buffer(DataSender::MAX_PACKET_SIZE);
    const std::size_t before = s.server->frames().size();
    int64_t sent = 0;
    for (auto _ : state) {
        const int size = static_cast<int>(message.ByteSizeLong());
        message.SerializeToArray(buffer.data(), size);
        if (connection->send(buffer.data(), size) != size) {
            state.SkipWithError("short send");
            break;
        }
        ++sent;
    }
    // Waits outside the timed loop for the frames that were sent whole, so that the sender is not
    // stopped while they are still on their way.
    s.server->waitFrames(before + static_cast<std::size_t>(sent), 60000);
    state.SetItemsProcessed(sent);
    sender->stop();
}
BENCHMARK(BM_BareSerialiseAndFrameWrite)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

// Nearest-rank percentile, 0 for no values. The vector is taken by value, so sorting leaves the
// caller's order alone. For 500 values and p 0.99 the index is 0.99 * 499 + 0.5 = 494.51, cut to
// 494.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5))];
}

// One single-block stream per iteration: write, its acknowledgement, its result.
void BM_WriteToAckAndResult(benchmark::State& state) {
    Service& s = service();
    android::StrongRef<BenchSession> session(new BenchSession());
    android::StrongRef<DataSender> sender = startSender(session);
    cloudsim::UpScript script;
    // The iteration count is known before the loop starts, so each stream id, lat0 to lat499, has
    // its scripted result before its block is written.
    const int rounds = static_cast<int>(state.max_iterations);
    for (int i = 0; i < rounds; ++i) {
        cloudsim::ScriptedResult r;
        r.content = "{\"text\":\"ok\"}";
        script.results["lat" + std::to_string(i)] = {r};
    }
    s.up.setScript(script);
    const std::string data = audio(kBlockBytes, 5);
    std::vector<double> ackUs;
    std::vector<double> resultUs;
    int i = 0;
    for (auto _ : state) {
        const std::string streamId = "lat" + std::to_string(i);
        const int expected = session->results + 1;
        const Clock::time_point start = Clock::now();
        // BEGIN_END makes this one block a complete stream.
        sender->write(block(streamId, DataBlock::STATUS_BEGIN_END, data), false);
        android::StrongRef<DataStream> stream = sender->getStreamManager()->getStream(streamId);
        // The packet may not exist yet, so it is tested before its acknowledgement. Yielding
        // instead of sleeping keeps a sleep interval out of the measured latency.
        while (!stream->getPacket(1) || !stream->getPacket(1)->getAck()) {
            std::this_thread::yield();
        }
        ackUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        if (!session->waitResults(expected)) {
            state.SkipWithError("no result");
            break;
        }
        // Measured from the same start, after the acknowledgement was seen, so a result time is
        // never below its acknowledgement time.
        resultUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        ++i;
    }
    state.counters["ack_median_us"] = percentile(ackUs, 0.5);
    state.counters["ack_p99_us"] = percentile(ackUs, 0.99);
    state.counters["result_median_us"] = percentile(resultUs, 0.5);
    state.counters["result_p99_us"] = percentile(resultUs, 0.99);
    // The service is shared, so the script is cleared for whatever runs next.
    s.up.setScript(cloudsim::UpScript());
    sender->stop();
}
BENCHMARK(BM_WriteToAckAndResult)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
