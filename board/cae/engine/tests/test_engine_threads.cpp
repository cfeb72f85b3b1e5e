// The daemon's arrangement: instance 1 runs step 1 on one thread, instance 2 step 2 on another,
// blocks handed over in order through a queue. It must give, frame for frame, what the
// single-call form gives on one instance, including the neural stage and a chief-beam change.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "test_engine_util.h"

using namespace engine_test;
namespace sc = corvane::scene;

namespace {

// Builds a reference with CAERunStep on one instance, then replays the same blocks through two
// instances joined by a BlockQueue and compares the samples exactly. While the threads run, the
// queue is the only changing state they share: step 1 alone uses the first instance, step 2 alone
// the second along with `got`, `taken` and `ok`. The test body reads the results only after both
// joins.
constexpr double kSeconds = 6.0;
// Must stay below the scene's block count, or neither run would ever set the beam.
constexpr size_t kChiefFromBlock = 40;  // the host picks a beam part way through
constexpr ivInt32 kChiefBeam = 1;

// Blocks from the step-1 thread to the step-2 thread; guarded by mu.
class BlockQueue {
public:
    void Put(std::unique_ptr<ParamBlock> b) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            q_.push_back(std::move(b));
        }
        // Sent after the lock is released, so the woken consumer does not at once block on mu_.
        cv_.notify_one();
    }
    // Null once the producer has finished and the queue is empty.
    std::unique_ptr<ParamBlock> Take() {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return !q_.empty() || done_; });
        // Empty here means done_ is set: blocks queued before Finish are still handed out ahead of
        // the null that ends the consumer's loop.
        if (q_.empty()) return nullptr;
        std::unique_ptr<ParamBlock> b = std::move(q_.front());
        q_.pop_front();
        return b;
    }
    void Finish() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Set under mu_ so that it cannot fall between Take's check of the predicate and its
            // sleep, which would lose the wake-up.
            done_ = true;
        }
        cv_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<ParamBlock>> q_;
    bool done_ = false;
};

void LoadModel(ivHandle h) {
    const std::vector<uint8_t> model = SyntheticModel();
    ASSERT_EQ(CAEAddResource(h, 0, reinterpret_cast<const char*>(model.data()), static_cast<ivUInt32>(model.size())),
              0);
}

TEST(EngineThreads, TwoInstancesOnTwoThreadsEqualTheSingleCallForm) {
    const sc::StretchScene scene = sc::MakeStretchScene(kSeconds, 200.0, 15.0, 0.0, 11);
    const std::string ini = Ini();
    Handle first(ini), second(ini), single(ini);
    ASSERT_EQ(first.status(), 0);
    ASSERT_EQ(second.status(), 0);
    ASSERT_EQ(single.status(), 0);
    // Only the instances that run step 2 get the model; the default seed gives both the same
    // weights.
    LoadModel(second.get());
    LoadModel(single.get());
    const size_t blocks = BlockCount(scene.mics);

    std::vector<int16_t> expected;
    for (size_t b = 0; b < blocks; ++b) {
        if (b == kChiefFromBlock) {
            ASSERT_EQ(CAESetParam(single.get(), CAE_PARAM_CHIEF_BEAM, &kChiefBeam), 0);
        }
        const std::vector<float> frames = Block(scene.mics, scene.refs, b);
        ASSERT_EQ(CAEAppendAudioData(single.get(), frames.data(), kFrames), 0);
        ivPInt16 pcm = nullptr;
        ivInt16 n = 0, ch = 0;
        ASSERT_EQ(CAERunStep(single.get(), &pcm, &n, &ch), 0);
        ASSERT_EQ(n, kFrames);
        ASSERT_EQ(ch, kOutChannels);
        // pcm is valid only until the next call on the handle, so each block is copied out at
        // once.
        expected.insert(expected.end(), pcm, pcm + kOutChannels * kFrames);
    }

    BlockQueue queue;
    std::thread step1([&] {
        for (size_t b = 0; b < blocks; ++b) {
            // A new block each pass, since step 2 may still be reading an earlier one while this
            // one is filled.
            auto block = std::make_unique<ParamBlock>();
            const std::vector<float> frames = Block(scene.mics, scene.refs, b);
            if (CAEAppendAudioData(first.get(), frames.data(), kFrames) != 0 ||
                CAERunStep_Thread1(first.get(), block->param()) != 0)
                break;
            queue.Put(std::move(block));
        }
        // Reached after a failed step too; without it step 2 would wait in Take and its join would
        // never return.
        queue.Finish();
    });
    std::vector<int16_t> got;
    size_t taken = 0;
    bool ok = true;
    std::thread step2([&] {
        while (std::unique_ptr<ParamBlock> block = queue.Take()) {
            // The queue keeps the order, so taken is this block's index and the beam changes
            // before block 40, as in the reference.
            if (taken == kChiefFromBlock) ok = ok && CAESetParam(second.get(), CAE_PARAM_CHIEF_BEAM, &kChiefBeam) == 0;
            ivPointer pcm = nullptr;
            ivInt16 n = 0, ch = 0;
            ok = ok && CAERunStep_Thread2(second.get(), block->param(), &pcm, &n, &ch) == 0 && n == kFrames &&
                 ch == kOutChannels;
            // Leaves before pcm is read. The flag is asserted after the joins, because returning
            // from the test with a joinable thread would terminate the program.
            if (!ok) break;
            const int16_t* p = static_cast<const int16_t*>(pcm);
            got.insert(got.end(), p, p + kOutChannels * kFrames);
            ++taken;
        }
    });
    step1.join();
    step2.join();
    ASSERT_TRUE(ok);
    ASSERT_EQ(taken, blocks);
    ASSERT_EQ(got.size(), expected.size());
    size_t firstDiff = got.size();
    for (size_t i = 0; i < got.size() && firstDiff == got.size(); ++i)
        if (got[i] != expected[i]) firstDiff = i;
    // Each block holds its channels one after another: index 5000 is block 5000 / 2048 = 2,
    // channel (5000 / 512) % 4 = 1.
    EXPECT_EQ(firstDiff, got.size()) << "first difference in block " << firstDiff / (kOutChannels * kFrames)
                                     << ", channel " << (firstDiff / kFrames) % kOutChannels;
    // Not silence: the comparison covers real output on every channel.
    for (int c = 0; c < kOutChannels; ++c) {
        int16_t peak = 0;
        for (size_t b = 0; b < blocks; ++b)
            for (int i = 0; i < kFrames; ++i)
                peak = std::max<int16_t>(peak, std::abs(got[(b * kOutChannels + c) * kFrames + i]));
        EXPECT_GT(peak, 100) << "channel " << c;
    }

    // The state the queries read agrees too.
    ivInt32 a1 = 0, r1 = 0, a2 = 0, r2 = 0;
    // The second instance never had audio appended, so its answers rest on what the parameter
    // blocks carried over.
    ASSERT_EQ(CAEGetAngle_Beam(second.get(), &a1, &r1), 0);
    ASSERT_EQ(CAEGetAngle_Beam(single.get(), &a2, &r2), 0);
    EXPECT_EQ(a1, a2);
    EXPECT_EQ(r1, r2);
    for (ivInt16 k = 0; k < 3; ++k) {
        tagBeamInfor i1{}, i2{};
        ASSERT_EQ(CAEGetBeamStatus(second.get(), &i1, k), 0);
        ASSERT_EQ(CAEGetBeamStatus(single.get(), &i2, k), 0);
        EXPECT_EQ(i1.nPhysical, i2.nPhysical);
        EXPECT_EQ(i1.fPower, i2.fPower);
        EXPECT_EQ(i1.is_power_max, i2.is_power_max);
    }
}

}  // namespace
