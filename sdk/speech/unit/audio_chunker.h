// AudioChunker: re-cuts a byte stream into Buffers of one fixed size (the VAD unit's 40 ms chunks,
// the wake unit's 30 ms ones). write and read may run on different threads; setChunkSize is for the
// owner while nothing is being cut.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "xelu_buffer.h"

namespace xelu {

class AudioChunker {
public:
    explicit AudioChunker(uint32_t chunkSize);
    AudioChunker(const AudioChunker&) = delete;
    AudioChunker& operator=(const AudioChunker&) = delete;

    void setChunkSize(uint32_t chunkSize) { mChunkSize = chunkSize; }
    uint32_t getChunkSize() const { return mChunkSize; }
    // False for null data or length 0, and nothing is kept.
    bool write(const char* data, uint32_t length);
    // The oldest chunkSize bytes in a new Buffer (one reference for the caller), or null while fewer
    // are buffered or without memory (the bytes then stay buffered).
    Buffer* read();
    uint32_t buffered();
    // Every buffered byte in a new Buffer (one reference for the caller); null when none are buffered
    // or without memory.
    Buffer* readRest();

private:
    uint32_t mChunkSize;
    std::mutex mMutex;
    std::vector<char> mStore;  // guarded by mMutex
    size_t mReadPos = 0;       // guarded by mMutex: first byte not yet handed out
    uint32_t mBuffered = 0;    // guarded by mMutex
};

}  // namespace xelu
