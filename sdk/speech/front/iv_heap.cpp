/*
 * Carves blocks off the caller's work buffer as a stack of linked records behind the owning
 * object. Initialisation aligns and zeroes the object, then makes an empty root the newest record.
 * Allocation puts a record at the end of the newest block's data, and freeing steps pCurNode back
 * along pPrev. Blocks must therefore be freed in reverse order of allocation.
 */
#include "iv_heap.h"

#include <cstddef>
#include <cstring>

#include "fix_assert.h"

namespace {

constexpr uintptr_t kRecordBytes = sizeof(ivMemNode);

// Works at pointer width, 64 bits here given the 32-byte record, so a 32-bit size near its maximum
// rounds up without wrapping to 0.
inline uintptr_t RoundUp4(uintptr_t v) { return (v + 3u) & ~static_cast<uintptr_t>(3u); }

ivOSSrv* Header(void* pOSSvc) {
    URVO_FRONT_ASSERT(pOSSvc);
    return static_cast<ivOSSrv*>(pOSSvc);
}

// The root record lives in the header; every other one inside the heap.
ivMemNode LoadNode(ivOSSrv* h, const uint8_t* pRecord) {
    if (pRecord == reinterpret_cast<const uint8_t*>(&h->tRoot)) return h->tRoot;
    return ivLoadMemNode(pRecord);
}

void StoreNode(ivOSSrv* h, uint8_t* pRecord, const ivMemNode& node) {
    if (pRecord == reinterpret_cast<uint8_t*>(&h->tRoot)) {
        h->tRoot = node;
        return;
    }
    ivStoreMemNode(pRecord, node);
}

// Address arithmetic on integers: a request that would pass the heap end is caught before any
// pointer beyond the buffer is formed.
bool Fits(const ivOSSrv* h, uintptr_t pData, uint32_t nSize) {
    const uintptr_t end = reinterpret_cast<uintptr_t>(h->pHeapEnd);
    // Comparing with the space left, once pData <= end is known, avoids a sum that could wrap.
    return pData <= end && RoundUp4(nSize) <= end - pData;
}

}  // namespace

ivMemNode ivLoadMemNode(const uint8_t* pRecord) {
    ivMemNode node;
    std::memcpy(&node, pRecord, sizeof(node));
    return node;
}

void ivStoreMemNode(uint8_t* pRecord, const ivMemNode& node) { std::memcpy(pRecord, &node, sizeof(node)); }

int ivOSXELUSrvInit(void** ppOSSvc, uint32_t nEsObjSize, const ivUserSys* pUserSys) {
    URVO_FRONT_ASSERT(pUserSys);
    URVO_FRONT_ASSERT(pUserSys->pWorkBuffer);
    URVO_FRONT_ASSERT(((ivSize)(((ivSize)(pUserSys->nWorkBufferBytes)) & (~4 + 1))) > nEsObjSize);
    const uintptr_t bufStart = reinterpret_cast<uintptr_t>(pUserSys->pWorkBuffer);
    const uintptr_t bufEnd = bufStart + pUserSys->nWorkBufferBytes;
    // The object holds pointers, so it starts at their alignment (a multiple of 4 as well).
    const uintptr_t align = alignof(std::max_align_t) < 8 ? alignof(std::max_align_t) : 8;
    const uintptr_t object = (bufStart + align - 1) & ~(align - 1);
    const uintptr_t size = RoundUp4(nEsObjSize);
    URVO_FRONT_ASSERT(object + size <= bufEnd);
    // Zeroing has to come before the header is filled in, because the header is the first part of
    // this same object.
    std::memset(reinterpret_cast<void*>(object), 0, size);
    ivOSSrv* h = reinterpret_cast<ivOSSrv*>(object);
    const uintptr_t heapStart = object + size;
    uintptr_t heapEnd = heapStart + (pUserSys->nWorkBufferBytes & ~3u) - size;
    // Aligning may have moved the object up, which pushes the computed end past the buffer: with a
    // size that is a multiple of 4 and a start 4 bytes below an 8-byte boundary, it would
    // overshoot by 4.
    if (heapEnd > bufEnd) heapEnd = bufEnd;
    h->pHeapStart = reinterpret_cast<uint8_t*>(heapStart);
    h->pHeapEnd = reinterpret_cast<uint8_t*>(heapEnd);
    h->nHeapSize = static_cast<int32_t>((pUserSys->nWorkBufferBytes & ~3u) - size);
    h->tRoot.pBuf = h->pHeapStart;
    h->tRoot.pEnd = h->pHeapStart;
    h->tRoot.pNext = nullptr;
    h->tRoot.pPrev = nullptr;
    h->pCurNode = reinterpret_cast<uint8_t*>(&h->tRoot);
    *ppOSSvc = h;
    return 0;
}

void* ivReallocMem(void* pOSSvc, void* pMem, uint32_t nSize) {
    ivOSSrv* h = Header(pOSSvc);
    ivMemNode cur = LoadNode(h, h->pCurNode);
    if (pMem == nullptr) {
        // The new record starts where the newest data ends. A request for 10 bytes takes 44: 32
        // for the record and 12 for the rounded data, which is not cleared.
        const uintptr_t record = reinterpret_cast<uintptr_t>(cur.pEnd);
        const uintptr_t data = record + kRecordBytes;
        const bool fits = record <= reinterpret_cast<uintptr_t>(h->pHeapEnd) &&
                          kRecordBytes <= reinterpret_cast<uintptr_t>(h->pHeapEnd) - record && Fits(h, data, nSize);
        URVO_FRONT_ASSERT(fits && "pFree <= pOSSvc->pHeapEnd");
        ivMemNode node;
        node.pBuf = reinterpret_cast<uint8_t*>(data);
        node.pEnd = reinterpret_cast<uint8_t*>(data + RoundUp4(nSize));
        node.pNext = nullptr;
        node.pPrev = h->pCurNode;
        uint8_t* pRecord = reinterpret_cast<uint8_t*>(record);
        cur.pNext = pRecord;
        // cur is a local copy, so its new link must be written back while pCurNode still points at
        // the old record.
        StoreNode(h, h->pCurNode, cur);
        ivStoreMemNode(pRecord, node);
        h->pCurNode = pRecord;
        return node.pBuf;
    }
    URVO_FRONT_ASSERT(cur.pBuf == pMem && "pCurNode->pBuf == pMem");
    const uintptr_t data = reinterpret_cast<uintptr_t>(pMem);
    // The size is rounded before it is compared: a block requested with 10 bytes holds 12, so
    // asking for 12 changes nothing.
    if (RoundUp4(nSize) <= static_cast<uintptr_t>(cur.pEnd - cur.pBuf)) return pMem;
    URVO_FRONT_ASSERT(Fits(h, data, nSize) && "pFree <= pOSSvc->pHeapEnd");
    cur.pEnd = reinterpret_cast<uint8_t*>(data + RoundUp4(nSize));
    StoreNode(h, h->pCurNode, cur);
    return pMem;
}

int ivFreeMem(void* pOSSvc, void* pMem) {
    ivOSSrv* h = Header(pOSSvc);
    const ivMemNode cur = LoadNode(h, h->pCurNode);
    // The root has no data of its own: freeing past it is misuse too.
    URVO_FRONT_ASSERT(cur.pPrev != nullptr && pMem == cur.pBuf && "pMem == pCurNode->pBuf");
    ivMemNode prev = LoadNode(h, cur.pPrev);
    // The previous record becomes the top again; its pEnd is where the next allocation goes, over
    // the freed block.
    prev.pNext = nullptr;
    StoreNode(h, cur.pPrev, prev);
    h->pCurNode = cur.pPrev;
    return 0;
}

void* ivXELUMemZero(void* pBuffer, uint32_t nBytes) {
    URVO_FRONT_ASSERT(pBuffer);
    std::memset(pBuffer, 0, nBytes);
    return static_cast<uint8_t*>(pBuffer) + nBytes;
}
