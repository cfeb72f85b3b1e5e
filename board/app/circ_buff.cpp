// Non-overwriting byte FIFO: packets wrap around the end of the storage and are refused whole
// when they do not fit.
#include "circ_buff.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

// Holds the buffer's mutex for a scope, so early returns release it too. The mutex is a default
// one: a function holding this must not call another that locks the same buffer, or it can block
// on itself. The buffer must be checked for null first. Copying is barred because a copy would
// unlock a second time.
class BufferLock {
public:
    explicit BufferLock(tCircularBuffer* b) : m_pBuffer(b) { pthread_mutex_lock(&m_pBuffer->lock); }
    ~BufferLock() { pthread_mutex_unlock(&m_pBuffer->lock); }
    BufferLock(const BufferLock&) = delete;
    BufferLock& operator=(const BufferLock&) = delete;

private:
    tCircularBuffer* m_pBuffer;
};

// Moves p on by n bytes, continuing at the start past the end of the storage.
unsigned char* Advance(const tCircularBuffer* b, unsigned char* p, size_t n) {
    // Wraps at most once, so n must not exceed the storage size. With 10 bytes and p at offset 7,
    // 3 remain to the end: n = 2 gives offset 9, n = 3 gives 0 and n = 5 gives 2. Landing exactly
    // on the end counts as a wrap.
    size_t nToEnd = static_cast<size_t>(b->pucBufferEndPtr - p);
    if (n < nToEnd) return p + n;
    return b->pucBufferStartPtr + (n - nToEnd);
}

}  // namespace

extern "C" tCircularBuffer* CreateCircularBuffer(int32_t ulBufferSize) {
    if (ulBufferSize < 0) return nullptr;
    tCircularBuffer* b = static_cast<tCircularBuffer*>(malloc(sizeof(tCircularBuffer)));
    if (b == nullptr) return nullptr;
    // One byte at least, so that an empty buffer still has a storage address of its own.
    b->pucBufferStartPtr = static_cast<unsigned char*>(malloc(std::max<size_t>(1, static_cast<size_t>(ulBufferSize))));
    if (b->pucBufferStartPtr == nullptr) {
        printf("#####################CreateCircularBuffer malloc error \n");
        free(b);
        return nullptr;
    }
    b->pucReadPtr = b->pucBufferStartPtr;
    b->pucWritePtr = b->pucBufferStartPtr;
    b->ulBufferSize = ulBufferSize;
    // The read and write pointers are equal both when the buffer is empty and when it is full;
    // this count is what tells the two apart.
    b->ulFreeSize = ulBufferSize;
    b->pucBufferEndPtr = b->pucBufferStartPtr + ulBufferSize;
    pthread_mutex_init(&b->lock, nullptr);
    return b;
}

extern "C" void DestroyCircularBuffer(tCircularBuffer* buffer) {
    if (buffer == nullptr) return;
    free(buffer->pucBufferStartPtr);
    pthread_mutex_destroy(&buffer->lock);
    free(buffer);
}

// The lock covers just the reading of the pointer. Another thread's read or FillZeroes may move it
// as soon as this returns.
extern "C" unsigned char* GetReadPtr(tCircularBuffer* buffer) {
    if (buffer == nullptr) return nullptr;
    BufferLock lk(buffer);
    return buffer->pucReadPtr;
}

extern "C" unsigned char* GetWritePtr(tCircularBuffer* buffer) {
    if (buffer == nullptr) return nullptr;
    BufferLock lk(buffer);
    return buffer->pucWritePtr;
}

extern "C" int FillBuffer(tCircularBuffer* buffer, const unsigned char* pucBuffer, unsigned int uiPacketSize) {
    if (buffer == nullptr || (pucBuffer == nullptr && uiPacketSize > 0)) return -1;
    BufferLock lk(buffer);
    // The free size is never negative, so the unsigned comparison holds, and a packet size above
    // the int32_t range is refused instead of turning negative.
    if (static_cast<uint32_t>(buffer->ulFreeSize) < uiPacketSize) return -1;
    // The part up to the end of the storage goes first, the rest to its start. With 10 bytes, the
    // write pointer at offset 8 and a packet of 5, 2 bytes go to offsets 8 and 9, 3 to offsets 0
    // to 2, and the pointer ends at 3.
    size_t nFirst = std::min<size_t>(uiPacketSize, static_cast<size_t>(buffer->pucBufferEndPtr - buffer->pucWritePtr));
    if (nFirst > 0) memcpy(buffer->pucWritePtr, pucBuffer, nFirst);
    if (uiPacketSize > nFirst) memcpy(buffer->pucBufferStartPtr, pucBuffer + nFirst, uiPacketSize - nFirst);
    buffer->pucWritePtr = Advance(buffer, buffer->pucWritePtr, uiPacketSize);
    buffer->ulFreeSize -= static_cast<int32_t>(uiPacketSize);
    return static_cast<int>(uiPacketSize);
}

extern "C" int ReadBuffer(tCircularBuffer* buffer, unsigned char* pucBuffer, unsigned int uiDataSize) {
    if (buffer == nullptr || (pucBuffer == nullptr && uiDataSize > 0)) return -1;
    BufferLock lk(buffer);
    // Size less free is what is held. A request for more takes nothing out, so the caller can try
    // again once more has arrived.
    if (static_cast<uint32_t>(buffer->ulBufferSize - buffer->ulFreeSize) < uiDataSize) return -1;
    size_t nFirst = std::min<size_t>(uiDataSize, static_cast<size_t>(buffer->pucBufferEndPtr - buffer->pucReadPtr));
    if (nFirst > 0) memcpy(pucBuffer, buffer->pucReadPtr, nFirst);
    if (uiDataSize > nFirst) memcpy(pucBuffer + nFirst, buffer->pucBufferStartPtr, uiDataSize - nFirst);
    buffer->pucReadPtr = Advance(buffer, buffer->pucReadPtr, uiDataSize);
    buffer->ulFreeSize += static_cast<int32_t>(uiDataSize);
    return static_cast<int>(uiDataSize);
}

extern "C" int32_t FillZeroes(tCircularBuffer* buffer) {
    if (buffer == nullptr) return -1;
    BufferLock lk(buffer);
    // Clears the whole storage, unread bytes included. Pointers and free size are reset under the
    // same lock, as they must agree whenever it is released.
    memset(buffer->pucBufferStartPtr, 0, static_cast<size_t>(buffer->ulBufferSize));
    buffer->pucReadPtr = buffer->pucBufferStartPtr;
    buffer->pucWritePtr = buffer->pucBufferStartPtr;
    buffer->ulFreeSize = buffer->ulBufferSize;
    return buffer->ulBufferSize;
}

// A null buffer gives 0 here and in the two tests below, so it counts as neither empty, full nor
// vacant.
extern "C" tboolean IsBufferEmpty(tCircularBuffer* buffer) {
    if (buffer == nullptr) return 0;
    BufferLock lk(buffer);
    return buffer->ulFreeSize == buffer->ulBufferSize ? 1 : 0;
}

extern "C" tboolean IsBufferSizeFilled(tCircularBuffer* buffer, int32_t /*ulSize*/) {
    if (buffer == nullptr) return 0;
    BufferLock lk(buffer);
    return buffer->ulFreeSize == 0 ? 1 : 0;
}

// The answer can be outdated once the lock is released, and one free byte is enough for 1. Whether
// a packet fits is settled by FillBuffer's own check.
extern "C" tboolean IsBufferVacant(tCircularBuffer* buffer, int32_t /*ulSize*/) {
    if (buffer == nullptr) return 0;
    BufferLock lk(buffer);
    return buffer->ulFreeSize != 0 ? 1 : 0;
}
