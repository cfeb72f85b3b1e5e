// The model VAD engine on planned frames: the energy network (tools/metavad_model_writer) scores a
// frame close to 1 when its middle log energy is above the writer's threshold, so loud noise blocks
// place speech frames exactly (see FramePlan). Expected frames follow from the decision rules:
// a segment opens on the 15th frame of a run, closes on the 15th non-speech frame, the end time-out
// counts from the run's first non-speech frame, the start time-out from frame 0.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "metavad_signals.h"

namespace {

std::vector<uint8_t> Pcm(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> out;
    for (int16_t s : samples) {
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return out;
}

// Indexes the ring by frame number from its start, so nFrame must not exceed the ring's size when
// this is called.
std::vector<float> Scores(const MetaVadEngine* e) {
    return std::vector<float>(e->scoreRing.begin(), e->scoreRing.begin() + e->nFrame);
}

}  // namespace

TEST(MetaVad, EnergyNetworkScoresThePlannedFrames) {
    Engine e;
    const FramePlan plan = FramePlan().Quiet(20).Speech(2).Quiet(1).Speech(30).Quiet(5).Speech(3).Quiet(30);
    Feed(e.get(), plan.Bytes());
    const std::vector<float> scores = Scores(e.get());
    // The 91 planned frames give 92 blocks, or 29440 bytes. That completes 90 frames, since one
    // needs more than 640 bytes from its start, and the last 6 of those still wait for later
    // context, which leaves 84 scores.
    ASSERT_EQ(static_cast<int>(scores.size()), plan.Frames() - 7);  // the last frames wait for context
    for (size_t k = 0; k < scores.size(); ++k) {
        if (plan.IsSpeech(static_cast<int>(k)))
            EXPECT_GT(scores[k], 0.99f) << "frame " << k;
        else
            EXPECT_LT(scores[k], 0.01f) << "frame " << k;
    }
}

// Ten samples are far less than a frame, so the level must come from the written bytes and not
// from features. An amplitude of 3 still gives 0 while 4 gives 1.
TEST(MetaVad, LevelOfAShortWriteWithoutAFrame) {
    struct Case {
        int16_t a, b;  // alternating samples
        int32_t level;
    } cases[] = {{0, 0, 0}, {0, 1, 0}, {-1, 1, 0}, {-3, 3, 0}, {-4, 4, 1}, {-10, 10, 2}, {-40, 40, 3}, {0, 2000, 6}};
    for (const Case& c : cases) {
        Engine e;
        std::vector<int16_t> s;
        for (int i = 0; i < 10; ++i) s.push_back(i % 2 ? c.b : c.a);
        int32_t level = -1;
        EXPECT_EQ(MetaVadWrite(e.get(), Pcm(s).data(), 20, 0, &level), META_VAD_OK);
        EXPECT_EQ(level, c.level) << c.a << " " << c.b;
        EXPECT_EQ(e->nFeatFrames, 0);
        EXPECT_EQ(e->nReadPos, 0u);
        EXPECT_EQ(e->nWritePos, 20u);
    }
}

TEST(MetaVad, AFrameIsClassifiedOnceSixLaterFramesExist) {
    const std::vector<uint8_t> bytes = FramePlan().Quiet(40).Bytes();
    // 320 bytes are one shift, 100 splits a shift, 641 completes up to two frames and 2000 several
    // at once. Writes of 641 bytes give 1, 3, 5 and then 7 frames, while 2000 jumps from 5 to 11
    // and so decides 5 frames in one write.
    for (uint32_t chunk : {320u, 100u, 641u, 2000u}) {
        Engine e;
        bool seenFirst = false;
        for (size_t at = 0; at < bytes.size(); at += chunk) {
            int32_t level;
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk, bytes.size() - at));
            MetaVadWrite(e.get(), bytes.data() + at, n, 0, &level);
            // Frame k exists once more than 640 bytes from its start have arrived.
            const int32_t written = static_cast<int32_t>(at + n);
            // One frame exists at 641 bytes, (641 - 641) / 320 + 1 = 1, and 961 bytes give two.
            // Counts up to 640 need their own branch because integer division truncates toward
            // zero: 640 would give -1 / 320 + 1 = 1.
            const int32_t frames = written > 640 ? (written - 641) / 320 + 1 : 0;
            ASSERT_EQ(e->nFeatFrames, frames) << "chunk " << chunk << " at " << at;
            ASSERT_EQ(e->nFrame, std::max(0, frames - 6)) << "chunk " << chunk << " at " << at;
            if (!seenFirst && e->nFrame > 0) {
                // Chunks of up to two frames reach every frame count: the first decision is the 7th frame's.
                if (chunk <= 641) {
                    EXPECT_EQ(frames, 7) << "chunk " << chunk;
                }
                seenFirst = true;
            }
        }
    }
}

// Runs of speech and the segment they open (first frame, last frame), or none.
TEST(MetaVad, RunsOpenASegmentFromTheFifteenthFrame) {
    // A gap of 3 quiet frames is bridged and counts towards the 15: runs 30..39 and 43..52 open at
    // frame 44, which is 10 + 3 + 2 frames in. A gap of 4 restarts the count, so 10 + 14 opens
    // nothing and 10 + 15 opens at 44 + 14 = 58, with the segment beginning at 44.
    struct Case {
        const char* name;
        FramePlan plan;
        int openFrame;   // frame whose write returns 1, -1 none
        int begin, end;  // the segment handed out at the end (frames)
    } cases[] = {
        {"14 frames", FramePlan().Quiet(30).Speech(14).Quiet(60), -1, 0, 0},
        {"15 frames", FramePlan().Quiet(30).Speech(15).Quiet(60), 44, 30, 44},
        {"40 frames", FramePlan().Quiet(30).Speech(40).Quiet(60), 44, 30, 69},
        {"10 + 10, 3 apart", FramePlan().Quiet(30).Speech(10).Quiet(3).Speech(10).Quiet(60), 44, 30, 52},
        {"10 + 10, 4 apart", FramePlan().Quiet(30).Speech(10).Quiet(4).Speech(10).Quiet(60), -1, 0, 0},
        {"10 + 14, 4 apart", FramePlan().Quiet(30).Speech(10).Quiet(4).Speech(14).Quiet(60), -1, 0, 0},
        {"10 + 15, 4 apart", FramePlan().Quiet(30).Speech(10).Quiet(4).Speech(15).Quiet(60), 58, 44, 58},
    };
    for (const Case& c : cases) {
        Engine e;
        ASSERT_EQ(MetaVadSetParam(e.get(), "vad_endtimeout", "300"), 0);
        const std::vector<WriteCode> codes = Reported(Feed(e.get(), c.plan.Bytes()));
        MetaVadSegment seg{-1, -1, -1};
        if (c.openFrame < 0) {
            // Without an opened segment the 300 ms end time-out does not run, so 60 quiet frames
            // produce no code at all.
            EXPECT_TRUE(codes.empty()) << c.name;
            EXPECT_EQ(MetaVadRead(e.get(), &seg), META_VAD_NO_SEGMENT) << c.name;
            continue;
        }
        ASSERT_EQ(codes.size(), 2u) << c.name;
        EXPECT_EQ(codes[0].code, META_VAD_SPEECH_BEGAN) << c.name;
        EXPECT_EQ(codes[0].frame, c.openFrame) << c.name;
        EXPECT_EQ(codes[1].code, META_VAD_END) << c.name;
        // 300 ms is 30 frames of 10 ms. For the 40-frame run the last speech frame is 69, the
        // first quiet one 70, and the end comes on 70 + 29 = 99.
        EXPECT_EQ(codes[1].frame, c.end + 1 + 29) << c.name;  // 30th non-speech frame
        ASSERT_EQ(MetaVadRead(e.get(), &seg), META_VAD_SEGMENT) << c.name;
        // Both bounds are byte offsets of a frame's first sample, 320 bytes per frame: frames 30
        // and 69 give 9600 and 22080. The end is thus where the last speech frame starts, not
        // where it stops.
        EXPECT_EQ(seg.begin, c.begin * 320) << c.name;
        EXPECT_EQ(seg.end, c.end * 320) << c.name;
        EXPECT_EQ(seg.kind, 2) << c.name;
        EXPECT_EQ(MetaVadRead(e.get(), &seg), META_VAD_NO_SEGMENT) << c.name;
    }
}

// The end: by the end time-out counted from the last run's first non-speech frame, by the short
// utterance rule, or by the start time-out counted from frame 0 when no segment closed.
TEST(MetaVad, EndComesOnItsFrame) {
    // Speech in frames 20..39 makes 40 the first quiet frame, and N ms is N / 10 frames, so 1000
    // ms ends on 40 + 99 = 139. A bridged gap moves that start: the second run is 42..61, so
    // counting begins at 62. With reduce flow the 20-frame utterance ends after 50 quiet frames
    // although 3000 ms is set, while the 31-frame one keeps its 1000 ms. Ten frames of speech open
    // no segment and do not stop the start time-out, which falls on frame 499.
    struct Case {
        const char* name;
        const char* start;
        const char* end;
        const char* reduce;
        FramePlan plan;
        int endFrame;
    } cases[] = {
        {"end time-out 1000 ms", nullptr, "1000", "0", FramePlan().Quiet(20).Speech(20).Quiet(200), 40 + 99},
        {"end time-out 200 ms (after the close)", nullptr, "200", "0", FramePlan().Quiet(20).Speech(20).Quiet(200),
         40 + 19},
        {"end time-out after a bridged gap", nullptr, "1000", "0",
         FramePlan().Quiet(20).Speech(20).Quiet(2).Speech(20).Quiet(200), 62 + 99},
        {"short utterance, reduce flow", nullptr, "3000", "1", FramePlan().Quiet(20).Speech(20).Quiet(200), 40 + 49},
        {"long utterance, reduce flow", nullptr, "1000", "1", FramePlan().Quiet(20).Speech(31).Quiet(200), 51 + 99},
        {"start time-out 5000 ms", "5000", nullptr, "0", FramePlan().Quiet(600), 499},
        {"start time-out, speech too short", "5000", nullptr, "0", FramePlan().Quiet(100).Speech(10).Quiet(500), 499},
    };
    for (const Case& c : cases) {
        Engine e;
        // Unset time-outs stay at none (-1); a text of "-1" would be -1 / 10 = 0 frames.
        if (c.start != nullptr) {
            ASSERT_EQ(MetaVadSetParam(e.get(), "vad_starttimeout", c.start), 0);
        }
        if (c.end != nullptr) {
            ASSERT_EQ(MetaVadSetParam(e.get(), "vad_endtimeout", c.end), 0);
        }
        ASSERT_EQ(MetaVadSetParam(e.get(), "vad_reduce_flow", c.reduce), 0);
        const std::vector<WriteCode> codes = Reported(Feed(e.get(), c.plan.Bytes()));
        ASSERT_FALSE(codes.empty()) << c.name;
        EXPECT_EQ(codes.back().code, META_VAD_END) << c.name;
        EXPECT_EQ(codes.back().frame, c.endFrame) << c.name;
        // The count read before the write and the one after it are equal here: the write that
        // returns the end leaves nFrame on the deciding frame and does not step past it.
        EXPECT_EQ(e->nFrame, c.endFrame) << c.name;
        // The end sticks: the next write that classifies a frame returns 4 again.
        int32_t level;
        const std::vector<uint8_t> more = FramePlan().Quiet(2).Bytes();
        EXPECT_EQ(MetaVadWrite(e.get(), more.data(), 320, 0, &level), META_VAD_END) << c.name;
    }
}

TEST(MetaVad, SegmentsAreHandedOutOneBehindUntilTheEnd) {
    Engine e;
    ASSERT_EQ(MetaVadSetParam(e.get(), "vad_endtimeout", "500"), 0);
    // Frames 40 to 62 are scored as quiet here. These 23 frames pass the 15 that close the segment
    // but not the 50 of the 500 ms time-out, so the segment is closed while the utterance is still
    // running.
    const std::vector<uint8_t> first = FramePlan().Quiet(20).Speech(20).Quiet(30).Bytes();
    Feed(e.get(), first);
    MetaVadSegment seg{};
    EXPECT_EQ(e->nSegs, 1);
    EXPECT_EQ(MetaVadRead(e.get(), &seg), META_VAD_NO_SEGMENT);  // the only segment waits for the end
    const std::vector<uint8_t> rest = FramePlan().Speech(30).Quiet(100).Bytes();
    const std::vector<WriteCode> codes = Reported(Feed(e.get(), rest));
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].code, META_VAD_END);  // the second segment's opening returns nothing new
    EXPECT_EQ(e->nSegs, 2);
    ASSERT_EQ(MetaVadRead(e.get(), &seg), META_VAD_SEGMENT);
    EXPECT_EQ(seg.begin, 20 * 320);
    EXPECT_EQ(seg.end, 39 * 320);
    // Kind 0 marks a segment with another after it, kind 2 the last one of an ended utterance.
    EXPECT_EQ(seg.kind, 0);
    ASSERT_EQ(MetaVadRead(e.get(), &seg), META_VAD_SEGMENT);
    EXPECT_EQ(seg.kind, 2);
    EXPECT_EQ(MetaVadRead(e.get(), &seg), META_VAD_NO_SEGMENT);
}

TEST(MetaVad, ConfidenceAveragesTheClosedSegmentsAndIsZeroWithoutOne) {
    Engine e;
    float value = 1.0f;
    EXPECT_EQ(MetaVadConfidence(e.get(), &value), 0);
    EXPECT_EQ(value, 0.0f);
    Feed(e.get(), FramePlan().Quiet(20).Speech(20).Quiet(30).Bytes());
    value = 1.0f;
    EXPECT_EQ(MetaVadConfidence(e.get(), &value), 0);
    // The expected sum starts at 1, not 0, before the twenty scores of frames 20..39 are added.
    // With scores near 1 that gives 21 / 20 = 1.05, so the confidence can exceed 1.
    float sum = 1.0f;
    for (int f = 20; f < 40; ++f) sum += e->scoreRing[f];
    EXPECT_FLOAT_EQ(value, sum / 20.0f);
    EXPECT_NEAR(value, 21.0f / 20.0f, 1e-3);
}

// Any chunking classifies the same frames with the same scores: a write of 32768 bytes (102 frames at
// 16 kHz, 204 at 8 kHz) must not overwrite audio or features that are still to be read.
TEST(MetaVad, ChunkingDoesNotChangeTheDecisions) {
    // No time-out is set, so Feed meets no end code and each chunk size consumes the same bytes.
    // An end would stop large and small writes at different places in the audio.
    const FramePlan plan = FramePlan().Quiet(30).Speech(40).Quiet(25).Speech(150).Quiet(120).Speech(20).Quiet(60);
    const std::vector<uint8_t> bytes = plan.Bytes();
    for (int rate : {1, 0}) {
        Engine reference(mvw::WriteModel(mvw::EnergyModel()), rate);
        Feed(reference.get(), bytes, 2 * reference->nShiftBytes);
        const std::vector<float> want = Scores(reference.get());
        ASSERT_GT(want.size(), 400u);
        // 7 and 33411 are odd, so writes also end in the middle of a 16-bit sample.
        for (uint32_t chunk : {32768u, 33411u, 100000u, 7u}) {
            Engine e(mvw::WriteModel(mvw::EnergyModel()), rate);
            Feed(e.get(), bytes, chunk);
            EXPECT_EQ(e->nFeatFrames, reference->nFeatFrames) << "rate " << rate << " chunk " << chunk;
            EXPECT_EQ(Scores(e.get()), want) << "rate " << rate << " chunk " << chunk;
            EXPECT_EQ(e->nSegs, reference->nSegs) << "rate " << rate << " chunk " << chunk;
        }
    }
}

TEST(MetaVad, ResetRestartsTheSegmentationAndKeepsParametersAndContext) {
    Engine e;
    ASSERT_EQ(MetaVadSetParam(e.get(), "vad_threshold", "0.75"), 0);
    ASSERT_EQ(MetaVadSetParam(e.get(), "vad_endtimeout", "400"), 0);
    ASSERT_EQ(MetaVadSetParam(e.get(), "vad_starttimeout", "1230"), 0);
    ASSERT_EQ(MetaVadSetParam(e.get(), "vad_reduce_flow", "1"), 0);
    Feed(e.get(), FramePlan().Quiet(20).Speech(20).Quiet(80).Bytes());
    ASSERT_EQ(e->nEvent, 4);
    const int32_t feat = e->nFeatFrames;
    const uint32_t written = e->nWritePos;
    // Set by hand to show that a reset puts the run length back to 15, while the four values given
    // through MetaVadSetParam survive, with 400 ms and 1230 ms held as 40 and 123 frames.
    e->nMinRunFrames = 3;
    ASSERT_EQ(MetaVadReset(e.get()), 0);
    EXPECT_EQ(e->nFrame, 0);
    EXPECT_EQ(e->nSegs, 0);
    EXPECT_EQ(e->nEvent, 0);
    EXPECT_EQ(e->nState, 1);
    EXPECT_EQ(e->nMinRunFrames, 15);
    EXPECT_EQ(e->nFeatFrames, feat);
    EXPECT_EQ(e->nWritePos, written);
    EXPECT_FLOAT_EQ(e->fThreshold, 0.75f);
    EXPECT_EQ(e->nEndTimeout, 40);
    EXPECT_EQ(e->nStartTimeout, 123);
    EXPECT_EQ(e->nReduceFlow, 1);
    // The next utterance is found at its frames counted from the reset.
    const std::vector<WriteCode> codes = Reported(Feed(e.get(), FramePlan().Quiet(10).Speech(20).Quiet(30).Bytes()));
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes[0].code, META_VAD_SPEECH_BEGAN);

    // Near the end of the byte counters a reset starts the audio over.
    e->nWritePos = kCounterRestart + 640;
    e->nReadPos = kCounterRestart;
    ASSERT_EQ(MetaVadReset(e.get()), 0);
    EXPECT_EQ(e->nWritePos, 0u);
    EXPECT_EQ(e->nReadPos, 0u);
    EXPECT_EQ(e->nFeatFrames, 0);
    EXPECT_EQ(e->bFirst, 1);
}

// Names match exactly: upper case, a trailing space and an empty name are refused. The codes
// differ by call: 4097 for a bad argument, 4096 from MetaVadConfidence, and 4098 from
// MetaVadCreate when the rate index is out of range or its slot is empty.
TEST(MetaVad, ParameterNamesAndBadCalls) {
    Engine e;
    struct Param {
        const char* name;
        int result;
    } params[] = {{"vad_threshold", 0},
                  {"vad_starttimeout", 0},
                  {"vad_endtimeout", 0},
                  {"vad_reduce_flow", 0},
                  {"VAD_THRESHOLD", 4097},
                  {"vad_bos", 4097},
                  {"", 4097},
                  {"vad_threshold ", 4097}};
    for (const Param& p : params) EXPECT_EQ(MetaVadSetParam(e.get(), p.name, "1"), p.result) << p.name;
    EXPECT_EQ(MetaVadSetParam(nullptr, "vad_threshold", "1"), 4097);
    EXPECT_EQ(MetaVadSetParam(e.get(), nullptr, "1"), 4097);
    EXPECT_EQ(MetaVadSetParam(e.get(), "vad_threshold", nullptr), 4097);

    const uint8_t bytes[4] = {};
    int32_t level = 0;
    EXPECT_EQ(MetaVadWrite(nullptr, bytes, 4, 0, &level), 4097);
    EXPECT_EQ(MetaVadWrite(e.get(), nullptr, 4, 0, &level), 4097);
    EXPECT_EQ(MetaVadWrite(e.get(), bytes, 0, 0, &level), 4097);
    EXPECT_EQ(MetaVadWrite(e.get(), bytes, 4, 0, nullptr), 4097);
    EXPECT_EQ(e->nWritePos, 0u);
    MetaVadSegment seg;
    EXPECT_EQ(MetaVadRead(nullptr, &seg), 4097);
    EXPECT_EQ(MetaVadRead(e.get(), nullptr), 4097);
    float value = 0;
    EXPECT_EQ(MetaVadConfidence(nullptr, &value), 4096);
    EXPECT_EQ(MetaVadConfidence(e.get(), nullptr), 4096);
    EXPECT_EQ(MetaVadReset(nullptr), 4097);
    EXPECT_EQ(MetaVadDestroy(nullptr), 4097);

    MetaVadEngine* other = nullptr;
    EXPECT_EQ(MetaVadCreate(&other, 2), 4098);
    EXPECT_EQ(MetaVadCreate(&other, -1), 4098);
    EXPECT_EQ(MetaVadCreate(&other, 0), 4098);  // no 8 kHz model loaded
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(MetaVadLoadModel(1, nullptr, 10), -1);
    EXPECT_EQ(MetaVadLoadModel(1, bytes, 0), -1);
    // An index outside 0 and 1 makes load and unload return 0, here even with four zero bytes, so
    // 0 proves a loaded model only for a valid index. Unloading an empty valid slot returns -1.
    EXPECT_EQ(MetaVadLoadModel(2, bytes, 4), 0);
    EXPECT_EQ(MetaVadUnloadModel(0), -1);
    EXPECT_EQ(MetaVadUnloadModel(5), 0);
}

// A model file that fails a check is refused and leaves the slot as it was.
TEST(MetaVad, LoaderRefusesBrokenModels) {
    mvw::Layout where;
    const std::vector<uint8_t> good = mvw::WriteModel(mvw::EnergyModel(), &where);
    const uint32_t size = static_cast<uint32_t>(good.size());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    // Copies the good file and changes one field, so a refusal can be traced to the check on that
    // field.
    auto edited = [&](const char* name, auto edit) {
        std::vector<uint8_t> b = good;
        edit(b);
        cases.push_back({name, b});
    };
    cases.push_back({"header only", std::vector<uint8_t>(good.begin(), good.begin() + 100)});
    cases.push_back(
        {"cut in the first weights", std::vector<uint8_t>(good.begin(), good.begin() + where.weightRecord[0] + 400)});
    cases.push_back({"last byte missing", std::vector<uint8_t>(good.begin(), good.end() - 1)});
    edited("no layers", [](auto& b) { mvw::PutU16(b, mvw::kOffLayers, 0); });
    edited("7 layers", [](auto& b) { mvw::PutU16(b, mvw::kOffLayers, 7); });
    edited("13 x 5 inputs", [](auto& b) { mvw::PutU16(b, mvw::kOffBlockSize, 13); });
    edited("weights past the end", [&](auto& b) { mvw::PutU32(b, mvw::kOffWeights + 4, size); });
    edited("weights far past the end", [&](auto& b) { mvw::PutU32(b, mvw::kOffWeights, 0xFFFFFFF0u); });
    edited("bias past the end", [&](auto& b) { mvw::PutU32(b, mvw::kOffBiases + 4, size - 8); });
    edited("data offset past the end", [&](auto& b) { mvw::PutU32(b, where.weightRecord[1] + 12, size); });
    // Adding a length of 1 or more to 0xFFFFFFFF wraps to a small number in 32 bits, so a check on
    // that sum alone would accept it.
    edited("data offset wraps", [&](auto& b) { mvw::PutU32(b, where.weightRecord[0] + 12, 0xFFFFFFFFu); });
    // 0x40000001 rows x 16 columns is 2^34 + 16, which is 16 in 32 bits; a product taken in 32
    // bits would look small enough to fit.
    edited("rows x columns past the end", [&](auto& b) { mvw::PutU32(b, where.weightRecord[1], 0x40000001u); });
    edited("scale past the end", [&](auto& b) { mvw::PutU32(b, mvw::kOffScale, size - 100); });
    edited("mean past the end", [&](auto& b) { mvw::PutU32(b, mvw::kOffMean, 0xFFFFFFFFu); });
    edited("first layer of 194 inputs", [&](auto& b) { mvw::PutU32(b, where.weightRecord[0] + 4, 194); });
    edited("zero rows", [&](auto& b) { mvw::PutU32(b, where.weightRecord[0], 0); });
    edited("bias of the wrong size", [&](auto& b) { mvw::PutU32(b, where.biasRecord[0] + 4, 15); });
    edited("outputs other than the last layer's", [](auto& b) { mvw::PutU32(b, mvw::kOffOutputs, 3); });
    {
        // The second layer is consistent by itself, with 2 x 15 weights written as declared. Only
        // comparing its columns with the first layer's rows finds the mismatch.
        mvw::Model broken = mvw::EnergyModel();
        broken.layers[1].cols = 15;  // the hidden layer has 16 outputs
        broken.layers[1].weights.resize(2 * 15);
        cases.push_back({"broken chain", mvw::WriteModel(broken)});
    }
    // The slot must be empty when the loop starts, or the create would succeed with the model
    // already there.
    for (const Case& c : cases) {
        EXPECT_EQ(MetaVadLoadModel(1, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), -1) << c.name;
        MetaVadEngine* e = nullptr;
        EXPECT_EQ(MetaVadCreate(&e, 1), 4098) << c.name;
    }
    // A good model in the slot stays there.
    ASSERT_EQ(MetaVadLoadModel(1, good.data(), size), 0);
    const std::vector<uint8_t>& bad = cases.back().bytes;
    EXPECT_EQ(MetaVadLoadModel(1, bad.data(), static_cast<uint32_t>(bad.size())), -1);
    MetaVadEngine* e = nullptr;
    ASSERT_EQ(MetaVadCreate(&e, 1), 0);
    MetaVadDestroy(e);
    EXPECT_EQ(MetaVadUnloadModel(1), 0);
}

// The last layer's output with and without its bias (without one it is taken as it is), the softmax,
// and an engine that outlives its slot.
TEST(MetaVad, LastLayerWithoutBiasKeepsItsOutput) {
    for (bool bias : {true, false}) {
        mvw::Model m;
        m.outputs = 2;
        m.scale.assign(39, 1.0f);
        m.mean.assign(39, 0.0f);
        mvw::Layer l;
        l.rows = 2;
        l.cols = 195;
        l.weights.assign(2 * 195, 0.0f);
        // Only this weight is non-zero, so before any bias the first output is the input 2.0 and
        // the second is 0. The other inputs are 3.0 and would change the score if a wrong column
        // were read.
        l.weights[mvw::kCentreLogEnergy] = 1.0f;
        l.hasBias = bias;
        l.bias = {0.5f, -0.5f};
        m.layers = {l};
        const std::vector<uint8_t> file = mvw::WriteModel(m);
        std::shared_ptr<MetaVadModel> model = MetaVadParseModel(file.data(), static_cast<uint32_t>(file.size()));
        ASSERT_TRUE(model);
        std::vector<float> input(195, 3.0f), a(model->nWorkFloats), b(model->nWorkFloats), out(2, -1.0f);
        input[mvw::kCentreLogEnergy] = 2.0f;
        MetaVadForward(*model, input.data(), a.data(), b.data(), out.data());
        // The softmax of two outputs depends on their difference alone. With the bias that is 2.5
        // - (-0.5) = 3 and a score near 0.953, without it 2 - 0 = 2 and about 0.881.
        const double logit = bias ? 3.0 : 2.0;
        EXPECT_NEAR(out[0], 1.0 / (1.0 + std::exp(-logit)), 1e-6) << bias;
        EXPECT_NEAR(out[0] + out[1], 1.0, 1e-6);
    }

    Engine e;
    // The engine keeps its model after the slot is emptied. The destructor's own unload then finds
    // the slot empty, and its result is ignored.
    ASSERT_EQ(MetaVadUnloadModel(1), 0);
    const std::vector<WriteCode> codes = Reported(Feed(e.get(), FramePlan().Quiet(10).Speech(20).Quiet(10).Bytes()));
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].code, META_VAD_SPEECH_BEGAN);
}
