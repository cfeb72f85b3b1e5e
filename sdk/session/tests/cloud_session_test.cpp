// The cloud session end to end against the loopback cloud: blocks written to XELUSession reach the
// service's up channel decrypted and in frame order, acknowledgements and results come back through
// the SessionListener, and the service's faults (acknowledgement errors, missing results, peer close,
// unreadable frames) end in the session's codes. One table: each row a script of the service, what it
// drives, and the listener calls and log lines it must see. Time-outs are shortened through rzt.cfg.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_sink.h"
#include "clocks.h"
#include "data_block.h"
#include "data_sender.h"
#include "dns_cache.h"
#include "handler_timer.h"
#include "json_util.h"
#include "manual_clock.h"
#include "process_lifetime.h"
#include "rzt_config.h"
#include "server_config.h"
#include "thread.h"
#include "tls_fixture.h"
#include "up_channel.h"
#include "wire_codec.h"
#include "xelu_buffer.h"
#include "xelu_session.h"

namespace {

constexpr int kWaitMs = 20000;
constexpr int kBlockBytes = 1280;

// Records every listener call as one line, and the params of errors and sync results.
class RecordingListener : public SessionListener {
public:
    void onConnectionChanged(int32_t connected) override { add("connected " + std::to_string(connected)); }
    void onResult(const xelu::JsonParams& params, const std::map<std::string, std::string>& contents) override {
        const auto found = contents.find("0");
        add("result " + params.getString("sub", "") + " " + params.getString("stmid", "") + " " +
            params.getString("scene", "") + " " + params.getString("sid", "") + " " +
            (found == contents.end() ? std::string("-") : found->second));
    }
    void onSyncResult(const xelu::JsonParams& params, int32_t code) override {
        add("sync " + std::to_string(params.getInt("dtype", -99)) + " " + std::to_string(code) + " " +
            params.getString("result", ""));
    }
    void onError(int32_t code, const xelu::JsonParams& params) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            errors.push_back(params.getJson());
        }
        add("error " + std::to_string(code) + " " + params.getString("des", ""));
    }

    // Waits for a call starting with prefix; the index of its first match.
    bool waitFor(const std::string& prefix, int count = 1, int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return countLocked(prefix) >= count; });
    }
    int count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        return countLocked(prefix);
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    Json::Value lastError() {
        std::lock_guard<std::mutex> lock(mutex);
        return errors.empty() ? Json::Value() : errors.back();
    }

private:
    int countLocked(const std::string& prefix) {
        int n = 0;
        for (const std::string& entry : log) {
            n += entry.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        return n;
    }
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(entry);
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> log;
    std::vector<Json::Value> errors;
};

// A log sink that lets a test wait for a line.
class WaitingSink : public CaptureSink {
public:
    ~WaitingSink() override { uninstall(); }
    void writeLine(bool net, const char* level, const std::string& tag, int line, const char* text) override {
        CaptureSink::writeLine(net, level, tag, line, text);
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
    }
    int count(const std::string& text) {
        int n = 0;
        for (const LoggedLine& line : lines()) {
            n += line.text.find(text) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool waitFor(const std::string& text, int times = 1, int timeoutMs = kWaitMs) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            lock.unlock();
            const bool seen = count(text) >= times;
            lock.lock();
            return seen;
        });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
};

// The service and one begun session for a row.
struct Scenario {
    WaitingSink sink;
    cloudsim::UpChannel up;
    std::unique_ptr<TlsFixture> fixture;
    android::StrongRef<XELUSession> session;
    android::StrongRef<RecordingListener> listener{new RecordingListener()};
    std::string upUrl;
    // The clock of the sender's timers in rows that hold them still (see Row::timersStill).
    android::StrongRef<ManualClock> timerClock;

    // Starts the loopback service playing script and points the configuration at it, with short
    // time-outs for the whole process (a configuration loads once).
    void serve(const cloudsim::UpScript& script) {
        up.setScript(script);
        cloudsim::ServerOptions options;
        options.frameHandler = up.handler();
        options.httpScript = [](const cloudsim::HttpRequest&) {
            cloudsim::HttpReply reply;
            reply.body = R"({"ret":0,"chid":"c1","uid":"u1"})";
            return reply;
        };
        fixture = std::make_unique<TlsFixture>(ServerCert::Good, options);
        ASSERT_TRUE(RztConfig::getInstance().setDir(fixture->dir.path()));
        ASSERT_TRUE(RztConfig::getInstance().loadFromText(
            "[xelu]\nca_path = " + fixture->certs.caCert +
            "\nresult_timeout = 600\nup_ack_timeout = 1000\nsync_data_timeout = 400\ntts_result_timeout = 1500\n"
            "[host]\ncloud.test = 127.0.0.1\n"));
        DnsCache::setCachedAddress(testcerts::SERVER_NAME,
                                   HostAddress(fixture->address(), DnsCache::SOURCE_CONFIGURED, 0, false));
        xelu::Logger::setNetLogLevel(0);
    }

    std::string url(const std::string& path) const {
        return "wss://" + std::string(testcerts::SERVER_NAME) + ":" + std::to_string(fixture->server->listenPort()) + path;
    }

    // Begins a session whose up channel is upUrl (the service's own unless a row changed it); waits for
    // the registration unless told not to.
    void begin(bool waitRegistered = true) {
        // A begin right after the previous one would skip the registration.
        LocalCache::put(XELUSession::REBEGIN_CACHE_KEY, "");
        session = new XELUSession();
        Json::Value params(Json::objectValue);
        params["xelu_up_url"] = upUrl.empty() ? url(cloudsim::UpChannel::PATH) : upUrl;
        params["xelu_chid_url"] = "https://" + std::string(testcerts::SERVER_NAME) + ":" +
                                  std::to_string(fixture->server->listenPort()) + "/v1.1/server/register";
        ASSERT_EQ(session->begin(xelu::JsonParams(params), listener), 0);
        if (waitRegistered) {
            ASSERT_TRUE(listener->waitFor("connected 1")) << ::testing::PrintToString(listener->calls());
        }
    }

    // One block of a stream; audio of kBlockBytes bytes unless data is given.
    static android::StrongRef<DataBlock> block(const std::string& streamId, int status,
                                               std::string data = std::string(), int dataType = DataBlock::TYPE_AUDIO,
                                               const Json::Value& extra = Json::Value()) {
        if (data.empty()) {
            data.assign(kBlockBytes, '\0');
            for (std::size_t i = 0; i < data.size(); ++i) {
                data[i] = static_cast<char>((i * 7 + status) & 0xFF);
            }
        }
        xelu::Buffer* buffer = xelu::Buffer::alloc(data.size());
        std::memcpy(buffer->data(), data.data(), data.size());
        Json::Value params(Json::objectValue);
        params["stmid"] = streamId;
        params["scene"] = "main";
        if (extra.isObject()) {
            for (const std::string& key : extra.getMemberNames()) {
                params[key] = extra[key];
            }
        }
        android::StrongRef<DataBlock> b(new DataBlock(buffer, xelu::JsonParams(params), status, 0, 0));
        b->dataType = dataType;
        return b;
    }
    int write(const std::string& streamId, int status, const std::string& data = std::string()) {
        return session->write(block(streamId, status, data));
    }
    // Frame ids of a stream as the service received them, in arrival order.
    std::vector<int> frameIds(const std::string& streamId) {
        std::vector<int> ids;
        for (const XELUDataMsg::XELUCSMsg& m : up.messages()) {
            if (m.muploadrequest().mdata().mstreaminfo().mstreamid() == streamId) {
                ids.push_back(m.muploadrequest().mframeid());
            }
        }
        return ids;
    }
    // The same without the copies of frames that the sender sent again because their acknowledgement
    // did not come within its time-out (one per logged resend): that is the sender's rule, and on a
    // loaded machine any acknowledgement can be late. Every other repeat stays, and so does every gap.
    std::vector<int> frameIdsOnce(const std::string& streamId) {
        const std::string resent = "packet ack timeout, resend, info:\nstreamId=" + streamId + "\nframeId=";
        std::map<int, int> resends;
        for (const LoggedLine& line : sink.lines()) {
            if (line.text.compare(0, resent.size(), resent) == 0) {
                ++resends[std::atoi(line.text.c_str() + resent.size())];
            }
        }
        std::vector<int> ids;
        std::map<int, int> copies;
        for (const int id : frameIds(streamId)) {
            if (++copies[id] > 1 && copies[id] <= 1 + resends[id]) {
                continue;
            }
            ids.push_back(id);
        }
        return ids;
    }
    bool waitFrames(const std::string& streamId, std::size_t count) {
        return waitUntil([&] { return frameIds(streamId).size() >= count; });
    }
    bool waitFramesOnce(const std::string& streamId, std::size_t count) {
        return waitUntil([&] { return frameIdsOnce(streamId).size() >= count; });
    }
    // Looks again at every frame the service receives, for at most 20 s.
    bool waitUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 200; ++i) {
            if (done()) {
                return true;
            }
            up.waitMessages(up.messages().size() + 1, 100);
        }
        return false;
    }
    android::StrongRef<DataStream> stream(const std::string& streamId) {
        return session->getDataSender()->getStreamManager()->getStream(streamId);
    }
    // Lets the 2000 ms guards of the sender pass without waiting.
    static void skipGuards() {
        static int64_t offset = 0;
        offset += 2100LL * 1000000LL;
        setTestClockOffsetNanos(offset);
    }
};

std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i <= to; ++i) {
        out.push_back(i);
    }
    return out;
}

// Bytes that do not deflate.
std::string noise(std::size_t size) {
    std::string out(size, '\0');
    uint32_t x = 2463534242u;
    for (char& ch : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        ch = static_cast<char>(x & 0xFF);
    }
    return out;
}

cloudsim::ScriptedResult iat(const std::string& content, int retCode = 0) {
    cloudsim::ScriptedResult r;
    r.content = content;
    r.retCode = retCode;
    return r;
}

cloudsim::ScriptedResult tts(int frameId, int status, const std::string& content) {
    cloudsim::ScriptedResult r;
    r.sub = "tts";
    r.cmd = "tts";
    r.frameId = frameId;
    r.status = status;
    r.content = content;
    return r;
}

// For state that changes without an event of its own: looks again every 10 ms, at most kWaitMs.
bool eventually(const std::function<bool()>& condition) {
    for (int waited = 0; waited < kWaitMs; waited += 10) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Holds one of the service's answers until the test opens it (each row runs in its own process).
class Gate {
public:
    void open() { mPromise.set_value(); }
    void wait() { mOpened.wait_for(std::chrono::milliseconds(kWaitMs)); }

private:
    std::promise<void> mPromise;
    std::shared_future<void> mOpened = mPromise.get_future().share();
};
Gate& gate(int which) {
    static Gate gates[2];
    return gates[which];
}

struct Row {
    const char* name;
    std::function<void(cloudsim::UpScript&)> script;
    std::function<void(Scenario&)> drive;
    std::vector<std::string> calls;  // listener calls that must appear, in this order, by prefix
    std::vector<std::string> logs;   // log texts that must appear
    // The boot-time and wall clocks stand still from before the session begins: every time limit on
    // them (the session's 2000 ms grace after its registration, the sender's guards) is not reached.
    bool clocksStill = false;
    // The sender's timers (acknowledgement and result time-outs, deferred reconnects) run on a clock
    // that stands still until the row moves it (Scenario::timerClock): none runs out because the
    // machine is slow, and a row that needs one to run out moves the clock past it on purpose.
    bool timersStill = false;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {"AudioReachesTheServiceAndResultsComeBack",
         [](cloudsim::UpScript& s) { s.results["s1"] = {iat(R"({"text":"hello"})")}; },
         [](Scenario& c) {
             c.write("s1", 0);
             for (int i = 0; i < 3; ++i) {
                 c.write("s1", 1);
             }
             c.write("s1", 2);
             ASSERT_TRUE(c.listener->waitFor("result iat s1"));
             EXPECT_EQ(c.frameIdsOnce("s1"), range(1, 5));
             for (const XELUDataMsg::XELUCSMsg& m : c.up.messages()) {
                 EXPECT_EQ(m.muploadrequest().mdata().mcontent().mcontentdata().size(), std::size_t(kBlockBytes));
             }
             EXPECT_EQ(c.listener->calls().back(), "result iat s1 main sid1 {\"text\":\"hello\"}");
         },
         {"connected 1", "result iat s1 main sid1"},
         {"up connected, try to send packet."}},

        {"NoFrameMissingOrDoubledAcrossADroppedLink",
         [](cloudsim::UpScript& s) {
             s.closeAfter = 2;
             s.results["s2"] = {iat("{}")};
         },
         [](Scenario& c) {
             c.write("s2", 0);
             c.write("s2", 1);
             ASSERT_TRUE(c.sink.waitFor("up disconnected."));
             Scenario::skipGuards();
             c.write("s2", 1);
             c.write("s2", 1);
             c.write("s2", 2);
             ASSERT_TRUE(c.listener->waitFor("result iat s2"));
             EXPECT_EQ(c.frameIdsOnce("s2"), range(1, 5));
         },
         {"connected 1", "result iat s2"},
         {"error=10212, up remote socket closed", "up is non-connected, try to connect right now."},
         // Frame 2 is lost with the link and waits for the next one unacknowledged: its
         // acknowledgement time-out, run out twice on a slow machine, would drop it.
         false, true},

        {"FrameSentAgainAfterItsAcknowledgementTimeOutGoesOnceToTheNextLink",
         [](cloudsim::UpScript& s) {
             // The first frame's acknowledgement never comes; its resend, the link's second frame,
             // is lost with the link.
             s.ack = [](const XELUDataMsg::XELUCSMsg&, std::size_t arrival) {
                 cloudsim::AckAnswer a;
                 a.send = arrival != 1;
                 return a;
             };
             s.closeAfter = 2;
             s.results["r"] = {iat("{}")};
         },
         [](Scenario& c) {
             c.write("r", 0);
             // Frame 1's acknowledgement time-out, armed when it went out, is the only wait of 1 s.
             ASSERT_TRUE(eventually([&] {
                 const std::vector<int64_t> pending = c.timerClock->pendingMillis();
                 return std::count(pending.begin(), pending.end(), 1000) == 1;
             }));
             c.timerClock->advanceMillis(1000);
             ASSERT_TRUE(c.sink.waitFor("packet ack timeout, resend, info:\nstreamId=r\nframeId=1\n"));
             ASSERT_TRUE(c.sink.waitFor("up disconnected."));
             Scenario::skipGuards();
             c.write("r", 2);
             ASSERT_TRUE(c.listener->waitFor("result iat r"));
             // Frame 1 sent twice is one frame waiting for its acknowledgement: the next link gets
             // it once, then the end.
             EXPECT_EQ(c.up.cutFrames(), 1u);
             EXPECT_EQ(c.frameIds("r"), (std::vector<int>{1, 1, 2}));
         },
         {"connected 1", "result iat r"},
         {"up link lost, 1 unacknowledged packets go again."},
         false, true},

        {"UnknownStreamAndOversizedPacketAreDropped",
         nullptr,
         [](Scenario& c) {
             EXPECT_FALSE(c.session->getDataSender()->write(Scenario::block("nope", 1), false));
             EXPECT_EQ(c.write("nope", 1), 0);
             c.write("big", 0, noise(DataSender::MAX_PACKET_SIZE));
             c.write("big", 2);
             ASSERT_TRUE(c.sink.waitFor("packet size is bigger than 512000 bytes, dropped."));
             ASSERT_TRUE(c.waitFrames("big", 1));
             EXPECT_EQ(c.frameIdsOnce("big"), std::vector<int>{2});
         },
         {"connected 1"},
         {"streamId nope, block dropped."}},

        {"AcknowledgementThatNeverComesSendsTwiceThenDrops",
         [](cloudsim::UpScript& s) {
             s.ack = [](const XELUDataMsg::XELUCSMsg&, std::size_t) {
                 cloudsim::AckAnswer a;
                 a.send = false;
                 return a;
             };
         },
         [](Scenario& c) {
             c.write("s4", 0);
             ASSERT_TRUE(c.sink.waitFor("packet reaches max_ack_timeout_count 1, dropped, info:\n"));
             // The sender gives up a second after the resend left; the service may read it later.
             ASSERT_TRUE(c.waitFrames("s4", 2));
             EXPECT_EQ(c.frameIds("s4"), (std::vector<int>{1, 1}));
         },
         {"connected 1"},
         {"packet ack timeout, resend, info:\n"}},

        {"Acknowledgement10200StopsSendingUntilOneWith0",
         [](cloudsim::UpScript& s) {
             s.ack = [](const XELUDataMsg::XELUCSMsg& m, std::size_t arrival) {
                 cloudsim::AckAnswer a;
                 if (m.muploadrequest().mframeid() == 1 && arrival == 1) {
                     // The 10200 comes once frame 2 has gone out: taken earlier, it would stop the
                     // sender before frame 2, and the 0 that ends the error would never be asked for.
                     gate(0).wait();
                     a.code = 10200;
                 } else if (m.muploadrequest().mframeid() == 2) {
                     // The 0 comes once the 10200 has stopped the sender.
                     gate(1).wait();
                 }
                 return a;
             };
         },
         [](Scenario& c) {
             // Frame 2 waits for its acknowledgement at the gate: on a busy machine its time-out may
             // pass first and resend it, which is the sender's rule and not what this row is about.
             const auto distinct = [&] {
                 std::vector<int> ids = c.frameIds("s5");
                 std::sort(ids.begin(), ids.end());
                 ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
                 return ids;
             };
             const auto waitDistinct = [&](std::size_t count) {
                 for (int i = 0; i < 200 && distinct().size() < count; ++i) {
                     c.up.waitMessages(c.up.messages().size() + 1, 100);
                 }
                 return distinct().size() >= count;
             };
             // The sender's line for a frame going out (an acknowledgement's line has no sid).
             const auto sent = [](int frameId) { return "streamId=s5\nframeId=" + std::to_string(frameId) + "\nsid="; };
             c.write("s5", 0);
             c.write("s5", 1);
             ASSERT_TRUE(c.sink.waitFor(sent(2)));
             gate(0).open();
             ASSERT_TRUE(c.listener->waitFor("error 10200"));
             const std::string refused = "ack error=10200, won't send packet.";
             const int refusedBefore = c.sink.count(refused);
             c.write("s5", 1);
             ASSERT_TRUE(c.sink.waitFor(refused, refusedBefore + 1));
             // While the 10200 holds (frame 2's 0 waits at the gate), frame 3 stays with the sender.
             ASSERT_TRUE(waitDistinct(2));
             EXPECT_EQ(c.sink.count(sent(3)), 0);
             EXPECT_EQ(distinct(), range(1, 2));
             gate(1).open();
             // The 0 ends the error: frame 3 goes on its own, and a frame written after it follows.
             ASSERT_TRUE(eventually([&] { return c.session->getDataSender()->getAckError() == 0; }));
             c.write("s5", 1);
             ASSERT_TRUE(waitDistinct(4));
             EXPECT_EQ(distinct(), range(1, 4));
         },
         {"connected 1", "error 10200"},
         {}},

        {"Acknowledgement11800TwiceAroundAResultTimeoutReenablesSending",
         [](cloudsim::UpScript& s) {
             s.ack = [](const XELUDataMsg::XELUCSMsg& m, std::size_t) {
                 cloudsim::AckAnswer a;
                 a.code = m.muploadrequest().mframeid() == 1 ? 11800 : 0;
                 return a;
             };
         },
         [](Scenario& c) {
             c.write("s6", 0);
             ASSERT_TRUE(c.sink.waitFor("error=11800, des=error 11800, streamId=s6."));
             const int cleared = c.sink.count("clear ack error.");
             c.write("s6", 2);
             // The stream holds the cloud error 11800: its time-out is logged, not reported.
             ASSERT_TRUE(c.sink.waitFor("error=10120, result timeout, scene=main"));
             ASSERT_TRUE(c.sink.waitFor("clear ack error.", cleared + 1));
             c.write("s7", 0);
             // Reported after the state has taken it.
             ASSERT_TRUE(c.sink.waitFor("error=11800, des=error 11800, streamId=s7."));
             EXPECT_EQ(c.session->getDataSender()->getAckError(), 0);
             EXPECT_EQ(c.session->getDataSender()->getLastAckError(), 11800);
             c.write("s7", 1);
             ASSERT_TRUE(c.waitFramesOnce("s7", 2));
             EXPECT_EQ(c.frameIdsOnce("s7"), range(1, 2));
         },
         {"connected 1"},
         // Both 11800s come within the session's grace after its registration, which ignores them
         // (no rebuilt push channel, no stream sent again): on a loaded machine that needs still clocks.
         {"clear ack error.", "interval less than 2000ms, ignore 11800."},
         true},

        {"NoResultInTimeClearsLaterStreams",
         nullptr,
         [](Scenario& c) {
             c.write("s8", 0);
             c.write("s8", 2);
             c.write("s9", 0);
             ASSERT_TRUE(c.listener->waitFor("error 10120"));
             const Json::Value error = c.listener->lastError();
             EXPECT_EQ(error["des"].asString(), "result timeout, scene=main&sid=" + error["sid"].asString());
             EXPECT_EQ(error["stmid"].asString(), "s8");
             EXPECT_EQ(error["ignored"].asInt(), 0);
             EXPECT_EQ(c.write("s9", 1), 0);
             EXPECT_TRUE(c.sink.waitFor("streamId s9, block dropped."));
             EXPECT_EQ(c.stream("s9")->getErrorCode("none"), 10141);
             EXPECT_EQ(c.session->getDataSender()->getQueuedCount(), 0u);
         },
         {"connected 1", "error 10120 result timeout, scene=main&sid="},
         {"stream s9 is labeled 10141.", "clear all packets in queue."}},

        {"ThreeResultTimeoutsInARowDropTheLink",
         nullptr,
         [](Scenario& c) {
             for (int i = 1; i <= 4; ++i) {
                 const std::string id = "t" + std::to_string(i);
                 c.write(id, 0);
                 c.write(id, 2);
                 ASSERT_TRUE(c.listener->waitFor("error 10120", i));
                 if (i == 3) {
                     ASSERT_TRUE(c.sink.waitFor("10120 error reaches 3 times, disconnect up connection."));
                     EXPECT_EQ(c.session->getDataSender()->getResultTimeoutCount(), -1);
                     Scenario::skipGuards();
                 }
             }
             EXPECT_EQ(c.session->getDataSender()->getResultTimeoutCount(), -1);
             EXPECT_EQ(c.sink.count("10120 error reaches"), 1);
         },
         {"connected 1", "error 10120", "error 10120", "error 10120", "error 10120"},
         {}},

        {"LaterStreamsResultFirstMarksTheTimeOutIgnored",
         [](cloudsim::UpScript& s) { s.results["q"] = {iat("{}")}; },
         [](Scenario& c) {
             // p ends only once q's result is in: p's wait for its result (600 ms from the
             // acknowledgement of its end) then cannot run out first, however slow the machine.
             c.write("p", 0);
             c.write("q", 0);
             c.write("q", 2);
             ASSERT_TRUE(c.listener->waitFor("result iat q"));
             c.write("p", 2);
             // p's wait runs out when the row says so, not when a slow machine lets it.
             ASSERT_TRUE(c.sink.waitFor("set result timeout 600ms for stream p,"));
             c.timerClock->advanceMillis(600);
             ASSERT_TRUE(c.listener->waitFor("error 10120"));
             EXPECT_EQ(c.listener->lastError()["ignored"].asInt(), 1);
             EXPECT_FALSE(c.stream("q")->isCleared());
         },
         {"connected 1", "result iat q", "error 10120"},
         {"result of q arrives earlier, will ignore result timeout of p."},
         false, true},

        {"UploadDeadlineWaitsForAnEndTheSendLoopHolds",
         [](cloudsim::UpScript& s) { s.results["d"] = {iat("{}")}; },
         [](Scenario& c) {
             // The send loop holds d's end between its queue and the link (neither queued nor sent)
             // while d's upload deadline (600 ms from the write) runs out: the link is up and the
             // end is on its way, so the result timer waits for the end of the upload.
             auto taken = std::make_shared<std::promise<void>>();
             std::shared_future<void> takenSeen = taken->get_future().share();
             auto once = std::make_shared<std::atomic<bool>>(false);
             DataSender::setTakenTapForTest([taken, once](const SendPacket& packet) {
                 if (packet.getStreamId() == "d" && packet.isEos() && !once->exchange(true)) {
                     taken->set_value();
                     gate(0).wait();
                 }
             });
             c.write("d", 0);
             c.write("d", 2);
             const bool held = takenSeen.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
             if (held) {
                 c.timerClock->advanceMillis(600);
                 EXPECT_TRUE(c.sink.waitFor("stream d still uploading, result timer waits for its end."));
             }
             gate(0).open();
             ASSERT_TRUE(held);
             ASSERT_TRUE(c.listener->waitFor("result iat d"));
             DataSender::setTakenTapForTest(DataSender::TakenTap());
             EXPECT_EQ(c.sink.count("could not be uploaded in time."), 0);
             EXPECT_EQ(c.listener->count("error 10120"), 0);
         },
         {"connected 1", "result iat d"},
         {},
         false, true},

        {"SyncStreamWithoutResultGivesMessage7With10114",
         nullptr,
         [](Scenario& c) {
             Json::Value extra(Json::objectValue);
             extra["vcmsg_type"] = 4;
             extra["sync_dtype"] = 3;
             c.session->write(Scenario::block("y", 3, "{\"k\":1}", DataBlock::TYPE_TEXT, extra));
             ASSERT_TRUE(c.listener->waitFor("sync 3 10114"));
             ASSERT_TRUE(c.sink.waitFor("sync data timeout"));
             EXPECT_FALSE(c.stream("y"));
         },
         {"connected 1", "sync 3 10114 {\"sid\":"},
         {"sync data timeout"}},

        {"SyncResultGivesMessage7WithItsDtype",
         [](cloudsim::UpScript& s) {
             cloudsim::ScriptedResult r = iat("{}");
             r.msgType = 5;
             s.results["z"] = {r};
         },
         [](Scenario& c) {
             Json::Value extra(Json::objectValue);
             extra["vcmsg_type"] = 4;
             extra["sync_dtype"] = 2;
             c.session->write(Scenario::block("z", 3, "{\"k\":1}", DataBlock::TYPE_TEXT, extra));
             ASSERT_TRUE(c.listener->waitFor("sync 2 0"));
         },
         {"connected 1", "sync 2 0 {\"sid\":\"sid1\"}"},
         {"parsed data as sync result"},
         // The sync data time-out (400 ms from the write) is not the row's subject: on a loaded
         // machine it ran out before the result came (message 7 with 10114).
         false, true},

        {"TtsFramesAreDeliveredInFrameOrder",
         [](cloudsim::UpScript& s) {
             s.results["v"] = {tts(2, 2, "audio-two"), tts(1, 0, "audio-one")};
         },
         [](Scenario& c) {
             Json::Value extra(Json::objectValue);
             c.session->write(Scenario::block("v", 3, "{\"text\":\"hi\"}", DataBlock::TYPE_TEXT, extra));
             ASSERT_TRUE(c.listener->waitFor("result tts v", 2));
         },
         {"connected 1", "result tts v main sid1 audio-one", "result tts v main sid1 audio-two"},
         {"receive stream completed, streamId=v."}},

        {"Result10146IsRecordedButLabelsNothing",
         [](cloudsim::UpScript& s) {
             s.results["w"] = {iat("{}", 10146)};
             s.results["w2"] = {iat("{}")};
         },
         [](Scenario& c) {
             c.write("w", 3);
             // Frames are handled in arrival order: once w2's result is in, w's is filed.
             c.write("w2", 3);
             ASSERT_TRUE(c.listener->waitFor("result iat w2"));
             // The sender's time limits stand still: nothing but the result can have labelled w.
             EXPECT_EQ(c.stream("w")->getErrorCode("none"), 0);
             EXPECT_EQ(c.stream("w")->getCloudErrors(), std::vector<int32_t>{10146});
             EXPECT_EQ(c.listener->count("error 10120"), 0);
         },
         {"connected 1", "error 10146 sub=iat, sid=sid1"},
         {},
         // On a loaded machine w's upload deadline (600 ms from the write) ran out while the link was
         // still being connected, before any result: a 10120 reported, and w2's frames cleared.
         false, true},

        {"UnreadableFramesEndInCodesNeverACrash",
         [](cloudsim::UpScript& s) {
             namespace pbtp = com::corvane::xelu::api::protocol;
             pbtp::XELUPBTPMSG flagsZero;
             flagsZero.set_mmsgflags(static_cast<pbtp::PbtpMsgFlag>(0));
             flagsZero.set_mversion(1);
             XELUDataMsg::XELUCSMsg ack;
             ack.set_mmsgtype(XELUDataMsg::CS_MSG_UPLOAD_RESPONSE);
             std::string wrongKey = wire::seal(ack, 1);
             wrongKey[wrongKey.size() - 1] ^= 0x5A;
             s.rawFrames = {"garbage", flagsZero.SerializeAsString(), std::string(), wrongKey};
             s.results["x"] = {iat("{}")};
         },
         [](Scenario& c) {
             c.write("x", 0);
             ASSERT_TRUE(c.listener->waitFor("error 10301 parse received pbtp data failed."));
             ASSERT_TRUE(c.sink.waitFor("up send or receive error."));
             // The session goes on: the link comes back and the stream's data gets through.
             Scenario::skipGuards();
             c.write("x", 2);
             ASSERT_TRUE(c.listener->waitFor("result iat x"));
         },
         {"connected 1", "error 10301 parse received pbtp data failed."},
         {"parse received pbtp data failed."}},

        {"ConnectFailuresReconnectAfter248ThenReset",
         nullptr,
         [](Scenario& c) {
             c.write("r", 0);
             ASSERT_TRUE(c.sink.waitFor("reconnect count reaches 3, won't auto reconnect.", 1, 30000));
             for (int i = 1; i <= 4; ++i) {
                 EXPECT_TRUE(c.sink.waitFor("continued connect fail count is " + std::to_string(i) + "."));
             }
             EXPECT_EQ(c.sink.count("auto reconnect up in 2s."), 1);
             EXPECT_EQ(c.sink.count("auto reconnect up in 4s."), 1);
             EXPECT_EQ(c.sink.count("auto reconnect up in 8s."), 1);
             // The fifth failure asks the session for one reset.
             Scenario::skipGuards();
             c.write("r", 1);
             ASSERT_TRUE(c.sink.waitFor("continued fail count reaches 5, reset connection."));
             ASSERT_TRUE(c.sink.waitFor("reset connection, allFailed="));
         },
         {"connected 1"},
         {}},
    };
    return table;
}

class CloudSessionTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CloudSessionTest, Scenario) {
    const Row& row = rows()[GetParam()];
    Scenario c;
    cloudsim::UpScript script;
    if (row.script) {
        row.script(script);
    }
    ASSERT_NO_FATAL_FAILURE(c.serve(script));
    if (std::string(row.name) == "ConnectFailuresReconnectAfter248ThenReset") {
        // A port nobody listens on: every connect fails at once.
        c.upUrl = c.url(cloudsim::UpChannel::PATH);
        c.upUrl.replace(c.upUrl.find(std::to_string(c.fixture->server->listenPort())),
                        std::to_string(c.fixture->server->listenPort()).size(), "1");
    }
    if (row.clocksStill) {
        setTestClockFrozen(true);
    }
    if (row.timersStill) {
        c.timerClock = new ManualClock();
        xelu::HandlerTimer::setTestClock(c.timerClock);
    }
    c.begin();
    row.drive(c);
    // The listener calls in order.
    const std::vector<std::string> calls = c.listener->calls();
    std::size_t at = 0;
    for (const std::string& expected : row.calls) {
        while (at < calls.size() && calls[at].compare(0, expected.size(), expected) != 0) {
            ++at;
        }
        EXPECT_LT(at, calls.size()) << "missing " << expected << " in " << ::testing::PrintToString(calls);
        ++at;
    }
    for (const std::string& text : row.logs) {
        EXPECT_TRUE(c.sink.waitFor(text)) << "missing log line " << text;
    }
    EXPECT_EQ(c.session->end(), 0);
    setTestClockFrozen(false);
    xelu::HandlerTimer::setTestClock(android::StrongRef<android::LooperClock>());
    EXPECT_EQ(c.up.badFrames(), 0u);
    if (HasFailure()) {
        for (const XELUDataMsg::XELUCSMsg& m : c.up.messages()) {
            std::cout << "frame " << m.muploadrequest().mdata().mstreaminfo().mstreamid() << " "
                      << m.muploadrequest().mframeid() << "\n";
        }
        for (const LoggedLine& line : c.sink.lines()) {
            std::cout << line.level << " " << line.tag << " " << line.text << "\n";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, CloudSessionTest, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return rows()[info.param].name; });

// Session operations that need no service.
class SessionRulesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(RztConfig::getInstance().setDir(dir.path()));
        LocalCache::init("");
        xelu::Logger::setNetLogLevel(0);
    }
    TempDir dir;
    WaitingSink sink;
};

TEST_F(SessionRulesTest, SecondBeginAndEndWithoutBeginGive10132) {
    android::StrongRef<XELUSession> session(new XELUSession());
    android::StrongRef<RecordingListener> listener(new RecordingListener());
    EXPECT_EQ(session->end(), 10132);
    EXPECT_EQ(session->write(Scenario::block("a", 0)), 10132);
    EXPECT_EQ(session->begin(xelu::JsonParams(), listener), 0);
    EXPECT_EQ(session->begin(xelu::JsonParams(), listener), 10132);
    EXPECT_EQ(session->write(android::StrongRef<DataBlock>()), 10106);
    EXPECT_EQ(session->end(), 0);
    EXPECT_EQ(session->end(), 10132);
    EXPECT_EQ(sink.count("already began, invalid operation."), 1);
    EXPECT_EQ(sink.count("had already ended, invalid operation."), 2);
    EXPECT_EQ(sink.count("session has not begun, invalid operation."), 1);
}

TEST_F(SessionRulesTest, SessionNumberAfter2147483646IsZero) {
    setNextSessionNumberForTest(2147483646);
    EXPECT_EQ(nextSessionNumber(), 2147483646);
    EXPECT_EQ(nextSessionNumber(), 0);
    EXPECT_EQ(nextSessionNumber(), 1);
}

TEST_F(SessionRulesTest, RapidRebeginOnlyFrom1To4999Ms) {
    struct Case {
        const char* cached;
        int64_t delta;
        bool rapid;
    };
    const int64_t t = 1000000;
    const Case cases[] = {{"", 10, false},
                          {"1000000", 0, false},
                          {"1000000", 1, true},
                          {"1000000", 4999, true},
                          {"1000000", 5000, false}};
    for (const Case& c : cases) {
        LocalCache::put(XELUSession::REBEGIN_CACHE_KEY, c.cached);
        EXPECT_EQ(XELUSession::checkRapidRebegin(t + c.delta), c.rapid) << c.cached << " +" << c.delta;
        EXPECT_EQ(LocalCache::get(XELUSession::REBEGIN_CACHE_KEY, ""), std::to_string(t + c.delta));
    }
    // Through begin, on the test clock: a begin about 4500 ms after the previous one is rapid, one
    // more than 5000 ms after it is not.
    android::StrongRef<RecordingListener> listener(new RecordingListener());
    LocalCache::put(XELUSession::REBEGIN_CACHE_KEY, "");
    android::StrongRef<XELUSession> session(new XELUSession());
    auto beginAt = [&](int64_t target) {
        setTestClockOffsetNanos(0);
        setTestClockOffsetNanos((target - systemTimeMillis(4)) * 1000000LL);
        EXPECT_EQ(session->begin(xelu::JsonParams(), listener), 0);
        const bool rapid = session->isRapidRebegin();
        EXPECT_EQ(session->end(), 0);
        return rapid;
    };
    EXPECT_FALSE(beginAt(systemTimeMillis(4)));
    const int64_t first = std::stoll(LocalCache::get(XELUSession::REBEGIN_CACHE_KEY, "0"));
    EXPECT_TRUE(beginAt(first + 4500));
    const int64_t second = std::stoll(LocalCache::get(XELUSession::REBEGIN_CACHE_KEY, "0"));
    EXPECT_FALSE(beginAt(second + 5100));
    setTestClockOffsetNanos(0);
}

// Holds the session's thread inside its first "connected 1" (the registration's) until released.
class HoldingListener : public RecordingListener {
public:
    void onConnectionChanged(int32_t connected) override {
        RecordingListener::onConnectionChanged(connected);
        if (connected == 1 && !mHeld.exchange(true)) {
            release.wait();
        }
    }
    Gate release;

private:
    std::atomic<bool> mHeld{false};
};

// end() while the session's thread is inside the registration: the follow-up the registration posts
// once end() has emptied the session's queue must not keep the session's handler, and through it
// the session, once its threads have ended.
TEST(CloudSessionEnd, EndDuringTheRegistrationLetsGoOfTheSession) {
    Scenario c;
    ASSERT_NO_FATAL_FAILURE(c.serve(cloudsim::UpScript()));
    android::StrongRef<HoldingListener> holding(new HoldingListener());
    c.listener = holding;
    c.begin(false);
    const bool registered = holding->waitFor("connected 1");
    const android::WeakRef<XELUSession> weak(c.session);
    EXPECT_EQ(c.session->end(), 0);
    c.session.clear();
    holding->release.open();
    ASSERT_TRUE(registered) << ::testing::PrintToString(holding->calls());
    ASSERT_TRUE(android::Thread::waitForAgentThreads(kWaitMs));
    EXPECT_FALSE(weak.toStrong());
}

}  // namespace
