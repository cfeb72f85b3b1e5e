// The uplink: what each output callback posts under the two streaming switches, the raw stream
// through the pipeline (byte for byte, in capture order, only while it is on), and no heap
// allocation per frame in the daemon's own path from capture to the wake-word thread with both
// streams on. The protocol service is replaced by a recording post here: its queue copies every
// frame it sends, which is the protocol's cost, not the daemon's.
#include "uplink.h"

#include "alloc_counter.h"
#include "board_folder.h"
#include "cae_double.h"
#include "ivw_double.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

constexpr int kWaitMs = 10000;

// What the uplink posted. Preallocated, so recording allocates nothing.
struct Posts {
    std::mutex lock;  // guards everything below
    std::condition_variable changed;
    int nRaw = 0;
    int nMain = 0;
    int nWakeUps = 0;
    int nOther = 0;
    int nRawMismatches = 0;              // raw posts that are not the next expected frame, byte for byte
    const char* pExpectedRaw = nullptr;  // the frames the raw stream must carry, in order
    int nExpectedRaw = 0;
    uint8_t nLastMod = 0;
    uint8_t nLastMsg = 0;
    int nLastSize = 0;
    const void* pLastData = nullptr;

    void Clear() {
        std::lock_guard<std::mutex> lk(lock);
        nRaw = nMain = nWakeUps = nOther = nRawMismatches = 0;
        pExpectedRaw = nullptr;
        nExpectedRaw = 0;
        nLastMod = nLastMsg = 0;
        nLastSize = 0;
        pLastData = nullptr;
    }
    bool WaitMain(int n) {
        std::unique_lock<std::mutex> lk(lock);
        return changed.wait_for(lk, std::chrono::milliseconds(kWaitMs), [&] { return nMain >= n; });
    }
};
Posts g_posts;

int RecordPost(uint8_t modId, uint8_t msgId, const void* data, int size) {
    std::lock_guard<std::mutex> lk(g_posts.lock);
    g_posts.nLastMod = modId;
    g_posts.nLastMsg = msgId;
    g_posts.nLastSize = size;
    g_posts.pLastData = data;
    if (modId == RECORD_MODULE_ID && msgId == ORI_RECORD_DATA) {
        const bool bNext =
            g_posts.pExpectedRaw != nullptr && g_posts.nRaw < g_posts.nExpectedRaw && size == ALG_FRAME_BYTES &&
            memcmp(data, g_posts.pExpectedRaw + static_cast<size_t>(g_posts.nRaw) * ALG_FRAME_BYTES, ALG_FRAME_BYTES) ==
                0;
        if (!bNext) ++g_posts.nRawMismatches;
        ++g_posts.nRaw;
    } else if (modId == RECORD_MODULE_ID && msgId == RECORD_DATA) {
        ++g_posts.nMain;
    } else if (modId == WAKEUP_MODULE_ID && msgId == WAKEUP_RES) {
        ++g_posts.nWakeUps;
    } else {
        ++g_posts.nOther;
    }
    g_posts.changed.notify_all();
    return 0;
}

// Distinct frames: sample i of frame f is ((i * 7 + f * 13) % 20000) on the 16-bit scale.
std::vector<char> Frames(int n) {
    std::vector<a_data_type> v(static_cast<size_t>(n) * ALG_FRAME_VALUES);
    for (size_t i = 0; i < v.size(); ++i) {
        const size_t f = i / ALG_FRAME_VALUES;
        v[i] = static_cast<a_data_type>(((i % ALG_FRAME_VALUES) * 7 + f * 13) % 20000) * 65536;
    }
    const char* p = reinterpret_cast<const char*>(v.data());
    return std::vector<char>(p, p + v.size() * sizeof(a_data_type));
}

class UplinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        cae_double::Reset();
        ivw_double::Reset();
        g_posts.Clear();
        uplink_set_post(RecordPost);
        gFlagSendAudio = 0;
        gFlagSendOriAudio = 0;
    }
    void TearDown() override {
        if (m_pipeline != nullptr) algorithm_stop(m_pipeline);
        EXPECT_EQ(g_pHandle.load(), nullptr);
        EXPECT_EQ(cae_double::Overlaps(), 0);
        EXPECT_EQ(ivw_double::Overlaps(), 0);
        uplink_set_post(nullptr);
        gFlagSendAudio = 0;
        gFlagSendOriAudio = 0;
        cae_double::Reset();
        ivw_double::Reset();
    }
    void Start() {
        m_pipeline = algorithm_start(uplink_callbacks());
        ASSERT_NE(m_pipeline, nullptr);
    }

    BoardFolder m_board;
    st_algorithm_handle* m_pipeline = nullptr;
};

struct CallbackCase {
    const char* sName;
    int nMainFlag;
    int nRawFlag;
    int nWhich;  // 0 raw frame, 1 main channel, 2 wake-up
    bool bPosted;
    uint8_t nMod;
    uint8_t nMsg;
};

TEST_F(UplinkTest, EachCallbackPostsOnlyUnderItsOwnSwitch) {
    const CallbackCase cases[] = {
        {"raw, raw off", 1, 0, 0, false, 0, 0},
        {"raw, raw on", 0, 1, 0, true, RECORD_MODULE_ID, ORI_RECORD_DATA},
        {"main, streaming off", 0, 1, 1, false, 0, 0},
        {"main, streaming on", 1, 0, 1, true, RECORD_MODULE_ID, RECORD_DATA},
        {"wake-up, both off", 0, 0, 2, true, WAKEUP_MODULE_ID, WAKEUP_RES},
    };
    char data[64] = "{\"beam\":1}";
    for (const CallbackCase& c : cases) {
        g_posts.Clear();
        gFlagSendAudio = c.nMainFlag;
        gFlagSendOriAudio = c.nRawFlag;
        int r = c.nWhich == 0   ? alg_ori_data_proc(data, 48)
                : c.nWhich == 1 ? alg_recognition_data_proc(data, 32)
                                : alg_ivw_proc(data, 11, nullptr, 0);
        EXPECT_EQ(r, 0) << c.sName;
        std::lock_guard<std::mutex> lk(g_posts.lock);
        const int nPosts = g_posts.nRaw + g_posts.nMain + g_posts.nWakeUps + g_posts.nOther;
        EXPECT_EQ(nPosts, c.bPosted ? 1 : 0) << c.sName;
        if (!c.bPosted) continue;
        EXPECT_EQ(g_posts.nLastMod, c.nMod) << c.sName;
        EXPECT_EQ(g_posts.nLastMsg, c.nMsg) << c.sName;
        EXPECT_EQ(g_posts.pLastData, static_cast<const void*>(data)) << c.sName;
        EXPECT_EQ(g_posts.nLastSize, c.nWhich == 0 ? 48 : (c.nWhich == 1 ? 32 : 11)) << c.sName;
    }
}

TEST_F(UplinkTest, TheRawSwitchNeedsARunningPipeline) {
    set_ori_record_flag(nullptr, 1);
    EXPECT_EQ(gFlagSendOriAudio.load(), 0);
    EXPECT_EQ(get_ori_record_flag(nullptr), 0);
    Start();
    set_ori_record_flag(m_pipeline, 1);
    EXPECT_EQ(get_ori_record_flag(m_pipeline), 1);
    EXPECT_EQ(gFlagSendOriAudio.load(), 1);
    set_ori_record_flag(m_pipeline, 0);
    EXPECT_EQ(get_ori_record_flag(m_pipeline), 0);
}

// Frames 0-2 with raw streaming off, 3-6 on, 7-9 off: the stream carries exactly frames 3-6.
TEST_F(UplinkTest, TheRawStreamCarriesTheFramesCapturedWhileItIsOnInOrder) {
    Start();
    gFlagSendAudio = 1;
    const std::vector<char> frames = Frames(10);
    {
        std::lock_guard<std::mutex> lk(g_posts.lock);
        g_posts.pExpectedRaw = frames.data() + 3u * ALG_FRAME_BYTES;
        g_posts.nExpectedRaw = 4;
    }
    for (int f = 0; f < 10; ++f) {
        set_ori_record_flag(m_pipeline, f >= 3 && f <= 6 ? 1 : 0);
        ASSERT_EQ(send_audio_to_algorithm(m_pipeline, frames.data() + static_cast<size_t>(f) * ALG_FRAME_BYTES), 0);
    }
    ASSERT_TRUE(g_posts.WaitMain(10));
    std::lock_guard<std::mutex> lk(g_posts.lock);
    EXPECT_EQ(g_posts.nRaw, 4);
    EXPECT_EQ(g_posts.nRawMismatches, 0);
    EXPECT_EQ(g_posts.nMain, 10);
}

// Every heap allocation of the process is counted while frames go through capture, step 1, step 2
// and the wake-word thread (three instances listening) with both streams on. The first frames warm
// up what each thread makes once; the count then must not move for hundreds of frames, across the
// 625-frame timing lines and queue fill levels logged on the way.
TEST_F(UplinkTest, NoAllocationPerFrameWithBothStreamsOn) {
    if (!alloc_counter_active()) GTEST_SKIP() << "allocation hooks are not used under a sanitizer";
    constexpr int kWarmUp = 40;
    constexpr int kMeasured = 700;
    constexpr int kBurst = 35;  // below the queue limit: no frame is dropped
    const std::vector<char> frames = Frames(kWarmUp + kMeasured);
    Start();
    ASSERT_EQ(m_pipeline->IsIvwEnable.load(), 1);
    gFlagSendAudio = 1;
    set_ori_record_flag(m_pipeline, 1);
    {
        std::lock_guard<std::mutex> lk(g_posts.lock);
        g_posts.pExpectedRaw = frames.data();
        g_posts.nExpectedRaw = kWarmUp + kMeasured;
    }
    auto feed = [&](int from, int to) {
        for (int f = from; f < to; f += kBurst) {
            const int end = f + kBurst < to ? f + kBurst : to;
            for (int i = f; i < end; ++i) {
                const char* frame = frames.data() + static_cast<size_t>(i) * ALG_FRAME_BYTES;
                if (send_audio_to_algorithm(m_pipeline, frame) != 0) return false;
            }
            if (!g_posts.WaitMain(end)) return false;
        }
        return true;
    };
    ASSERT_TRUE(feed(0, kWarmUp));
    const long before = alloc_counter_count();
    const bool fed = feed(kWarmUp, kWarmUp + kMeasured);
    const long after = alloc_counter_count();
    ASSERT_TRUE(fed);
    EXPECT_EQ(after - before, 0) << "allocations in " << kMeasured << " frames";
    std::lock_guard<std::mutex> lk(g_posts.lock);
    EXPECT_EQ(g_posts.nRaw, kWarmUp + kMeasured);
    EXPECT_EQ(g_posts.nRawMismatches, 0);
    EXPECT_EQ(g_posts.nMain, kWarmUp + kMeasured);
    EXPECT_EQ(g_posts.nOther, 0);
}

}  // namespace
