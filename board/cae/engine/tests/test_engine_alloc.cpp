// No allocation per call: every heap allocation of the process is counted (malloc and its
// relatives, which operator new uses) while both pipeline halves, the single-call form and the
// daemon's queries run, with the echo canceller, the chief beam and the neural stage all active.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include "test_engine_util.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ENGINE_ALLOC_HOOKS 0  // the sanitizers own the allocator
#else
#define ENGINE_ALLOC_HOOKS 1
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
inline void Count() {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if ENGINE_ALLOC_HOOKS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* malloc(size_t n) {
    Count();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t s) {
    Count();
    return __libc_calloc(n, s);
}
void* realloc(void* p, size_t n) {
    Count();
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t a, size_t n) {
    Count();
    return __libc_memalign(a, n);
}
int posix_memalign(void** p, size_t a, size_t n) {
    Count();
    *p = __libc_memalign(a, n);
    return *p != nullptr ? 0 : 12;  // ENOMEM
}
}
#endif

using namespace engine_test;
namespace sc = corvane::scene;

namespace {

TEST(EngineAlloc, NoAllocationPerCall) {
#if !ENGINE_ALLOC_HOOKS
    GTEST_SKIP() << "allocation hooks are not used under a sanitizer";
#endif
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
        ASSERT_EQ(CAEAddResource(h, 0, reinterpret_cast<const char*>(model.data()),
                                 static_cast<ivUInt32>(model.size())),
                  0);
    ASSERT_TRUE(second.engine().pMlpNet->IsModelReady());
    std::vector<std::vector<float>> blocks;
    for (size_t b = 0; b < BlockCount(mics); ++b) blocks.push_back(Block(mics, refs, b));
    ParamBlock block;

    // The hooks see an allocation made through operator new.
    g_allocations = 0;
    g_counting = true;
    delete new std::vector<int>(16);
    g_counting = false;
    ASSERT_GE(g_allocations.load(), 1);

    g_allocations = 0;
    g_counting = true;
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
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0) << "allocations in " << blocks.size() << " frames";
    EXPECT_EQ(*reinterpret_cast<int32_t*>(&block.param()->bAecActive), 1);
}

}  // namespace
