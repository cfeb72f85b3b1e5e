/*
 * Checks the process-wide parameter store and the JsonParams objects that parse and hold its
 * values. Configuration goes in as JSON text through ParamsManager::setParams() and comes back as
 * section text or as typed values with a caller's default. The store is static, so what one call
 * sets is what the next one finds, and the tests depend on that order. The JsonParams tests work
 * on local objects instead and cover renaming, removal and unreadable members.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "identifiers.h"
#include "json_util.h"
#include "parse_json.h"
#include "params_manager.h"

namespace {

using xelu::JsonParams;

// Each test runs in a process of its own, so this one sees the store as the library loaded it.
TEST(ParamsStoreTest, MergeSectionBeforeAnyConfigurationCreatesNothing) {
    // Before the first setParams() there is no store to merge into, so the call fails and the
    // section reads as "null". Once any configuration has been set, even for another section, the
    // same merge creates the section.
    EXPECT_FALSE(ParamsManager::mergeSection("tmp_audioparams", parseJson(R"({"k":"v"})")));
    EXPECT_EQ(ParamsManager::getSectionJson("tmp_audioparams"), "null");
    EXPECT_TRUE(ParamsManager::setParams(R"({"login":{"appid":"a1"}})"));
    EXPECT_TRUE(ParamsManager::mergeSection("tmp_audioparams", parseJson(R"({"k":"v"})")));
    EXPECT_EQ(ParamsManager::getSectionJson("tmp_audioparams"), R"({"k":"v"})");
}

TEST(ParamsStoreTest, SetsMergeReplaceOrEmptySections) {
    ASSERT_TRUE(ParamsManager::setParams(R"({"login":{"appid":"a1"},"userparams":{"x":"1"},"vad":{"vad_eos":"300"}})"));
    // The second set shows three behaviours: login keeps appid and gains uid, userparams is
    // replaced so that x is gone, and the empty vad object clears that section, so vad_eos falls
    // back to the default.
    ASSERT_TRUE(ParamsManager::setParams(R"({"login":{"uid":"u1"},"userparams":{"y":"2"},"vad":{}})"));
    EXPECT_EQ(ParamsManager::getSectionJson("login"), R"({"appid":"a1","uid":"u1"})");
    EXPECT_EQ(ParamsManager::getAppId(), "a1");
    EXPECT_EQ(ParamsManager::getUid(), "u1");
    EXPECT_EQ(ParamsManager::getSectionJson("userparams"), R"({"y":"2"})");
    EXPECT_EQ(ParamsManager::getString("vad", "vad_eos", "dflt"), "dflt");
    EXPECT_TRUE(ParamsManager::getBool("vad", "vad_enable", true));
    EXPECT_EQ(ParamsManager::getSectionJson("absent"), "null");
    // The identifiers' session ids read the application id from the store.
    std::string chid;
    EXPECT_NE(makeChidSid("audio-1", 1, chid).find("a1"), std::string::npos);
}

TEST(ParamsStoreTest, TypedReadsUseTheTextFormAndTheCallersDefault) {
    ASSERT_TRUE(ParamsManager::setParams(R"({"t":{"f":"false","z":"0","e":"","s":"12abc","x":"abc","n":16000,
        "jf":false,"j0":0,"r":1.5,"arr":[1],"obj":{"a":1},"eo":{},"nul":null}})"));
    struct BoolRow {
        const char* key;
        bool dflt;
        bool expected;
    };
    // Values are judged by their text: "0" and the empty text are false, while other text is true,
    // including "false" and a JSON false. A missing key, null, an array or an empty object gives
    // the caller's default.
    for (const BoolRow& row : std::vector<BoolRow>{{"f", false, true},
                                                   {"z", true, false},
                                                   {"e", true, false},
                                                   {"jf", false, true},
                                                   {"j0", true, false},
                                                   {"missing", true, true},
                                                   {"eo", true, true},
                                                   {"nul", true, true},
                                                   {"arr", true, true}}) {
        EXPECT_EQ(ParamsManager::getBool("t", row.key, row.dflt), row.expected) << row.key;
    }
    struct IntRow {
        const char* key;
        int expected;
    };
    // Leading digits count, so "12abc" is 12 and 1.5 is 1, while text without them is 0 and not
    // the default. The default of -7 appears only for a missing key or a container.
    for (const IntRow& row : std::vector<IntRow>{{"s", 12},
                                                 {"x", 0},
                                                 {"n", 16000},
                                                 {"e", 0},
                                                 {"r", 1},
                                                 {"missing", -7},
                                                 {"arr", -7},
                                                 {"obj", -7},
                                                 {"eo", -7}}) {
        EXPECT_EQ(ParamsManager::getInt("t", row.key, -7), row.expected) << row.key;
    }
    struct StringRow {
        const char* key;
        const char* expected;
    };
    // An empty string is a value and is returned as such. Only missing keys and containers give
    // the default.
    for (const StringRow& row : std::vector<StringRow>{
             {"n", "16000"}, {"jf", "false"}, {"e", ""}, {"eo", "d"}, {"obj", "d"}, {"arr", "d"}, {"missing", "d"}}) {
        EXPECT_EQ(ParamsManager::getString("t", row.key, "d"), row.expected) << row.key;
    }
    // Writing to an unknown section creates it.
    ParamsManager::putString("new", "k", "v");
    EXPECT_EQ(ParamsManager::getString("new", "k", ""), "v");
}

TEST(ParamsStoreTest, RefusedConfigurationLeavesTheStoreUntouched) {
    ASSERT_TRUE(ParamsManager::setParams(R"({"login":{"appid":"a1"}})"));
    // In the last row speech is well formed and login is not. The whole text is refused, so speech
    // must still be absent afterwards: nothing is stored before every section has been checked.
    for (const char* text : {"", "{bad", "[1,2]", "\"text\"", R"({"login":"x"})", R"({"login":5})",
                             R"({"speech":{"k":"v"},"login":[1]})"}) {
        EXPECT_FALSE(ParamsManager::setParams(text)) << text;
    }
    EXPECT_EQ(ParamsManager::getSectionJson("login"), R"({"appid":"a1"})");
    EXPECT_EQ(ParamsManager::getSectionJson("speech"), "null");
}

TEST(ParamsStoreTest, ConcurrentSetsAndReadsSeeWholeValues) {
    ASSERT_TRUE(ParamsManager::setParams(R"({"s":{"k":"0"}})"));
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kRounds; ++i) {
                // The thread is in the thousands and the round in the rest, so thread 3 in round 7
                // writes 3007. Any value read by any thread must leave a remainder below 200, and
                // -1 would mean that the key was missing for a moment.
                std::string value = std::to_string(t * 1000 + i);
                ParamsManager::setParams(R"({"s":{"k":")" + value + R"("},"tmp":{}})");
                // Merging and taking tmp adds and removes a section while other threads read s.
                ParamsManager::mergeSection("tmp", Json::Value(Json::objectValue));
                int read = ParamsManager::getInt("s", "k", -1);
                EXPECT_TRUE(read >= 0 && read % 1000 < kRounds) << read;
                ParamsManager::takeSection("tmp");
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Which thread writes last is open, but the final write must be some thread's last round, so
    // the remainder is 199.
    EXPECT_EQ(ParamsManager::getInt("s", "k", -1) % 1000, kRounds - 1);
}

TEST(ParamsStoreTest, ParseKeyValuesTrimsKeysAndKeepsValues) {
    // Here the separator is plain text. "c" has no "=" and is dropped, and the key " b " is
    // trimmed while its value keeps the leading space.
    JsonParams plain = ParamsManager::parseKeyValues("a=1, b = 2,c", ",", false);
    EXPECT_EQ(JsonUtil::toString(plain.getJson()), R"({"a":"1","b":" 2"})");
    // A comma separates parameters only where a key and "=" follow, so values may hold commas.
    JsonParams regexp = ParamsManager::parseKeyValues("data_type=audio,sample_rate=16000, rzt.tag=x,y,w",
                                                      ",( )*([0-9a-zA-Z_]|\\.|:|_)+=", true);
    // The commas in "x,y,w" stay because no key and "=" follow them. The members are compared in
    // alphabetical order, which is how jsoncpp keeps them, and not in input order.
    EXPECT_EQ(JsonUtil::toString(regexp.getJson()), R"({"data_type":"audio","rzt.tag":"x,y,w","sample_rate":"16000"})");
}

TEST(JsonParamsTest, PutsRemovesAndRenames) {
    JsonParams params;
    params.putString("k", "old", false);
    // With false as the last argument a put does not replace an existing value.
    params.putString("k", "new", false);
    EXPECT_EQ(params.getString("k", ""), "old");
    params.putString("k", "new", true);
    EXPECT_EQ(params.getString("k", ""), "new");

    params.putString("empty", "", true);
    params.putValue("eo", Json::Value(Json::objectValue), true);
    params.putValue("nul", Json::Value(), true);
    EXPECT_TRUE(params.hasKey("nul"));
    EXPECT_TRUE(params.remove("empty"));
    // A false result does not prove that the key was absent: hasKey() has just found the null
    // member, yet removing it reports false, as does removing the empty object.
    EXPECT_FALSE(params.remove("eo"));
    EXPECT_FALSE(params.remove("nul"));
    EXPECT_FALSE(params.remove("missing"));
    EXPECT_FALSE(params.hasKey("eo"));

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"data_status", "dts"},  {"data_type", "dtype"}, {"data_format", "dtf"},   {"data_encoding", "dte"},
        {"data_source", "dsrc"}, {"stream_id", "stmid"}, {"associate_id", "asid"}, {"client_timestamp", "ctimestamp"},
        {"event_id", "evid"}};
    ASSERT_EQ(xelu::keys::RENAME_PAIR_COUNT, 9);
    JsonParams block;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(xelu::keys::RENAME_TABLE[i], expected[i]) << i;
        block.putString(expected[i].first, "v" + std::to_string(i), true);
    }
    // The short name of data_format is already taken here. Renaming overwrites it, so the loop
    // below expects "v2" and not "mine".
    block.putString("dtf", "mine", true);
    block.renameToShortKeys();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FALSE(block.hasKey(expected[i].first));
        EXPECT_EQ(block.getString(expected[i].second, ""), "v" + std::to_string(i));
    }
    // A null table is ignored even with a count of 9, so the nine short names remain.
    block.renameKeys(nullptr, 9);
    EXPECT_EQ(block.getJson().size(), 9u);
}

TEST(JsonParamsTest, UnreadableMembersGiveTheDefaultWithoutThrowing) {
    JsonParams params(parseJson(R"({"arr":[1,2],"obj":{"a":"b"},"s":"x","n":"42","big":"9000000000"})"));
    EXPECT_EQ(params.getString("arr", "d"), "d");
    // Unlike ParamsManager::getString(), this returns an object as its JSON text; an array still
    // gives the default.
    EXPECT_EQ(params.getString("obj", "d"), R"({"a":"b"})");
    EXPECT_EQ(params.getInt("arr", -1), -1);
    EXPECT_EQ(params.getInt("obj", -1), -1);
    // 9000000000 does not fit into 32 bits, so this shows that the value is read at full width.
    EXPECT_EQ(params.getInt64("big", 0), 9000000000LL);
    EXPECT_EQ(params.getLong("n", 0), 42);
    EXPECT_FLOAT_EQ(params.getFloat("s", 2.5f), 2.5f);
    // Taking removes the member even when it cannot be read as a string and the default is
    // returned.
    EXPECT_EQ(params.takeString("obj", "d"), "d");
    EXPECT_FALSE(params.hasKey("obj"));
    EXPECT_EQ(params.takeInt64("n", 0), 42);
    EXPECT_FALSE(params.hasKey("n"));

    // Params over a value that is not an object: nothing is present, a put makes it an object.
    JsonParams scalar(Json::Value("text"));
    EXPECT_FALSE(scalar.hasKey("a"));
    EXPECT_EQ(scalar.getInt("a", 3), 3);
    EXPECT_FALSE(scalar.remove("a"));
    scalar.putInt("a", 1, false);
    EXPECT_EQ(scalar.getInt("a", 0), 1);
}

TEST(JsonParamsTest, HolderOwnsItsParams) {
    // The holder receives a raw pointer and the test deletes nothing itself. A null pointer is
    // accepted and handed back as null.
    android::StrongRef<xelu::JsonParamsHolder> holder(
        new xelu::JsonParamsHolder(new JsonParams(parseJson(R"({"a":"1"})"))));
    EXPECT_EQ(holder->getParams()->getString("a", ""), "1");
    android::StrongRef<xelu::JsonParamsHolder> empty(new xelu::JsonParamsHolder(nullptr));
    EXPECT_EQ(empty->getParams(), nullptr);
}

}  // namespace
