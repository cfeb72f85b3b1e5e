// A real agent over the real cloud session and the loopback cloud, for tests: the service (up channel
// and scripted HTTP), the process configuration pointing the session at it, a log sink, and a listener
// that records every event the application would see.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "capture_sink.h"
#include "dns_cache.h"
#include "json_util.h"
#include "logger.h"
#include "params_manager.h"
#include "rzt_config.h"
#include "tls_fixture.h"
#include "up_channel.h"
#include "xelu_agent.h"
#include "xelu_agent_impl.h"
#include "xelu_setting.h"

constexpr int kAgentWaitMs = 20000;

// One event as the application saw it.
struct SeenEvent {
    int type;
    int arg1;
    int arg2;
    std::string info;
    int syncDtype;    // bundle "sync_dtype", -1 without
    std::string tag;  // bundle "tag"
    // Result bundles: the content under "cnt_id" (with its trailing NUL, as delivered) and the keys.
    std::string content;
    std::string sid;
    std::string streamId;
    std::string sub;
    long long bosRslt = -999;
    long long eosRslt = -999;
    std::string text() const { return std::to_string(type) + " " + std::to_string(arg1) + " " + std::to_string(arg2); }
};

class RecordingAgentListener : public xelu::XELUListener {
public:
    void onEvent(const xelu::IXELUEvent& event) override {
        if (mClosed.load()) {
            mAfterClose.fetch_add(1);
        }
        SeenEvent seen{event.getEventType(), event.getArg1(), event.getArg2(), event.getInfo(), -1, "", "", "", "", ""};
        if (xelu::IDataBundle* bundle = event.getData()) {
            seen.syncDtype = bundle->getInt("sync_dtype", -1);
            seen.tag = bundle->getString("tag", "");
            seen.sid = bundle->getString("sid", "");
            seen.streamId = bundle->getString("stream_id", "");
            seen.sub = bundle->getString("sub", "");
            seen.bosRslt = bundle->getLong("bos_rslt", -999);
            seen.eosRslt = bundle->getLong("eos_rslt", -999);
            int length = 0;
            const char* cntId = bundle->getString("cnt_id", "");
            if (const char* bytes = bundle->getBinary(cntId, &length)) {
                seen.content.assign(bytes, static_cast<std::size_t>(length));
            }
        }
        std::unique_lock<std::mutex> lock(mMutex);
        mEvents.push_back(seen);
        mChanged.notify_all();
        // A test may hold the scheduler's thread inside one event.
        if (mHoldNext) {
            mHoldNext = false;
            mHeld = true;
            mChanged.notify_all();
            if (mHoldLimitMs > 0) {
                // Until the agent is closed or the limit passes; closed while still inside this call
                // means destroy() returned with an event under way.
                mChanged.wait_for(lock, std::chrono::milliseconds(mHoldLimitMs), [&] { return mClosed.load(); });
                mHeld = false;
                if (mClosed.load()) {
                    mAfterClose.fetch_add(1);
                }
            } else {
                mChanged.wait(lock, [&] { return !mHeld; });
            }
        }
    }

    // Waits until count events of type (and arg1 unless -999) have been seen.
    bool waitFor(int type, int arg1 = -999, std::size_t count = 1, int timeoutMs = kAgentWaitMs) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return countLocked(type, arg1) >= count; });
    }
    // Waits until count events of any type have been seen.
    bool waitSize(std::size_t count, int timeoutMs = kAgentWaitMs) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mEvents.size() >= count; });
    }
    std::size_t count(int type, int arg1 = -999) {
        std::lock_guard<std::mutex> lock(mMutex);
        return countLocked(type, arg1);
    }
    std::vector<SeenEvent> events() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents;
    }
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mEvents.size();
    }
    // The events after the first from.
    std::vector<SeenEvent> since(std::size_t from) {
        std::lock_guard<std::mutex> lock(mMutex);
        return std::vector<SeenEvent>(mEvents.begin() + static_cast<long>(std::min(from, mEvents.size())),
                                      mEvents.end());
    }
    // Events that arrive after close() are counted apart.
    void close() {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed.store(true);
        mChanged.notify_all();
    }
    int afterClose() const { return mAfterClose.load(); }
    // limitMs > 0: the held event ends by itself at close() or after limitMs, not at release().
    void holdNext(int limitMs = 0) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHoldNext = true;
        mHoldLimitMs = limitMs;
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(kAgentWaitMs), [&] { return mHeld; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mHeld = false;
        mChanged.notify_all();
    }

private:
    std::size_t countLocked(int type, int arg1) {
        std::size_t n = 0;
        for (const SeenEvent& e : mEvents) {
            n += (e.type == type && (arg1 == -999 || e.arg1 == arg1)) ? 1 : 0;
        }
        return n;
    }
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<SeenEvent> mEvents;  // guarded by mMutex
    bool mHoldNext = false;          // guarded by mMutex
    bool mHeld = false;              // guarded by mMutex
    int mHoldLimitMs = 0;            // guarded by mMutex
    std::atomic<bool> mClosed{false};
    std::atomic<int> mAfterClose{0};
};

class CountingSink : public CaptureSink {
public:
    int count(const std::string& text) {
        int n = 0;
        for (const LoggedLine& line : lines()) {
            n += line.text.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    std::vector<LoggedLine> withTag(const std::string& tag) {
        std::vector<LoggedLine> out;
        for (const LoggedLine& line : lines()) {
            if (line.tag == tag) {
                out.push_back(line);
            }
        }
        return out;
    }
};

// The service, the configuration and (once created) the agent of one test process.
class AgentFixture {
public:
    // The service's knobs (slow, split links, scripted HTTP) and lines added to section "xelu" of the
    // configuration may be given; the server certificate may be one the client refuses.
    using Knobs = std::function<void(cloudsim::ServerOptions&)>;
    explicit AgentFixture(const Knobs& knobs = Knobs(), const std::string& xeluLines = std::string(),
                          ServerCert cert = ServerCert::Good) {
        cloudsim::ServerOptions options;
        options.frameHandler = up.handler();
        options.httpScript = [](const cloudsim::HttpRequest&) {
            cloudsim::HttpReply reply;
            reply.body = R"({"ret":0,"chid":"c1","uid":"u1"})";
            return reply;
        };
        if (knobs) {
            knobs(options);
        }
        fixture = std::make_unique<TlsFixture>(cert, options);
        EXPECT_TRUE(RztConfig::getInstance().setDir(fixture->dir.path()));
        EXPECT_TRUE(RztConfig::getInstance().loadFromText("[xelu]\nca_path = " + fixture->certs.caCert +
                                                          "\nup_ack_timeout = 1000\nsync_data_timeout = 400\n" +
                                                          xeluLines + "[host]\ncloud.test = 127.0.0.1\n"));
        DnsCache::setCachedAddress(testcerts::SERVER_NAME,
                                   HostAddress(fixture->address(), DnsCache::SOURCE_CONFIGURED, 0, false));
        xelu::XELUSetting::setXELUDir(fixture->dir.path().c_str());
        // The process logger first, so the test's sink installed after it sees every line.
        xelu::XELUSetting::initLogger("");
        sink = std::make_unique<CountingSink>();
        xelu::Logger::setLogLevel(0);
    }
    ~AgentFixture() {
        if (agent != nullptr) {
            agent->destroy();
        }
    }

    std::string base() const {
        return "https://" + std::string(testcerts::SERVER_NAME) + ":" + std::to_string(fixture->server->listenPort());
    }
    // The configuration that points the session at the loopback service, with extra sections merged in.
    Json::Value config(const Json::Value& extra = Json::Value()) const {
        Json::Value c(Json::objectValue);
        c["login"]["appid"] = "a1";
        c["login"]["uid"] = "u1";
        c["marker"]["m"] = "1";
        // No detection back-end: each wakeup would report that the VAD unit cannot start.
        c["vad"]["vad_enable"] = "0";
        Json::Value& ssb = c["xelu_ssb"];
        ssb["xelu_up_url"] = "wss://" + std::string(testcerts::SERVER_NAME) + ":" +
                             std::to_string(fixture->server->listenPort()) + cloudsim::UpChannel::PATH;
        ssb["xelu_chid_url"] = base() + "/v1.1/server/register";
        ssb["xelu_opsync_url"] = base() + "/opsync";
        if (extra.isObject()) {
            for (const std::string& name : extra.getMemberNames()) {
                for (const std::string& key : extra[name].getMemberNames()) {
                    c[name][key] = extra[name][key];
                }
            }
        }
        return c;
    }
    // Creates the agent with the configuration and waits for it to be ready.
    void create(const Json::Value& extra = Json::Value()) {
        agent = xelu::IXELUAgent::createAgent(JsonUtil::toString(config(extra)).c_str(), &listener);
        ASSERT_NE(agent, nullptr);
        ASSERT_TRUE(listener.waitFor(3, 2)) << "agent never ready";
    }
    xelu::XELUAgent* impl() { return static_cast<xelu::XELUAgent*>(agent); }

    // Sends one message the way an application does: create, send, destroy.
    void send(int type, int arg1 = 0, int arg2 = 0, const std::string& params = std::string(),
              const std::string& data = std::string(), bool withData = false) {
        xelu::Buffer* buffer = nullptr;
        if (withData || !data.empty()) {
            buffer = xelu::Buffer::alloc(data.size());
            if (!data.empty()) {
                std::memcpy(buffer->data(), data.data(), data.size());
            }
        }
        xelu::IXELUMessage* message = xelu::IXELUMessage::create(type, arg1, arg2, params.c_str(), buffer);
        agent->sendMessage(*message);
        message->destroy();
    }
    // Everything sent before has been handled once this returns: a marker event is delivered in order.
    // Twice: events that the handled commands posted are queued behind the first query.
    void drain() {
        for (int round = 0; round < 2; ++round) {
            const std::size_t before = listener.count(8, 25);
            // Straight into the queue, so it passes in every state (the gate is for commands).
            android::StrongRef<xelu::XELUScheduler> scheduler = impl()->getScheduler();
            ASSERT_TRUE(scheduler);
            android::StrongRef<xelu::XELUEventHolder> marker(
                new xelu::XELUEventHolder(new xelu::XELUEvent(8, 25, 0, MARKER_ANSWER, nullptr)));
            scheduler->postMessage(xelu::XELUScheduler::MSG_CMD_RETURN_EVENT, 0, 0, marker, 0);
            ASSERT_TRUE(listener.waitFor(8, 25, before + 1)) << "scheduler never answered";
        }
    }

    // The events since from, without the answers to drain() and without the session's report that it
    // connected (it comes whenever the registration completes, independent of the commands).
    std::vector<std::string> eventsSince(std::size_t from) {
        std::vector<std::string> out;
        for (const SeenEvent& e : listener.since(from)) {
            if (!(e.type == 8 && e.arg1 == 25 && e.info == MARKER_ANSWER) && e.type != 13) {
                out.push_back(e.text() + (e.info.empty() ? "" : " " + e.info));
            }
        }
        return out;
    }
    static constexpr const char* MARKER_ANSWER = "{\"m\":\"1\"}";

    cloudsim::UpChannel up;
    std::unique_ptr<TlsFixture> fixture;
    std::unique_ptr<CountingSink> sink;
    RecordingAgentListener listener;
    xelu::IXELUAgent* agent = nullptr;
};
