// The wake-word adapter against the wake-word engine double: wake-up results, chunked writes, and
// the wake-word change with its resource ids, its file and its failures.
#include "ivw_corvane.h"

#include "board_folder.h"
#include "ivw_double.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <vector>

namespace {

// ---- Wake-up results ----

std::string Result(const std::string& fields) { return "{\"rlt\":[{\"sid\":\"ivw_handle_1\"," + fields + "}]}"; }

struct WakeCase {
    const char* sName;
    std::string sJson;
    int nResult;
    uint32_t nStart;
    uint32_t nDuration;
    int nScore;
    uint32_t nDoaWakeUp;
    uint32_t nDoaKickOff;
    int nIsWakeup;
    const char* sKeyword;
};

TEST(IvwCallBackWakeupTest, StoresTheResultAndItsFrameCounts) {
    const std::string longKeyword(100, 'k');
    const WakeCase cases[] = {
        // 600 ms from 1500 ms: 600 * 16 / 512 = 18.75 and 2100 * 16 / 512 = 65.6 frames, fractions dropped.
        {"plain", Result("\"istart\":150,\"iresid\":0,\"iduration\":60,\"ncm\":900,\"keyword\":\"derid\""), 0, 1500,
         600, 900, 18, 65, 1, "derid"},
        // Longer than 2 s: 62 frames; exactly 2 s: 2000 * 16 / 512 = 62.5, also 62.
        {"2010 ms", Result("\"istart\":0,\"iduration\":201,\"ncm\":700,\"keyword\":\"k\""), 0, 0, 2010, 700, 62, 62, 1,
         "k"},
        {"2000 ms", Result("\"istart\":0,\"iduration\":200,\"ncm\":700,\"keyword\":\"k\""), 0, 0, 2000, 700, 62, 62, 1,
         "k"},
        // 83 hours into the run: (300000000 + 600) * 16 / 512 = 9375018.75 frames, which 32-bit
        // arithmetic would have wrapped to 15782572.
        {"late", Result("\"istart\":30000000,\"iduration\":60,\"ncm\":800,\"keyword\":\"k\""), 0, 300000000, 600, 800,
         18, 9375018, 1, "k"},
        {"long keyword", Result("\"istart\":1,\"iduration\":1,\"ncm\":1,\"keyword\":\"" + longKeyword + "\""), 0, 10,
         10, 1, 0, 0, 1, "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"},
        // 62 ASCII letters and a 3-byte character: the character does not fit and goes whole.
        {"long UTF-8 keyword",
         Result("\"istart\":1,\"iduration\":1,\"ncm\":1,\"keyword\":\"" + longKeyword.substr(0, 62) + "\xE4\xBD\xA0\""),
         0, 10, 10, 1, 0, 0, 1, "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk"},
        // A missing field: -1, what came before it stored, no wake-up.
        {"no keyword", Result("\"istart\":150,\"iduration\":60,\"ncm\":900"), -1, 1500, 600, 900, 0, 0, 0, ""},
        {"no ncm", Result("\"istart\":150,\"iduration\":60"), -1, 1500, 600, 0, 0, 0, 0, ""},
        {"no iduration", Result("\"istart\":150"), -1, 1500, 0, 0, 0, 0, 0, ""},
        {"no istart", Result("\"iduration\":60"), -1, 0, 0, 0, 0, 0, 0, ""},
        {"empty rlt", "{\"rlt\":[]}", -1, 0, 0, 0, 0, 0, 0, ""},
        {"no rlt", "{\"other\":1}", -1, 0, 0, 0, 0, 0, 0, ""},
        {"not JSON", "{\"rlt\":[", -1, 0, 0, 0, 0, 0, 0, ""},
        {"keyword not text", Result("\"istart\":1,\"iduration\":1,\"ncm\":1,\"keyword\":5"), -1, 10, 10, 1, 0, 0, 0,
         ""},
    };
    for (const WakeCase& c : cases) {
        SCOPED_TRACE(c.sName);
        ivw_handle_t h = {};
        EXPECT_EQ(IvwCallBackWakeup(&h, c.sJson.c_str()), c.nResult);
        EXPECT_EQ(h.uStart, c.nStart);
        EXPECT_EQ(h.uduration, c.nDuration);
        EXPECT_EQ(h.nScore, c.nScore);
        EXPECT_EQ(h.DoaLenWakeUp, c.nDoaWakeUp);
        EXPECT_EQ(h.DoaLenKickOff, c.nDoaKickOff);
        EXPECT_EQ(h.isWakeup, c.nIsWakeup);
        EXPECT_STREQ(h.sKeyword, c.sKeyword);
    }
    EXPECT_EQ(IvwCallBackWakeup(nullptr, "{}"), -1);
}

// ---- Resource ids of the wake-word changes ----

TEST(IvwNextResIdsTest, TheFirstChangeStartsAt600And2500AndLaterOnesCountUpTo2400) {
    int keyword = 300;
    int content = 500;
    ASSERT_EQ(ivw_next_res_ids(300, &keyword, &content), 0);
    EXPECT_EQ(keyword, 600);
    EXPECT_EQ(content, 2500);
    ASSERT_EQ(ivw_next_res_ids(600, &keyword, &content), 0);
    EXPECT_EQ(keyword, 601);
    EXPECT_EQ(content, 2501);
    keyword = 2399;
    content = 4299;
    ASSERT_EQ(ivw_next_res_ids(2399, &keyword, &content), 0);
    EXPECT_EQ(keyword, 2400);
    EXPECT_EQ(content, 4300);
    EXPECT_EQ(ivw_next_res_ids(2400, &keyword, &content), -1);
    EXPECT_EQ(keyword, 2400);
    EXPECT_EQ(content, 4300);
}

// ---- The adapter on the engine double ----

class IvwAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ivw_double::Reset();
        pthread_mutex_init(&m_mutex, nullptr);
        ASSERT_EQ(ivw_init(), 0);
        for (int i = 0; i < IVW_INSTANCE_COUNT; ++i) {
            const std::string name = Sid(i);
            ASSERT_EQ(create_ivw_handle(&m_handles[i], name.c_str()), 0);
        }
    }
    void TearDown() override {
        ivw_double::Reset();
        pthread_mutex_destroy(&m_mutex);
    }

    static std::string Sid(int i) { return "ivw_handle_" + std::to_string(i + 1); }

    int Change(const std::string& keyword) {
        return update_ivw_instances(keyword.c_str(), m_handles, IVW_INSTANCE_COUNT, &m_mutex);
    }

    // Every instance runs with exactly these resource ids.
    ::testing::AssertionResult AllRunWith(const std::vector<int>& ids) {
        for (int i = 0; i < IVW_INSTANCE_COUNT; ++i) {
            std::vector<int> got = ivw_double::RunningIds(Sid(i));
            if (got != ids)
                return ::testing::AssertionFailure() << Sid(i) << " runs with " << ::testing::PrintToString(got);
        }
        return ::testing::AssertionSuccess();
    }

    std::vector<std::string> CallsSince(size_t n) {
        std::vector<std::string> calls = ivw_double::Calls();
        return std::vector<std::string>(calls.begin() + static_cast<long>(n), calls.end());
    }

    BoardFolder m_board;
    ivw_handle_t m_handles[IVW_INSTANCE_COUNT] = {};
    pthread_mutex_t m_mutex;
};

TEST_F(IvwAdapterTest, StartUpLoadsTheBoardFilesAndStartsTheInstancesOnThem) {
    const std::vector<std::string> calls = ivw_double::Calls();
    const std::vector<std::string> expected = {"init",
                                               "add 100 IVW_MLP mem 14",
                                               "add 200 IVW_FILLER mem 6",
                                               "add 300 IVW_KEYWORD mem 19",
                                               "create",
                                               "start ivw_handle_1 100 200 300",
                                               "create",
                                               "start ivw_handle_2 100 200 300",
                                               "create",
                                               "start ivw_handle_3 100 200 300"};
    EXPECT_EQ(calls, expected);
}

TEST_F(IvwAdapterTest, BlocksAreWrittenIn320ByteChunksEachFollowedByAResultQuery) {
    std::vector<char> audio(1024, 1);
    EXPECT_EQ(ivw_write(&m_handles[0], audio.data(), 1024), 0);
    EXPECT_EQ(ivw_double::WriteSizes(Sid(0)), (std::vector<int>{320, 320, 320, 64}));
    EXPECT_EQ(ivw_double::ResultQueries(Sid(0)), 4);
    EXPECT_EQ(ivw_write(&m_handles[1], audio.data(), 700), 0);
    EXPECT_EQ(ivw_double::WriteSizes(Sid(1)), (std::vector<int>{320, 320, 60}));
    // A refused write ends the block at once.
    ivw_double::LoadScript("fail wIvwWrite 10004 1 1\n");
    EXPECT_EQ(ivw_write(&m_handles[2], audio.data(), 1024), -1);
    EXPECT_EQ(ivw_double::WriteSizes(Sid(2)), (std::vector<int>{320}));
}

TEST_F(IvwAdapterTest, AScriptedWakeUpReachesTheInstanceRecordDuringTheWrite) {
    ivw_double::LoadScript("wake ivw_handle_2 2 150 60 900 derid\n");
    std::vector<char> audio(1024, 0);
    ASSERT_EQ(ivw_write(&m_handles[1], audio.data(), 1024), 0);
    EXPECT_EQ(m_handles[1].isWakeup, 0);
    ASSERT_EQ(ivw_write(&m_handles[1], audio.data(), 1024), 0);
    EXPECT_EQ(m_handles[1].isWakeup, 1);
    EXPECT_EQ(m_handles[1].uStart, 1500u);
    EXPECT_EQ(m_handles[1].nScore, 900);
    EXPECT_STREQ(m_handles[1].sKeyword, "derid");
}

TEST_F(IvwAdapterTest, WakeWordChangesCompileTheTextReplaceTheFileAndRestartTheInstances) {
    size_t n = ivw_double::Calls().size();
    ASSERT_EQ(Change("hello;nCM:700"), 0);
    const std::string compiled = ivw_double::CompiledKeyword("hello;nCM:700");
    const std::vector<std::string> expected = {"stop ivw_handle_1",
                                               "stop ivw_handle_2",
                                               "stop ivw_handle_3",
                                               "add 400 IVW_GRAM mem 7",
                                               "add 2500 IVW_CONTENT mem 14 dep 400 IVW_GRAM",
                                               "save 2500 IVW_CONTENT",
                                               "add 600 IVW_KEYWORD mem " + std::to_string(compiled.size()),
                                               "start ivw_handle_1 100 200 600 400 2500",
                                               "start ivw_handle_2 100 200 600 400 2500",
                                               "start ivw_handle_3 100 200 600 400 2500"};
    EXPECT_EQ(CallsSince(n), expected);
    EXPECT_EQ(m_board.Read("keyword.irf"), compiled);
    EXPECT_FALSE(m_board.Exists("keyword.irf.tmp"));

    ASSERT_EQ(Change("again"), 0);
    EXPECT_TRUE(AllRunWith({100, 200, 601, 400, 2501}));
    EXPECT_EQ(m_board.Read("keyword.irf"), ivw_double::CompiledKeyword("again"));
}

// Each failure: the answer is -1, the instances run again on the keyword they had, the keyword
// file is the old one, nothing this change loaded stays loaded, and the next change takes the same
// ids again: only changes that took effect use ids up.
TEST_F(IvwAdapterTest, AFailedChangeKeepsTheOldKeywordRunningAndItsFile) {
    ASSERT_EQ(Change("first"), 0);  // ids 600 / 2500
    const std::string before = m_board.Read("keyword.irf");
    const char* scripts[] = {
        "fail wIvwResourceSave 60011 0 1\n",  // the engine cannot compile the text
        "fail wIvwResourceAdd 60011 2 1\n",   // it refuses the compiled keyword
        "fail wIvwResourceAdd 60011 1 1\n",   // it refuses the text
        "fail wIvwStart 10005 0 1\n",         // an instance refuses the new resources
        "fail wIvwStop 10004 1 1\n",          // the second instance refuses to stop
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        ivw_double::LoadScript(script);
        EXPECT_EQ(Change("refused"), -1);
        EXPECT_TRUE(AllRunWith({100, 200, 600, 400, 2500}));
        EXPECT_EQ(m_board.Read("keyword.irf"), before);
        EXPECT_FALSE(m_board.Exists("keyword.irf.tmp"));
        EXPECT_FALSE(ivw_double::HasResource(2501, "IVW_CONTENT"));
        EXPECT_FALSE(ivw_double::HasResource(601, "IVW_KEYWORD"));
    }
    ASSERT_EQ(Change("last"), 0);
    EXPECT_TRUE(AllRunWith({100, 200, 601, 400, 2501}));
    EXPECT_EQ(m_board.Read("keyword.irf"), ivw_double::CompiledKeyword("last"));
}

// The limit of 1801 changes counts changes that took effect: more failed attempts than that leave
// every change still to be made.
TEST_F(IvwAdapterTest, FailedChangesDoNotUseUpTheChangesLeft) {
    ASSERT_EQ(Change("first"), 0);
    ivw_double::LoadScript("fail wIvwResourceSave 60011 0 1900\n");
    for (int i = 0; i < 1900; ++i) ASSERT_EQ(Change("refused"), -1) << i;
    ivw_double::LoadScript("");
    ASSERT_EQ(Change("second"), 0);
    EXPECT_TRUE(AllRunWith({100, 200, 601, 400, 2501}));
}

// A text with a control character (0x01 is also what an escaped NUL of a request becomes) is
// refused before any instance stops.
TEST_F(IvwAdapterTest, AKeywordTextWithAControlCharacterIsRefusedBeforeAnythingStops) {
    for (const char* text : {"a\x01"
                             "b",
                             "\x01", "hello\n", "tab\there", "del\x7f"}) {
        SCOPED_TRACE(text);
        const size_t n = ivw_double::Calls().size();
        EXPECT_EQ(Change(text), -1);
        EXPECT_TRUE(CallsSince(n).empty());
        EXPECT_TRUE(AllRunWith({100, 200, 300}));
    }
    EXPECT_EQ(m_board.Read("keyword.irf"), BoardFolder::kKeyword);
}

TEST_F(IvwAdapterTest, AFailedFirstChangeRestartsTheInstancesOnTheStartUpResources) {
    ivw_double::LoadScript("fail wIvwResourceSave 60011 0 1\n");
    EXPECT_EQ(Change("refused"), -1);
    EXPECT_TRUE(AllRunWith({100, 200, 300}));
    EXPECT_EQ(m_board.Read("keyword.irf"), BoardFolder::kKeyword);
    // The retry takes the first change's ids again: nothing of the failed one is left under them.
    ASSERT_EQ(Change("retried"), 0);
    EXPECT_TRUE(AllRunWith({100, 200, 600, 400, 2500}));
    EXPECT_EQ(m_board.Read("keyword.irf"), ivw_double::CompiledKeyword("retried"));
}

TEST(IvwAdapterStartTest, ARefusedBaseResourceFailsTheStart) {
    BoardFolder board;
    ivw_double::Reset();
    ivw_double::LoadScript("fail wIvwResourceAdd 60011 1 1\n");  // the filler
    EXPECT_EQ(ivw_init(), -1);
    ivw_double::Reset();
    ivw_double::LoadScript("fail wIvwInitialize 10008\n");
    EXPECT_EQ(ivw_init(), -1);
    ivw_double::Reset();
}

}  // namespace
