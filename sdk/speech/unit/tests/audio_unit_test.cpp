// The chain's blocks and utilities: copies, the chunker's cuts and compaction, the bounded block queue
// and its join.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "audio_block_queue.h"
#include "audio_chunker.h"
#include "audio_flow_unit.h"
#include "xelu_speech_module.h"

namespace {

using android::StrongRef;
using xelu::AudioBlock;
using xelu::Buffer;

// A buffer whose bytes count up from first (mod 256), so order and origin can be read back.
Buffer* countingBuffer(size_t size, int first) {
    Buffer* buffer = Buffer::alloc(size);
    auto* bytes = static_cast<unsigned char*>(buffer->data());
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(first + static_cast<int>(i));
    }
    // The caller owns the returned buffer: the chunker test releases its parts itself, while
    // countingBlock passes the buffer to an AudioBlock and doesn't release it.
    return buffer;
}

// Status 1, message arguments 7 and 8 and the param "n" are fixed marks that the tests read back
// to see which fields a copy or a join carries over.
StrongRef<AudioBlock> countingBlock(size_t size, int first) {
    xelu::JsonParams params;
    params.putInt("n", first, true);
    return StrongRef<AudioBlock>(new AudioBlock(countingBuffer(size, first), params, 1, 7, 8));
}

std::vector<unsigned char> bytesOf(const Buffer* buffer) {
    const auto* bytes = static_cast<const unsigned char*>(buffer->data());
    return std::vector<unsigned char>(bytes, bytes + buffer->size());
}

std::vector<unsigned char> bytesOf(const DataBlock& block) {
    return std::vector<unsigned char>(block.getData(), block.getData() + block.getDataLen());
}

// The smallest unit that can be instantiated. Its module reference is null, which is the condition
// the base class test below depends on.
class TestUnit : public xelu::AudioFlowUnit {
public:
    TestUnit() : AudioFlowUnit("TestUnit", StrongRef<xelu::XELUSpeechModule>()) {}
    void release() override {}
    void readParams() override {}
};

TEST(AudioBlockTest, EveryConstructorMakesAnAudioBlock) {
    StrongRef<AudioBlock> empty(new AudioBlock());
    EXPECT_EQ(empty->dataType, DataBlock::TYPE_AUDIO);
    EXPECT_EQ(empty->dataStatus, 0);
    EXPECT_EQ(empty->getDataLen(), 0u);
    StrongRef<AudioBlock> full = countingBlock(10, 0);
    EXPECT_EQ(full->dataType, DataBlock::TYPE_AUDIO);
    EXPECT_EQ(full->msgArg1, 7);
    EXPECT_EQ(full->msgArg2, 8);
}

TEST(AudioBlockTest, CopyOwnsItsBytesAndAnEmptyEndStaysAnEmptyEnd) {
    StrongRef<AudioBlock> source = countingBlock(640, 3);
    StrongRef<AudioBlock> copy = xelu::copyAudioBlock(*source);
    // The snapshot has to be taken before the source is changed, since it is what the copy is
    // compared with.
    const std::vector<unsigned char> before = bytesOf(*source);
    // Flipping all bits is sure to change the byte (3 becomes 252), so a copy that shared the
    // source's bytes would no longer match the snapshot.
    const_cast<uint8_t*>(source->getData())[0] ^= 0xFF;
    source->releaseData();
    EXPECT_EQ(bytesOf(*copy), before);
    EXPECT_EQ(copy->params.getInt("n", -1), 3);
    EXPECT_EQ(copy->dataStatus, 1);
    EXPECT_EQ(copy->msgArg1, 7);
    EXPECT_EQ(copy->dataType, DataBlock::TYPE_AUDIO);

    StrongRef<AudioBlock> end(new AudioBlock());
    end->dataStatus = DataBlock::STATUS_END;
    end->params.putString("stream_id", "audio-1", true);
    StrongRef<AudioBlock> hop = end;
    // Each copy is the source of the next, as when a block passes from unit to unit, so an end
    // that gained bytes or lost its status on any hop would show here.
    for (int i = 0; i < 3; ++i) {
        hop = xelu::copyAudioBlock(*hop);
    }
    EXPECT_EQ(hop->dataStatus, DataBlock::STATUS_END);
    EXPECT_EQ(hop->getDataLen(), 0u);
    // Unlike "n" on the block with data above, the params of an empty block don't survive the
    // copying; only the status does.
    EXPECT_FALSE(hop->params.hasKey("stream_id"));
}

TEST(AudioFlowUnitTest, BaseDefaultsAndNoSchedulerToReportTo) {
    StrongRef<TestUnit> unit(new TestUnit());
    EXPECT_EQ(unit->start(), 0);
    EXPECT_FALSE(unit->updateParams());
    EXPECT_FALSE(unit->isStarted());
    EXPECT_EQ(unit->getName(), "TestUnit");
    // Nothing is asserted for these two calls: the test passes if they return although there is no
    // module to take the error or the message.
    unit->reportError(10102, "nobody hears this");
    unit->postToScheduler(Message(6, 0, 0));
}

// Rows: bytes written, then the chunks a drain hands out and what stays buffered.
struct ChunkRow {
    std::vector<uint32_t> writes;  // each write followed by a drain of whole chunks
    std::vector<size_t> chunksPerDrain;
    uint32_t leftOver;
};

TEST(AudioChunkerTest, CutsWholeChunksInOrderAndKeepsTheRest) {
    // Row one: 1000 bytes are short of 1280 and give no chunk; the next 1000 make 2000, so one
    // chunk leaves and 720 stay. Row three: 3000 gives two chunks and leaves 440, and one more
    // byte makes 441.
    const ChunkRow rows[] = {
        {{1000, 1000}, {0, 1}, 720},  {{1280}, {1}, 0}, {{3000, 1}, {2, 0}, 441},
        {{1, 1, 1278}, {0, 0, 1}, 0}, {{5120}, {4}, 0},
    };
    for (const ChunkRow& row : rows) {
        xelu::AudioChunker chunker(1280);
        std::vector<unsigned char> written;
        std::vector<unsigned char> readOut;
        for (size_t i = 0; i < row.writes.size(); ++i) {
            // Starting at the number of bytes written so far lets the count run on across writes,
            // so a chunk made from two writes must show no jump at the seam.
            Buffer* part = countingBuffer(row.writes[i], static_cast<int>(written.size()));
            const std::vector<unsigned char> bytes = bytesOf(part);
            written.insert(written.end(), bytes.begin(), bytes.end());
            ASSERT_TRUE(chunker.write(static_cast<const char*>(part->data()), row.writes[i]));
            // The part is released before anything is read, so the chunks must come from bytes the
            // chunker copied.
            part->release(0);
            size_t chunks = 0;
            // A null read means less than a whole chunk is left, which ends the drain; each chunk
            // handed out must be released by the reader.
            while (Buffer* chunk = chunker.read()) {
                ASSERT_EQ(chunk->size(), 1280u);
                const std::vector<unsigned char> out = bytesOf(chunk);
                readOut.insert(readOut.end(), out.begin(), out.end());
                chunk->release(0);
                ++chunks;
            }
            EXPECT_EQ(chunks, row.chunksPerDrain[i]) << "write " << i;
        }
        EXPECT_EQ(chunker.buffered(), row.leftOver);
        // This must stop the test first, because the three-iterator std::equal would read past the
        // end of written if more came out than went in.
        ASSERT_LE(readOut.size(), written.size());
        EXPECT_TRUE(std::equal(readOut.begin(), readOut.end(), written.begin()));
        EXPECT_EQ(readOut.size() + row.leftOver, written.size());
    }
}

TEST(AudioChunkerTest, EmptyOrNullWritesChangeNothing) {
    xelu::AudioChunker chunker(640);
    char byte = 1;
    EXPECT_FALSE(chunker.write(&byte, 0));
    EXPECT_FALSE(chunker.write(nullptr, 10));
    EXPECT_EQ(chunker.buffered(), 0u);
    EXPECT_EQ(chunker.read(), nullptr);
    // The size is changed while nothing is buffered, and the next read already cuts by it.
    chunker.setChunkSize(2);
    EXPECT_TRUE(chunker.write("abc", 3));
    Buffer* chunk = chunker.read();
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(chunk->data()), 2), "ab");
    chunk->release(0);
    EXPECT_EQ(chunker.read(), nullptr);
    // The "c" left from "abc" goes ahead of the new bytes: "cde" yields "cd" and keeps "e".
    EXPECT_TRUE(chunker.write("de", 2));
    chunk = chunker.read();
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(chunk->data()), 2), "cd");
    chunk->release(0);
}

TEST(AudioBlockQueueTest, KeepsTheLatestBlocksAndTheirByteCount) {
    xelu::AudioBlockQueue queue(15);
    for (int i = 0; i < 20; ++i) {
        queue.push(countingBlock(1280, i));
    }
    // Pushes 0 to 4 have been dropped, and 15 blocks of 1280 bytes make 19200.
    EXPECT_EQ(queue.size(), 15u);
    EXPECT_EQ(queue.byteCount(), 19200u);
    StrongRef<AudioBlock> joined = queue.join();
    ASSERT_EQ(joined->getDataLen(), 19200u);
    // The oldest block kept is push 5: its first byte is 5.
    EXPECT_EQ(joined->getData()[0], 5);
    // This is the first byte of push 6. Had push 5 simply run on, the value would be 5 again,
    // because 1280 is a multiple of 256.
    EXPECT_EQ(joined->getData()[1280], 6);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.byteCount(), 0u);
}

TEST(AudioBlockQueueTest, AnEmptyPushStillDropsTheOldestOfAFullQueue) {
    xelu::AudioBlockQueue queue(2);
    queue.push(countingBlock(100, 1));
    queue.push(countingBlock(200, 2));
    // The full queue drops its 100-byte block to make room, but the empty block itself is not
    // stored, so only the 200-byte one remains.
    queue.push(StrongRef<DataBlock>(new AudioBlock()));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.byteCount(), 200u);
    queue.push(countingBlock(300, 3));
    // A null block acts the same way: 200 and 300 fill the queue, the 200 is dropped and nothing
    // is added.
    queue.push(StrongRef<DataBlock>());
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.byteCount(), 300u);
}

TEST(AudioBlockQueueTest, JoinConcatenatesInOrderWithoutParams) {
    xelu::AudioBlockQueue queue(15);
    // Joining an empty queue still gives a valid audio block without data, so the result needs no
    // null check.
    StrongRef<AudioBlock> empty = queue.join();
    EXPECT_EQ(empty->getDataLen(), 0u);
    EXPECT_EQ(empty->dataType, DataBlock::TYPE_AUDIO);

    std::vector<unsigned char> expected;
    const size_t sizes[] = {1280, 640, 1280};
    for (size_t i = 0; i < 3; ++i) {
        // The starts 0, 50 and 100 break the count at each seam: the first block ends on 255 and
        // the second begins on 50, so blocks joined in the wrong order would differ.
        StrongRef<AudioBlock> block = countingBlock(sizes[i], static_cast<int>(i * 50));
        const std::vector<unsigned char> bytes = bytesOf(*block);
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        queue.push(block);
    }
    StrongRef<AudioBlock> joined = queue.join();
    EXPECT_EQ(joined->getDataLen(), 3200u);
    EXPECT_EQ(bytesOf(*joined), expected);
    // The blocks went in with status 1 and a param "n"; the joined block has neither, so whoever
    // takes it must set its own status and params.
    EXPECT_EQ(joined->dataStatus, 0);
    EXPECT_FALSE(joined->params.hasKey("n"));
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.byteCount(), 0u);
}

}  // namespace
