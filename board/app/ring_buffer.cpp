// Overwriting byte ring: the oldest bytes give way to new ones, so the ring always holds the
// latest m_nCacheLen bytes written.
#include "ring_buffer.h"

#include <pthread.h>

namespace {

// One lock for every ring of the process. It is set up statically, once: rings are initialised
// and released while other rings are in use, so no init or uninit may touch it.
pthread_mutex_t g_ring_buffer_mutex = PTHREAD_MUTEX_INITIALIZER;

constexpr float kPercentScale = 100.0f;

class RingLock {
public:
    RingLock() { pthread_mutex_lock(&g_ring_buffer_mutex); }
    ~RingLock() { pthread_mutex_unlock(&g_ring_buffer_mutex); }
    RingLock(const RingLock&) = delete;
    RingLock& operator=(const RingLock&) = delete;
};

// Copies up to nSize of the oldest bytes out from m_nReadPos and consumes them.
int CopyOut(ring_buffer_attr_t& a, unsigned char* buffer, int nSize) {
    int nCopied = 0;
    while (nCopied < nSize && a.m_nDataLen > 0) {
        if (a.m_nReadPos >= a.m_nCacheLen) a.m_nReadPos = 0;
        buffer[nCopied++] = a.m_pCacheData[a.m_nReadPos++];
        --a.m_nDataLen;
    }
    return nCopied;
}

int ring_buffer_read(ring_buffer_t* ring, unsigned char* buffer, int nSize) {
    if (ring == nullptr || buffer == nullptr || nSize <= 0) return -1;
    RingLock lk;
    return CopyOut(ring->attr, buffer, nSize);
}

int ring_buffer_read_end(ring_buffer_t* ring, unsigned char* buffer, int nSize) {
    if (ring == nullptr || buffer == nullptr || nSize <= 0) return -1;
    RingLock lk;
    ring_buffer_attr_t& a = ring->attr;
    if (nSize > a.m_nCacheLen) nSize = a.m_nCacheLen;
    a.m_nReadPos = a.m_nWritePos - nSize;
    if (a.m_nReadPos < 0) a.m_nReadPos += a.m_nCacheLen;
    return CopyOut(a, buffer, nSize);
}

int ring_buffer_write(ring_buffer_t* ring, const unsigned char* buffer, int nSize) {
    if (ring == nullptr || buffer == nullptr || nSize <= 0) return -1;
    RingLock lk;
    ring_buffer_attr_t& a = ring->attr;
    if (a.m_nCacheLen <= 0) return -1;  // no storage to hold even one byte
    for (int i = 0; i < nSize; ++i) {
        a.m_pCacheData[a.m_nWritePos++] = buffer[i];
        if (a.m_nWritePos == a.m_nCacheLen) a.m_nWritePos = 0;
        if (++a.m_nDataLen > a.m_nCacheLen) {
            // Full: the byte just written replaced the oldest one, which now sits after it.
            a.m_nDataLen = a.m_nCacheLen;
            a.m_nReadPos = a.m_nWritePos;
        }
    }
    return nSize;
}

int ring_buffer_get_size(ring_buffer_t* ring) {
    if (ring == nullptr) return -1;
    RingLock lk;
    return ring->attr.m_nDataLen;
}

void ring_buffer_clean(ring_buffer_t* ring) {
    if (ring == nullptr) return;
    RingLock lk;
    ring->attr.m_nWritePos = 0;
    ring->attr.m_nReadPos = 0;
    ring->attr.m_nDataLen = 0;
}

int ring_buffer_is_full(ring_buffer_t* ring) {
    if (ring == nullptr) return -1;
    RingLock lk;
    return ring->attr.m_nDataLen >= ring->attr.m_nCacheLen ? 1 : 0;
}

int ring_buffer_is_full_with_data(ring_buffer_t* ring, int nSize) {
    if (ring == nullptr) return -1;
    RingLock lk;
    return ring->attr.m_nDataLen + nSize >= ring->attr.m_nCacheLen ? 1 : 0;
}

int ring_buffer_is_empty(ring_buffer_t* ring) {
    if (ring == nullptr) return -1;
    RingLock lk;
    return ring->attr.m_nDataLen == 0 ? 1 : 0;
}

int ring_buffer_percent(ring_buffer_t* ring) {
    if (ring == nullptr) return -1;
    RingLock lk;
    if (ring->attr.m_nCacheLen == 0) return RING_BUFFER_PERCENT_NO_STORAGE;
    float fFill = static_cast<float>(ring->attr.m_nDataLen) / static_cast<float>(ring->attr.m_nCacheLen);
    return static_cast<int>(fFill * kPercentScale);
}

}  // namespace

extern "C" int ring_buffer_init(ring_buffer_t* ring, unsigned char* pBuffer, int nSize) {
    if (ring == nullptr || pBuffer == nullptr || nSize < 0) return -1;
    RingLock lk;
    ring->attr.m_nWritePos = 0;
    ring->attr.m_nReadPos = 0;
    ring->attr.m_nDataLen = 0;
    ring->attr.m_pCacheData = pBuffer;
    ring->attr.m_nCacheLen = nSize;
    ring->read = ring_buffer_read;
    ring->read_end = ring_buffer_read_end;
    ring->write = ring_buffer_write;
    ring->get_size = ring_buffer_get_size;
    ring->clean = ring_buffer_clean;
    ring->isFull = ring_buffer_is_full;
    ring->isFullWithData = ring_buffer_is_full_with_data;
    ring->isEmpty = ring_buffer_is_empty;
    ring->percent = ring_buffer_percent;
    return 1;
}

extern "C" void ring_buffer_uninit(ring_buffer_t* ring) {
    if (ring != nullptr && ring->clean != nullptr) ring->clean(ring);
}
