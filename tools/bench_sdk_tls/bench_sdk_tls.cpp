/*
 * Measures two parts of the client's secure WebSocket path separately. The handshake benchmark
 * connects to a local TLS server, with a P-256 or an RSA-2048 certificate, and checks the peer
 * each time. The frame benchmark leaves TLS out: a feeder thread writes prepared frames to a plain
 * loopback socket in pieces of a chosen size, while the timed thread reassembles them with
 * WSFrameHelper.
 */
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/ServerSocket.h>
#include <benchmark/benchmark.h>

#include "client_context.h"
#include "client_websocket.h"
#include "gen_test_certs.h"
#include "rzt_config.h"
#include "temp_dir.h"
#include "tls_server.h"
#include "ws_frame_helper.h"

namespace {

struct Service {
    explicit Service(testcerts::KeyKind kind) : certs(testcerts::generate(dir.path(), kind)) {
        cloudsim::ServerOptions options;
        options.certFile = certs.serverCert;
        options.keyFile = certs.serverKey;
        server = std::make_unique<cloudsim::TlsServer>(options);
        config.loadFromText("[xelu]\nca_path = " + certs.caCert + "\n");
    }
    // Must stay ahead of certs, which is initialised from this directory's path.
    TempDir dir;
    testcerts::Files certs;
    std::unique_ptr<cloudsim::TlsServer> server;
    RztConfig config;
};

void BM_Handshake(benchmark::State& state) {
    // Both services are built on the first call, whichever key is measured, and are then reused,
    // so key generation and server start stay out of the loop.
    static Service p256(testcerts::KeyKind::P256);
    static Service rsa(testcerts::KeyKind::Rsa2048);
    Service& service = state.range(0) == 0 ? p256 : rsa;
    const Poco::Net::SocketAddress address("127.0.0.1", service.server->listenPort());
    for (auto _ : state) {
        // A new context and socket per iteration: creating the context is part of the measured
        // time.
        xelu::net::SecureStreamSocket socket(xelu::createClientContext(service.config));
        // The connection goes to a numeric address, so the host name has to be given separately,
        // before the handshake.
        socket.setPeerHostName(testcerts::SERVER_NAME);
        socket.connect(address, Poco::Timespan(10, 0));
        socket.setNoDelay(true);  // as the HTTP session does
        if (socket.completeHandshake() != 0) {
            state.SkipWithError("handshake failed");
            break;
        }
        // Comes after the handshake, because the peer's certificate is received during it.
        socket.verifyPeerCertificate();
        socket.close();
    }
    state.SetLabel(state.range(0) == 0 ? "P-256" : "RSA-2048");
}
BENCHMARK(BM_Handshake)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Frames of 1 to 4000 bytes, masked, as a stream of bytes.
std::string frameStream(std::size_t& payloadBytes, int& frames) {
    // The socket is not connected; this object just composes frames and sends nothing.
    ClientWebSocket composer(Poco::Net::StreamSocket(), true);
    std::mt19937 random(7);
    std::string stream;
    payloadBytes = 0;
    frames = 0;
    // The size is tested between frames, so the stream passes 4 MiB by at most one frame and ends
    // on a frame boundary.
    while (stream.size() < (4u << 20)) {
        // Gives 1 to 4000, so payloads above 125 bytes use the 16-bit length field and none needs
        // the 64-bit one. The header scan in BM_FrameReader relies on this.
        const int length = static_cast<int>(random() % 4000) + 1;
        std::string payload(static_cast<std::size_t>(length), 'p');
        int frameLength = 0;
        Poco::Buffer<char> frame = composer.composeFrame(payload.data(), length, 0, frameLength);
        stream.append(frame.begin(), static_cast<std::size_t>(frameLength));
        payloadBytes += static_cast<std::size_t>(length);
        ++frames;
    }
    return stream;
}

// state.range(0): 0 single bytes, 1 random pieces of 1 to 4096 bytes, 2 whole stream writes.
void BM_FrameReader(benchmark::State& state) {
    std::size_t payloadBytes = 0;
    int frames = 0;
    static const std::string stream = frameStream(payloadBytes, frames);
    std::size_t total = 0;
    std::vector<char> buffer(512000);
    for (auto _ : state) {
        // Socket setup and the header scan are kept out of the timing.
        state.PauseTiming();
        Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
        // Connecting before the accept works on one thread because the system completes the
        // connection in the listener's backlog.
        Poco::Net::StreamSocket writer(listener.address());
        // Without this, small writes could be merged before they leave, and the single-byte case
        // would lose its meaning.
        writer.setNoDelay(true);
        ClientWebSocket reader(listener.acceptConnection(), false);
        // Single bytes are slow: the first 256 KiB of the stream, cut at a frame boundary.
        std::size_t end = stream.size();
        int count = 0;
        std::size_t payload = 0;
        {
            std::size_t at = 0;
            while (at < stream.size()) {
                const auto* b = reinterpret_cast<const unsigned char*>(stream.data() + at);
                // A length of 126 means that the next two bytes hold it, high byte first. For 300
                // bytes they are 1 and 44, and the frame takes 4 + 4 + 300 = 308 bytes, the second
                // 4 being the mask key.
                std::size_t length = b[1] & 0x7F;
                std::size_t header = 2;
                if (length == 126) {
                    length = (b[2] << 8) | b[3];
                    header = 4;
                }
                at += header + 4 + length;
                payload += length;
                ++count;
                if (state.range(0) == 0 && at >= (256u << 10)) {
                    break;
                }
            }
            end = at;
        }
        state.ResumeTiming();
        // Writing needs its own thread: the stream can exceed the socket buffers, and a single
        // thread would then block before it read anything.
        std::thread feeder([&] {
            std::mt19937 random(11);
            std::size_t at = 0;
            while (at < end) {
                std::size_t piece = state.range(0) == 0 ? 1 : state.range(0) == 1 ? random() % 4096 + 1 : end - at;
                piece = std::min(piece, end - at);
                // A send may take fewer bytes than offered, so the position advances by the number
                // returned.
                at += static_cast<std::size_t>(writer.sendBytes(stream.data() + at, static_cast<int>(piece)));
            }
        });
        // Reads as many frames as the scan counted up to the end position, which is also where the
        // feeder stops.
        for (int n = 0; n < count; ++n) {
            WSFrameHelper helper(buffer.data(), static_cast<int32_t>(buffer.size()));
            while (!helper.isComplete()) {
                if (helper.read(reader) <= 0) {
                    state.SkipWithError("stream ended");
                    break;
                }
            }
        }
        // The feeder uses locals of this iteration by reference, so it must finish before they go
        // out of scope.
        feeder.join();
        // Payload alone is counted; headers and mask keys are left out of the reported rate.
        total += payload;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.SetLabel(state.range(0) == 0 ? "single bytes" : state.range(0) == 1 ? "random pieces" : "whole");
}
BENCHMARK(BM_FrameReader)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
