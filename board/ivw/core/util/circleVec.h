/* Fixed-capacity containers of the per-frame code, so that steady-state processing allocates
 * nothing: FixSizeVec, a ring addressed by ever-growing positions, and FixElementMemPool, a pool
 * that hands out elements (or groups of `step` elements) from large blocks and takes them back on
 * a free list. Neither locks: each belongs to one engine instance and its writing thread. */
#ifndef IVW_UTIL_CIRCLEVEC_H
#define IVW_UTIL_CIRCLEVEC_H

#include <vector>

#include "log/logging.h"

/* The element at position p lives in slot p mod capacity; 0 <= end - front <= capacity. */
template <typename T>
class FixSizeVec {
public:
    FixSizeVec() : front_(0), end_(0) {}
    explicit FixSizeVec(int capacity) : data_(static_cast<size_t>(capacity)), front_(0), end_(0) {}

    /* Sets the capacity (n default elements) and empties the ring. */
    void resize(int capacity) {
        data_.assign(static_cast<size_t>(capacity), T());
        front_ = end_ = 0;
    }

    /* A push onto a full ring changes nothing (and is logged). */
    void push_back(const T& value) {
        if (full()) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | container is full, size = " << size();
            return;
        }
        data_[slot(end_)] = value;
        ++end_;
    }

    /* A pop from an empty ring changes nothing (and is logged). The slot keeps its content. */
    void pop_front() {
        if (empty()) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | container should not empty";
            return;
        }
        ++front_;
    }

    int size() const { return end_ - front_; }
    bool empty() const { return front_ == end_; }
    bool full() const { return size() >= capacity(); }
    int capacity() const { return static_cast<int>(data_.size()); }
    int front_pos() const { return front_; }
    int end_pos() const { return end_; }

    T& front() { return data_[slot(front_)]; }
    const T& front() const { return data_[slot(front_)]; }

    /* The element at position p (front_pos() <= p < end_pos()); positions past the newest give the
     * newest, negative positions the oldest. */
    T& operator[](int p) { return data_[slot(clamp(p))]; }
    const T& operator[](int p) const { return data_[slot(clamp(p))]; }

    /* Both positions back to 0; the storage keeps its capacity and content. */
    void clear() { front_ = end_ = 0; }

private:
    size_t slot(int p) const { return static_cast<unsigned>(p) % static_cast<unsigned>(data_.size()); }
    int clamp(int p) const {
        if (p < 0) return front_;
        return p < end_ - 1 ? p : end_ - 1;
    }

    std::vector<T> data_;
    int front_;
    int end_;
};

/* One block of a pool: count elements (a multiple of step), handed out from index used. */
template <typename T>
struct FixElementBlock {
    FixElementBlock(unsigned count_, unsigned step_)
        : count(count_), step(step_), used(0), data(count_ ? new T[count_] : nullptr) {}
    ~FixElementBlock() { delete[] data; }
    unsigned count;
    unsigned step;
    unsigned used;
    T* data;

private:
    FixElementBlock(const FixElementBlock&);
    FixElementBlock& operator=(const FixElementBlock&);
};

template <typename T>
class FixElementMemPool {
public:
    /* Blocks hold the largest multiple of step not above count. */
    FixElementMemPool(unsigned count, unsigned step) : count_(count), step_(step) {
        blocks_.reserve(64);
        current_ = new FixElementBlock<T>(block_size(), step_);
        blocks_.push_back(current_);
    }
    ~FixElementMemPool() {
        for (FixElementBlock<T>* b : blocks_) delete b;
    }

    /* step consecutive elements: fresh ones of the current block, then given-back ones in the order
     * they came back, then the first of a new block. Null when a block can hold no element. */
    T* Malloc() {
        if (current_->count == 0) return nullptr;
        if (current_->used + step_ <= current_->count) return take(current_);
        if (!free_list_.empty()) {
            T* p = free_list_.front();
            free_list_.pop_front();
            return p;
        }
        current_ = new FixElementBlock<T>(block_size(), step_);
        blocks_.push_back(current_);
        return take(current_);
    }

    /* Gives an element back; its memory stays in its block. */
    void Free(T* p) { free_list_.push_back(p); }

    /* Keeps only the first block, with nothing handed out; every earlier pointer is invalid. */
    void reset() {
        free_list_.clear();
        for (size_t i = 1; i < blocks_.size(); ++i) delete blocks_[i];
        blocks_.resize(1);
        current_ = blocks_[0];
        current_->used = 0;
    }

    size_t block_count() const { return blocks_.size(); }
    const FixElementBlock<T>* block(size_t i) const { return blocks_[i]; }

private:
    FixElementMemPool(const FixElementMemPool&);
    FixElementMemPool& operator=(const FixElementMemPool&);

    unsigned block_size() const { return step_ == 0 ? 0 : count_ / step_ * step_; }
    T* take(FixElementBlock<T>* b) {
        T* p = b->data + b->used;
        b->used += step_;
        return p;
    }

    /* First in, first out over storage that only grows: a steady give-and-take allocates nothing. */
    class FreeList {
    public:
        FreeList() : head_(0), count_(0) {}
        bool empty() const { return count_ == 0; }
        T* front() const { return buf_[head_]; }
        void pop_front() {
            head_ = (head_ + 1) % buf_.size();
            --count_;
        }
        void push_back(T* p) {
            if (count_ == buf_.size()) grow();
            buf_[(head_ + count_) % buf_.size()] = p;
            ++count_;
        }
        void clear() { head_ = count_ = 0; }

    private:
        void grow() {
            std::vector<T*> bigger(buf_.empty() ? 64 : 2 * buf_.size());
            for (size_t i = 0; i < count_; ++i) bigger[i] = buf_[(head_ + i) % buf_.size()];
            buf_.swap(bigger);
            head_ = 0;
        }
        std::vector<T*> buf_;
        size_t head_;
        size_t count_;
    };

    std::vector<FixElementBlock<T>*> blocks_;
    FreeList free_list_;
    FixElementBlock<T>* current_;
    unsigned count_;
    unsigned step_;
};

#endif
