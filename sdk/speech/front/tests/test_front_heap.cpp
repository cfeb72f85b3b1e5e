// The instance heap: the front-end's layout in the work buffer, last-in first-out blocks, and the
// assertions that end the process on misuse.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "front_signals.h"
#include "iv_heap.h"

namespace {

constexpr uint32_t kRecord = 32;

struct Heap {
    explicit Heap(uint32_t bytes, uint32_t object = 64) : buffer(bytes + 8) {
        ivUserSys sys{buffer.data(), bytes};
        ivOSXELUSrvInit(&owner, object, &sys);
    }
    std::vector<uint8_t> buffer;
    void* owner = nullptr;
};

uint8_t* At(void* p) { return static_cast<uint8_t*>(p); }

void CreateIn(size_t bytes) {
    std::vector<uint8_t> small(bytes);
    ivUserSys sys{small.data(), static_cast<ivSize>(small.size())};
    UrvoXELUFixFront* p = nullptr;
    UrvoXELUFixFrontCreate(&p, &sys, 16000);
}

}  // namespace

TEST(FrontHeap, FrontEndLaysItsBlocksOutBehindThe720ByteInstance) {
    Front front;
    ASSERT_NE(front.get(), nullptr);
    uint8_t* object = At(front.get());
    EXPECT_EQ(front->tHeap.pHeapStart, object + 720);
    EXPECT_LE(front->tHeap.pHeapEnd, front.Buffer().data() + front.Buffer().size());
    // Blocks in creation order: VAD frame, energy ring (500 frames), two 50-frame arrays, noise
    // reduction, then the front-end's ring, frame and output buffer; each behind a 32-byte record.
    const uint32_t sizes[] = {512, 2000, 200, 200, 17048, 64000, 512, 64000};
    void* data[] = {front->tVAD.m_pPCMFrame,
                    front->tVAD.m_tVADBuffer.pFrameEnergy,
                    front->tVAD.m_nVADBufferEnergy,
                    front->tVAD.m_nVADBufferEnergyQ8,
                    front->tVAD.pNR,
                    front->m_pPCMBuffer,
                    front->m_pPCMFrame,
                    front->m_pOutDataBufferWav};
    uint8_t* expect = object + 720;
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(At(data[i]), expect + kRecord) << "block " << i;
        const ivMemNode node = ivLoadMemNode(expect);
        EXPECT_EQ(node.pBuf, expect + kRecord);
        EXPECT_EQ(node.pEnd, expect + kRecord + sizes[i]);
        expect += kRecord + sizes[i];
    }
    EXPECT_EQ(front->tHeap.pCurNode, At(front->m_pOutDataBufferWav) - kRecord);
}

TEST(FrontHeap, DestroyReleasesEveryBlockBackToTheRoot) {
    Front front;
    ASSERT_NE(front.get(), nullptr);
    UrvoXELUFixFrontDestroy(front.get());
    EXPECT_EQ(front->tHeap.pCurNode, reinterpret_cast<uint8_t*>(&front->tHeap.tRoot));
    EXPECT_EQ(front->tHeap.tRoot.pNext, nullptr);
    EXPECT_EQ(front->tVAD.pNR, nullptr);
    // A new instance in the same buffer starts from scratch.
    UrvoXELUFixFront* again = nullptr;
    ivUserSys sys{front.Buffer().data(), static_cast<ivSize>(front.Buffer().size())};
    ASSERT_EQ(UrvoXELUFixFrontCreate(&again, &sys, 16000), 0);
    EXPECT_EQ(again, front.get());
}

TEST(FrontHeap, BlocksComeAndGoLastInFirstOut) {
    Heap h(4096);
    uint8_t* a = At(ivReallocMem(h.owner, nullptr, 10));  // rounded up to 12
    uint8_t* b = At(ivReallocMem(h.owner, nullptr, 4));
    EXPECT_EQ(b, a + 12 + kRecord);
    // The newest block grows in place; a smaller size leaves it alone.
    EXPECT_EQ(ivReallocMem(h.owner, b, 100), b);
    EXPECT_EQ(ivReallocMem(h.owner, b, 8), b);
    EXPECT_EQ(ivLoadMemNode(b - kRecord).pEnd, b + 100);
    EXPECT_EQ(ivFreeMem(h.owner, b), 0);
    // The space of a freed block is taken again by the next one.
    EXPECT_EQ(At(ivReallocMem(h.owner, nullptr, 4)), b);
    EXPECT_EQ(static_cast<uint8_t*>(ivXELUMemZero(a, 12)), a + 12);
}

TEST(FrontHeap, AnUnsupportedRateLeavesTheWorkBufferUntouched) {
    std::vector<uint8_t> buffer(URVO_FIX_FRONT_WORK_BUFFER_BYTES, 0xA5);
    ivUserSys sys{buffer.data(), static_cast<ivSize>(buffer.size())};
    UrvoXELUFixFront* p = nullptr;
    for (int32_t rate : {0, 11025, 44100, -16000}) {
        EXPECT_EQ(UrvoXELUFixFrontCreate(&p, &sys, rate), 1) << rate;
    }
    EXPECT_EQ(p, nullptr);
    for (uint8_t v : buffer) ASSERT_EQ(v, 0xA5);
}

using FrontHeapDeathTest = ::testing::Test;

TEST_F(FrontHeapDeathTest, MisuseEndsInTheLibrarysAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Heap h(4096);
            void* a = ivReallocMem(h.owner, nullptr, 16);
            ivReallocMem(h.owner, nullptr, 16);
            ivFreeMem(h.owner, a);  // not the newest block
        },
        "pMem == pCurNode->pBuf");
    EXPECT_DEATH(
        {
            Heap h(4096);
            void* a = ivReallocMem(h.owner, nullptr, 16);
            ivFreeMem(h.owner, a);
            ivFreeMem(h.owner, a);  // twice
        },
        "pMem == pCurNode->pBuf");
    EXPECT_DEATH(
        {
            Heap h(4096);
            void* a = ivReallocMem(h.owner, nullptr, 16);
            ivReallocMem(h.owner, nullptr, 16);
            ivReallocMem(h.owner, a, 64);  // grow a block that is not the newest
        },
        "pCurNode->pBuf == pMem");
    EXPECT_DEATH(
        {
            Heap h(1024);
            ivReallocMem(h.owner, nullptr, 2000);  // beyond the heap
        },
        "pFree <= pOSSvc->pHeapEnd");
    EXPECT_DEATH(
        {
            Heap h(1024);
            void* a = ivReallocMem(h.owner, nullptr, 16);
            ivReallocMem(h.owner, a, 0xFFFFFFF0u);  // a size that would wrap the address
        },
        "pFree <= pOSSvc->pHeapEnd");
    EXPECT_DEATH(CreateIn(700), "nWorkBufferBytes");                 // not even room for the instance
    EXPECT_DEATH(CreateIn(64 * 1024), "pFree <= pOSSvc->pHeapEnd");  // the buffers do not fit
    EXPECT_DEATH(
        {
            UrvoXELUFixFront* p = nullptr;
            UrvoXELUFixFrontCreate(&p, nullptr, 16000);
        },
        "pUserSys");
    EXPECT_DEATH(UrvoXELUFixFrontDestroy(nullptr), "pThis");
    EXPECT_DEATH(
        {
            Front front;
            FixXELUVADProcessOneFrameData(&front->tVAD, nullptr, 512, nullptr, nullptr, nullptr);
        },
        "\\(0\\)");
}
