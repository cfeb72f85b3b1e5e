// xelu::Buffer: header and data in one malloc block, so that realloc can resize it in place.
#include <cstdlib>
#include <cstring>
#include <new>

#include "xelu_buffer.h"

namespace xelu {

Buffer* Buffer::alloc(size_t size) {
    // Without this check the sum below would wrap for a huge size, and malloc would return a block
    // far too small.
    if (size > SIZE_MAX - sizeof(Buffer)) {
        return nullptr;
    }
    void* block = malloc(sizeof(Buffer) + size);
    if (block == nullptr) {
        return nullptr;
    }
    Buffer* buffer = static_cast<Buffer*>(block);
    // malloc gives raw memory, so the atomic count is constructed in place. It starts at 1, the
    // caller's reference; the data bytes stay uninitialised.
    new (&buffer->mRefs) std::atomic<int32_t>(1);
    buffer->mSize = size;
    return buffer;
}

// Frees only a buffer whose count is 0, the state release(KEEP_STORAGE) leaves behind.
ssize_t Buffer::dealloc(const Buffer* buffer) {
    if (buffer == nullptr || buffer->mRefs.load(std::memory_order_acquire) != 0) {
        return -1;
    }
    free(const_cast<Buffer*>(buffer));
    return 0;
}

Buffer* Buffer::attemptEdit() const { return onlyOwner() ? const_cast<Buffer*>(this) : nullptr; }

// The caller's reference moves to the returned buffer. On null it has not moved, and the caller
// still owns the old one.
Buffer* Buffer::edit() const {
    if (onlyOwner()) {
        return const_cast<Buffer*>(this);
    }
    Buffer* copy = alloc(mSize);
    if (copy == nullptr) {
        return nullptr;
    }
    memcpy(copy->data(), data(), mSize);
    release(0);
    return copy;
}

Buffer* Buffer::editResize(size_t newSize) const {
    if (onlyOwner()) {
        if (newSize == mSize) {
            return const_cast<Buffer*>(this);
        }
        if (newSize <= SIZE_MAX - sizeof(Buffer)) {
            // realloc may move the block, so after success only the returned pointer may be used.
            void* moved = realloc(const_cast<Buffer*>(this), sizeof(Buffer) + newSize);
            if (moved != nullptr) {
                Buffer* buffer = static_cast<Buffer*>(moved);
                buffer->mSize = newSize;
                return buffer;
            }
        }
        // The old block is intact: fall back to a fresh copy.
    }
    Buffer* fresh = alloc(newSize);
    if (fresh == nullptr) {
        return nullptr;
    }
    // Going from 100 to 40 bytes copies 40; going from 40 to 100 copies 40 and leaves the rest
    // uninitialised.
    memcpy(fresh->data(), data(), mSize < newSize ? mSize : newSize);
    release(0);
    return fresh;
}

Buffer* Buffer::reset(size_t newSize) const {
    Buffer* fresh = alloc(newSize);
    if (fresh == nullptr) {
        return nullptr;
    }
    release(0);
    return fresh;
}

int32_t Buffer::release(uint32_t flags) const {
    // The last owner needs no atomic operation: nobody else can reach the buffer any more.
    if (mRefs.load(std::memory_order_acquire) != 1) {
        const int32_t before = mRefs.fetch_sub(1, std::memory_order_acq_rel);
        // Two owners releasing together may both have read 2 above; the one whose fetch_sub
        // returns 1 is the last and goes on to free.
        if (before != 1) {
            return before;
        }
    }
    if ((flags & KEEP_STORAGE) != 0) {
        mRefs.store(0, std::memory_order_release);
    } else {
        free(const_cast<Buffer*>(this));
    }
    return 1;
}

// Unlike edit, this leaves the caller's reference to the original untouched.
Buffer* Buffer::copy() {
    Buffer* fresh = alloc(mSize);
    if (fresh != nullptr) {
        memcpy(fresh->data(), data(), mSize);
    }
    return fresh;
}

}  // namespace xelu
