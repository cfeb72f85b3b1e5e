// Frames through the whole link: a test host on the virtual cable speaks the frame protocol to the
// board's protocol service running over send_to_usb_host and recv_from_usb_host. Host-to-board
// frames are cut at every byte boundary and mixed with garbage; board-to-host frames keep their order.
#include "ffs-hid.h"
#include "protocol_proc_unit.h"

#include "usb_test_host.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr auto kWait = std::chrono::seconds(20);

struct Frame {
    uint8_t nOpcode;
    uint8_t nModId;
    uint8_t nMsgId;
    Bytes body;
    bool operator==(const Frame& o) const {
        return nOpcode == o.nOpcode && nModId == o.nModId && nMsgId == o.nMsgId && body == o.body;
    }
};

std::ostream& operator<<(std::ostream& os, const Frame& f) {
    return os << "{op " << int(f.nOpcode) << ", " << int(f.nModId) << "/" << int(f.nMsgId) << ", " << f.body.size()
              << " bytes}";
}

// What the service threads report. Static: the detached service threads may outlive the test body.
struct Sink {
    std::mutex lock;  // guards everything below
    std::condition_variable changed;
    std::vector<Frame> frames;
    long nConsumed = 0;          // bytes the board's receive thread has taken off the cable
    std::vector<Bytes> encoded;  // frames the host's encoder produced

    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> lk(lock);
        return changed.wait_for(lk, kWait, pred);
    }
};

Sink g_board;  // frames the board received
Sink g_host;   // frames the host received, and the host's encoded frames
std::atomic<int> g_hostFd{-1};

// Each test gets service records of its own: the detached threads of an earlier test end only
// once their current read returns, and they must not find their record started again.
constexpr int kMaxTests = 4;
protocol_service_t g_boardServices[kMaxTests];
protocol_service_t g_hostServices[kMaxTests];
int g_nTest = 0;

Frame Decode(const business_msg_t& m) {
    Frame f{m.opcode, m.modId, m.msgId, {}};
    if (m.data != nullptr) f.body.assign(m.data, m.data + m.length);
    return f;
}

int BoardRecv(uint8_t* buf, int len) {
    int n = recv_from_usb_host(buf, len);
    if (n > 0) {
        std::lock_guard<std::mutex> lk(g_board.lock);
        g_board.nConsumed += n;
        g_board.changed.notify_all();
    }
    return n;
}

int BoardReceived(business_msg_t m) {
    std::lock_guard<std::mutex> lk(g_board.lock);
    g_board.frames.push_back(Decode(m));
    g_board.changed.notify_all();
    return 0;
}

void ParseErrorSeen(void*) {
    // The board daemon ends on a framing error; here garbage is expected and the link goes on.
}

int HostEncode(const uint8_t* data, int len) {
    std::lock_guard<std::mutex> lk(g_host.lock);
    g_host.encoded.emplace_back(data, data + len);
    g_host.changed.notify_all();
    return len;
}

int HostRecv(uint8_t* buf, int len) { return static_cast<int>(read(g_hostFd.load(), buf, static_cast<size_t>(len))); }

int HostReceived(business_msg_t m) {
    std::lock_guard<std::mutex> lk(g_host.lock);
    g_host.frames.push_back(Decode(m));
    g_host.changed.notify_all();
    return 0;
}

Bytes Text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

Bytes Pcm(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 13);
    return b;
}

class UsbLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_LT(g_nTest, kMaxTests);
        m_pBoard = &g_boardServices[g_nTest];
        m_pHost = &g_hostServices[g_nTest++];
        ASSERT_EQ(StartLinkWithHost(m_host, m_sim.SocketPath()), 0);
        g_hostFd = m_host.Fd();
        m_pBoard->sendMsg = send_to_usb_host;
        m_pBoard->recvMsg = BoardRecv;
        m_pBoard->businessProcCb = BoardReceived;
        m_pBoard->errProc = ParseErrorSeen;
        ASSERT_EQ(start_protocol_service(m_pBoard), 0);
        m_pHost->sendMsg = HostEncode;
        m_pHost->recvMsg = HostRecv;
        m_pHost->businessProcCb = HostReceived;
        m_pHost->errProc = ParseErrorSeen;
        ASSERT_EQ(start_protocol_service(m_pHost), 0);
    }

    void TearDown() override {
        stop_protocol_service(m_pHost);
        stop_protocol_service(m_pBoard);
        // Ends both receive threads' reads; the descriptor stays open so that no late read can
        // land on a reused number.
        shutdown(m_host.Fd(), SHUT_RDWR);
        m_host.Release();
        stop_usb_ffs_hid();
    }

    // Encodes frames with the protocol library as a host would send them.
    std::vector<Bytes> Encode(const std::vector<Frame>& frames) {
        size_t nBefore;
        {
            std::lock_guard<std::mutex> lk(g_host.lock);
            nBefore = g_host.encoded.size();
        }
        for (const Frame& f : frames) {
            const void* data = f.body.empty() ? nullptr : f.body.data();
            EXPECT_EQ(send_request_message(f.nModId, f.nMsgId, data, static_cast<int>(f.body.size()), m_pHost), 0);
        }
        EXPECT_TRUE(g_host.WaitFor([&] { return g_host.encoded.size() == nBefore + frames.size(); }));
        std::lock_guard<std::mutex> lk(g_host.lock);
        return std::vector<Bytes>(g_host.encoded.begin() + static_cast<long>(nBefore), g_host.encoded.end());
    }

    // Writes bytes [from, to) of the stream and waits until the board has taken them off the cable,
    // so that the board's reads end exactly at `to`.
    bool Deliver(const Bytes& stream, size_t from, size_t to) {
        long nTarget;
        {
            std::lock_guard<std::mutex> lk(g_board.lock);
            nTarget = g_board.nConsumed + static_cast<long>(to - from);
        }
        if (!m_host.Write(stream.data() + from, to - from)) return false;
        return g_board.WaitFor([&] { return g_board.nConsumed == nTarget; });
    }

    // Waits for the frames the board should have received since nBefore and compares them.
    ::testing::AssertionResult Received(size_t nBefore, const std::vector<Frame>& expected) {
        if (!g_board.WaitFor([&] { return g_board.frames.size() >= nBefore + expected.size(); })) {
            return ::testing::AssertionFailure() << "frames missing";
        }
        std::lock_guard<std::mutex> lk(g_board.lock);
        std::vector<Frame> got(g_board.frames.begin() + static_cast<long>(nBefore), g_board.frames.end());
        if (got != expected) return ::testing::AssertionFailure() << "frames differ: got " << got.size();
        return ::testing::AssertionSuccess();
    }

    size_t BoardFrameCount() {
        std::lock_guard<std::mutex> lk(g_board.lock);
        return g_board.frames.size();
    }

    UsbSimFolder m_sim;
    UsbTestHost m_host;
    protocol_service_t* m_pBoard = nullptr;
    protocol_service_t* m_pHost = nullptr;
};

TEST_F(UsbLoopbackTest, HostFramesCutAnywhereAndMixedWithGarbageArriveIntactAndInOrder) {
    const std::vector<Frame> frames = {
        {OPCODE_REQUEST, 1, 1, {}},
        {OPCODE_REQUEST, 3, 1, Text("{\n\t\"status\":\t\"query1\"\n}")},  // 23 characters
        {OPCODE_REQUEST, 1, 6, Pcm(1300, 1)},
        {OPCODE_REQUEST, 2, 4, Pcm(97, 2)},
    };
    std::vector<Bytes> encoded = Encode(frames);
    ASSERT_EQ(encoded.size(), frames.size());
    const size_t expectedSizes[] = {17, 41, 1317, 114};
    for (size_t i = 0; i < encoded.size(); ++i) ASSERT_EQ(encoded[i].size(), expectedSizes[i]);

    // Garbage before and between the frames; some of it looks like the start of a start flag.
    const std::vector<Bytes> pieces = {
        {0x00, 0x55, 0xAA}, encoded[0], {'j', 'u', 'n', 'k', '!'}, encoded[1], encoded[2], {0xFF}, encoded[3],
    };
    Bytes stream;
    for (const Bytes& p : pieces) stream.insert(stream.end(), p.begin(), p.end());

    // Two pieces, cut at every byte boundary in turn.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        size_t nBefore = BoardFrameCount();
        ASSERT_TRUE(Deliver(stream, 0, cut)) << "cut " << cut;
        ASSERT_TRUE(Deliver(stream, cut, stream.size())) << "cut " << cut;
        ASSERT_TRUE(Received(nBefore, frames)) << "cut " << cut;
    }

    // One byte at a time: every boundary at once.
    size_t nBefore = BoardFrameCount();
    for (size_t i = 0; i < stream.size(); ++i) ASSERT_TRUE(Deliver(stream, i, i + 1)) << "byte " << i;
    EXPECT_TRUE(Received(nBefore, frames));
}

TEST_F(UsbLoopbackTest, BoardFramesReachTheHostInOrder) {
    constexpr int kFrames = 60;
    std::vector<Frame> expected;
    for (int i = 0; i < kFrames; ++i) {
        Bytes body = (i % 3 == 0) ? Pcm(1024 + static_cast<size_t>(i) * 7, static_cast<uint8_t>(i))
                                  : Text("{\"seq\":" + std::to_string(i) + "}");
        if (i % 10 == 9) body.clear();
        expected.push_back({OPCODE_NOTIFICATION, 1, static_cast<uint8_t>(i % 7), body});
        const void* data = body.empty() ? nullptr : body.data();
        ASSERT_EQ(
            send_notification_message(1, static_cast<uint8_t>(i % 7), data, static_cast<int>(body.size()), m_pBoard),
            0);
    }
    ASSERT_TRUE(g_host.WaitFor([] { return g_host.frames.size() >= kFrames; }));
    std::lock_guard<std::mutex> lk(g_host.lock);
    EXPECT_EQ(g_host.frames, expected);
}

}  // namespace
