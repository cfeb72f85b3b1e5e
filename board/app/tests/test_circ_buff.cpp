// Non-overwriting byte FIFO: packets that do not fit are refused whole, packets wrap at the end.
#include "circ_buff.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks a fixed-capacity byte FIFO through its return codes, its stored bytes and its read and
// write pointers. Each test owns its buffer through a smart pointer whose deleter calls the
// matching destroy function, so the storage is released even when an ASSERT leaves the test early.
// Calls within a test build on each other: each fill or read sets the offsets that the next checks
// rely on.
struct BufferDeleter {
    void operator()(tCircularBuffer* b) const { DestroyCircularBuffer(b); }
};
using BufferPtr = std::unique_ptr<tCircularBuffer, BufferDeleter>;

TEST(CircularBufferTest, RefusesWhatDoesNotFitOrIsNotThere) {
    BufferPtr b(CreateCircularBuffer(4));
    ASSERT_NE(b, nullptr);
    const unsigned char in[5] = {1, 2, 3, 4, 5};
    unsigned char out[5] = {};
    EXPECT_EQ(IsBufferEmpty(b.get()), 1);
    EXPECT_EQ(ReadBuffer(b.get(), out, 1), -1);
    EXPECT_EQ(FillBuffer(b.get(), in, 5), -1);
    EXPECT_EQ(IsBufferEmpty(b.get()), 1) << "a refused packet leaves nothing behind";

    EXPECT_EQ(FillBuffer(b.get(), in, 4), 4);
    // With 4 of 4 bytes held no room is left, so even a size of 0 counts as filled and not vacant.
    EXPECT_EQ(IsBufferSizeFilled(b.get(), 0), 1);
    EXPECT_EQ(IsBufferVacant(b.get(), 0), 0);
    EXPECT_EQ(FillBuffer(b.get(), in, 1), -1);
    EXPECT_EQ(ReadBuffer(b.get(), out, 5), -1);
    // Getting all 4 bytes here also shows that the refused read of 5 consumed nothing.
    EXPECT_EQ(ReadBuffer(b.get(), out, 4), 4);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4), std::vector<unsigned char>(in, in + 4));
    EXPECT_EQ(IsBufferVacant(b.get(), 0), 1);
}

TEST(CircularBufferTest, PacketsWrapAroundTheEnd) {
    BufferPtr b(CreateCircularBuffer(8));
    ASSERT_NE(b, nullptr);
    unsigned char* start = b->pucBufferStartPtr;
    const unsigned char six[6] = {10, 11, 12, 13, 14, 15};
    unsigned char out[8] = {};
    // Filling and draining 6 of 8 bytes moves both pointers to offset 6, so the next packet of 4
    // has to wrap.
    ASSERT_EQ(FillBuffer(b.get(), six, 6), 6);
    ASSERT_EQ(ReadBuffer(b.get(), out, 6), 6);
    EXPECT_EQ(GetWritePtr(b.get()), start + 6);

    // Write pointer at offset 6: two bytes at the end, two at the start.
    const unsigned char four[4] = {1, 2, 3, 4};
    ASSERT_EQ(FillBuffer(b.get(), four, 4), 4);
    EXPECT_EQ(start[6], 1);
    EXPECT_EQ(start[7], 2);
    EXPECT_EQ(start[0], 3);
    EXPECT_EQ(start[1], 4);
    EXPECT_EQ(GetWritePtr(b.get()), start + 2);
    ASSERT_EQ(ReadBuffer(b.get(), out, 4), 4);
    EXPECT_EQ(std::vector<unsigned char>(out, out + 4), std::vector<unsigned char>(four, four + 4));
    EXPECT_EQ(GetReadPtr(b.get()), start + 2);

    // A packet that ends exactly at the end of the storage sends the write pointer to the start.
    const unsigned char tail[6] = {20, 21, 22, 23, 24, 25};
    ASSERT_EQ(FillBuffer(b.get(), tail, 6), 6);
    EXPECT_EQ(GetWritePtr(b.get()), start);
    // The read starts at offset 2, and 2 + 6 = 8 is the capacity, so the read pointer wraps to 0
    // as well.
    ASSERT_EQ(ReadBuffer(b.get(), out, 6), 6);
    EXPECT_EQ(GetReadPtr(b.get()), start);
    EXPECT_EQ(IsBufferEmpty(b.get()), 1);
}

TEST(CircularBufferTest, FillZeroesEmptiesAndClears) {
    BufferPtr b(CreateCircularBuffer(4));
    ASSERT_NE(b, nullptr);
    const unsigned char in[3] = {7, 8, 9};
    ASSERT_EQ(FillBuffer(b.get(), in, 3), 3);
    // The result is the capacity, 4, not the 3 bytes held.
    EXPECT_EQ(FillZeroes(b.get()), 4);
    EXPECT_EQ(IsBufferEmpty(b.get()), 1);
    EXPECT_EQ(GetReadPtr(b.get()), b->pucBufferStartPtr);
    // This byte was 7, so a 0 shows the storage itself was cleared, not just the pointers reset.
    EXPECT_EQ(b->pucBufferStartPtr[0], 0);
    EXPECT_EQ(CreateCircularBuffer(-1), nullptr);
    EXPECT_EQ(FillBuffer(nullptr, in, 1), -1);
    EXPECT_EQ(ReadBuffer(b.get(), nullptr, 1), -1);
}

}  // namespace
