/*
 * Checks how result data and streamed results are held. A DataBundleHolder turns a map of texts
 * into the binaries of a bundle, and each MixedRstEntity in the stream test carries such a holder.
 * A StreamNlpRstEntity takes these entities one at a time, and the test asks after each addition
 * whether the stream is complete.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_util.h"
#include "result_entity.h"

namespace {

using android::StrongRef;
using xelu::DataBundleHolder;
using xelu::MixedRstEntity;
using xelu::StreamNlpRstEntity;

TEST(DataBundleHolderTest, ResultDataBecomeNulTerminatedBinaries) {
    StrongRef<DataBundleHolder> holder(
        new DataBundleHolder(std::map<std::string, std::string>{{"k", "abc"}, {"e", ""}}));
    int32_t length = 0;
    const char* data = holder->getBundle()->getBinary("k", &length);
    ASSERT_NE(data, nullptr);
    // The terminator counts: abc gives length 4 and the empty text gives 1.
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::string(data, 4), std::string("abc\0", 4));
    data = holder->getBundle()->getBinary("e", &length);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(length, 1);
    EXPECT_EQ(data[0], '\0');

    // The cast selects the pointer constructor. A holder given null has no bundle, unlike a
    // default one, whose bundle exists but has no entry k.
    StrongRef<DataBundleHolder> adoptsNull(new DataBundleHolder(static_cast<xelu::DataBundle*>(nullptr)));
    EXPECT_EQ(adoptsNull->getBundle(), nullptr);
    StrongRef<DataBundleHolder> empty(new DataBundleHolder());
    EXPECT_EQ(empty->getBundle()->getBinary("k", &length), nullptr);
}

TEST(StreamNlpRstEntityTest, CompletesWhenTheLastResultsCountIsReached) {
    struct Row {
        const char* name;
        std::vector<const char*> params;
        std::vector<bool> complete;  // after each addition
    };
    // In the first row the last result arrives second with rstid 3, so completion waits until
    // three results are in. A last result without an id completes the stream only when it is the
    // first one added.
    const std::vector<Row> rows = {
        {"last second of three", {"{}", R"({"lrst":"1","rstid":"3"})", "{}"}, {false, false, true}},
        {"last at once without id", {R"({"lrst":"true"})"}, {true}},
        {"no last result", {"{}", R"({"rstid":"2"})", "{}", "{}"}, {false, false, false, false}},
        {"last without id after one", {"{}", R"({"lrst":"1"})", "{}"}, {false, false, false}},
        {"lrst 0 is not last", {R"({"lrst":"0","rstid":"1"})"}, {false}},
        {"complete stays", {R"({"lrst":"1","rstid":"1"})", "{}"}, {true, true}},
        {"unreadable members", {R"({"lrst":[1],"rstid":{"a":1}})"}, {false}},
    };
    for (const Row& row : rows) {
        StrongRef<StreamNlpRstEntity> stream(new StreamNlpRstEntity());
        for (size_t i = 0; i < row.params.size(); ++i) {
            Json::Value params;
            ASSERT_TRUE(JsonUtil::parse(row.params[i], params));
            StrongRef<MixedRstEntity> entity(new MixedRstEntity("sid", "audio-1", "", "info", 0, 0, -1, true, params,
                                                                StrongRef<DataBundleHolder>(new DataBundleHolder())));
            stream->addResult(entity, params);
            EXPECT_EQ(stream->isComplete(), row.complete[i]) << row.name << " after " << i + 1;
        }
        // Results added after completion are kept too.
        EXPECT_EQ(stream->getResults().size(), row.params.size());
    }
}

}  // namespace
