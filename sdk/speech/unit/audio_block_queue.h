// AudioBlockQueue: the most recent blocks with bytes, oldest first, up to a fixed count, and the sum
// of their lengths. No lock: each queue belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <deque>

#include "audio_flow_unit.h"

namespace xelu {

class AudioBlockQueue {
public:
    explicit AudioBlockQueue(uint32_t capacity) : mCapacity(capacity) {}

    // A full queue loses its oldest block first, even when the pushed block is empty and not kept.
    void push(const android::StrongRef<DataBlock>& block);
    void clear();
    // One new block (status begin, no params) holding the held blocks' bytes in order; the queue is
    // left empty. Without bytes (or memory) the block has no Buffer.
    android::StrongRef<AudioBlock> join();
    uint32_t byteCount() const { return mByteCount; }
    size_t size() const { return mBlocks.size(); }

private:
    const uint32_t mCapacity;
    std::deque<android::StrongRef<DataBlock>> mBlocks;
    uint32_t mByteCount = 0;
};

}  // namespace xelu
