// xelu::Buffer: the reference-counted byte buffer that the application and the SDK share (audio and
// text inside messages, the blocks the SDK queues and sends).
//
// Contract:
// - One heap block holds the header and the data; instances exist only through alloc() and the
//   operations that return a new buffer, never through new, delete or copies.
// - alloc() gives the caller one reference. Each owner gives its reference back with release(0); the
//   last release frees the block. release(1) by the last owner keeps the block with no owner, and
//   dealloc() frees it later.
// - edit(), editResize() and reset() may hand back another buffer: they then have given up one
//   reference of this one. A NULL result means no memory, and this buffer is left as it was.
// - The count is atomic, so each thread may hold its own reference; the data bytes are not guarded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "xelu_export.h"

namespace xelu {

class XELU_API Buffer {
public:
    // Keep the block when the last owner releases it (see dealloc).
    static constexpr uint32_t KEEP_STORAGE = 1;

    // A new buffer of size bytes (not initialised) with one owner; NULL without memory.
    static Buffer* alloc(size_t size);
    // Frees a buffer that has no owner left and returns 0; -1 (and nothing done) while it has owners.
    static ssize_t dealloc(const Buffer* buffer);

    const void* data() const { return this + 1; }
    void* data() { return this + 1; }
    size_t size() const { return mSize; }

    static const Buffer* bufferFromData(const void* data) {
        return data != nullptr ? static_cast<const Buffer*>(data) - 1 : nullptr;
    }
    static Buffer* bufferFromData(void* data) { return data != nullptr ? static_cast<Buffer*>(data) - 1 : nullptr; }
    // 0 for NULL.
    static size_t sizeFromData(const void* data) { return data != nullptr ? bufferFromData(data)->mSize : 0; }

    bool onlyOwner() const { return mRefs.load(std::memory_order_acquire) == 1; }
    // This buffer when the caller is its only owner, else NULL.
    Buffer* attemptEdit() const;
    // Copy on write: this buffer for its only owner, else a copy, for which one reference of this
    // buffer is given up.
    Buffer* edit() const;
    // This buffer resized (possibly moved) for its only owner; else a new buffer with the first
    // min(size, newSize) bytes, for which one reference of this buffer is given up.
    Buffer* editResize(size_t newSize) const;
    // A new buffer of newSize bytes (contents not copied), for which one reference of this one is given up.
    Buffer* reset(size_t newSize) const;

    void acquire() const { mRefs.fetch_add(1, std::memory_order_relaxed); }
    // Gives up one reference and returns the count as it was before; see KEEP_STORAGE.
    int32_t release(uint32_t flags = 0) const;

    // A new buffer with one owner holding a copy of the data; NULL without memory.
    Buffer* copy();

private:
    Buffer() = delete;
    ~Buffer() = delete;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    mutable std::atomic<int32_t> mRefs;
    size_t mSize;
    uint32_t mReserved[2];
};

}  // namespace xelu
