// Data blocks: the payload buffer's ownership, expiry and the type names.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "data_block.h"
#include "xelu_buffer.h"

namespace {

using android::StrongRef;

TEST(DataBlock, ADefaultBlockHasNothingAndNeverExpires) {
    StrongRef<DataBlock> block(new DataBlock());
    EXPECT_EQ(block->getData(), nullptr);
    EXPECT_EQ(block->getDataLen(), 0u);
    EXPECT_EQ(block->dataType, -1);
    EXPECT_STREQ(DataBlock::getDataTypeName(block->dataType), "none");
    EXPECT_TRUE(block->params.getJson().isNull());
    EXPECT_FALSE(block->isExpired(std::numeric_limits<int64_t>::max()));
    block->releaseData();
    EXPECT_EQ(block->getDataLen(), 0u);
}

TEST(DataBlock, TakesOverTheCallersBufferReferenceAndGivesItBackOnce) {
    xelu::Buffer* buffer = xelu::Buffer::alloc(5);
    ASSERT_NE(buffer, nullptr);
    memcpy(buffer->data(), "hello", 5);
    buffer->acquire();  // the test's own reference, to watch the count
    Json::Value params;
    params["stmid"] = "s1";
    {
        StrongRef<DataBlock> block(new DataBlock(buffer, xelu::JsonParams(params), 1, 7, 8));
        EXPECT_EQ(block->getDataLen(), 5u);
        EXPECT_EQ(memcmp(block->getData(), "hello", 5), 0);
        EXPECT_EQ(block->params.getString("stmid", ""), "s1");
        EXPECT_EQ(block->dataStatus, 1);
        EXPECT_EQ(block->msgArg1, 7);
        EXPECT_EQ(block->msgArg2, 8);
        EXPECT_EQ(block->dataType, -1);
        EXPECT_FALSE(buffer->onlyOwner());
        block->releaseData();
        EXPECT_TRUE(buffer->onlyOwner());
        block->releaseData();  // nothing left to give back
        EXPECT_EQ(block->getData(), nullptr);
        EXPECT_EQ(block->getDataLen(), 0u);
        EXPECT_TRUE(buffer->onlyOwner());
    }
    EXPECT_TRUE(buffer->onlyOwner());
    buffer->release(0);

    xelu::Buffer* kept = xelu::Buffer::alloc(3);
    kept->acquire();
    { StrongRef<DataBlock> block(new DataBlock(kept, xelu::JsonParams(), 0, 0, 0)); }
    EXPECT_TRUE(kept->onlyOwner());  // the destructor gave the block's reference back
    kept->release(0);
}

TEST(DataBlock, ExpiresOnlyStrictlyAfterItsTimeout) {
    struct Case {
        int64_t createTime;
        int64_t timeout;
        int64_t now;
        bool expired;
    };
    const int64_t never = DataBlock::NO_TIMEOUT;
    const Case cases[] = {
        {1000, 5000, 6000, false}, {1000, 5000, 6001, true},    {1000, 5000, 500, false},
        {0, 5000, 1000000, false}, {1000, never, never, false},
    };
    for (const Case& c : cases) {
        DataBlock block;
        block.createTime = c.createTime;
        block.timeout = c.timeout;
        EXPECT_EQ(block.isExpired(c.now), c.expired) << c.createTime << " + " << c.timeout << " at " << c.now;
    }
}

TEST(DataBlock, TypeNamesAndStatusTests) {
    const char* const names[] = {"none", "text", "audio", "image", "video", "event"};
    for (int type = -1; type <= 4; ++type) {
        EXPECT_STREQ(DataBlock::getDataTypeName(type), names[type + 1]);
    }
    for (int type : {5, -2, 1000}) {
        EXPECT_STREQ(DataBlock::getDataTypeName(type), "invalid");
    }
    const bool begin[] = {true, false, false, true};
    const bool end[] = {false, false, true, true};
    for (int status = 0; status < 4; ++status) {
        EXPECT_EQ(isBeginStatus(status), begin[status]) << status;
        EXPECT_EQ(isEndStatus(status), end[status]) << status;
    }
    EXPECT_FALSE(isBeginStatus(4));
    EXPECT_FALSE(isEndStatus(-1));
}

}  // namespace
