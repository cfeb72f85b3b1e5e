// No allocation per call: every heap allocation of the process is counted (malloc and its
// relatives, which operator new uses) while both pipeline halves, the single-call form and the
// daemon's queries run, with the echo canceller, the chief beam and the neural stage all active.
#include <gtest/gtest.h>

#include "alloc_counter.h"
#include "test_engine_util.h"

using namespace engine_test;
namespace sc = corvane::scene;

namespace {

TEST(EngineAlloc, NoAllocationPerCall) {
    if (!alloc_counter_active()) GTEST_SKIP() << "allocation hooks are not used under a sanitizer";
    // The loudspeaker plays throughout, so the canceller and the neural stage run every frame.
    const size_t n = 3 * sc::kSampleRate;
    const sc::Signal speaker = sc::SpeechLike(n, 2);
    sc::Channels mics = sc::PlaneWave(sc::SpeechLike(n, 1), 100.0);
    sc::AddScaled(mics, sc::Reverberant(speaker, 0.0, 0.2, 1024, 3), 1.0);
    const sc::Channels refs{speaker, speaker};
    const std::string ini = Ini({{"nChiefBeam", "1"}, {"agc_on", "true"}});
    Handle first(ini), second(ini), single(ini);
    const std::vector<uint8_t> model = SyntheticModel();
    for (ivHandle h : {second.get(), single.get()})
        ASSERT_EQ(
            CAEAddResource(h, 0, reinterpret_cast<const char*>(model.data()), static_cast<ivUInt32>(model.size())), 0);
    ASSERT_TRUE(second.engine().pMlpNet->IsModelReady());
    std::vector<std::vector<float>> blocks;
    for (size_t b = 0; b < BlockCount(mics); ++b) blocks.push_back(Block(mics, refs, b));
    ParamBlock block;

    // The hooks see an allocation made through operator new.
    const long beforeProbe = alloc_counter_count();
    delete new std::vector<int>(16);
    ASSERT_GE(alloc_counter_count() - beforeProbe, 1);

    const long before = alloc_counter_count();
    for (const std::vector<float>& frames : blocks) {
        CAEAppendAudioData(first.get(), frames.data(), kFrames);
        CAERunStep_Thread1(first.get(), block.param());
        ivPointer out = nullptr;
        ivPInt16 pcm = nullptr;
        ivInt16 ns = 0, nc = 0;
        CAERunStep_Thread2(second.get(), block.param(), &out, &ns, &nc);
        CAEAppendAudioData(single.get(), frames.data(), kFrames);
        CAERunStep(single.get(), &pcm, &ns, &nc);
        for (ivInt16 k = 0; k < 3; ++k) {
            tagBeamInfor info;
            CAEGetBeamStatus(second.get(), &info, k);
        }
        TCAEInforDOA request{55, 5, 1};
        ivInt16 angle = 0;
        CAEGetAngleByWakeUP(second.get(), &request, &angle);
        ivInt32 a = 0, r = 0;
        CAEGetAngle_Beam(second.get(), &a, &r);
        float sum = 0, newest = 0;
        CAEGetBeamPower(second.get(), 1, &sum, &newest);
    }
    const long after = alloc_counter_count();
    EXPECT_EQ(after - before, 0) << "allocations in " << blocks.size() << " frames";
    EXPECT_EQ(*reinterpret_cast<int32_t*>(&block.param()->bAecActive) & kCaeEchoRan, 1);  // the canceller ran
}

}  // namespace
