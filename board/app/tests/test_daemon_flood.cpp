// The daemon under a host that falls behind: with both audio streams on and the host's reading
// held, the send queue fills with audio; the host then floods requests, and every one is answered
// in order while audio gives way. The host here is this file's own, so that its reading can stop.
#include "daemon_fixture.h"

#include "protocol_catalogue.h"
#include "protocol_proc_unit.h"
#include "usb_test_host.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kFrameValues = 4096;  // one capture frame: 512 samples of 8 channels
constexpr std::chrono::seconds kWait{30};

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A request; a text body goes with its NUL.
Bytes Request(uint8_t modId, uint8_t msgId, const std::string& text = "") {
    Bytes f;
    PutLe32(f, PROTOCOL_START_FLAG);
    PutLe32(f, 0);
    f.push_back(PROTOCOL_VERSION);
    f.push_back(OPCODE_REQUEST);
    const size_t nBody = text.empty() ? 0 : text.size() + 1;
    PutLe32(f, static_cast<uint32_t>(nBody + PROTOCOL_LENGTH_OVERHEAD));
    f.push_back(modId);
    f.push_back(msgId);
    if (nBody > 0) {
        f.insert(f.end(), text.begin(), text.end());
        f.push_back(0);
    }
    f.push_back(crc8_atm(f.data(), static_cast<unsigned>(f.size())));
    return f;
}

// Capture frames whose first value is their number: a raw frame names the frame it carries.
std::vector<int32_t> NumberedCapture(int first, int count) {
    std::vector<int32_t> v(static_cast<size_t>(count) * kFrameValues, 0);
    for (int i = 0; i < count; ++i) v[static_cast<size_t>(i) * kFrameValues] = first + i;
    return v;
}

struct Answer {
    uint8_t nModId;
    uint8_t nMsgId;
    std::string sText;
};

// A host on the cable whose reading can be held: it decodes what the board sends into answers and
// the numbers of the raw frames, and counts the main-channel frames.
class LaggingHost {
public:
    ~LaggingHost() { Close(); }

    bool Plug(const std::string& sSocket) {
        if (!m_host.Plug(sSocket)) return false;
        m_reader = std::thread([this] { Read(); });
        return true;
    }

    // Called once the board has gone: the reader sees the end of the stream.
    void Close() {
        Hold(false);
        if (m_host.Fd() >= 0) shutdown(m_host.Fd(), SHUT_RDWR);
        if (m_reader.joinable()) m_reader.join();
        m_host.Unplug();
    }

    bool Write(const Bytes& b) { return m_host.Write(b.data(), b.size()); }

    // Held, the reader finishes the read it is in and then reads no more.
    void Hold(bool bHeld) {
        std::lock_guard<std::mutex> lk(m_lock);
        m_bHeld = bHeld;
        m_changed.notify_all();
    }

    // False only when kWait passes with nothing new from the board: on a loaded machine thousands of
    // answers can take longer than that in all while they still come.
    template <class Pred>
    bool WaitUntil(Pred pred) {
        std::unique_lock<std::mutex> lk(m_lock);
        for (;;) {
            const size_t seen = Received();
            if (!m_changed.wait_for(lk, kWait, [&] { return pred() || Received() != seen; })) return false;
            if (pred()) return true;
        }
    }

    // Everything below is guarded by m_lock.
    std::mutex m_lock;
    std::vector<Answer> m_answers;
    std::vector<int32_t> m_rawNumbers;
    size_t m_nMain = 0;
    size_t m_nOther = 0;
    int m_nDecodeErrors = 0;

private:
    size_t Received() const { return m_answers.size() + m_rawNumbers.size() + m_nMain + m_nOther; }

    void Read() {
        Bytes buf;
        std::vector<uint8_t> chunk(1 << 16);
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(m_lock);
                m_changed.wait(lk, [this] { return !m_bHeld; });
            }
            ssize_t n = read(m_host.Fd(), chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buf.insert(buf.end(), chunk.begin(), chunk.begin() + n);
            std::lock_guard<std::mutex> lk(m_lock);
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(Decode(buf)));
            m_changed.notify_all();
        }
    }

    // Takes the whole frames at the front of buf (caller holds m_lock); the bytes consumed.
    size_t Decode(const Bytes& buf) {
        size_t pos = 0;
        while (buf.size() - pos >= PROTOCOL_HEADER_SIZE) {
            const uint8_t* p = buf.data() + pos;
            const uint32_t length = Le32(p + 10);
            if (Le32(p) != PROTOCOL_START_FLAG || length < PROTOCOL_LENGTH_OVERHEAD || length > PROTOCOL_MAX_PAYLOAD) {
                ++m_nDecodeErrors;
                ++pos;
                continue;
            }
            const size_t total = PROTOCOL_HEADER_SIZE + length;
            if (buf.size() - pos < total) break;
            if (crc8_atm(p, static_cast<unsigned>(total - 1)) != p[total - 1]) {
                ++m_nDecodeErrors;
                ++pos;
                continue;
            }
            const uint8_t opcode = p[9];
            const uint8_t modId = p[14];
            const uint8_t msgId = p[15];
            const uint8_t* body = p + 16;
            const size_t nBody = total - 17;
            if (opcode == OPCODE_RESPONSE) {
                std::string text(body, body + nBody);
                if (!text.empty() && text.back() == '\0') text.pop_back();
                m_answers.push_back({modId, msgId, text});
            } else if (opcode == OPCODE_NOTIFICATION && modId == RECORD_MODULE_ID && msgId == ORI_RECORD_DATA &&
                       nBody >= 4) {
                m_rawNumbers.push_back(static_cast<int32_t>(Le32(body)));
            } else if (opcode == OPCODE_NOTIFICATION && modId == RECORD_MODULE_ID && msgId == RECORD_DATA) {
                ++m_nMain;
            } else {
                ++m_nOther;
            }
            pos += total;
        }
        return pos;
    }

    UsbTestHost m_host;
    std::thread m_reader;
    std::condition_variable m_changed;
    bool m_bHeld = false;  // guarded by m_lock
};

// The running count in the last of the daemon's drop lines.
unsigned LastLoggedCount(const std::vector<std::string>& log, const std::string& key) {
    unsigned n = 0;
    for (const std::string& line : log) {
        const size_t at = line.find(key);
        if (at != std::string::npos) n = static_cast<unsigned>(std::stoul(line.substr(at + key.size())));
    }
    return n;
}

using DaemonFloodTest = DaemonTest;

TEST_F(DaemonFloodTest, EveryRequestIsAnsweredInOrderWhileAudioGivesWay) {
    // Enough requests to fill the queue past its hard cap with answers while the host reads nothing.
    constexpr int kRequests = 4000;
    constexpr int kRequestsPerWrite = 64;
    constexpr int kStallFrames = 300;  // captured while the host reads nothing: fills the queue
    constexpr int kFloodFrames = 200;  // captured while the requests pour in
    constexpr int kTailFrames = 4;     // captured once the host reads again

    DaemonRun::Config config;
    config.bPlugHost = false;
    DaemonRun& run = Start(config, DaemonRun::kListeningLine);
    ASSERT_FALSE(HasFailure());
    LaggingHost host;
    ASSERT_TRUE(host.Plug(run.Folder() + "/usb.sock"));

    // Both streams on, once the pipeline runs.
    ASSERT_TRUE(run.WaitLog(DaemonRun::kCaptureThreadLine));
    ASSERT_TRUE(host.Write(Request(RECORD_MODULE_ID, START_RECORD)));
    ASSERT_TRUE(host.Write(Request(RECORD_MODULE_ID, ORI_RECORD_SWITCH, "{\"ori\":1}")));
    ASSERT_TRUE(host.WaitUntil([&] { return host.m_answers.size() == 2; }));
    {
        std::lock_guard<std::mutex> lk(host.m_lock);
        EXPECT_EQ(host.m_answers[0].nMsgId, START_RECORD);
        EXPECT_EQ(host.m_answers[1].nMsgId, ORI_RECORD_SWITCH);
        for (int i = 0; i < 2; ++i) ASSERT_NE(host.m_answers[i].sText.find("\"ok\""), std::string::npos);
    }

    // The host stops reading; audio fills the cable and then the send queue, until the daemon drops it.
    host.Hold(true);
    const std::vector<int32_t> stall = NumberedCapture(0, kStallFrames);
    ASSERT_TRUE(run.WriteCapture(stall.data(), stall.size() * sizeof(int32_t)));
    ASSERT_TRUE(run.WaitLog("audio frames dropped = "));

    // The flood: version requests back to back, every tenth one a request the board refuses by its
    // own message id, so that the order of the answers shows.
    std::vector<std::pair<uint8_t, uint8_t>> asked;
    Bytes requests;
    for (int i = 0; i < kRequests; ++i) {
        const uint8_t msgId = (i % 10 == 9) ? static_cast<uint8_t>(4 + (i / 10) % 200) : uint8_t{VERSION_INFO};
        asked.emplace_back(SYSTEM_MODULE_ID, msgId);
        const Bytes r = Request(SYSTEM_MODULE_ID, msgId);
        requests.insert(requests.end(), r.begin(), r.end());
    }
    bool bFloodWritten = false;
    std::thread flooder([&] {
        const size_t step = kRequestsPerWrite * (PROTOCOL_HEADER_SIZE + PROTOCOL_LENGTH_OVERHEAD);
        bool ok = true;
        for (size_t at = 0; ok && at < requests.size(); at += step) {
            const size_t n = std::min(step, requests.size() - at);
            ok = host.Write(
                Bytes(requests.begin() + static_cast<long>(at), requests.begin() + static_cast<long>(at + n)));
        }
        bFloodWritten = ok;
    });
    const std::vector<int32_t> flood = NumberedCapture(kStallFrames, kFloodFrames);
    const bool bFloodCaptured = run.WriteCapture(flood.data(), flood.size() * sizeof(int32_t));
    // Answers take every place audio held and fill the queue to its cap: the board waits for the host.
    const bool bBoardWaited = run.WaitLog("waiting for the host");
    host.Hold(false);
    if (!bBoardWaited || !bFloodCaptured) host.Close();  // lets the flooder go whatever the board does
    flooder.join();
    ASSERT_TRUE(bFloodWritten);
    ASSERT_TRUE(bFloodCaptured);
    ASSERT_TRUE(bBoardWaited);

    ASSERT_TRUE(host.WaitUntil([&] { return host.m_answers.size() == kRequests + 2; }));
    // Audio flows again: the frames captured from now on all arrive.
    const int nLast = kStallFrames + kFloodFrames + kTailFrames - 1;
    const std::vector<int32_t> tail = NumberedCapture(kStallFrames + kFloodFrames, kTailFrames);
    ASSERT_TRUE(run.WriteCapture(tail.data(), tail.size() * sizeof(int32_t)));
    ASSERT_TRUE(host.WaitUntil([&] { return !host.m_rawNumbers.empty() && host.m_rawNumbers.back() == nLast; }));

    std::lock_guard<std::mutex> lk(host.m_lock);
    EXPECT_EQ(host.m_nDecodeErrors, 0);
    EXPECT_EQ(host.m_nOther, 0u);
    std::string version;
    for (int i = 0; i < kRequests; ++i) {
        const Answer& a = host.m_answers[static_cast<size_t>(i) + 2];
        ASSERT_EQ(a.nModId, asked[static_cast<size_t>(i)].first) << "answer " << i;
        ASSERT_EQ(a.nMsgId, asked[static_cast<size_t>(i)].second) << "answer " << i;
        if (a.nMsgId == VERSION_INFO) {
            if (version.empty()) version = a.sText;
            ASSERT_EQ(a.sText, version) << "answer " << i;
        } else {
            ASSERT_NE(a.sText.find("Msg_id error"), std::string::npos) << "answer " << i << ": " << a.sText;
        }
    }
    EXPECT_NE(version.find("\"version\""), std::string::npos) << version;

    // The raw frames that were not dropped arrive in the order they were captured, the last ones all.
    for (size_t i = 1; i < host.m_rawNumbers.size(); ++i) {
        ASSERT_LT(host.m_rawNumbers[i - 1], host.m_rawNumbers[i]) << "raw frame " << i;
    }
    for (int k = 0; k < kTailFrames; ++k) {
        const size_t at = host.m_rawNumbers.size() - kTailFrames + k;
        EXPECT_EQ(host.m_rawNumbers[at], kStallFrames + kFloodFrames + k);
    }
    const size_t nRawDropped = static_cast<size_t>(nLast + 1) - host.m_rawNumbers.size();
    EXPECT_GT(nRawDropped, 0u);

    const std::vector<std::string> log = run.LogLines();
    const unsigned nLoggedDrops = LastLoggedCount(log, "audio frames dropped = ");
    const unsigned nLoggedWaits = LastLoggedCount(log, "waiting for the host, waits = ");
    EXPECT_GT(nLoggedDrops, 0u);
    EXPECT_EQ(run.CountLog("send queue refused a frame"), 0u);
    printf(
        "flood: %d requests, %zu answered; raw frames: %d captured, %zu received, %zu dropped; main-channel "
        "frames received: %zu; the daemon logged %u audio drops and %u waits for room at their last lines\n",
        kRequests, host.m_answers.size() - 2, nLast + 1, host.m_rawNumbers.size(), nRawDropped, host.m_nMain,
        nLoggedDrops, nLoggedWaits);
    // TearDown stops the daemon and checks it had no problems.
}

}  // namespace
