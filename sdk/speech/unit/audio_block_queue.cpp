/*
 * Keeps a window of recent audio blocks by reference and flattens it into one contiguous block on
 * join. The byte count kept beside the list sizes that single allocation, so a change to the list
 * must change the count as well.
 */
#include "audio_block_queue.h"

#include <cstring>

namespace xelu {

void AudioBlockQueue::push(const android::StrongRef<DataBlock>& block) {
    if (mCapacity > 0 && mBlocks.size() >= mCapacity) {
        // The length is read again on removal, so a block must keep its length while it is queued;
        // otherwise the count drifts.
        mByteCount -= mBlocks.front()->getDataLen();
        mBlocks.pop_front();
    }
    if (!block || block->getDataLen() == 0 || mCapacity == 0) {
        return;
    }
    mBlocks.push_back(block);
    mByteCount += block->getDataLen();
}

void AudioBlockQueue::clear() {
    mBlocks.clear();
    mByteCount = 0;
}

android::StrongRef<AudioBlock> AudioBlockQueue::join() {
    android::StrongRef<AudioBlock> joined(new AudioBlock());
    if (mBlocks.empty()) {
        mByteCount = 0;
        return joined;
    }
    Buffer* data = mByteCount > 0 ? Buffer::alloc(mByteCount) : nullptr;
    size_t offset = 0;
    for (const android::StrongRef<DataBlock>& block : mBlocks) {
        if (data != nullptr) {
            std::memcpy(static_cast<char*>(data->data()) + offset, block->getData(), block->getDataLen());
        }
        offset += block->getDataLen();
    }
    mBlocks.clear();
    mByteCount = 0;
    if (data != nullptr) {
        joined->setData(data);
    }
    return joined;
}

}  // namespace xelu
