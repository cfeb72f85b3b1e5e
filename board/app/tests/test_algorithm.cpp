// The audio pipeline: the beam choice and the repetition rule on worked examples, the sample
// conversion, and the pipeline itself running on the engine doubles in the test process.
#include "algorithm.h"

#include "board_folder.h"
#include "cae_double.h"
#include "ivw_double.h"
#include "uplink.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kWaitMs = 10000;

// ---- Beam choice ----

struct ChoiceCase {
    const char* sName;
    int pScore[3];
    float pPower[3];
    int nExpected;
};

TEST(ChooseWakeupBeamTest, WorkedExamples) {
    const ChoiceCase cases[] = {
        {"one beam woke", {0, 900, 0}, {0.0f, 2.0f, 0.0f}, 1},
        // s = 0, p = 2: |1000.01 - 800| / 1000.1 = 0.20 > 0.13 and |1.11 - 1.0| / 1.2 = 0.09 < 0.19.
        {"the score wins", {1000, 0, 800}, {1.0f, 0.0f, 1.1f}, 0},
        // s = 0, p = 2: |1000.01 - 950| / 1000.1 = 0.05, not above 0.13.
        {"close scores: the power wins", {1000, 0, 950}, {1.0f, 0.0f, 2.0f}, 2},
        // s = 0, p = 2: ratio one 0.20, but |2.01 - 1.0| / 2.1 = 0.48 is not below 0.19.
        {"a much stronger beam wins", {1000, 0, 800}, {1.0f, 0.0f, 2.0f}, 2},
        {"no power reported: the score decides", {0, 700, 800}, {0.0f, 0.0f, 0.0f}, 2},
        {"equal scores: the first", {900, 900, 0}, {1.0f, 1.0f, 0.0f}, 0},
        {"power of a beam that did not wake does not count", {500, 0, 0}, {1.0f, 9.0f, 0.0f}, 0},
        {"nothing woke", {0, 0, 0}, {1.0f, 1.0f, 1.0f}, -1},
        {"no score above 0", {-5, 0, 0}, {1.0f, 0.0f, 0.0f}, -1},
    };
    for (const ChoiceCase& c : cases) {
        EXPECT_EQ(choose_wakeup_beam(c.pScore, c.pPower), c.nExpected) << c.sName;
    }
}

// ---- Repetition ----

struct RepeatCase {
    const char* sName;
    uint32_t nCur;
    uint32_t nLast;
    int nCurStart;
    int nLastStart;
    int nExpected;
};

TEST(IsRepeatedWakeupTest, WorkedExamples) {
    const RepeatCase cases[] = {
        {"first wake-up", 10, 0xFFFFFFFFu, 100, -1, 0},
        {"no start known", 10, 5, 100, -1, 0},
        {"5 frames later", 15, 10, 2000, 100, 1},
        {"8 frames later, 200 ms apart", 18, 10, 300, 100, 0},
        {"8 frames later, 99 ms apart", 18, 10, 199, 100, 1},
        {"8 frames later, 100 ms apart", 18, 10, 200, 100, 0},
        {"8 frames later, 99 ms earlier", 18, 10, 1, 100, 1},
        {"frame count wrapped", 3, 0xFFFFFFFEu, 5000, 100, 1},
    };
    for (const RepeatCase& c : cases) {
        EXPECT_EQ(is_repeated_wakeup(c.nCur, c.nLast, c.nCurStart, c.nLastStart), c.nExpected) << c.sName;
    }
}

// ---- Another beam's wake-up on the keyword already reported ----

// A wake-up as the pipeline sees it: the beam, its instance's keyword start and length (ms of the audio
// written to the instance) and the frames before the instance's clock started.
struct HeardKeyword {
    int nBeam;
    uint32_t nStart;
    uint32_t nDuration;
    uint32_t nClockBase;
};

keyword_span_t Span(const HeardKeyword& k) { return wakeup_keyword_span(k.nBeam, k.nStart, k.nDuration, k.nClockBase); }

struct ReportedCase {
    const char* sName;
    HeardKeyword reported;
    HeardKeyword cur;
    int nExpected;
};

TEST(IsReportedKeywordTest, WorkedExamples) {
    const ReportedCase cases[] = {
        {"another beam, keyword starts 150 ms later", {1, 1000, 600, 0}, {0, 1150, 630, 0}, 1},
        {"another beam, keyword inside the reported one", {2, 1000, 600, 0}, {0, 1100, 300, 0}, 1},
        {"another beam, keyword ends 10 ms into the reported one", {1, 1000, 600, 0}, {2, 410, 600, 0}, 1},
        {"another beam, keyword starts where the reported one ends", {1, 1000, 600, 0}, {0, 1600, 600, 0}, 0},
        {"another beam, keyword ends where the reported one starts", {1, 1000, 600, 0}, {0, 400, 600, 0}, 0},
        {"another beam, a later keyword", {1, 1000, 600, 0}, {0, 2500, 600, 0}, 0},
        {"the same beam, overlapping", {1, 1000, 600, 0}, {1, 1150, 630, 0}, 0},
        {"nothing reported yet", {-1, 0, 0, 0}, {0, 100, 600, 0}, 0},
        {"restarted 100 frames in: 100 ms is 3300 ms", {1, 3000, 600, 0}, {0, 100, 600, 100}, 1},
        {"restarted 100 frames in: not the old keyword at 100 ms", {1, 100, 600, 0}, {0, 100, 600, 100}, 0},
        {"both restarted at different frames", {1, 100, 600, 90}, {0, 400, 600, 80}, 1},
        {"restarted past 2^32 ms of the pipeline", {2, 100, 600, 140000000}, {0, 250, 600, 140000000}, 1},
        {"restarted past 2^32 ms, a keyword 2^32 ms later", {2, 100, 600, 0}, {0, 100, 600, 134217728}, 0},
    };
    for (const ReportedCase& c : cases) {
        EXPECT_EQ(is_reported_keyword(Span(c.cur), Span(c.reported)), c.nExpected) << c.sName;
    }
}

// Spans in ms of the pipeline's clock; b is the stretch the reported keyword was heard over.
TEST(IsSameStretchTest, WorkedExamples) {
    const ReportedCase cases[] = {
        // An instance woke on the keyword's first 90 ms; the others heard it go on for 600 ms more.
        {"the keyword's first sounds, the whole keyword", {2, 9770, 90, 0}, {0, 9760, 620, 0}, 1},
        {"the whole keyword, the same beam's next one inside it", {0, 9760, 620, 0}, {2, 9880, 490, 0}, 1},
        {"the same beam, starting where the reported one ends", {1, 1000, 600, 0}, {1, 1600, 600, 0}, 0},
        // Said again right after: the first one's late end reaches 10 ms into the second.
        {"said again, overlapping by 10 ms", {1, 0, 420, 0}, {1, 410, 300, 0}, 0},
        {"overlapping by exactly half the shorter", {1, 1000, 600, 0}, {0, 1300, 600, 0}, 0},
        {"overlapping by 1 ms more than half the shorter", {1, 1000, 600, 0}, {0, 1299, 600, 0}, 1},
        {"the same span", {1, 1000, 600, 0}, {1, 1000, 600, 0}, 1},
        {"a later keyword", {1, 1000, 600, 0}, {0, 2500, 600, 0}, 0},
        {"a keyword of no length inside", {1, 1000, 600, 0}, {0, 1200, 0, 0}, 0},
        {"nothing reported yet", {-1, 0, 0, 0}, {0, 100, 600, 0}, 0},
        {"restarted 100 frames in: 100 ms is 3300 ms", {1, 3100, 600, 0}, {0, 100, 600, 100}, 1},
        {"restarted past 2^32 ms of the pipeline", {2, 100, 600, 140000000}, {0, 250, 600, 140000000}, 1},
    };
    for (const ReportedCase& c : cases) {
        EXPECT_EQ(is_same_stretch(Span(c.cur), Span(c.reported)), c.nExpected) << c.sName;
        EXPECT_EQ(is_same_stretch(Span(c.reported), Span(c.cur)), c.nExpected) << c.sName << ", the other way round";
    }
}

// ---- Gathering the wake-ups of one keyword ----

struct GatherCase {
    const char* sName;
    int pScore[3];
    float pPower[3];
    uint32_t nSinceFirst;
    int nExpected;
};

TEST(WakeupGatheredTest, WorkedExamples) {
    const GatherCase cases[] = {
        {"the first to wake is the loudest", {700, 0, 0}, {3.0f, 1.0f, 2.0f}, 0, 1},
        {"a quieter beam woke first", {700, 0, 0}, {1.0f, 1.0f, 3.0f}, 0, 0},
        {"the loudest has woken since", {700, 0, 650}, {1.0f, 1.0f, 3.0f}, 3, 1},
        {"every beam has woken", {700, 600, 650}, {1.0f, 9.0f, 3.0f}, 1, 1},
        {"the loudest has not woken, 7th frame after", {700, 600, 0}, {1.0f, 1.0f, 3.0f}, 6, 0},
        {"the loudest has not woken, span over", {700, 600, 0}, {1.0f, 1.0f, 3.0f}, 7, 1},
        {"no beam reports power", {0, 700, 0}, {0.0f, 0.0f, 0.0f}, 0, 1},
        {"equal powers: the first of them", {0, 700, 0}, {2.0f, 2.0f, 1.0f}, 0, 0},
    };
    for (const GatherCase& c : cases) {
        EXPECT_EQ(wakeup_gathered(c.pScore, c.pPower, c.nSinceFirst), c.nExpected) << c.sName;
    }
}

// ---- The frame whose powers weigh a gathered keyword ----

struct PowerFrameCase {
    const char* sName;
    int pScore[3];
    uint32_t pEnd[3];
    uint32_t nCur;
    uint32_t nExpected;
};

TEST(KeywordPowerFrameTest, WorkedExamples) {
    const PowerFrameCase cases[] = {
        {"one beam woke", {0, 900, 0}, {0, 58, 0}, 60, 58},
        {"the latest end of the woken beams", {800, 0, 900}, {51, 99, 58}, 59, 58},
        {"a beam that did not wake does not count", {800, 0, 0}, {51, 58, 0}, 59, 51},
        {"ended in this frame", {800, 0, 0}, {59, 0, 0}, 59, 59},
        {"an end not yet reached is unknown", {800, 0, 0}, {60, 0, 0}, 59, 0},
        {"63 frames ago: still kept", {800, 0, 0}, {37, 0, 0}, 100, 37},
        {"64 frames ago: no longer kept", {800, 0, 0}, {36, 0, 0}, 100, 0},
        {"nothing woke", {0, 0, 0}, {50, 50, 50}, 59, 0},
    };
    for (const PowerFrameCase& c : cases) {
        EXPECT_EQ(keyword_power_frame(c.pScore, c.pEnd, c.nCur), c.nExpected) << c.sName;
    }
}

// ---- Conversions ----

// Frames of playback (1) and quiet (0) in runs, and the frames on which the word tests are waived.
TEST(WordTestsWaivedTest, OnlyOnceAPlaybackHasRunForASecondAndAHalf) {
    struct Row {
        const char* what;
        std::vector<std::pair<int, int>> runs;  // {echo ran, frames}
        std::vector<int> waived;                // 1-based frames
    } rows[] = {
        {"never before the 47th frame", {{1, 46}}, {}},
        {"from the 47th frame on", {{1, 49}}, {47, 48, 49}},
        {"not while quiet", {{1, 47}, {0, 2}}, {47}},
        {"a pause under a second keeps the playback's run", {{1, 47}, {0, 30}, {1, 2}}, {47, 78, 79}},
        {"a quiet second starts it again", {{1, 47}, {0, 31}, {1, 47}}, {47, 125}},
        {"a pipeline starts as after a quiet second", {{0, 1}, {1, 47}}, {48}},
    };
    for (const Row& r : rows) {
        CAEPlaybackRun run;
        std::vector<int> waived;
        int frame = 0;
        for (const auto& [echo, n] : r.runs) {
            for (int k = 0; k < n; ++k) {
                ++frame;
                if (word_tests_waived(&run, echo) != 0) waived.push_back(frame);
            }
        }
        EXPECT_EQ(waived, r.waived) << r.what;
    }
}

TEST(AlgConversionTest, CaptureSamplesBecomeTheirTop24BitsOnThe16BitScale) {
    const a_data_type in[8] = {0x7FFFFF00, -256, 0x12345678, static_cast<a_data_type>(0x80000000u), 0, 255, -1, 0x100};
    float out[8];
    turn_to_float(out, 1, in);
    const float expected[8] = {8388607.0f / 256, -1.0f / 256, 1193046.0f / 256, -32768.0f, 0.0f, 0.0f,
                               -1.0f / 256,      1.0f / 256};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << i;

    // The vector conversion against the per-sample loop, bit for bit: every shifted value's edge
    // and random words, for frame counts that end mid-vector in no way and in every way.
    std::vector<a_data_type> words = {INT32_MIN, INT32_MAX, -1, 0, 255, 256, -256, -257, 0x7FFFFF7F, INT32_MIN + 255};
    uint32_t state = 12345u;
    while (words.size() < 8 * 7) {
        state = state * 1664525u + 1013904223u;
        words.push_back(static_cast<a_data_type>(state));
    }
    for (int frames = 0; frames <= 7; ++frames) {
        std::vector<float> vec(8 * 7 + 1, 9.0f), ref(8 * 7 + 1, 9.0f);
        turn_to_float(vec.data(), frames, words.data());
        turn_to_float_ref(ref.data(), frames, words.data());
        EXPECT_EQ(0, memcmp(vec.data(), ref.data(), vec.size() * sizeof(float))) << frames << " frames";
    }

    const int16_t planar[8] = {0, 1, 10, 11, 20, 21, 30, 31};
    int16_t framed[8];
    turn_to_Crisscross(framed, 2, planar);
    const int16_t expectedFramed[8] = {0, 10, 20, 30, 1, 11, 21, 31};
    EXPECT_EQ(0, memcmp(framed, expectedFramed, sizeof(framed)));
}

TEST(AlgConversionTest, WakeUpNotificationIsBeamThenAngle) {
    char text[WAKEUP_INFO_SIZE];
    ASSERT_EQ(creat_wakeup_info(text, 3, 350), 0);
    cJSON* root = cJSON_Parse(text);
    ASSERT_NE(root, nullptr);
    ASSERT_NE(root->child, nullptr);
    EXPECT_STREQ(root->child->string, "beam");
    EXPECT_EQ(root->child->valueint, 3);
    ASSERT_NE(root->child->next, nullptr);
    EXPECT_STREQ(root->child->next->string, "angle");
    EXPECT_EQ(root->child->next->valueint, 350);
    EXPECT_EQ(root->child->next->next, nullptr);
    cJSON_Delete(root);
}

// ---- The pipeline in this process ----

// What the pipeline hands to its output callbacks.
struct Outputs {
    std::mutex lock;  // guards everything below
    std::condition_variable changed;
    std::vector<std::vector<uint8_t>> main;
    int nRaw = 0;
    int nWakeUps = 0;
    std::vector<std::string> wakeUps;  // notification texts

    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> lk(lock);
        return changed.wait_for(lk, std::chrono::milliseconds(kWaitMs), pred);
    }

    // The fixed beam of notification i; -1 when there is none.
    int Beam(size_t i) {
        std::lock_guard<std::mutex> lk(lock);
        if (i >= wakeUps.size()) return -1;
        cJSON* root = cJSON_Parse(wakeUps[i].c_str());
        const cJSON* beam = root != nullptr ? cJSON_GetObjectItem(root, "beam") : nullptr;
        const int b = beam != nullptr ? beam->valueint : -1;
        cJSON_Delete(root);
        return b;
    }
};
Outputs* g_out = nullptr;

int OnMain(char* data, int size) {
    std::lock_guard<std::mutex> lk(g_out->lock);
    g_out->main.emplace_back(data, data + size);
    g_out->changed.notify_all();
    return 0;
}

int OnRaw(char*, int size) {
    std::lock_guard<std::mutex> lk(g_out->lock);
    if (size == ALG_FRAME_BYTES) ++g_out->nRaw;
    g_out->changed.notify_all();
    return 0;
}

int OnWakeUp(char* json, int, char*, int) {
    std::lock_guard<std::mutex> lk(g_out->lock);
    ++g_out->nWakeUps;
    g_out->wakeUps.emplace_back(json);
    g_out->changed.notify_all();
    return 0;
}

class AlgPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        cae_double::Reset();
        ivw_double::Reset();
        g_out = &m_out;
    }
    void TearDown() override {
        cae_double::ReleaseStall();
        if (m_pipeline != nullptr) algorithm_stop(m_pipeline);
        EXPECT_EQ(g_pHandle.load(), nullptr);
        EXPECT_EQ(cae_double::Overlaps(), 0);
        EXPECT_EQ(ivw_double::Overlaps(), 0);
        g_out = nullptr;
        cae_double::Reset();
        ivw_double::Reset();
    }

    void Start() {
        st_algorithm_cb_funcs cb = {OnMain, nullptr, OnRaw, OnWakeUp};
        m_pipeline = algorithm_start(cb);
        ASSERT_NE(m_pipeline, nullptr);
    }

    // Frames whose samples are whole numbers on the 16-bit scale: x becomes (x * 256) << 8.
    static std::vector<char> Frames(int n, int seed) {
        std::vector<a_data_type> v(static_cast<size_t>(n) * ALG_FRAME_VALUES);
        for (size_t i = 0; i < v.size(); ++i) {
            v[i] = static_cast<a_data_type>((i * 7 + static_cast<size_t>(seed)) % 20000) * 65536;
        }
        const char* p = reinterpret_cast<const char*>(v.data());
        return std::vector<char>(p, p + v.size() * sizeof(a_data_type));
    }

    BoardFolder m_board;
    Outputs m_out;
    st_algorithm_handle* m_pipeline = nullptr;
};

TEST_F(AlgPipelineTest, WholeFramesAreTakenAndAnythingElseIsRefused) {
    Start();
    std::vector<char> frames = Frames(2, 1);
    EXPECT_EQ(algorithm_put_record(m_pipeline, frames.data(), ALG_FRAME_BYTES + 1), -1);
    EXPECT_EQ(algorithm_put_record(m_pipeline, frames.data(), 0), -1);
    EXPECT_EQ(algorithm_put_record(nullptr, frames.data(), ALG_FRAME_BYTES), -1);
    EXPECT_EQ(algorithm_put_record(m_pipeline, frames.data(), 2 * ALG_FRAME_BYTES), 0);
    ASSERT_TRUE(m_out.WaitFor([&] { return m_out.main.size() >= 2; }));
    // Two frames, not more: the refused lengths queued nothing.
    EXPECT_EQ(cae_double::Step1Calls(), 2);
    std::lock_guard<std::mutex> lk(m_out.lock);
    ASSERT_EQ(m_out.main.size(), 2u);
    // The main channel is microphone 3 of the frame, on the 16-bit scale.
    const a_data_type* in = reinterpret_cast<const a_data_type*>(frames.data());
    const int16_t* out = reinterpret_cast<const int16_t*>(m_out.main[1].data());
    ASSERT_EQ(m_out.main[1].size(), static_cast<size_t>(ALG_OUT_CHANNEL_BYTES));
    for (int n = 0; n < ALG_FRAME_SAMPLES; ++n) {
        ASSERT_EQ(out[n], in[ALG_FRAME_VALUES + n * ALG_CHANNELS + 3] / 65536) << n;
    }
}

TEST_F(AlgPipelineTest, AFullQueueDropsTheNewFrameAfterStreamingItRaw) {
    cae_double::LoadScript("stall_step1 1\n");
    Start();
    set_ori_record_flag(m_pipeline, 1);
    EXPECT_EQ(get_ori_record_flag(m_pipeline), 1);
    std::vector<char> frames = Frames(103, 2);
    // Step 1 holds the first frame; the queue in front of it then takes 101 more and refuses the next.
    ASSERT_EQ(send_audio_to_algorithm(m_pipeline, frames.data()), 0);
    ASSERT_TRUE(cae_double::WaitStep1Calls(1, kWaitMs));
    for (int i = 1; i <= 101; ++i) {
        ASSERT_EQ(send_audio_to_algorithm(m_pipeline, frames.data() + static_cast<size_t>(i) * ALG_FRAME_BYTES), 0)
            << i;
    }
    EXPECT_EQ(send_audio_to_algorithm(m_pipeline, frames.data() + 102u * ALG_FRAME_BYTES), -1);
    std::lock_guard<std::mutex> lk(m_out.lock);
    EXPECT_EQ(m_out.nRaw, 103);
}

TEST_F(AlgPipelineTest, TheChiefBeamGoesToBothEngineInstancesFirstOneFirst) {
    Start();
    EXPECT_EQ(get_current_beam(m_pipeline), -1);
    set_current_beam(m_pipeline, 4);
    EXPECT_EQ(get_current_beam(m_pipeline), 4);
    EXPECT_EQ(cae_double::ChiefBeamCalls(), (std::vector<std::string>{"1:4", "2:4"}));
    EXPECT_EQ(algorithm_set_param(m_pipeline, IVW_ENABLE, 2), 0);
    EXPECT_EQ(m_pipeline->IsIvwEnable.load(), 1);
    EXPECT_EQ(algorithm_set_param(m_pipeline, IVW_ENABLE, 0), 0);
    EXPECT_EQ(m_pipeline->IsIvwEnable.load(), 0);
}

TEST_F(AlgPipelineTest, AWakeUpInTheWakeWordThreadIsReported) {
    ivw_double::LoadScript("wake ivw_handle_3 3 10 20 900 derid\n");
    cae_double::LoadScript("status 1 0 0.5 1 0.5 5 1.5\nangle 300\n");
    Start();
    std::vector<char> frames = Frames(3, 3);
    ASSERT_EQ(algorithm_put_record(m_pipeline, frames.data(), 3 * ALG_FRAME_BYTES), 0);
    ASSERT_TRUE(m_out.WaitFor([&] { return m_out.nWakeUps == 1; }));
    EXPECT_EQ(get_current_beam(m_pipeline), 5);
    const std::vector<cae_double::DoaRequest> requests = cae_double::AngleRequests();
    ASSERT_EQ(requests.size(), 1u);
    // 200 ms from 100 ms: 6 frames long, ended in frame 9 of the audio, decided in frame 3.
    EXPECT_EQ(requests[0].nLenWakeUp, 6);
    EXPECT_EQ(requests[0].nLenKickOff, 3 - 9);
    EXPECT_EQ(requests[0].nChiefBeam, 5);
}

// While step 1 says the loudspeaker played, the three instances decide on their confidence alone;
// when it stops, and after a restart, they apply the keyword's word tests again.
TEST_F(AlgPipelineTest, TheWordTestsAreWaivedWhileTheLoudspeakerPlays) {
    ivw_double::LoadScript("wake ivw_handle_3 60 10 20 900 derid\n");
    cae_double::LoadScript("status 1 0 0.5 1 0.5 5 1.5\nangle 300\necho 2 55\n");
    Start();
    std::vector<char> frames = Frames(61, 3);
    ASSERT_EQ(algorithm_put_record(m_pipeline, frames.data(), 61 * ALG_FRAME_BYTES), 0);
    // The wake-up of frame 60 comes after the wake-word thread has taken frames 1-59 in order:
    // waived from the playback's 47th frame (48) to its last (55).
    ASSERT_TRUE(m_out.WaitFor([&] { return m_out.nWakeUps == 1; }));
    std::vector<std::string> waivers;
    for (const std::string& c : ivw_double::Calls())
        if (c.rfind("waive ", 0) == 0) waivers.push_back(c);
    EXPECT_EQ(waivers,
              (std::vector<std::string>{"waive ivw_handle_1 1", "waive ivw_handle_2 1", "waive ivw_handle_3 1",
                                        "waive ivw_handle_1 0", "waive ivw_handle_2 0", "waive ivw_handle_3 0"}));
}

// Beam 2 (fixed beam 1) is the loudest; the instance of beam 0 (fixed beam 5) finishes the keyword
// two frames before beam 2's. Reported on the first, the wake-up would face fixed beam 5 and beam 2's
// would be dropped as a repetition.
TEST_F(AlgPipelineTest, TheWakeUpsOfOneKeywordAreGatheredUntilTheLoudestBeamWakes) {
    ivw_double::LoadScript(
        "wake ivw_handle_1 3 10 20 800 derid\n"
        "wake ivw_handle_3 5 10 24 700 derid\n"
        "wake ivw_handle_3 20 100 20 900 derid\n");
    cae_double::LoadScript("status 1 5 0.5 0 0.4 1 3.0\nangle 60\nangle 61\n");
    Start();
    std::vector<char> frames = Frames(20, 4);
    ASSERT_EQ(algorithm_put_record(m_pipeline, frames.data(), 20 * ALG_FRAME_BYTES), 0);
    ASSERT_TRUE(m_out.WaitFor([&] { return m_out.nWakeUps == 2; }));
    const std::vector<cae_double::DoaRequest> requests = cae_double::AngleRequests();
    ASSERT_EQ(requests.size(), 2u);
    // Decided in frame 5 on beam 2: its keyword (100 ms + 240 ms) ended in frame 10 of the audio.
    EXPECT_EQ(requests[0].nChiefBeam, 1);
    EXPECT_EQ(requests[0].nLenWakeUp, 7);
    EXPECT_EQ(requests[0].nLenKickOff, 5 - 10);
    EXPECT_EQ(requests[1].nChiefBeam, 1);
    EXPECT_EQ(get_current_beam(m_pipeline), 1);
}

// Beam 2 (fixed beam 1) is the loudest when beam 0 (fixed beam 5) finishes the keyword first; by
// the frame beam 2 finishes it too, the keyword has ended and beam 2's power has fallen below what
// beam 0 had. The scores are too close to decide, so the powers do: compared in the first wake-up's
// frame, beam 2 wins; compared each in its own wake-up frame, beam 0 would.
TEST_F(AlgPipelineTest, GatheredWakeUpsCompareThePowersOfOneFrame) {
    ivw_double::LoadScript(
        "wake ivw_handle_1 3 10 20 800 derid\n"
        "wake ivw_handle_3 6 10 24 760 derid\n");
    cae_double::LoadScript("status 1 5 2.0 0 0.4 1 3.0\nstatus 6 5 1.0 0 0.4 1 1.5\nangle 60\n");
    Start();
    std::vector<char> frames = Frames(8, 6);
    ASSERT_EQ(algorithm_put_record(m_pipeline, frames.data(), 8 * ALG_FRAME_BYTES), 0);
    ASSERT_TRUE(m_out.WaitFor([&] { return m_out.nWakeUps == 1; }));
    const std::vector<cae_double::DoaRequest> requests = cae_double::AngleRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].nChiefBeam, 1);
    EXPECT_EQ(get_current_beam(m_pipeline), 1);
}

// The loudest beam never wakes: the wake-up is decided when the repetition span ends, on what woke.
TEST_F(AlgPipelineTest, AWakeUpTheLoudestBeamDoesNotShareIsDecidedWhenTheRepetitionSpanEnds) {
    ivw_double::LoadScript(
        "wake ivw_handle_1 3 10 20 800 derid\n"
        "wake ivw_handle_3 12 100 20 900 derid\n");
    cae_double::LoadScript("status 1 5 0.5 0 0.4 1 3.0\nangle 300\nangle 61\n");
    Start();
    std::vector<char> frames = Frames(12, 5);
    ASSERT_EQ(algorithm_put_record(m_pipeline, frames.data(), 12 * ALG_FRAME_BYTES), 0);
    ASSERT_TRUE(m_out.WaitFor([&] { return m_out.nWakeUps == 2; }));
    const std::vector<cae_double::DoaRequest> requests = cae_double::AngleRequests();
    ASSERT_EQ(requests.size(), 2u);
    // Frame 3 and the 7 after it: decided in frame 10 on beam 0 (fixed beam 5); the direction is
    // still asked with the loudest fixed beam's sector.
    EXPECT_EQ(m_out.Beam(0), 5);
    EXPECT_EQ(requests[0].nChiefBeam, 1);
    EXPECT_EQ(requests[0].nLenKickOff, 10 - 9);
    // Frame 12 is 2 frames after that decision but 9 after the first wake-up, and its keyword starts
    // 900 ms later: not a repetition, as it would not have been without the gathering.
    EXPECT_EQ(m_out.Beam(1), 1);
    EXPECT_EQ(requests[1].nChiefBeam, 1);
}

// Beam 2's instance woke on the keyword's first 90 ms and, reset by that wake-up, on the rest of it
// 14 frames later; the other beams, which heard the whole keyword over both, finish it a frame after
// that, while the wake-up of beam 2 is gathered (beam 0 is the loudest). Taken as the keyword
// already reported, they show beam 2's second keyword to be that one too: nothing more is reported
// until a later keyword (frame 40, beam 0).
TEST_F(AlgPipelineTest, AGatheredWakeUpFoundToBeTheReportedKeywordIsDropped) {
    ivw_double::LoadScript(
        "wake ivw_handle_3 4 1 9 370 derid\n"
        "wake ivw_handle_3 18 12 40 550 derid\n"
        "wake ivw_handle_1 19 0 55 470 derid\n"
        "wake ivw_handle_2 19 1 52 510 derid\n"
        "wake ivw_handle_1 40 100 30 900 derid\n");
    cae_double::LoadScript("status 1 3 2.0 4 0.5 5 0.4\nangle 60\nangle 61\nangle 62\n");
    Start();
    std::vector<char> frames = Frames(40, 7);
    ASSERT_EQ(algorithm_put_record(m_pipeline, frames.data(), 40 * ALG_FRAME_BYTES), 0);
    ASSERT_TRUE(m_out.WaitFor([&] { return m_out.nWakeUps >= 2; }));
    // The first wake-up, decided when the repetition span ended (frame 11), faces beam 2's fixed beam.
    EXPECT_EQ(m_out.Beam(0), 5);
    // The next is frame 40's: nothing can follow it.
    EXPECT_EQ(m_out.Beam(1), 3);
    EXPECT_EQ(cae_double::AngleRequests().size(), 2u);
}

// A wake word change restarts the instances, whose audio then counts from 0: a keyword said 400 ms
// after the last one reported (frame 3, from 100 ms) reads as starting 50 ms after it.
TEST_F(AlgPipelineTest, AfterAWakeWordChangeKeywordTimesCountOnFromTheRestart) {
    ivw_double::LoadScript(
        "wake ivw_handle_3 3 10 20 900 derid\n"
        "wake ivw_handle_3 15 15 20 900 derid\n");
    cae_double::LoadScript("status 1 5 0.5 0 0.4 1 3.0\nangle 60\nangle 61\n");
    Start();
    std::vector<char> frames = Frames(15, 6);
    ASSERT_EQ(algorithm_put_record(m_pipeline, frames.data(), 3 * ALG_FRAME_BYTES), 0);
    ASSERT_TRUE(m_out.WaitFor([&] { return m_out.nWakeUps == 1; }));
    // Restarted after frame 3: the instances' audio starts with frame 4.
    ASSERT_EQ(update_ivw("derid;nCM:600"), 0);
    ASSERT_EQ(algorithm_put_record(m_pipeline, frames.data() + 3 * ALG_FRAME_BYTES, 12 * ALG_FRAME_BYTES), 0);
    ASSERT_TRUE(m_out.WaitFor([&] { return m_out.nWakeUps == 2; }));
    const std::vector<cae_double::DoaRequest> requests = cae_double::AngleRequests();
    ASSERT_EQ(requests.size(), 2u);
    // 150 ms + 200 ms of the restarted audio end in its frame 10, frame 13 of the pipeline.
    EXPECT_EQ(requests[1].nLenKickOff, 15 - 13);
}

// ---- Gathered wake-ups of the board's shape (wake_traces.txt, format there) ----

struct WakeTrace {
    std::string sName;
    std::string sIvwScript;  // for the wake-word double
    std::string sCaeScript;  // for the array engine double
    int nFrames = 0;
    int nBeam = -1;
    int nAngle = -1;
    int nLenWakeUp = 0;
    int nLenKickOff = 0;
    int nSector = -1;  // the fixed beam whose sector the direction request names
};

std::vector<WakeTrace> ReadWakeTraces(const char* path) {
    std::vector<WakeTrace> traces;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream in(line);
        std::string cmd;
        if (!(in >> cmd)) continue;
        if (cmd == "trace") {
            traces.emplace_back();
            in >> traces.back().sName;
            continue;
        }
        if (traces.empty()) continue;
        WakeTrace& t = traces.back();
        if (cmd == "wake") {
            int beam = 0;
            std::string rest;
            in >> beam;
            std::getline(in, rest);
            t.sIvwScript += "wake ivw_handle_" + std::to_string(beam + 1) + rest + " derid\n";
        } else if (cmd == "status" || cmd == "history") {
            t.sCaeScript += line + "\n";
        } else if (cmd == "frames") {
            in >> t.nFrames;
        } else if (cmd == "expect") {
            std::string how;
            in >> t.nBeam >> t.nAngle >> t.nLenWakeUp >> t.nLenKickOff >> how;
            if (!(in >> t.nSector)) t.nSector = t.nBeam;
        }
    }
    return traces;
}

// Each keyword is decided once, on the talker's direction: also when a neighbouring beam's instance
// finishes first or alone (at a low SNR, with a reflection as strong as the talker), when a
// reflection rivals the talker, and when noise after the keyword makes another beam the loudest by
// the time the instances wake. The direction comes from the array engine's own search on the
// trace's history.
TEST_F(AlgPipelineTest, GatheredWakeUpsReportTheTalkersBeamAndAngle) {
    const std::vector<WakeTrace> traces = ReadWakeTraces(CORVANE_WAKE_TRACES);
    ASSERT_GE(traces.size(), 6u);
    for (const WakeTrace& t : traces) {
        SCOPED_TRACE(t.sName);
        cae_double::Reset();
        ivw_double::Reset();
        ivw_double::LoadScript(t.sIvwScript);
        cae_double::LoadScript(t.sCaeScript);
        {
            std::lock_guard<std::mutex> lk(m_out.lock);
            m_out.nWakeUps = 0;
            m_out.wakeUps.clear();
        }
        Start();
        std::vector<char> frames = Frames(t.nFrames, 7);
        ASSERT_EQ(algorithm_put_record(m_pipeline, frames.data(), t.nFrames * ALG_FRAME_BYTES), 0);
        ASSERT_TRUE(m_out.WaitFor([&] { return m_out.nWakeUps == 1; }));
        algorithm_stop(m_pipeline);
        m_pipeline = nullptr;

        const std::vector<cae_double::DoaRequest> requests = cae_double::AngleRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].nChiefBeam, t.nSector);
        EXPECT_EQ(requests[0].nLenWakeUp, t.nLenWakeUp);
        EXPECT_EQ(requests[0].nLenKickOff, t.nLenKickOff);
        std::lock_guard<std::mutex> lk(m_out.lock);
        ASSERT_EQ(m_out.wakeUps.size(), 1u);
        cJSON* root = cJSON_Parse(m_out.wakeUps[0].c_str());
        ASSERT_NE(root, nullptr);
        const cJSON* beam = cJSON_GetObjectItem(root, "beam");
        const cJSON* angle = cJSON_GetObjectItem(root, "angle");
        ASSERT_TRUE(beam != nullptr && angle != nullptr);
        EXPECT_EQ(beam->valueint, t.nBeam);
        EXPECT_EQ(angle->valueint, t.nAngle);
        cJSON_Delete(root);
    }
}

TEST_F(AlgPipelineTest, AFailedEngineCreationLeavesNoPipeline) {
    cae_double::LoadScript("create_fail 2 1\n");
    st_algorithm_cb_funcs cb = {OnMain, nullptr, OnRaw, OnWakeUp};
    EXPECT_EQ(algorithm_start(cb), nullptr);
    EXPECT_EQ(g_pHandle.load(), nullptr);
}

}  // namespace
