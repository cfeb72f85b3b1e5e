// Data blocks: the payload buffer's ownership, expiry and the type names.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "data_block.h"
#include "xelu_buffer.h"

namespace {

using android::StrongRef;

// Uses the largest possible clock value, so no later time could make a default block expire.
// Releasing a block that has no buffer must also be harmless.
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

// Follows the reference count. The allocation gives 1 and acquire() makes it 2; the block takes
// over the first without adding one, so onlyOwner() is false until releaseData() brings the count
// back to 1. A second releaseData() and then the destructor must leave it there, or the test's own
// reference would be lost.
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

    // The same hand-over without releaseData(), so the destructor alone has to return the
    // reference.
    xelu::Buffer* kept = xelu::Buffer::alloc(3);
    kept->acquire();
    { StrongRef<DataBlock> block(new DataBlock(kept, xelu::JsonParams(), 0, 0, 0)); }
    EXPECT_TRUE(kept->onlyOwner());  // the destructor gave the block's reference back
    kept->release(0);
}

// 1000 + 5000 puts the limit at 6000, which is still in time; 6001 is late. A clock earlier than
// the creation time does not expire a block, nor does any age when createTime is 0, as 1000000
// against a timeout of 5000 shows. NO_TIMEOUT holds even when now is that same value.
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

// The names reach the session log ("dtype"): "audio" and "text" are read back there
// (sess_info_logger_test), "none" above. Here: every type has a name of its own, and nothing else does.
TEST(DataBlock, EachTypeHasItsOwnNameAndOtherNumbersAreInvalid) {
    // insert() reports false for a name already present, which is how two types sharing a name are
    // caught. The loop relies on the type constants being consecutive; a type added after
    // TYPE_EVENT needs the upper bound moved here and below.
    std::set<std::string> names;
    for (int32_t type = DataBlock::TYPE_NONE; type <= DataBlock::TYPE_EVENT; ++type) {
        const std::string name = DataBlock::getDataTypeName(type);
        EXPECT_NE(name, "invalid") << type;
        EXPECT_FALSE(name.empty()) << type;
        EXPECT_TRUE(names.insert(name).second) << type << " shares the name " << name;
    }
    // The direct neighbours catch an off-by-one at either end, the extremes a missing lower or
    // upper bound.
    const int32_t others[] = {DataBlock::TYPE_NONE - 1, DataBlock::TYPE_EVENT + 1, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max()};
    for (int32_t type : others) {
        EXPECT_STREQ(DataBlock::getDataTypeName(type), "invalid") << type;
    }
}

// STATUS_BEGIN_END is a stream made of a single block, so both questions are true for it. The
// values just outside the range must answer false to both.
TEST(DataBlock, BeginAndEndOfAStreamByStatus) {
    struct Case {
        int32_t status;
        bool begins;
        bool ends;
    };
    const Case cases[] = {
        {DataBlock::STATUS_BEGIN, true, false},   {DataBlock::STATUS_CONTINUE, false, false},
        {DataBlock::STATUS_END, false, true},     {DataBlock::STATUS_BEGIN_END, true, true},
        {DataBlock::STATUS_BEGIN - 1, false, false}, {DataBlock::STATUS_BEGIN_END + 1, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isBeginStatus(c.status), c.begins) << c.status;
        EXPECT_EQ(isEndStatus(c.status), c.ends) << c.status;
    }
}

}  // namespace
