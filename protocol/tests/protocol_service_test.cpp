// The protocol service with its two threads over a fake transport: frames read in by the
// receive thread reach the business handler, posted frames leave through the send thread,
// framing errors reach the error handler, and the board's send queue is bounded.
#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "frame_helpers.h"
#include "protocol_proc_unit.h"

using namespace frame_test;

namespace {

// The service's callbacks carry no user pointer, so each test gets its own fake link in a slot
// with its own set of callback functions: a detached thread of an earlier test that wakes late
// only ever reaches its own, closed link. Everything in a link is guarded by mu.
struct FakeLink {
    std::mutex mu;
    std::condition_variable cv;
    // Receive side.
    std::deque<int> reads;  // chunk lengths; a negative entry is a read error
    Bytes inbound;
    bool closed = false;
    std::vector<int> waits;  // time limits the service gave its timed reads
    int timeouts = 0;        // timed reads that ended without bytes
    // Send side.
    std::vector<Bytes> sent;
    bool gateClosed = false;
    bool inSend = false;
    int shortWrites = 0;  // the next n writes report one byte less
    // Business and error handlers.
    std::vector<business_msg_t> requests;  // bodies copied into `bodies`
    std::vector<Bytes> bodies;
    std::set<std::thread::id> handlerThreads;
    int errCalls = 0;
    void* errService = nullptr;

    void deliver(const Bytes& chunk) {
        std::lock_guard<std::mutex> lock(mu);
        inbound.insert(inbound.end(), chunk.begin(), chunk.end());
        reads.push_back(static_cast<int>(chunk.size()));
        cv.notify_all();
    }

    void fail_read() {
        std::lock_guard<std::mutex> lock(mu);
        reads.push_back(-1);
        cv.notify_all();
    }

    template <typename Pred>
    bool wait_for(Pred pred) {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(20), pred);
    }

    template <typename Fn>
    void with_lock(Fn fn) {
        std::lock_guard<std::mutex> lock(mu);
        fn();
        cv.notify_all();
    }

    int recv(uint8_t* buf, int len) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [this] { return closed || !reads.empty(); });
        return take(buf, len);
    }

    int recv_wait(uint8_t* buf, int len, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mu);
        waits.push_back(timeout_ms);
        cv.notify_all();
        const auto ready = [this] { return closed || !reads.empty(); };
        if (timeout_ms < 0) {
            cv.wait(lock, ready);
        } else if (!cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready)) {
            ++timeouts;
            cv.notify_all();
            return 0;
        }
        return take(buf, len);
    }

    // The next read's bytes; mu held.
    int take(uint8_t* buf, int len) {
        if (reads.empty()) {
            return 0;
        }
        const int n = reads.front();
        reads.pop_front();
        if (n < 0) {
            return n;
        }
        EXPECT_LE(n, len);
        std::copy(inbound.begin(), inbound.begin() + n, buf);
        inbound.erase(inbound.begin(), inbound.begin() + n);
        return n;
    }

    int send(const uint8_t* data, int len) {
        std::unique_lock<std::mutex> lock(mu);
        inSend = true;
        cv.notify_all();
        cv.wait(lock, [this] { return !gateClosed; });
        inSend = false;
        sent.emplace_back(data, data + len);
        cv.notify_all();
        if (shortWrites > 0) {
            --shortWrites;
            return len - 1;
        }
        return len;
    }

    int handle(business_msg_t m) {
        std::lock_guard<std::mutex> lock(mu);
        handlerThreads.insert(std::this_thread::get_id());
        requests.push_back(m);
        bodies.emplace_back(m.data, m.data + m.length);
        cv.notify_all();
        return 0;
    }

    void error(void* service) {
        std::lock_guard<std::mutex> lock(mu);
        ++errCalls;
        errService = service;
        cv.notify_all();
    }
};

constexpr int kSlots = 64;

// Never destroyed: a detached thread may still be leaving a link when the process exits.
FakeLink* link_in(int slot) {
    static FakeLink* links[kSlots] = {};
    if (links[slot] == nullptr) {
        links[slot] = new FakeLink();
    }
    return links[slot];
}

template <int K>
int slot_recv(uint8_t* buf, int len) {
    return link_in(K)->recv(buf, len);
}

template <int K>
int slot_recv_wait(uint8_t* buf, int len, int timeout_ms) {
    return link_in(K)->recv_wait(buf, len, timeout_ms);
}

template <int K>
int slot_send(const uint8_t* data, int len) {
    return link_in(K)->send(data, len);
}

template <int K>
int slot_handle(business_msg_t m) {
    return link_in(K)->handle(m);
}

#ifdef CORVANE_PROTOCOL_HOST
template <int K>
void slot_error() {
    link_in(K)->error(nullptr);
}
#else
template <int K>
void slot_error(void* service) {
    link_in(K)->error(service);
}
#endif

struct SlotCallbacks {
    pfunc_send_msg send;
    pfunc_recv_msg recv;
    pfunc_business_proc_callback handle;
    pfunc_err_proc error;
    pfunc_recv_msg_wait recv_wait;
};

template <int... K>
constexpr std::array<SlotCallbacks, sizeof...(K)> make_slots(std::integer_sequence<int, K...>) {
    return {{{slot_send<K>, slot_recv<K>, slot_handle<K>, slot_error<K>, slot_recv_wait<K>}...}};
}

const auto kSlotCallbacks = make_slots(std::make_integer_sequence<int, kSlots>{});

class PROTOCOL_SUITE(Service) : public ::testing::Test {
protected:
    void SetUp() override {
        static int nextSlot = 0;
        ASSERT_LT(nextSlot, kSlots);
        slot = nextSlot++;
        link = link_in(slot);
        // The threads are detached and may outlive the test by a moment, so the record does
        // too: records are kept for the life of the process.
        svc = new protocol_service_t();
        kept().push_back(svc);
        svc->sendMsg = kSlotCallbacks[slot].send;
        svc->recvMsg = kSlotCallbacks[slot].recv;
        svc->businessProcCb = kSlotCallbacks[slot].handle;
        svc->errProc = kSlotCallbacks[slot].error;
    }

    void TearDown() override {
        stop_protocol_service(svc);
        link->with_lock([this] {
            link->gateClosed = false;
            link->closed = true;
        });
    }

    void start() { ASSERT_EQ(start_protocol_service(svc), 0); }

    static std::vector<protocol_service_t*>& kept() {
        static auto* records = new std::vector<protocol_service_t*>();
        return *records;
    }

    int slot = 0;
    FakeLink* link = nullptr;
    protocol_service_t* svc = nullptr;
};

Bytes slice_of(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

Bytes sent_body(const Bytes& f) { return Bytes(f.begin() + 16, f.end() - 1); }

}  // namespace

TEST_F(PROTOCOL_SUITE(Service), StartRefusesMissingCallbacksAndSecondStart) {
    auto bare = std::make_unique<protocol_service_t>();
    bare->sendMsg = kSlotCallbacks[slot].send;
    bare->recvMsg = kSlotCallbacks[slot].recv;
    EXPECT_EQ(start_protocol_service(bare.get()), -1);
    EXPECT_EQ(start_protocol_service(nullptr), -1);

    start();
    EXPECT_EQ(start_protocol_service(svc), -1);
}

TEST_F(PROTOCOL_SUITE(Service), ReceivedFramesReachTheHandlerOnTheReceiveThread) {
    start();
    const Bytes a = frame(1, 1, {});
    const Bytes b = frame(1, 9, text_body("{\"led\": 4}"), OPCODE_REQUEST, 42);
    const Bytes c = frame(2, 8, text_body("{\"keyword\": \"derid;nCM:600\"}"));
    link->deliver(cat({a, b}));
    link->fail_read();  // a read error is logged and reading goes on
    link->deliver(Bytes(c.begin(), c.begin() + 5));
    link->deliver(Bytes(c.begin() + 5, c.end()));
    ASSERT_TRUE(link->wait_for([this] { return link->requests.size() == 3; }));

    std::lock_guard<std::mutex> lock(link->mu);
    EXPECT_EQ(link->requests[0].modId, 1);
    EXPECT_EQ(link->requests[0].msgId, 1);
    EXPECT_EQ(link->requests[0].length, 0u);
    EXPECT_EQ(link->requests[0].data, nullptr);
    EXPECT_EQ(link->requests[1].handle, 42u);
    EXPECT_EQ(link->bodies[1], text_body("{\"led\": 4}"));
    EXPECT_EQ(link->requests[2].modId, 2);
    EXPECT_EQ(link->requests[2].msgId, 8);
    EXPECT_EQ(link->bodies[2], text_body("{\"keyword\": \"derid;nCM:600\"}"));
    EXPECT_EQ(link->handlerThreads.size(), 1u);
    EXPECT_EQ(link->handlerThreads.count(std::this_thread::get_id()), 0u);
    EXPECT_EQ(link->errCalls, 0);
}

TEST_F(PROTOCOL_SUITE(Service), FramingErrorsReachTheErrorHandler) {
    start();
    Bytes bad = frame(1, 5, text_body("{\"beam\": 2}"));
    bad.back() ^= 0x01;
    link->deliver(bad);
    ASSERT_TRUE(link->wait_for([this] { return link->errCalls == 1; }));
    link->deliver(frame(3, 1, {}));
    ASSERT_TRUE(link->wait_for([this] { return link->requests.size() == 1; }));
    std::lock_guard<std::mutex> lock(link->mu);
    EXPECT_EQ(link->requests[0].modId, 3);
    EXPECT_EQ(link->errCalls, 1);
#ifndef CORVANE_PROTOCOL_HOST
    EXPECT_EQ(link->errService, svc);
#endif
}

// With a timed receive, bytes that stop coming in the middle of a frame are dropped once the link
// has been quiet for PROTOCOL_QUIET_MS; the service waits without a limit while it holds nothing.
TEST_F(PROTOCOL_SUITE(Service), APartialFrameIsDroppedAfterAQuietSecond) {
    svc->recvMsg = nullptr;
    svc->recvMsgWait = kSlotCallbacks[slot].recv_wait;
    start();
    ASSERT_TRUE(link->wait_for([this] { return !link->waits.empty(); }));
    const Bytes version = frame(3, 1, {});
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<uint8_t> modIds;  // of the frames delivered once the quiet second has passed
    };
    const Case cases[] = {
        {"a header cut short", slice_of(version, 0, 10), {}},
        {"a frame without its CRC", slice_of(version, 0, 16), {}},
        {"an over-long length holding back a whole frame", cat({header(200), frame(1, 7, {})}), {1}},
    };
    int errors = 0;
    size_t delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link->with_lock([this] { link->waits.clear(); });
        link->deliver(c.bytes);
        ++errors;
        ASSERT_TRUE(link->wait_for([&] { return link->errCalls == errors; }));
        delivered += c.modIds.size();
        ASSERT_TRUE(link->wait_for([&] { return link->requests.size() == delivered; }));
        link->deliver(version);
        ++delivered;
        ASSERT_TRUE(link->wait_for([&] { return link->requests.size() == delivered; }));
        std::lock_guard<std::mutex> lock(link->mu);
        EXPECT_EQ(link->requests.back().modId, 3);
        EXPECT_EQ(link->errCalls, errors);
        EXPECT_GE(link->timeouts, errors);
        // The wait after the partial bytes is limited to the quiet second; once they are gone the
        // service waits without a limit again.
        int limited = 0;
        for (int w : link->waits) {
            EXPECT_TRUE(w == -1 || (w >= 0 && w <= PROTOCOL_QUIET_MS)) << w;
            limited += w >= 0 ? 1 : 0;
        }
        EXPECT_GE(limited, 1);
        EXPECT_EQ(link->waits.back(), -1);
    }
}

// Several threads post at once; every frame is written once, whole, and each poster's frames
// leave in the order it queued them.
TEST_F(PROTOCOL_SUITE(Service), ConcurrentPostersAreSentInOrder) {
    start();
    constexpr int kPosters = 4;
    constexpr int kEach = 40;  // 160 frames stay under the board's bound even if none left yet
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([this, p] {
            for (int i = 0; i < kEach; ++i) {
                const Bytes body = pattern(static_cast<size_t>(i * 37 % 300), static_cast<uint32_t>(p * 1000 + i));
                EXPECT_EQ(send_notification_message(static_cast<uint8_t>(p), static_cast<uint8_t>(i), body.data(),
                                                    static_cast<int>(body.size()), svc),
                          0);
            }
        });
    }
    for (auto& t : posters) {
        t.join();
    }
    ASSERT_TRUE(link->wait_for([this] { return link->sent.size() == kPosters * kEach; }));

    std::lock_guard<std::mutex> lock(link->mu);
    std::vector<int> next(kPosters, 0);
    for (const Bytes& f : link->sent) {
        const int p = f[14];
        const int i = f[15];
        ASSERT_LT(p, kPosters);
        EXPECT_EQ(i, next[p]) << "poster " << p;
        next[p] = i + 1;
        const Bytes body = pattern(static_cast<size_t>(i * 37 % 300), static_cast<uint32_t>(p * 1000 + i));
        EXPECT_EQ(f, frame(static_cast<uint8_t>(p), static_cast<uint8_t>(i), body, OPCODE_NOTIFICATION));
    }
}

TEST_F(PROTOCOL_SUITE(Service), ShortWriteDropsTheFrameWithoutResending) {
    start();
    {
        std::lock_guard<std::mutex> lock(link->mu);
        link->shortWrites = 1;
    }
    ASSERT_EQ(send_response_message(1, 1, "{}", 3, svc), 0);
    ASSERT_EQ(send_response_message(1, 3, "{}", 3, svc), 0);
    ASSERT_TRUE(link->wait_for([this] { return link->sent.size() == 2; }));
    std::lock_guard<std::mutex> lock(link->mu);
    EXPECT_EQ(link->sent[0][15], 1);
    EXPECT_EQ(link->sent[1][15], 3);
}

// With the send thread held inside a write, the queue fills: the board refuses audio once
// more than 200 wait; the host has no bound.
TEST_F(PROTOCOL_SUITE(Service), SendQueueBound) {
    start();
    {
        std::lock_guard<std::mutex> lock(link->mu);
        link->gateClosed = true;
    }
    ASSERT_EQ(send_notification_message(1, 2, nullptr, 0, svc), 0);
    ASSERT_TRUE(link->wait_for([this] { return link->inSend; }));

    const Bytes body = pattern(1024, 4);
    for (int i = 0; i < 201; ++i) {
        ASSERT_EQ(send_notification_message(1, 2, body.data(), static_cast<int>(body.size()), svc), 0) << i;
    }
    const int beyond = send_notification_message(1, 6, body.data(), static_cast<int>(body.size()), svc);
#ifdef CORVANE_PROTOCOL_HOST
    EXPECT_EQ(beyond, 0);
    const size_t expectedBefore = 203;
#else
    EXPECT_EQ(beyond, -1);
    const size_t expectedBefore = 202;
#endif
    {
        std::lock_guard<std::mutex> lock(link->mu);
        link->gateClosed = false;
        link->cv.notify_all();
    }
    // A marker posted after the refusal: when it arrives, anything queued before it has too.
    ASSERT_TRUE(link->wait_for([this] { return link->sent.size() >= 150; }));
    ASSERT_EQ(send_notification_message(3, 2, nullptr, 0, svc), 0);
    ASSERT_TRUE(link->wait_for([&] { return link->sent.size() == expectedBefore + 1; }));

    std::lock_guard<std::mutex> lock(link->mu);
    size_t refusedSeen = 0;
    for (const Bytes& f : link->sent) {
        refusedSeen += f[15] == 6 ? 1 : 0;
    }
#ifdef CORVANE_PROTOCOL_HOST
    EXPECT_EQ(refusedSeen, 1u);
#else
    EXPECT_EQ(refusedSeen, 0u);
#endif
    EXPECT_EQ(link->sent.back()[14], 3);
    EXPECT_EQ(sent_body(link->sent[1]), body);
}

TEST_F(PROTOCOL_SUITE(Service), PostingAfterStopIsRefused) {
    start();
    ASSERT_EQ(send_request_message(1, 1, nullptr, 0, svc), 0);
    ASSERT_TRUE(link->wait_for([this] { return link->sent.size() == 1; }));
    EXPECT_EQ(stop_protocol_service(svc), 0);
    EXPECT_EQ(send_request_message(1, 1, nullptr, 0, svc), -1);
    EXPECT_EQ(svc->sendMsg, nullptr);
    EXPECT_EQ(svc->businessProcCb, nullptr);
    EXPECT_EQ(stop_protocol_service(nullptr), -1);
}
