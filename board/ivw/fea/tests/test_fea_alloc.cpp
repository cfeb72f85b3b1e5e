// Once a chain is running, a frame costs no heap allocation: records, copies and speaker frames
// come from pools whose blocks stay, and the rings are allocated once.
#include <gtest/gtest.h>

#include <vector>

#include "alloc_counter.h"
#include "fea_front.h"
#include "fea_test_util.h"

namespace {

// Feeds the audio in 320-byte writes, one 160-sample hop each, drains both outputs after each
// write, and returns the allocations made meanwhile. The write length is fixed, so the audio must
// hold a multiple of 160 samples or the last write would read past its end; 48000 and 160000
// samples give 300 and 1000 whole writes.
long run_writes(IVW::FeaFront& chain, const std::vector<short>& a, std::vector<int>& out) {
    float* sp = nullptr;
    const long before = alloc_counter_count();
    const char* bytes = reinterpret_cast<const char*>(a.data());
    for (size_t at = 0; at < a.size() * 2; at += 320) {
        chain.push_wav_build_fea(bytes + at, 320, 0);
        while (chain.read_front_fea(out.data(), 0)) {
        }
        while (chain.read_urvo_fb(&sp)) {
        }
    }
    return alloc_counter_count() - before;
}

TEST(FeaAlloc, NoAllocationPerFrameOnceRunning) {
    if (!alloc_counter_active()) GTEST_SKIP() << "allocation hooks not in this build (sanitizer)";
    struct {
        int type;
        bool cmn;
        bool recursion;
    } rows[] = {{1, false, false}, {2, false, false}, {4, false, false}, {5, false, false},
                {7, false, false}, {8, false, false}, {4, true, false},  {1, true, true}};
    std::vector<short> warm = fea_test::audio(16000 * 3, 1), more = fea_test::audio(16000 * 10, 2);
    std::vector<int> out(11 * 75);
    for (auto& r : rows) {
        CFG_FEA cfg = fea_test::settings(r.type);
        cfg.wfea_param_isNoCMN = !r.cmn;
        cfg.wfea_param_isCMNRecursion = r.recursion;
        IVW::FeaFront chain(&cfg);
        ASSERT_TRUE(chain.ready());
        chain.start();
        // The warm-up may allocate, so its count is ignored. The measured run follows without
        // another start(), so it uses the same running chain.
        run_writes(chain, warm, out);
        EXPECT_EQ(run_writes(chain, more, out), 0) << "type " << r.type << " cmn " << r.cmn;
    }
}

}  // namespace
