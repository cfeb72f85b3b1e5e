// Session logs through the sender and the manager to the log service stand-in of sim/cloud.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "compression.h"
#include "dns_cache.h"
#include "handler_thread.h"
#include "json_util.h"
#include "log_cache_file.h"
#include "log_service.h"
#include "logger.h"
#include "obscure.h"
#include "rsa_pair.h"
#include "rzt_config.h"
#include "sess_log_manager.h"
#include "sess_log_sender.h"
#include "temp_dir.h"
#include "tls_fixture.h"
#include "waiting_sink.h"

using android::StrongRef;

namespace {

// The smallest record these tests use. It goes to the manager as it stands, and wrapped() puts its
// JSON text inside the form that is handed straight to the sender.
StrongRef<SessLog> record(const std::string& sid) {
    StrongRef<SessLog> log = new SessLog();
    log->value["sid"] = sid;
    log->value["log_ver"] = "3.0";
    return log;
}

// The record travels as text in log_data, with its sid repeated outside, so the sender can name
// the record in its result while the record itself is a string within the JSON.
StrongRef<SessLog> wrapped(const std::string& sid) {
    StrongRef<SessLog> log = new SessLog();
    log->value["log_sid"] = sid;
    log->value["log_data"] = JsonUtil::toString(record(sid)->value);
    return log;
}

// Compares the whole text and looks once, without waiting, so it suits lines already logged by the
// time the tested call returns. For lines from another thread use sink.waitFor.
bool hasLine(CaptureSink& sink, const std::string& text) {
    for (const auto& line : sink.lines()) {
        if (line.text == text) {
            return true;
        }
    }
    return false;
}

// A pacing handler whose results the test reads: what 1 messages are kept.
class ResultCatcher : public QueueProHandler {
public:
    // The base gets a null manager. That works here because the handleMessage below replaces the
    // base's and never calls it.
    explicit ResultCatcher(const StrongRef<android::Looper>& looper)
        : QueueProHandler(looper, StrongRef<SessLogManager>()) {}
    // Runs on the looper's thread while the test waits on its own, hence the lock around results.
    void handleMessage(const Message& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(message);
        changed.notify_all();
    }
    // The count is a total since construction, as results is never cleared: after one send the
    // test waits for 1, and after three more for 4. False means ten seconds passed without
    // reaching it.
    bool wait(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return results.size() >= count; });
    }
    // Guards results. The test reads elements without it, but only after wait has counted the
    // messages it is about to read.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Message> results;
};

class LogUploadTest : public ::testing::Test {
protected:
    // The order matters: the service needs the private key, the server's script needs the service,
    // and the configuration needs the CA path and the port of a server that is already listening.
    void SetUp() override {
        // Level 1 would drop info lines; 0 lets them through as well, since the tests look for log
        // lines in the sink.
        xelu::Logger::setNetLogLevel(0);
        cloudsim::ServerOptions options;
        // Connections must outlive a request, or the accepted() counts below could not show
        // whether the sender keeps its session.
        options.keepAlive = true;
        service = std::make_unique<cloudsim::LogService>(keys.privatePem);
        // The script holds a plain pointer. It stays valid for the server's whole life because
        // service is declared before fixture and is therefore destroyed after it.
        cloudsim::LogService* s = service.get();
        options.httpScript = [s](const cloudsim::HttpRequest& request) { return s->handle(request); };
        fixture = std::make_unique<TlsFixture>(ServerCert::Good, options);
        config.setDir(dir.path());
        config.loadFromText("[xelu]\nca_path = " + fixture->certs.caCert + "\nxelu_sessinfo_url = https://" +
                            testcerts::SERVER_NAME + ":" + std::to_string(fixture->server->listenPort()) +
                            "/log\nsessinfo_rsa_key = " + pemLine() + "\n");
        // The URL carries the name from the test certificate, so this entry is what leads that
        // name to the local server.
        HostAddressList list;
        list.add("127.0.0.1", fixture->server->listenPort());
        DnsCache::setAddresses(DnsCache::SOURCE_CONFIGURED, testcerts::SERVER_NAME, list);
    }
    // The ini reader keeps one line per value: the PEM's line feeds are written as "\n" for RsaCipher.
    std::string pemLine() const {
        std::string line;
        for (char c : keys.publicPem) {
            // One line feed becomes two characters, a backslash and an n: a text of "A", line
            // feed, "B" grows from 3 characters to 4.
            line += c == '\n' ? std::string("\\n") : std::string(1, c);
        }
        return line;
    }

    WaitingSink sink;
    RsaPair keys;
    TempDir dir;
    std::unique_ptr<cloudsim::LogService> service;
    std::unique_ptr<TlsFixture> fixture;
    RztConfig config;
};

}  // namespace

TEST(SessLogSenderParts, RepliesAndQueryDefaults) {
    struct Case {
        const char* reply;
        int32_t result;
    };
    for (const Case c :
         {Case{R"({"rsp":{"code":0}})", 0}, Case{R"({"rsp":{"code":10001}})", -1}, Case{R"({"rsp":{}})", -1},
          Case{R"({"code":0})", -1}, Case{"not json", -1}, Case{R"({"rsp":{"code":"0"}})", -1}}) {
        // Success needs an integer 0 at rsp.code. A missing code, a code outside rsp, the string
        // "0" and text that is not JSON all give -1, and 10001 gives -1 too rather than being
        // passed on.
        EXPECT_EQ(c.result, SessLogSender::handleReceive(c.reply)) << c.reply;
    }
    RztConfig config;
    config.loadFromText("[xelu]\nxelu_sessinfo_url = https://h.example/log?product=own\n");
    StrongRef<SessLogSender> sender = new SessLogSender(config);
    // The product given in the URL keeps its place and value, and the other parameters are
    // appended after it.
    EXPECT_EQ("/log?product=own&appid=c3b07e1f94&source=daas&platform=xelu", sender->getUri().getPathAndQuery());
}

TEST_F(LogUploadTest, NormalAndHeartbeatBodiesReachTheService) {
    StrongRef<xelu::HandlerThread> thread = new xelu::HandlerThread("catcher");
    ASSERT_EQ(0, thread->start());
    StrongRef<ResultCatcher> catcher = new ResultCatcher(thread->getLooper());
    StrongRef<SessLogSender> sender = new SessLogSender(config);
    sender->setQueueHandler(catcher);

    EXPECT_EQ(0, sender->send(wrapped("sid-1"), 0, 7));
    ASSERT_TRUE(catcher->wait(1));
    // The key passed as the third argument of send comes back in intArg2, which ties a result to
    // its upload.
    EXPECT_EQ(7, catcher->results[0].intArg2);
    Json::Value result;
    ASSERT_TRUE(JsonUtil::parse(catcher->results[0].str, result));
    EXPECT_EQ(0, result["log_result"].asInt());
    EXPECT_EQ("sid-1", result["log_sid"].asString());
    ASSERT_EQ(1u, service->envelopes().size());
    Json::Value envelope;
    ASSERT_TRUE(JsonUtil::parse(service->envelopes()[0], envelope));
    ASSERT_EQ(1u, envelope.size());
    ASSERT_EQ(1u, envelope["body"].size());
    ASSERT_EQ(1u, envelope["body"][0]["log"].size());
    // The text from log_data arrives as a JSON object inside the log array, not as a quoted
    // string. send_time was not in the record; it is added on the way out.
    const Json::Value& sent = envelope["body"][0]["log"][0];
    EXPECT_EQ("sid-1", sent["sid"].asString());
    EXPECT_TRUE(sent["send_time"].isInt64());

    // A second good reply keeps the session; a 500 drops it and reports a failure.
    EXPECT_EQ(0, sender->send(wrapped("sid-2"), 0, 8));
    // Two sends and still one accepted connection: the second reused the first's.
    EXPECT_EQ(1u, fixture->server->accepted());
    service->setAnswer(cloudsim::LogService::Answer::Status500);
    EXPECT_EQ(-1, sender->send(wrapped("sid-3"), 0, 9));
    service->setAnswer(cloudsim::LogService::Answer::OtherCode);
    EXPECT_EQ(-1, sender->send(wrapped("sid-4"), 0, 10));
    // sid-3 went out on the first connection and lost it to the 500, so sid-4 had to open the
    // second.
    EXPECT_EQ(2u, fixture->server->accepted());
    ASSERT_TRUE(catcher->wait(4));
    // Results 0 and 1 belong to the two good sends; 2 and 3 are the 500 and the reply with another
    // code.
    for (size_t i = 2; i < 4; ++i) {
        ASSERT_TRUE(JsonUtil::parse(catcher->results[i].str, result));
        EXPECT_EQ(-1, result["log_result"].asInt()) << i;
    }

    // The heartbeat body: the key under RSA (01 00 00 00 80 + 128 bytes), then the text under AES.
    const std::string body = sender->buildHeartBody(R"({"hb":1})");
    // 133 is the 5-byte head plus 128 bytes of RSA output; the next 5 are a tag byte and a 4-byte
    // length.
    ASSERT_GT(body.size(), 133u + 5u);
    EXPECT_EQ(std::string("\x01\x00\x00\x00\x80", 5), body.substr(0, 5));
    EXPECT_EQ('\x03', body[133]);
    // The length is big-endian. The casts stop bytes above 0x7f from being sign-extended. For
    // example, 00 00 00 10 gives 16, and the body would then be 138 + 16 = 154 bytes.
    const uint32_t aesLength = (static_cast<uint8_t>(body[134]) << 24) | (static_cast<uint8_t>(body[135]) << 16) |
                               (static_cast<uint8_t>(body[136]) << 8) | static_cast<uint8_t>(body[137]);
    EXPECT_EQ(0u, aesLength % 16);
    EXPECT_EQ(body.size(), 138u + aesLength);
    service->setAnswer(cloudsim::LogService::Answer::Ok);
    StrongRef<SessLog> heart = new SessLog();
    // The type selects the encrypted heartbeat body instead of the JSON envelope, so this log
    // needs neither log_sid nor log_data.
    heart->type = SessLog::TYPE_HEARTBEAT;
    heart->value["hb"] = 2;
    EXPECT_EQ(0, sender->send(heart, 0, SessLogManager::HEARTBEAT_KEY));
    ASSERT_EQ(1u, service->heartbeats().size());
    EXPECT_EQ(R"({"hb":2})", service->heartbeats()[0]);
    // The message after << is evaluated only when the check fails, so problems()[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(service->problems().empty()) << service->problems()[0];

    // A key that does not load: the heartbeat is not sent and the failure is reported.
    RztConfig badKey;
    badKey.loadFromText("[xelu]\nsessinfo_rsa_key = nothing\n");
    StrongRef<SessLogSender> refusing = new SessLogSender(badKey);
    refusing->setQueueHandler(catcher);
    EXPECT_EQ("", refusing->buildHeartBody("x"));
    EXPECT_EQ(-1, refusing->send(heart, 0, SessLogManager::HEARTBEAT_KEY));
    ASSERT_TRUE(catcher->wait(5));
    // Still the one heartbeat from before: the refused one never reached the service.
    EXPECT_EQ(1u, service->heartbeats().size());
    thread->requestExit();
    thread->join();
}

TEST_F(LogUploadTest, QueueBoundCacheAndHeartbeats) {
    StrongRef<SessLogManager> manager = new SessLogManager(config, dir.path() + "cache/sessinfo/");
    // No threads: nothing leaves the queue.
    for (int i = 0; i < 199; ++i) {
        manager->addLog(record("q" + std::to_string(i)));
    }
    EXPECT_EQ(199u, manager->queueSize());
    // The bound is inclusive: the 200th record still enters the queue.
    manager->addLog(record("q199"));
    EXPECT_EQ(200u, manager->queueSize());
    manager->addLog(record("over"));
    EXPECT_EQ(200u, manager->queueSize());
    // The 201st record goes to the cache file instead, into entry 0, and is logged as a failed
    // send there, while the queue stays at 200.
    EXPECT_TRUE(hasLine(sink, "save log to file success, sid=over, index=0."));
    EXPECT_TRUE(hasLine(sink, "file log send error, index=0, sid=over"));
    StrongRef<SessLog> heart = new SessLog();
    heart->type = SessLog::TYPE_HEARTBEAT;
    heart->value["hb"] = 1;
    manager->addLog(heart);
    // Heartbeats are not held to the bound of 200, so this one is queued on top of a full queue.
    EXPECT_EQ(201u, manager->queueSize());
    EXPECT_EQ(0u, manager->inFlightSize());
    manager->stop();
}

TEST_F(LogUploadTest, IdleChainAndNetSwitch) {
    StrongRef<SessLogManager> manager = new SessLogManager(config, dir.path() + "cache/sessinfo/");
    // With nothing to send, twelve calls give 500, the thirteenth gives -1, and the one after
    // starts the count again with 500.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(500, manager->sendNext()) << i;
    }
    EXPECT_EQ(-1, manager->sendNext());
    EXPECT_EQ(500, manager->sendNext());

    StrongRef<xelu::HandlerThread> thread = new xelu::HandlerThread("pacing");
    ASSERT_EQ(0, thread->start());
    StrongRef<QueueProHandler> handler = new QueueProHandler(thread->getLooper(), manager);
    const std::string failure = R"({"log_result":10200,"log_sid":"s"})";
    // The messages are handed over directly on the test thread, so the state and log lines can be
    // checked right after each call. Ten failures in a row are still tolerated; the eleventh flips
    // the switch.
    for (int i = 0; i < 10; ++i) {
        handler->handleMessage(Message(1, 0, 100 + i, failure));
    }
    EXPECT_FALSE(manager->isNetError());
    handler->handleMessage(Message(1, 0, 111, failure));
    EXPECT_TRUE(manager->isNetError());
    EXPECT_TRUE(hasLine(sink, "net disconnected, stop send log"));
    // A single success is enough to switch back. Key 112 was never sent, which is why the "not in
    // the map" line appears as well.
    handler->handleMessage(Message(1, 0, 112, R"({"log_result":0,"log_sid":"s"})"));
    EXPECT_FALSE(manager->isNetError());
    EXPECT_TRUE(hasLine(sink, "net connected, restart send log"));
    EXPECT_TRUE(hasLine(sink, "log not in the map!"));
    handler->quit();
    thread->requestExit();
    thread->join();
    manager->stop();
}

TEST_F(LogUploadTest, ServiceDownThenUpDeliversEveryRecordOnce) {
    service->setAnswer(cloudsim::LogService::Answer::Down);
    SessLogManager::createInstance(config, dir.path() + "cache/sessinfo/");
    std::set<std::string> sids;
    for (int i = 0; i < 5; ++i) {
        sids.insert("down-" + std::to_string(i));
        SessLogManager::submit(record("down-" + std::to_string(i)));
    }
    // Eleven failed uploads switch uploads off.
    const bool elevenFailed = service->waitRequests(11, 10000);
    if (!elevenFailed) {
        for (const auto& line : sink.lines()) {
            printf("%s %s\n", line.tag.c_str(), line.text.c_str());
        }
    }
    ASSERT_TRUE(elevenFailed);
    // The service must answer well before up-0 is submitted, as that new record is what follows
    // the outage.
    service->setAnswer(cloudsim::LogService::Answer::Ok);
    sids.insert("up-0");
    SessLogManager::submit(record("up-0"));
    ASSERT_TRUE(service->waitAccepted(sids.size(), 20000)) << service->acceptedRecords().size();
    // Stopping before the comparison keeps a late upload from changing the list while it is read.
    SessLogManager::destroyInstance();
    // A multiset keeps repeats, so a record delivered twice makes a seventh element and fails the
    // comparison with the six expected.
    std::multiset<std::string> arrived;
    for (const std::string& text : service->acceptedRecords()) {
        Json::Value value;
        ASSERT_TRUE(JsonUtil::parse(text, value)) << text;
        arrived.insert(value["sid"].asString());
    }
    EXPECT_EQ(std::multiset<std::string>(sids.begin(), sids.end()), arrived);
    EXPECT_TRUE(service->problems().empty());
}

// Cached entries that cannot be decoded (not compressed, or not a record) are never uploaded nor counted
// as sent: each is logged and kept apart, and the good entries beside them are delivered once each.
TEST_F(LogUploadTest, UndecodableCachedEntriesAreKeptApartAndTheRestSentOnce) {
    const std::string cacheDir = dir.path() + "cache/sessinfo/";
    std::filesystem::create_directories(cacheDir);
    {
        StrongRef<LogCacheFile> file = new LogCacheFile(cacheDir + "sessinfo_0.log.cache");
        std::string good, notJson;
        const std::string text = JsonUtil::toString(record("cached-good")->value);
        deflateAndXor(text.data(), static_cast<int>(text.size()), kObscureMask, good);
        // This entry unpacks without error but yields text that is not JSON, while "raw" already
        // fails at unpacking; the two cover both ways of being undecodable.
        deflateAndXor("not a record", 12, kObscureMask, notJson);
        const std::pair<const char*, std::string> entries[] = {
            {"raw", "not compressed"}, {"cached-good", good}, {"text", notJson}};
        for (const auto& entry : entries) {
            const int slot = file->add(entry.first, entry.second);
            ASSERT_GE(slot, 0);
            // A false result leaves the entry unsent, so the manager will pick it up when it reads
            // the cache.
            ASSERT_TRUE(file->setResult(slot, false));
        }
        file->close();
    }
    // The cache file is complete and closed before the manager is created on the same folder.
    SessLogManager::createInstance(config, cacheDir);
    SessLogManager::submit(record("live"));
    ASSERT_TRUE(service->waitAccepted(2, 20000)) << service->acceptedRecords().size();
    // The chain polls idle only once it has read every cache entry.
    ASSERT_TRUE(sink.waitFor("no log right row, slow the process thread."));
    SessLogManager::destroyInstance();
    std::multiset<std::string> arrived;
    for (const std::string& text : service->acceptedRecords()) {
        Json::Value value;
        ASSERT_TRUE(JsonUtil::parse(text, value)) << text;
        arrived.insert(value["sid"].asString());
    }
    EXPECT_EQ((std::multiset<std::string>{"cached-good", "live"}), arrived);
    int keptApart = 0;
    for (const auto& line : sink.lines()) {
        for (const std::string sid : {"raw", "text"}) {
            // The rfind at position 0 is a prefix test, and the comma after the sid makes it match
            // as a whole value.
            if (line.text.rfind("file log undecodable, kept apart, index=", 0) == 0 &&
                line.text.find(", sid=" + sid + ",") != std::string::npos) {
                keptApart += 1;
            }
        }
        EXPECT_NE(line.text, "file log send success, index=0, sid=raw");
        EXPECT_NE(line.text, "file log send success, index=2, sid=text");
    }
    // Exactly two: one line for each bad entry, so neither was read again and logged a second
    // time.
    EXPECT_EQ(2, keptApart);
    EXPECT_TRUE(service->problems().empty());
}
