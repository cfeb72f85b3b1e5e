// The board's send queue when the host falls behind: audio gives way to answers and wake-up
// notifications, which keep their order; audio that finds the queue full is dropped and counted;
// without audio to drop, answers queue on to a hard cap and then wait for the host.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "protocol_proc_unit.h"
#include "queue_internal.h"

namespace {

int accept_all(const uint8_t*, int len) { return len; }

// One letter per kind of frame the board posts.
//   a raw audio (1, 6)   m main-channel audio (1, 2)   w wake-up (2, 1)   r version answer (3, 1)
//   x an answer with the audio ids (1, 6), as to a request the board refuses
struct Kind {
    char letter;
    uint8_t opcode;
    uint8_t modId;
    uint8_t msgId;
};

constexpr Kind kKinds[] = {{'a', OPCODE_NOTIFICATION, RECORD_MODULE_ID, ORI_RECORD_DATA},
                           {'m', OPCODE_NOTIFICATION, RECORD_MODULE_ID, RECORD_DATA},
                           {'w', OPCODE_NOTIFICATION, WAKEUP_MODULE_ID, WAKEUP_RES},
                           {'r', OPCODE_RESPONSE, SYSTEM_MODULE_ID, VERSION_INFO},
                           {'x', OPCODE_RESPONSE, RECORD_MODULE_ID, ORI_RECORD_DATA}};

const Kind& kind_of(char letter) {
    for (const Kind& k : kKinds) {
        if (k.letter == letter) {
            return k;
        }
    }
    ADD_FAILURE() << "no kind " << letter;
    return kKinds[0];
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += s;
    }
    return out;
}

// A service whose send thread is the test: frames stay queued until it takes them.
class ProtocolSendPriority : public ::testing::Test {
protected:
    void SetUp() override {
        svc = std::make_unique<protocol_service_t>();
        svc->sendMsg = accept_all;
        svc->protocolServiceHandle.send_queue = queue_create();
    }
    void TearDown() override {
        if (queue() != nullptr) {
            queue_destroy_complete(queue(), nullptr);
        }
    }

    queue_t* queue() { return svc->protocolServiceHandle.send_queue; }

    // Each frame's body is its tag, so that the queue's content can be read back in order.
    int post(char letter, uint32_t tag) {
        const Kind& k = kind_of(letter);
        switch (k.opcode) {
        case OPCODE_RESPONSE: return send_response_message(k.modId, k.msgId, &tag, sizeof(tag), svc.get());
        default: return send_notification_message(k.modId, k.msgId, &tag, sizeof(tag), svc.get());
        }
    }

    // Posts one frame per letter, tagged 0, 1, 2...; every one must be queued.
    void fill(const std::string& letters) {
        for (size_t i = 0; i < letters.size(); ++i) {
            ASSERT_EQ(post(letters[i], static_cast<uint32_t>(i)), 0) << "fill frame " << i;
        }
    }

    // Takes every queued frame: their tags in queue order.
    std::vector<uint32_t> drain() {
        std::vector<uint32_t> tags;
        void* item = nullptr;
        while (queue_get(queue(), &item) == Q_OK) {
            uint32_t tag = 0;
            memcpy(&tag, static_cast<const uint8_t*>(item) + PROTOCOL_HEADER_SIZE + 2, sizeof(tag));
            tags.push_back(tag);
            free(item);
        }
        return tags;
    }

    uint32_t dropped() const { return svc->protocolServiceHandle.audio_dropped; }
    uint32_t evicted() const { return svc->protocolServiceHandle.audio_evicted; }
    uint32_t waits() const { return svc->protocolServiceHandle.post_waits; }

    uintX_t put_waiters() {
        queue_lock_internal(queue());
        const uintX_t n = queue()->put_waiters;
        queue_unlock_internal(queue());
        return n;
    }

    // Fills the queue to the hard cap with answers and starts a poster of one more, which waits.
    std::thread start_waiting_poster(int* rc) {
        fill(std::string(PROTOCOL_SEND_QUEUE_HARD_LIMIT, 'r'));
        std::thread poster([this, rc] { *rc = post('r', PROTOCOL_SEND_QUEUE_HARD_LIMIT); });
        // The poster's only way on is room in the queue: wait until it is inside, waiting for it.
        while (put_waiters() == 0) {
            std::this_thread::yield();
        }
        return poster;
    }

    std::unique_ptr<protocol_service_t> svc;
};

TEST_F(ProtocolSendPriority, OnlyTheTwoAudioStreamsAreAudio) {
    struct Case {
        uint8_t opcode;
        uint8_t modId;
        uint8_t msgId;
        bool audio;
    };
    const Case cases[] = {{OPCODE_NOTIFICATION, RECORD_MODULE_ID, RECORD_DATA, true},
                          {OPCODE_NOTIFICATION, RECORD_MODULE_ID, ORI_RECORD_DATA, true},
                          {OPCODE_RESPONSE, RECORD_MODULE_ID, RECORD_DATA, false},
                          {OPCODE_RESPONSE, RECORD_MODULE_ID, ORI_RECORD_DATA, false},
                          {OPCODE_REQUEST, RECORD_MODULE_ID, ORI_RECORD_DATA, false},
                          {OPCODE_INDICATION, RECORD_MODULE_ID, RECORD_DATA, false},
                          {OPCODE_NOTIFICATION, RECORD_MODULE_ID, START_RECORD, false},
                          {OPCODE_NOTIFICATION, RECORD_MODULE_ID, GET_BEAM, false},
                          {OPCODE_NOTIFICATION, WAKEUP_MODULE_ID, WAKEUP_RES, false},
                          {OPCODE_NOTIFICATION, WAKEUP_MODULE_ID, WAKEUP_AUDIO, false},
                          {OPCODE_NOTIFICATION, SYSTEM_MODULE_ID, RECORD_DATA, false},
                          {OPCODE_NOTIFICATION, DEBUG_MODULE_ID, ORI_RECORD_DATA, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(protocol_frame_is_audio(c.opcode, c.modId, c.msgId) != 0, c.audio)
            << int(c.opcode) << " (" << int(c.modId) << ", " << int(c.msgId) << ")";
    }
}

// A queue filled with one frame per letter, then one more post: its result, which queued frame
// (by position) was dropped for it, and the counts.
TEST_F(ProtocolSendPriority, WhoGivesWayInAFullQueue) {
    const int kLimit = PROTOCOL_SEND_QUEUE_LIMIT;
    struct Row {
        const char* what;
        std::string filled;
        char posted;
        int rc;
        int evictedAt;  // -1: nothing was taken out
        uint32_t dropped;
        uint32_t evicted;
    };
    const std::vector<Row> rows = {
        {"full of raw audio, an answer", std::string(kLimit + 1, 'a'), 'r', 0, 0, 1, 1},
        {"full of main audio, a wake-up", std::string(kLimit + 1, 'm'), 'w', 0, 0, 1, 1},
        {"both streams, an answer", repeat("am", (kLimit + 1) / 2) + "a", 'r', 0, 0, 1, 1},
        {"full of audio, raw audio", std::string(kLimit + 1, 'a'), 'a', -1, -1, 1, 0},
        {"full of audio, main audio", std::string(kLimit + 1, 'a'), 'm', -1, -1, 1, 0},
        {"one place left, audio", std::string(kLimit, 'a'), 'a', 0, -1, 0, 0},
        {"one place left, an answer", std::string(kLimit, 'a'), 'r', 0, -1, 0, 0},
        {"answers ahead of audio", "rrw" + std::string(kLimit - 2, 'a'), 'r', 0, 3, 1, 1},
        {"answers among audio", repeat("ra", kLimit / 2) + "r", 'w', 0, 1, 1, 1},
        {"full of answers, an answer", std::string(kLimit + 1, 'r'), 'r', 0, -1, 0, 0},
        {"full of answers, audio", std::string(kLimit + 1, 'r'), 'a', -1, -1, 1, 0},
        {"answers with the audio ids are answers", std::string(kLimit + 1, 'x'), 'r', 0, -1, 0, 0},
        {"only the audio among them goes", std::string(kLimit, 'x') + "a", 'w', 0, kLimit, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TearDown();
        SetUp();
        fill(row.filled);
        const uint32_t newTag = static_cast<uint32_t>(row.filled.size());
        EXPECT_EQ(post(row.posted, newTag), row.rc);
        std::vector<uint32_t> expected;
        for (uint32_t i = 0; i < newTag; ++i) {
            if (static_cast<int>(i) != row.evictedAt) {
                expected.push_back(i);
            }
        }
        if (row.rc == 0) {
            expected.push_back(newTag);
        }
        EXPECT_EQ(drain(), expected);
        EXPECT_EQ(dropped(), row.dropped);
        EXPECT_EQ(evicted(), row.evicted);
        EXPECT_EQ(waits(), 0u);
    }
}

// A stalled host, a queue full of audio and a burst of answers: every answer is queued, in order,
// each in place of the oldest audio frame, and the audio that stays keeps its order too.
TEST_F(ProtocolSendPriority, ABurstOfAnswersPushesTheAudioOutInOrder) {
    const int kLimit = PROTOCOL_SEND_QUEUE_LIMIT;
    fill(std::string(kLimit + 1, 'a'));
    constexpr int kBurst = 150;
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_EQ(post('r', 1000 + i), 0) << i;
        ASSERT_EQ(post('m', 5000 + i), -1) << i;
    }
    std::vector<uint32_t> expected;
    for (int i = kBurst; i <= kLimit; ++i) {
        expected.push_back(static_cast<uint32_t>(i));
    }
    for (int i = 0; i < kBurst; ++i) {
        expected.push_back(1000u + i);
    }
    EXPECT_EQ(drain(), expected);
    EXPECT_EQ(evicted(), static_cast<uint32_t>(kBurst));
    EXPECT_EQ(dropped(), static_cast<uint32_t>(2 * kBurst));
}

// With only answers queued, the queue grows to the hard cap; the next poster waits for the taker
// and its answer then goes in last.
TEST_F(ProtocolSendPriority, PastTheHardCapAPosterWaitsForRoom) {
    int rc = 99;
    std::thread poster = start_waiting_poster(&rc);
    EXPECT_EQ(queue_elements(queue()), PROTOCOL_SEND_QUEUE_HARD_LIMIT);
    void* first = nullptr;
    ASSERT_EQ(queue_get(queue(), &first), Q_OK);
    free(first);
    poster.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(waits(), 1u);
    const std::vector<uint32_t> tags = drain();
    ASSERT_EQ(tags.size(), static_cast<size_t>(PROTOCOL_SEND_QUEUE_HARD_LIMIT));
    for (size_t i = 0; i < tags.size(); ++i) {
        ASSERT_EQ(tags[i], i + 1);
    }
    EXPECT_EQ(dropped(), 0u);
}

// The send thread destroys the queue when the service stops: a waiting poster is let go first,
// with its frame refused, and nothing is touched after it is freed.
TEST_F(ProtocolSendPriority, DestroyingTheQueueReleasesAWaitingPoster) {
    int rc = 99;
    std::thread poster = start_waiting_poster(&rc);
    EXPECT_EQ(queue_destroy_complete(queue(), nullptr), 0);
    svc->protocolServiceHandle.send_queue = nullptr;
    poster.join();
    EXPECT_EQ(rc, Q_ERR_NONEWDATA);
}

// Audio dropped by several posters at once is counted exactly, and logged once per hundred drops.
TEST_F(ProtocolSendPriority, DropsAreCountedAndLoggedEveryHundred) {
    fill(std::string(PROTOCOL_SEND_QUEUE_LIMIT + 1, 'a'));
    constexpr int kPosters = 4;
    constexpr int kEach = 60;
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> posters;
    std::atomic<int> refused{0};
    for (int p = 0; p < kPosters; ++p) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                refused += post(p % 2 == 0 ? 'a' : 'm', 10000) != 0 ? 1 : 0;
            }
        });
    }
    for (auto& t : posters) {
        t.join();
    }
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(post('r', 20000 + i), 0);
    }
    fflush(stdout);
    const std::string log = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(refused.load(), kPosters * kEach);
    EXPECT_EQ(dropped(), static_cast<uint32_t>(kPosters * kEach + 10));
    EXPECT_EQ(evicted(), 10u);
    // 250 drops: lines at the 1st, 101st and 201st.
    size_t lines = 0;
    for (size_t at = log.find("audio frames dropped = "); at != std::string::npos;
         at = log.find("audio frames dropped = ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 3u) << log;
    EXPECT_NE(log.find("[ERROR] queue message has readched its limit, limit number = 200, audio frames dropped = 1, "
                       "0 of them to make room;"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("audio frames dropped = 201"), std::string::npos) << log;
}

}  // namespace
