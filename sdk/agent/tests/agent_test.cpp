// The agent end to end: a real agent over the real cloud session and the loopback cloud, driven the
// way an application drives it, with a listener that records every event. Each test is its own
// process (the agent and the configuration are process-wide).
#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "server_config.h"

namespace {

using M = xelu::IXELUMessage;
constexpr int EV_ERROR = 2;
constexpr int EV_STATE = 3;
constexpr int EV_CMD_RETURN = 8;

Json::Value section(const char* name, const char* key, const Json::Value& value) {
    Json::Value v(Json::objectValue);
    v[name][key] = value;
    return v;
}

TEST(AgentTest, OneAgentPerProcessAndANewSchedulerAndThreadAfterDestroy) {
    AgentFixture f;
    f.create();
    RecordingAgentListener other;
    EXPECT_EQ(xelu::IXELUAgent::createAgent("{}", &other), f.agent);
    android::StrongRef<xelu::XELUScheduler> first = f.impl()->getScheduler();
    android::StrongRef<xelu::HandlerThread> firstThread = f.impl()->getThread();
    ASSERT_TRUE(first);
    f.agent->destroy();
    EXPECT_EQ(f.sink->count("XELUAgent destroyed."), 1);
    EXPECT_FALSE(f.impl()->getScheduler());

    // A NULL listener works: the events go nowhere.
    xelu::IXELUAgent* quiet = xelu::IXELUAgent::createAgent(JsonUtil::toString(f.config()).c_str(), nullptr);
    ASSERT_NE(quiet, nullptr);
    quiet->destroy();

    RecordingAgentListener second;
    xelu::IXELUAgent* again = xelu::IXELUAgent::createAgent(JsonUtil::toString(f.config()).c_str(), &second);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(second.waitFor(EV_STATE, 2));
    auto* impl = static_cast<xelu::XELUAgent*>(again);
    EXPECT_NE(impl->getScheduler(), first);
    EXPECT_NE(impl->getThread(), firstThread);
    EXPECT_EQ(other.size(), 0u);
    again->destroy();
}

// The SDK's threads of this process that are not the process logger's: "name (state)" from
// /proc/self/task, as an application (or a tool looking at the process) sees them.
std::vector<std::string> agentThreadsListed() {
    auto firstLine = [](const std::string& path) {
        std::string line;
        std::getline(std::ifstream(path), line);
        return line;
    };
    std::vector<std::string> found;
    DIR* tasks = opendir("/proc/self/task");
    EXPECT_NE(tasks, nullptr);
    while (tasks != nullptr) {
        const dirent* entry = readdir(tasks);
        if (entry == nullptr) {
            break;
        }
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        const std::string name = firstLine(task + "/comm");
        // The logger and its file's deleter serve the process, not the agent, and stay.
        const bool sdk = name.rfind("XELU", 0) == 0 || name == "DirDaemon";
        if (!sdk || name == "XELULogger" || name == "XELUDeleter") {
            continue;
        }
        // The state follows the name in brackets: "tid (comm) S ...".
        const std::string stat = firstLine(task + "/stat");
        const std::size_t close = stat.rfind(')');
        found.push_back(name + " (" + (close != std::string::npos ? stat.substr(close + 2, 1) : "?") + ")");
    }
    if (tasks != nullptr) {
        closedir(tasks);
    }
    return found;
}

// What one cycle does between a ready agent and its destroy(), and the configuration it runs with.
struct ThreadCycle {
    const char* name;
    Json::Value (*extra)(const AgentFixture& f);
    bool wakeAndWrite;
    bool endWriting;
};

Json::Value noExtra(const AgentFixture&) { return Json::Value(); }
Json::Value fixFrontVad(const AgentFixture&) {
    Json::Value v(Json::objectValue);
    v["vad"]["vad_enable"] = "1";
    v["vad"]["engine_type"] = "fixfront";
    return v;
}
Json::Value dataLogOn(const AgentFixture& f) {
    Json::Value v(Json::objectValue);
    v["log"]["save_datalog"] = "1";
    v["log"]["datalog_size"] = "50";
    v["log"]["datalog_path"] = f.fixture->dir.path() + "datalog/";
    return v;
}

void PrintTo(const ThreadCycle& cycle, std::ostream* out) { *out << cycle.name; }

const ThreadCycle kThreadCycles[] = {
    {"Idle", &noExtra, false, false},
    {"AudioWithoutVad", &noExtra, true, false},
    {"AudioWithoutVadWritingEnded", &noExtra, true, true},
    {"AudioWithFixFrontVad", &fixFrontVad, true, false},
    {"AudioWithFixFrontVadWritingEnded", &fixFrontVad, true, true},
    {"AudioWithDataLog", &dataLogOn, true, true},
};

class AgentThreadsTest : public ::testing::TestWithParam<ThreadCycle> {};

// When destroy() returns, no thread the agent started (scheduler, speech module and units, session,
// sender, timers, up link, session-log upload, data-log daemon) is still listed in the process, in any
// state; only the process logger's threads remain. The cycle is repeated: a thread that outlives
// destroy() by a little is missed by one look but not by thirty.
TEST_P(AgentThreadsTest, NoneIsListedOnceDestroyReturns) {
    const ThreadCycle& cycle = GetParam();
    constexpr int kCycles = 30;
    AgentFixture f;
    EXPECT_EQ(agentThreadsListed(), std::vector<std::string>()) << "before the first agent";
    std::size_t woken = 0;
    for (int round = 1; round <= kCycles; ++round) {
        f.agent =
            xelu::IXELUAgent::createAgent(JsonUtil::toString(f.config(cycle.extra(f))).c_str(), &f.listener);
        ASSERT_NE(f.agent, nullptr);
        ASSERT_TRUE(f.listener.waitFor(EV_STATE, 2, static_cast<std::size_t>(round))) << round;
        if (cycle.wakeAndWrite) {
            f.send(M::CMD_WAKEUP, 0);
            ASSERT_TRUE(f.listener.waitFor(4, 1, ++woken)) << "never woke " << round;
            for (int i = 0; i < 5; ++i) {
                f.send(M::CMD_WRITE, 0, 0, "data_type=audio,sample_rate=16000", std::string(1280, '\x10'));
            }
            if (cycle.endWriting) {
                f.send(M::CMD_STOP_WRITE);
            }
        }
        f.drain();
        ASSERT_GE(agentThreadsListed().size(), 3u) << "the agent runs on threads of its own " << round;
        f.agent->destroy();
        const std::vector<std::string> left = agentThreadsListed();
        ASSERT_EQ(left, std::vector<std::string>()) << "cycle " << round;
    }
    f.agent = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Table, AgentThreadsTest, ::testing::ValuesIn(kThreadCycles),
                         [](const ::testing::TestParamInfo<ThreadCycle>& info) { return info.param.name; });

// Destroys the agent from inside its wake-up event, as an application may.
class DestroyingListener : public xelu::XELUListener {
public:
    void onEvent(const xelu::IXELUEvent& event) override {
        if (event.getEventType() != 4 || agent == nullptr) {
            return;
        }
        agent->destroy();
        std::lock_guard<std::mutex> lock(mMutex);
        mReturned = true;
        mChanged.notify_all();
    }
    bool waitReturned() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(kAgentWaitMs), [this] { return mReturned; });
    }
    xelu::IXELUAgent* agent = nullptr;

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mReturned = false;  // guarded by mMutex
};

// destroy() on the listener's own thread returns without waiting for that thread (it cannot); the
// threads of that agent are then joined by the next agent's destroy(), and none is left listed.
TEST(AgentTest, AfterADestroyFromTheListenerTheNextDestroyLeavesNoThread) {
    AgentFixture f;
    for (int round = 1; round <= 10; ++round) {
        DestroyingListener inside;
        inside.agent = xelu::IXELUAgent::createAgent(JsonUtil::toString(f.config()).c_str(), &inside);
        ASSERT_NE(inside.agent, nullptr);
        xelu::IXELUMessage* wake = xelu::IXELUMessage::create(M::CMD_WAKEUP, 0, 0, "", nullptr);
        inside.agent->sendMessage(*wake);
        wake->destroy();
        ASSERT_TRUE(inside.waitReturned()) << round;

        f.agent = xelu::IXELUAgent::createAgent(JsonUtil::toString(f.config()).c_str(), &f.listener);
        ASSERT_TRUE(f.listener.waitFor(EV_STATE, 2, static_cast<std::size_t>(round))) << round;
        f.agent->destroy();
        ASSERT_EQ(agentThreadsListed(), std::vector<std::string>()) << round;
    }
    f.agent = nullptr;
}

TEST(AgentTest, ParamsThatAreNotJsonGiveTheAgentThenError10106AndTheGateHoldsUntilStart) {
    AgentFixture f;
    // The process configuration already points at the service; the agent's own text is not JSON.
    ASSERT_TRUE(ParamsManager::setParams(JsonUtil::toString(f.config())));
    f.agent = xelu::IXELUAgent::createAgent("data_type=audio", &f.listener);
    ASSERT_NE(f.agent, nullptr);
    ASSERT_TRUE(f.listener.waitFor(EV_ERROR, 10106));
    EXPECT_EQ(f.listener.events().front().info, "Invalid params json format!");

    // Before the session has begun only CMD_GET_STATE and CMD_START pass the gate.
    const int dropped[] = {M::CMD_WRITE,        M::CMD_STOP_WRITE, M::CMD_RESET, M::CMD_STOP,
                           M::CMD_WAKEUP,       M::CMD_SET_PARAMS, M::CMD_SYNC,  M::CMD_QUERY_SYNC_STATUS,
                           M::CMD_QUERY_PARAMS, M::CMD_TTS};
    for (int type : dropped) {
        f.send(type, 1, 0, R"({"params_type":"login"})");
    }
    f.send(M::CMD_GET_STATE);
    ASSERT_TRUE(f.listener.waitFor(EV_STATE, 1));
    EXPECT_EQ(f.sink->count("XELUSession has not began yet."), static_cast<int>(std::size(dropped)));
    EXPECT_EQ(f.listener.count(EV_CMD_RETURN), 0u);

    // CMD_START starts it without checking the text again.
    f.send(M::CMD_START);
    ASSERT_TRUE(f.listener.waitFor(EV_STATE, 2));
    f.drain();
    EXPECT_EQ(f.listener.count(EV_ERROR, 10106), 1u);
}

TEST(AgentTest, InteractAndResultTimeoutsAsRead) {
    AgentFixture f;
    f.create();
    android::StrongRef<xelu::XELUScheduler> s = f.impl()->getScheduler();
    // The first begin gives the session 5000 when nothing sets it.
    EXPECT_EQ(ServerConfig::getInstance().getResultTimeout(), 5000);
    struct Case {
        int given;
        int read;
    };
    const Case cases[] = {{5000, 10000}, {0, 10000}, {-5, 10000}, {200000, 180000}, {-1, -1}, {15000, 15000}};
    for (const Case& c : cases) {
        f.send(M::CMD_SET_PARAMS, 0, 0,
               JsonUtil::toString(section("interact", "interact_timeout", std::to_string(c.given))));
        f.drain();
        EXPECT_EQ(s->getInteractTimeout(), c.read) << c.given;
    }
    // A setting without "result_timeout" keeps the value read before; the next begin uses it.
    f.send(M::CMD_SET_PARAMS, 0, 0, JsonUtil::toString(section("interact", "result_timeout", "8000")));
    f.send(M::CMD_SET_PARAMS, 0, 0, JsonUtil::toString(section("speech", "interact_mode", "continuous")));
    f.send(M::CMD_RESET);
    f.drain();
    EXPECT_EQ(s->getResultTimeout(), 8000);
    EXPECT_EQ(ServerConfig::getInstance().getResultTimeout(), 8000);
    // The session's own section wins over it: the value is put without overwriting.
    f.send(M::CMD_SET_PARAMS, 0, 0, JsonUtil::toString(section("xelu_ssb", "result_timeout", "7000")));
    f.send(M::CMD_RESET);
    f.drain();
    EXPECT_EQ(ServerConfig::getInstance().getResultTimeout(), 7000);
}

// A result event as the result scheduler posts it.
android::StrongRef<xelu::XELUEventHolder> resultEvent(const std::string& sub, const std::string& info) {
    android::StrongRef<xelu::DataBundleHolder> bundle(new xelu::DataBundleHolder());
    if (!sub.empty()) {
        bundle->getBundle()->putString("sub", sub, true);
    }
    android::StrongRef<xelu::XELUEventHolder> holder(
        new xelu::XELUEventHolder(new xelu::XELUEvent(1, 0, 0, info, sub.empty() ? nullptr : bundle->getBundle())));
    holder->setBundleHolder(bundle);
    return holder;
}

TEST(AgentTest, ContinuousModeOutsideWorkingDeliversOnlySynthesisResults) {
    AgentFixture f;
    f.create();
    android::StrongRef<xelu::XELUScheduler> s = f.impl()->getScheduler();
    auto postResults = [&] {
        for (const char* sub : {"iat", "tts", "nlp", ""}) {
            s->postMessage(xelu::XELUScheduler::MSG_RESULT_EVENT, 0, 0, resultEvent(sub, sub), 0);
        }
        f.drain();
    };
    std::size_t from = f.listener.size();
    postResults();
    std::vector<std::string> infos;
    for (const SeenEvent& e : f.listener.since(from)) {
        if (e.type == 1) {
            infos.push_back(e.info);
        }
    }
    EXPECT_EQ(infos, std::vector<std::string>({"tts"}));

    f.send(M::CMD_SET_PARAMS, 0, 0, JsonUtil::toString(section("speech", "interact_mode", "oneshot")));
    from = f.listener.size();
    postResults();
    infos.clear();
    for (const SeenEvent& e : f.listener.since(from)) {
        if (e.type == 1) {
            infos.push_back(e.info);
        }
    }
    EXPECT_EQ(infos, std::vector<std::string>({"iat", "tts", "nlp", ""}));
}

TEST(AgentTest, ErrorsThatEndTheSessionStopTheAgent) {
    AgentFixture f;
    f.create();
    android::StrongRef<xelu::XELUScheduler> s = f.impl()->getScheduler();
    for (int code : {11216, 10407}) {
        if (code == 10407) {
            f.send(M::CMD_START);
            ASSERT_TRUE(f.listener.waitFor(EV_STATE, 2, 2));
        }
        const std::size_t from = f.listener.size();
        s->notifyError(code, "fatal", nullptr);
        ASSERT_TRUE(f.listener.waitFor(EV_STATE, 1, code == 11216 ? 1 : 2));
        const std::vector<SeenEvent> seen = f.listener.since(from);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].text(), std::to_string(EV_ERROR) + " " + std::to_string(code) + " 0");
        EXPECT_EQ(seen[0].info, "fatal");
        EXPECT_EQ(seen[1].text(), "3 1 0");
    }
    // Once the session has ended, the self-posted stop is dropped at the gate.
    const int before = f.sink->count("XELUSession has not began yet.");
    s->notifyError(11216, "again", nullptr);
    ASSERT_TRUE(f.listener.waitFor(EV_ERROR, 11216, 2));
    f.drain();
    EXPECT_EQ(f.sink->count("XELUSession has not began yet."), before + 1);
    EXPECT_EQ(f.listener.count(EV_STATE, 1), 2u);
}

TEST(AgentTest, LoginSecretsNeverReachTheLog) {
    AgentFixture f;
    Json::Value login(Json::objectValue);
    login["login"]["key"] = "K-secret";
    login["login"]["pwd"] = "P-secret";
    login["login"]["encrypt_key"] = "E-secret";
    f.create(login);
    Json::Value again = login;
    again["login"]["key"] = "K2-secret";
    f.send(M::CMD_SET_PARAMS, 0, 0, JsonUtil::toString(again));
    f.drain();
    int created = 0;
    int set = 0;
    for (const LoggedLine& line : f.sink->lines()) {
        EXPECT_EQ(line.text.find("-secret"), std::string::npos) << line.tag << ": " << line.text;
        if (line.text.rfind("XELU params=", 0) == 0 || line.text.rfind("CMD_SET_PARAMS, params=", 0) == 0) {
            (line.text[0] == 'X' ? created : set) += 1;
            EXPECT_NE(line.text.find("\"pwd\":\"***\""), std::string::npos) << line.text;
        }
        if (line.text.rfind("XELU params=", 0) == 0) {
            EXPECT_NE(line.text.find("\"appid\":\"a1\""), std::string::npos) << line.text;
        }
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(set, 1);
}

TEST(AgentTest, NothingReachesTheListenerAfterDestroyAndTheAgentRefusesMessages) {
    AgentFixture f;
    f.create();
    android::StrongRef<xelu::XELUScheduler> s = f.impl()->getScheduler();
    // The scheduler's thread is inside the listener while events queue up behind it and the agent is
    // destroyed: destroy() may return only once that event is over.
    f.listener.holdNext(2000);
    f.send(M::CMD_GET_STATE);
    ASSERT_TRUE(f.listener.waitHeld());
    for (int i = 0; i < 20; ++i) {
        s->notifyError(30000 + i, "queued", nullptr);
    }
    std::thread destroyer([&] {
        f.agent->destroy();
        f.listener.close();
    });
    destroyer.join();
    const std::size_t seen = f.listener.size();
    EXPECT_EQ(f.listener.afterClose(), 0);

    // A module's error after destroy posts nothing.
    s->notifyError(12345, "late", nullptr);
    EXPECT_TRUE(s->getLooper()->queuedMessages().empty());
    EXPECT_EQ(f.listener.size(), seen);

    // The destroyed agent is still an object: it refuses the message and leaves its buffer alone.
    xelu::Buffer* buffer = xelu::Buffer::alloc(4);
    xelu::IXELUMessage* message = xelu::IXELUMessage::create(M::CMD_GET_STATE, 0, 0, "", buffer);
    f.agent->sendMessage(*message);
    message->destroy();
    EXPECT_EQ(f.sink->count("XELUAgent has been destroyed, send message fail."), 1);
    EXPECT_EQ(buffer->release(0), 1);
    EXPECT_EQ(f.listener.size(), seen);
}

}  // namespace
