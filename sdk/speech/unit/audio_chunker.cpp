/*
 * Collects a byte stream in one vector and cuts chunks from a moving read position, so a cut
 * copies the chunk and shifts nothing. The unread bytes are the mBuffered bytes from mReadPos on;
 * consumed ones stay in front until a read comes up short. A reader calls read until it gives
 * null, then readRest for a stream's tail.
 */
#include "audio_chunker.h"

#include <cstring>

namespace xelu {

AudioChunker::AudioChunker(uint32_t chunkSize) : mChunkSize(chunkSize) {}

bool AudioChunker::write(const char* data, uint32_t length) {
    if (data == nullptr || length == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mStore.insert(mStore.end(), data, data + length);
    mBuffered += length;
    return true;
}

Buffer* AudioChunker::read() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mChunkSize > 0 && mBuffered >= mChunkSize) {
        Buffer* chunk = Buffer::alloc(mChunkSize);
        if (chunk != nullptr) {
            std::memcpy(chunk->data(), mStore.data() + mReadPos, mChunkSize);
            mReadPos += mChunkSize;
            mBuffered -= mChunkSize;
            return chunk;
        }
        return nullptr;
    }
    // Short read: move the remainder to the front, so the store never grows past one chunk plus one
    // write while a reader drains it.
    if (mBuffered == 0) {
        mStore.clear();
        mReadPos = 0;
    } else if (mReadPos > 0) {
        // With 960-byte chunks and 2000 bytes written, two reads put mReadPos at 1920; the third
        // moves the last 80 bytes to the front.
        mStore.erase(mStore.begin(), mStore.begin() + static_cast<std::ptrdiff_t>(mReadPos));
        mReadPos = 0;
    }
    return nullptr;
}

Buffer* AudioChunker::readRest() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mBuffered == 0) {
        return nullptr;
    }
    Buffer* rest = Buffer::alloc(mBuffered);
    if (rest != nullptr) {
        std::memcpy(rest->data(), mStore.data() + mReadPos, mBuffered);
        mStore.clear();
        mReadPos = 0;
        mBuffered = 0;
    }
    return rest;
}

uint32_t AudioChunker::buffered() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBuffered;
}

}  // namespace xelu
