// A refused rzt.cfg (not a regular file, too large) is told to the application as soon as the agent
// is created: an error event that names the file and the reason, before the agent reports itself
// ready, not a connection that fails seconds later for want of the settings it held. A good file is
// no error. One table, each row in its own process (the configuration is read once per process).
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "file_util.h"
#include "looper.h"
#include "xelu_scheduler.h"

namespace {

constexpr int kErrorEvent = 2;
constexpr int kStateEvent = 3;
constexpr int kReadyState = 2;
constexpr int kConfigurationError = 10106;

enum class Kind { Folder, TooLarge, Fifo, Good };

struct RefusalRow {
    const char* name;
    Kind kind;
    const char* reason;  // null: a good file, no error
};

const RefusalRow kRefusalRows[] = {{"Folder", Kind::Folder, "not a regular file"},
                                   {"TooLarge", Kind::TooLarge, "file too large"},
                                   {"Fifo", Kind::Fifo, "not a regular file"},
                                   {"GoodFile", Kind::Good, nullptr}};

// The settings that point the agent at the local service (whose CA only a good rzt.cfg names).
Json::Value serviceConfig(TlsFixture& service) {
    DnsCache::setCachedAddress(testcerts::SERVER_NAME,
                               HostAddress(service.address(), DnsCache::SOURCE_CONFIGURED, 0, false));
    const std::string base =
        "https://" + std::string(testcerts::SERVER_NAME) + ":" + std::to_string(service.server->listenPort());
    Json::Value config(Json::objectValue);
    config["login"]["appid"] = "a1";
    config["login"]["uid"] = "u1";
    config["vad"]["vad_enable"] = "0";
    config["xelu_ssb"]["xelu_up_url"] = "wss://" + std::string(testcerts::SERVER_NAME) + ":" +
                                        std::to_string(service.server->listenPort()) + cloudsim::UpChannel::PATH;
    config["xelu_ssb"]["xelu_chid_url"] = base + "/v1.1/server/register";
    config["xelu_ssb"]["xelu_opsync_url"] = base + "/opsync";
    return config;
}

class ConfigRefusalTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ConfigRefusalTest, TheApplicationIsToldAtOnce) {
    const RefusalRow& row = kRefusalRows[GetParam()];
    cloudsim::ServerOptions options;
    options.httpScript = [](const cloudsim::HttpRequest&) {
        cloudsim::HttpReply reply;
        reply.body = R"({"ret":0,"chid":"c1","uid":"u1"})";
        return reply;
    };
    TlsFixture service(ServerCert::Good, options);
    TempDir dir;
    const std::string path = dir.path() + "rzt.cfg";
    const std::string good = "[xelu]\nca_path = " + service.certs.caCert + "\n[host]\ncloud.test = 127.0.0.1\n";
    switch (row.kind) {
    case Kind::Folder: ASSERT_EQ(mkdir(path.c_str(), 0700), 0); break;
    case Kind::TooLarge:
        dir.write("rzt.cfg", good);
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(FileUtil::MAX_TEXT_FILE_BYTES + 1)), 0);
        break;
    case Kind::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
    case Kind::Good: dir.write("rzt.cfg", good); break;
    }
    ASSERT_TRUE(xelu::XELUSetting::setRztDir(dir.path().c_str()));
    ASSERT_TRUE(xelu::XELUSetting::setXELUDir(dir.path().c_str()));
    const Json::Value config = serviceConfig(service);

    RecordingAgentListener listener;
    xelu::IXELUAgent* agent = xelu::IXELUAgent::createAgent(JsonUtil::toString(config).c_str(), &listener);
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(listener.waitFor(kStateEvent, kReadyState)) << "agent never ready";
    const std::vector<SeenEvent> events = listener.events();
    agent->destroy();

    // The refusal is told before the agent reports itself ready, ahead of anything the connection
    // may report (which, without the file's CA, fails too); a good file is no configuration error.
    std::vector<SeenEvent> errors;
    bool ready = false;
    std::size_t beforeReady = 0;
    for (const SeenEvent& e : events) {
        if (e.type == kStateEvent && e.arg1 == kReadyState && !ready) {
            ready = true;
            beforeReady = errors.size();
        }
        if (e.type == kErrorEvent) {
            errors.push_back(e);
        }
    }
    std::size_t refusals = 0;
    for (const SeenEvent& e : errors) {
        refusals += e.arg1 == kConfigurationError ? 1 : 0;
    }
    if (row.reason == nullptr) {
        EXPECT_EQ(refusals, 0u);
        return;
    }
    ASSERT_GE(beforeReady, 1u) << "no error before the agent was ready";
    EXPECT_EQ(refusals, 1u);
    EXPECT_EQ(errors[0].arg1, kConfigurationError) << errors[0].info;
    EXPECT_NE(errors[0].info.find("configuration " + path + " refused: " + row.reason), std::string::npos)
        << errors[0].info;
}

// The order must not hang on how soon the scheduler's thread reaches its queue: with a looper nobody
// polls yet (a loaded machine's worst case), the refusal already waits ahead of the ready state.
TEST(ConfigRefusalOrderTest, TheRefusalIsQueuedAheadOfTheReadyState) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir.path() + "rzt.cfg").c_str(), 0700), 0);
    ASSERT_TRUE(xelu::XELUSetting::setRztDir(dir.path().c_str()));
    ASSERT_TRUE(xelu::XELUSetting::setXELUDir(dir.path().c_str()));
    RztConfig::getInstance().load();  // as creating an agent does, before its scheduler starts
    TlsFixture service(ServerCert::Good);
    const android::StrongRef<android::Looper> looper = android::Looper::create();
    ASSERT_TRUE(looper);
    RecordingAgentListener app;
    android::StrongRef<xelu::InnerListener> listener(new xelu::InnerListener(&app));
    android::StrongRef<xelu::XELUScheduler> scheduler(
        new xelu::XELUScheduler(looper, JsonUtil::toString(serviceConfig(service)), listener));
    ASSERT_EQ(scheduler->start(true), 0);

    std::vector<int32_t> queued;
    for (const android::Looper::QueuedMessage& m : looper->queuedMessages()) {
        if (m.what == xelu::XELUScheduler::MSG_ERROR_EVENT || m.what == xelu::XELUScheduler::MSG_EVENT) {
            queued.push_back(m.what);
        }
    }
    scheduler->destroy();
    looper->quit();
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.front(), xelu::XELUScheduler::MSG_ERROR_EVENT);
}

INSTANTIATE_TEST_SUITE_P(Rows, ConfigRefusalTest, ::testing::Range<std::size_t>(0, std::size(kRefusalRows)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(kRefusalRows[info.param].name);
                         });

}  // namespace
