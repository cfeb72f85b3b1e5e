/* Fixed-capacity pools and queues for the daemon's per-frame path: every block and every queue slot
 * is allocated when the pipeline starts, so passing a frame along allocates nothing. An empty pool or
 * a full queue says so, and the caller drops the frame. */
#ifndef CORVANE_APP_FIXED_POOL_H
#define CORVANE_APP_FIXED_POOL_H

#include <stddef.h>

#include <condition_variable>
#include <mutex>
#include <new>

/* Blocks of one type, handed out and back by pointer from any thread. The blocks are not cleared
 * between uses: the taker initialises what it reads. */
template <class T>
class FixedPool {
public:
    FixedPool() = default;
    ~FixedPool() { Release(); }
    FixedPool(const FixedPool&) = delete;
    FixedPool& operator=(const FixedPool&) = delete;

    /* Allocates all `count` blocks: false when memory is short (the pool then stays empty). */
    bool Init(size_t count) {
        std::lock_guard<std::mutex> lk(m_lock);
        ReleaseLocked();
        m_pBlocks = new (std::nothrow) T[count];
        m_ppFree = new (std::nothrow) T*[count];
        if (m_pBlocks == nullptr || m_ppFree == nullptr) {
            ReleaseLocked();
            return false;
        }
        for (size_t i = 0; i < count; ++i) m_ppFree[i] = &m_pBlocks[count - 1 - i];
        m_nCapacity = count;
        m_nFree = count;
        return true;
    }

    /* Frees the blocks; every block handed out must be back. */
    void Release() {
        std::lock_guard<std::mutex> lk(m_lock);
        ReleaseLocked();
    }

    /* A free block, or null when all are out. The last block given back comes out first, so a pool
     * that is rarely drained touches only a few of its blocks. */
    T* Take() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_nFree > 0 ? m_ppFree[--m_nFree] : nullptr;
    }

    /* Gives a block of this pool back; null is ignored. */
    void Give(T* p) {
        if (p == nullptr) return;
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_nFree < m_nCapacity) m_ppFree[m_nFree++] = p;
    }

    size_t Available() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_nFree;
    }

private:
    void ReleaseLocked() {
        delete[] m_pBlocks;
        delete[] m_ppFree;
        m_pBlocks = nullptr;
        m_ppFree = nullptr;
        m_nCapacity = 0;
        m_nFree = 0;
    }

    std::mutex m_lock; /* guards every member below */
    T* m_pBlocks = nullptr;
    T** m_ppFree = nullptr; /* the free blocks, m_nFree of them */
    size_t m_nCapacity = 0;
    size_t m_nFree = 0;
};

/* A first-in first-out queue of pointers over a ring allocated at Init: Put never blocks and fails
 * when the ring is full or the queue is closed; TakeWait blocks until an element comes or the queue
 * is closed. */
template <class T>
class FrameQueue {
public:
    FrameQueue() = default;
    ~FrameQueue() { delete[] m_ppRing; }
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    /* Allocates the ring and opens the queue: false when memory is short. */
    bool Init(size_t capacity) {
        std::lock_guard<std::mutex> lk(m_lock);
        delete[] m_ppRing;
        m_ppRing = new (std::nothrow) T*[capacity];
        m_nCapacity = m_ppRing != nullptr ? capacity : 0;
        m_nHead = 0;
        m_nCount = 0;
        m_bOpen = m_ppRing != nullptr;
        return m_bOpen;
    }

    size_t Size() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_nCount;
    }

    bool Put(T* p) {
        std::lock_guard<std::mutex> lk(m_lock);
        if (!m_bOpen || m_nCount == m_nCapacity) return false;
        m_ppRing[(m_nHead + m_nCount) % m_nCapacity] = p;
        ++m_nCount;
        m_cvPut.notify_one();
        return true;
    }

    /* The oldest element, or null when there is none. */
    T* Take() {
        std::lock_guard<std::mutex> lk(m_lock);
        return TakeLocked();
    }

    /* The oldest element, waiting for one while the queue is open; null once it is closed and empty. */
    T* TakeWait() {
        std::unique_lock<std::mutex> lk(m_lock);
        m_cvPut.wait(lk, [&] { return m_nCount > 0 || !m_bOpen; });
        return TakeLocked();
    }

    /* Refuses further elements and releases every waiting taker; what is queued can still be taken. */
    void Close() {
        std::lock_guard<std::mutex> lk(m_lock);
        m_bOpen = false;
        m_cvPut.notify_all();
    }

private:
    T* TakeLocked() {
        if (m_nCount == 0) return nullptr;
        T* p = m_ppRing[m_nHead];
        m_nHead = (m_nHead + 1) % m_nCapacity;
        --m_nCount;
        return p;
    }

    std::mutex m_lock;               /* guards every member below */
    std::condition_variable m_cvPut; /* an element came or the queue closed */
    T** m_ppRing = nullptr;
    size_t m_nCapacity = 0;
    size_t m_nHead = 0;
    size_t m_nCount = 0;
    bool m_bOpen = false;
};

#endif
