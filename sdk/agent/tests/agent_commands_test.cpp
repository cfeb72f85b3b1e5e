// The agent's commands, one table: what the application sends, the events it then sees, and what
// reached the loopback cloud (up-channel blocks, HTTP requests) or the audio path.
#include <functional>

#include "agent_fixture.h"

namespace {

using M = xelu::IXELUMessage;

// Audio handed on by the scheduler, as the speech module would receive it.
struct AudioCall {
    // A copy, because stopWriteData() releases its buffer as soon as the tap has returned.
    std::string bytes;
    std::string dataType;
    // 0 for written data, 2 for the block that ends the stream.
    int status;
    int arg1;
    int arg2;
};

struct Context {
    AgentFixture& f;
    // Filled by the tap on the scheduler's thread and not locked, so rows read it only after the
    // test has drained the queue.
    std::vector<AudioCall>& audio;
    android::StrongRef<xelu::XELUScheduler> scheduler;
    std::size_t logFrom;  // log lines before the row
};

struct Row {
    // Also becomes the test's name in the suite, so it must be unique and made of letters, digits
    // and underscores only.
    const char* name;
    std::function<void(Context&)> drive;
    std::vector<std::string> events;  // "type arg1 arg2[ info]" in order, drain answers left out
    // Runs after the events were compared. Null where the events already say everything.
    std::function<void(Context&)> check;
};

// The params JSON of the up-channel block of a stream whose id starts with prefix; waits for it.
Json::Value blockParams(AgentFixture& f, const std::string& prefix, std::string* streamId = nullptr) {
    // Walks through the blocks in order of arrival, waiting for the nth before looking at it. It
    // gives up when a wait times out or after 49 blocks, so an unrelated block in front does no
    // harm.
    for (std::size_t n = 1; n < 50; ++n) {
        if (!f.up.waitMessages(n, kAgentWaitMs)) {
            break;
        }
        const std::vector<XELUDataMsg::XELUCSMsg> messages = f.up.messages();
        if (messages.size() < n) {
            continue;
        }
        const XELUDataMsg::XELUCSMsg& m = messages[n - 1];
        const std::string id = m.muploadrequest().mdata().mstreaminfo().mstreamid();
        // An empty prefix matches any id and so picks the first block that arrived.
        if (id.compare(0, prefix.size(), prefix) == 0) {
            if (streamId != nullptr) {
                *streamId = id;
            }
            Json::Value params;
            const auto& upload = m.muploadrequest().muploadparams();
            const auto found = upload.find("params");
            JsonUtil::parse(found != upload.end() ? found->second : std::string(), params);
            // The content is added to the params under a key of its own, so a row can check both
            // through one value.
            params["_content"] = m.muploadrequest().mdata().mcontent().mcontentdata();
            return params;
        }
    }
    // Marks the test as failed but lets it run on. The null value returned gives null for every
    // member asked of it, so the checks that follow fail instead of crashing.
    ADD_FAILURE() << "no block of " << prefix << " reached the service";
    return Json::Value();
}

// Counts requests whose target contains the text. A shorter text therefore also counts the
// requests that a longer one would match.
int countRequests(AgentFixture& f, const std::string& text) {
    int n = 0;
    for (const cloudsim::HttpRequest& r : f.fixture->server->requests()) {
        n += r.target.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// The table is a static inside a function because the suite is instantiated while static objects
// are being set up: the first call builds it, whichever comes first. Both the test and the naming
// function index the same table.
const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"WriteWithoutParams",
         [](Context& c) { c.f.send(M::CMD_WRITE, 0, 0, "", "abc"); },
         {"2 10106 0 empty write data params."},
         nullptr},

        {"TextWhileNotWorking",
         [](Context& c) { c.f.send(M::CMD_WRITE, 0, 0, "data_type=text", "hello"); },
         {"2 21022 0 XELU not working, please wakeup first."},
         nullptr},

        {"AudioWriteAndStopWriteReachTheAudioPath",
         [](Context& c) {
             // The interact mode travels with the audio, so this write also has to change the
             // scheduler's mode, which the check reads back at the end.
             c.f.send(M::CMD_WRITE, 1, 2, "data_type=audio,sample_rate=16000,interact_mode=oneshot", "pcm");
             c.f.send(M::CMD_STOP_WRITE, 3, 4, "data_type=audio");
             // These two stops name no audio, so they must not reach the tap. The check proves it
             // by expecting just two calls for the four commands.
             c.f.send(M::CMD_STOP_WRITE, 5, 6, "");
             c.f.send(M::CMD_STOP_WRITE, 5, 6, "data_type=text");
         },
         {},
         [](Context& c) {
             // Has to be an ASSERT: it leaves the check before the entries below are indexed.
             ASSERT_EQ(c.audio.size(), 2u);
             EXPECT_EQ(c.audio[0].bytes, "pcm");
             EXPECT_EQ(c.audio[0].dataType, "audio");
             EXPECT_EQ(c.audio[0].status, 0);
             EXPECT_EQ(c.audio[0].arg1, 1);
             // The end block is pure silence of a fixed size and contains nothing of what was
             // written before.
             EXPECT_EQ(c.audio[1].bytes, std::string(1280, '\0'));
             EXPECT_EQ(c.audio[1].status, 2);
             EXPECT_EQ(c.audio[1].arg1, 3);
             EXPECT_EQ(c.audio[1].arg2, 4);
             EXPECT_EQ(c.scheduler->getInteractMode(), "oneshot");
         }},

        {"QueryParamsAnswersWithTheSectionOrNull",
         [](Context& c) {
             c.f.send(M::CMD_QUERY_PARAMS, 0, 0, R"({"params_type":"interact"})");
             // An unknown section is still answered, with null, unlike the malformed queries
             // below, which get no event.
             c.f.send(M::CMD_QUERY_PARAMS, 0, 0, R"({"params_type":"nosuch"})");
             // Each text fails at a different step of queryParams(): the parse, the test for empty
             // text, the missing member, the empty type, and an array where an object is needed.
             for (const char* bad : {"not json", "", "{}", R"({"params_type":""})", "[1]"}) {
                 c.f.send(M::CMD_QUERY_PARAMS, 0, 0, bad);
             }
         },
         {"8 25 0 {\"interact_timeout\":\"20000\"}", "8 25 0 null"},
         nullptr},

        {"StopRemovesWhatIsQueuedBehindIt",
         [](Context& c) {
             // Blocks the listener inside the next event and with it the scheduler's thread, which
             // delivers that event. What is sent until release() is thereby sure to be queued.
             c.f.listener.holdNext();
             c.f.send(M::CMD_GET_STATE);
             // Without this wait the thread might not be held yet, and CMD_STOP could run before
             // the later commands are queued behind it.
             ASSERT_TRUE(c.f.listener.waitHeld());
             c.f.send(M::CMD_STOP);
             c.f.send(M::CMD_START);
             c.scheduler->notifyError(12345, "queued", nullptr);
             c.f.send(M::CMD_QUERY_PARAMS, 0, 0, R"({"params_type":"interact"})");
             c.f.listener.release();
             // Waits for the state event of the stop. Anything sent before CMD_STOP has run would
             // be cleared with the rest, so the final drain may only begin after this.
             ASSERT_TRUE(c.f.listener.waitFor(3, 1));
         },
         {"3 2 0", "3 1 0"},
         [](Context& c) {
             // Asks for the state once more. Had the queued CMD_START survived, the last state
             // event would no longer be "3 1 0".
             c.f.send(M::CMD_GET_STATE);
             c.f.drain();
             std::string last;
             for (const SeenEvent& e : c.f.listener.events()) {
                 if (e.type == 3) {
                     last = e.text();
                 }
             }
             EXPECT_EQ(last, "3 1 0");
             EXPECT_EQ(c.f.listener.count(2, 12345), 0u);
         }},

        {"UnknownCommandTypesDoNothing",
         [](Context& c) {
             // A mix of zero, negative, very large and in-between numbers, each sent with valid
             // audio params and data. If one were wrongly treated as a write, the tap would show
             // it.
             for (int type : {0, 11, 12, 26, 28, 1000, -3}) {
                 c.f.send(type, 1, 1, "data_type=audio", "x");
             }
         },
         {},
         [](Context& c) {
             const std::vector<LoggedLine> lines = c.f.sink->lines();
             // Starts behind the lines logged while the agent was being created.
             for (std::size_t i = c.logFrom; i < lines.size(); ++i) {
                 const LoggedLine& line = lines[i];
                 if (line.tag != "XELUScheduler") {
                     continue;
                 }
                 // The one command line allowed is that of the queries sent by draining; rfind()
                 // with position 0 tests whether the text starts with the name.
                 EXPECT_EQ(line.text.rfind("CMD_QUERY_PARAMS", 0), 0u) << line.text;
             }
             EXPECT_TRUE(c.audio.empty());
         }},

        {"CleanDialogHistoryUploadsAnEventWithoutData",
         [](Context& c) { c.f.send(M::CMD_CLEAN_DIALOG_HISTORY); },
         {},
         [](Context& c) {
             std::string id;
             const Json::Value p = blockParams(c.f, "event-", &id);
             EXPECT_EQ(id.rfind("event-", 0), 0u);
             EXPECT_EQ(p["event_only"], "1");
             EXPECT_EQ(p["dtype"], "null");
             EXPECT_EQ(p["dts"], "3");
             EXPECT_EQ(p["status"]["event"]["name"], "cmd");
             EXPECT_EQ(p["status"]["event"]["operation"]["name"], "clean_history");
             EXPECT_EQ(p["status"]["event"]["source"], "sdk");
             // Both states are "ready" because cleanDialogHistory() passes the present state
             // twice.
             EXPECT_EQ(p["status"]["state"]["name"], "ready");
             EXPECT_EQ(p["status"]["state"]["last_state"], "ready");
         }},

        {"SyncWithParamsThatAreNotJson",
         [](Context& c) { c.f.send(M::CMD_SYNC, 0, 0, "{bad", "data"); },
         {"8 13 10106 sync data: params invalid json format."},
         [](Context& c) {
             for (const SeenEvent& e : c.f.listener.events()) {
                 // 13 is the sync command's number in the answer event, so answers to other
                 // commands are skipped.
                 if (e.arg1 == 13) {
                     // Params that could not be parsed leave the answer without a tag. In the next
                     // row the params are valid and only the data is bad, so its answer carries
                     // the tag and the type.
                     EXPECT_EQ(e.syncDtype, 0);
                     EXPECT_EQ(e.tag, "");
                 }
             }
         }},

        {"SyncOfSchemaDataThatIsNotJson",
         [](Context& c) { c.f.send(M::CMD_SYNC, 3, 0, R"({"tag":"t1"})", "nope"); },
         {"8 13 10107 sync data error: invalid data json format."},
         [](Context& c) {
             for (const SeenEvent& e : c.f.listener.events()) {
                 if (e.arg1 == 13) {
                     EXPECT_EQ(e.syncDtype, 3);
                     EXPECT_EQ(e.tag, "t1");
                 }
             }
         }},

        {"SyncOfUserDataWithOnlyDictationDataStoresIt",
         [](Context& c) { c.f.send(M::CMD_SYNC, 5, 0, "", R"({"iat_user_data":{"w":["a"]}})"); },
         {},
         [](Context& c) {
             // With only iat_user_data present, the inner object ends up as text in the audio
             // params and the row sees no event.
             EXPECT_EQ(ParamsManager::getString("audioparams", "rec_user_data", ""), R"({"w":["a"]})");
             EXPECT_EQ(c.f.sink->count("sync data="), 0);
         }},

        {"SyncOfStatusDataGoesUpTheChannel",
         [](Context& c) { c.f.send(M::CMD_SYNC, 0, 0, "", "status-text"); },
         {},
         [](Context& c) {
             // The empty prefix takes the first block, whatever its stream id; only the content
             // matters here.
             const Json::Value p = blockParams(c.f, "");
             EXPECT_NE(p["_content"].asString().find("status-text"), std::string::npos) << JsonUtil::toString(p);
         }},

        {"SchemaQuerySendsTheSidAndNothingWithoutOne",
         [](Context& c) {
             c.f.send(M::CMD_QUERY_SYNC_STATUS, 3, 0, R"({"nosid":1})");
             // Makes sure the first query has been handled, so that its log line can be counted
             // before the second one is sent.
             c.f.drain();
             EXPECT_EQ(c.f.sink->count("schema query params does not have sid."), 1);
             c.f.send(M::CMD_QUERY_SYNC_STATUS, 3, 0, R"({"sid":"s9"})");
         },
         {},
         [](Context& c) {
             const std::size_t before = c.f.fixture->server->requests().size();
             // The HTTP request may come after the scheduler's queue is drained, so this polls for
             // it. Other requests can arrive first; each round therefore waits for one more than
             // the round before, up to 100 rounds.
             for (int i = 0; countRequests(c.f, "pkgresult") == 0 && i < 100; ++i) {
                 c.f.fixture->server->waitRequests(before + 1 + static_cast<std::size_t>(i), 200);
             }
             EXPECT_EQ(countRequests(c.f, "type=pkgresult&csid=s9"), 1);
             // Together with the line above this shows that the query without a sid sent no
             // request.
             EXPECT_EQ(countRequests(c.f, "pkgresult"), 1);
         }},

        {"QueryWithParamsThatAreNotJson",
         [](Context& c) { c.f.send(M::CMD_QUERY_SYNC_STATUS, 1, 0, "nope"); },
         {"8 24 10106 query sync: params invalid json format."},
         nullptr},

        {"SynthesisWithoutText",
         [](Context& c) {
             c.f.send(M::CMD_TTS, 1, 0, "");
             // Missing data and zero-length data have to give the same error, hence the two equal
             // events. The last two commands, a cancel with nothing to cancel and an unknown
             // action, stay silent.
             c.f.send(M::CMD_TTS, 1, 0, "", "", true);
             c.f.send(M::CMD_TTS, 4, 0, "");
             c.f.send(M::CMD_TTS, 2, 0, "");
         },
         {"2 10602 0 TTS text is empty!", "2 10602 0 TTS text is empty!"},
         nullptr},

        {"StartRecordMergesAudioParamsForTheNextBlock",
         [](Context& c) {
             // Params of another type must not be merged, so x has to be missing from the section
             // afterwards.
             c.f.send(M::CMD_START_RECORD, 0, 0, "data_type=text,x=1");
             c.f.send(M::CMD_START_RECORD, 0, 0, "data_type=audio,sample_rate=8000");
         },
         {},
         [](Context&) {
             const Json::Value tmp = ParamsManager::getSection("tmp_audioparams");
             EXPECT_EQ(tmp["sample_rate"], "8000") << JsonUtil::toString(tmp);
             EXPECT_FALSE(tmp.isMember("data_type")) << JsonUtil::toString(tmp);
             EXPECT_FALSE(tmp.isMember("x")) << JsonUtil::toString(tmp);
         }},

        {"ParamsThatAreNeitherItemsNorJsonChangeNothing",
         [](Context& c) {
             // None of these yields a data_type item, not even the JSON object, since commands
             // expect key=value text. They are not empty either, so CMD_WRITE does not report
             // 10106.
             for (const char* bad : {"garbage", ",,,===", "=", "data_type", "{\"data_type\":\"text\"}"}) {
                 c.f.send(M::CMD_WRITE, 0, 0, bad, "x");
                 c.f.send(M::CMD_STOP_WRITE, 0, 0, bad);
                 c.f.send(M::CMD_START_SAVE, 0, 0, bad);
                 c.f.send(M::CMD_START_RECORD, 0, 0, bad);
                 c.f.send(M::CMD_SET_PARAMS, 0, 0, bad);
             }
         },
         {},
         [](Context& c) {
             EXPECT_TRUE(c.audio.empty());
             // The value the test body set at creation must survive the unusable CMD_SET_PARAMS.
             EXPECT_EQ(ParamsManager::getString("interact", "interact_timeout", ""), "20000");
         }},
    };
    return table;
}

// The parameter is an index into rows().
class AgentCommandTest : public ::testing::TestWithParam<std::size_t> {};

// Gives each row an agent of its own. The row sends its commands, the queue is drained, and then
// the events and the row's own check are evaluated.
TEST_P(AgentCommandTest, Row) {
    const Row& row = rows()[GetParam()];
    AgentFixture f;
    Json::Value extra(Json::objectValue);
    // Rows rely on this value: one expects it in a query's answer, another checks that bad params
    // leave it alone.
    extra["interact"]["interact_timeout"] = "20000";
    f.create(extra);
    std::vector<AudioCall> audio;
    Context c{f, audio, f.impl()->getScheduler(), f.sink->lines().size()};
    // Set before any command: read on the scheduler's thread only after the next post.
    c.scheduler->setAudioTapForTest([&audio](xelu::Buffer* buffer, const xelu::JsonParams& params, int32_t status,
                                             int32_t arg1, int32_t arg2) {
        // Runs on the scheduler's thread. The bytes are copied because the buffer belongs to the
        // caller, and a null buffer is recorded as empty.
        audio.push_back(
            {buffer != nullptr ? std::string(static_cast<const char*>(buffer->data()), buffer->size()) : std::string(),
             params.getString("data_type", ""), status, arg1, arg2});
    });
    // Events from the agent's creation lie before this mark and are left out of the comparison.
    const std::size_t from = f.listener.size();
    row.drive(c);
    // Commands are carried out on another thread; comparing without the drain would race with
    // them.
    f.drain();
    EXPECT_EQ(f.eventsSince(from), row.events);
    if (row.check) {
        row.check(c);
    }
    // Must come before the end of the scope: audio is declared after the fixture and so is
    // destroyed first, while the tap still refers to it.
    f.agent->destroy();
    f.agent = nullptr;
}

// One test per table row, named after the row. A new row needs no change here, as the range
// follows the table's size.
INSTANTIATE_TEST_SUITE_P(Table, AgentCommandTest, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return rows()[info.param].name; });

}  // namespace
