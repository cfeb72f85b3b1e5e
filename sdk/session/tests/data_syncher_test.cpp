// The data syncher against the loopback cloud: request shapes per kind, result codes, failures.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netdb.h>

#include "capture_sink.h"
#include "data_syncher.h"
#include "digest.h"
#include "dns_resolver.h"
#include "json_params.h"
#include "json_util.h"
#include "network_info.h"
#include "params_manager.h"
#include "tls_fixture.h"

namespace {

// Stands in for the session and keeps each posted message in arrival order, so a test can match
// the n-th message to its n-th request. The mutex guards the list because a message may arrive
// from a thread other than the test's.
class FakeSession : public TransportSession {
public:
    // The X-Par check later stores a chid under this same number, 41, and expects to find it
    // again; the two must stay equal.
    int32_t getSessionNo() override { return 41; }
    void sendMessage(const Message& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(message);
        changed.notify_all();
    }
    // The predicate is tested before sleeping, so messages that arrived before the call count too.
    // Returns false if fewer than count messages are there when the timeout ends.
    bool waitCount(std::size_t count, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return messages.size() >= count; });
    }
    // Returns a copy taken under the lock, so the caller can index it while further messages are
    // still being added.
    std::vector<Message> all() {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Message> messages;
};

std::string b64(const std::string& text) {
    return base64Encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
}

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only return from a void function;
// after a parse failure the block is still built from whatever value holds.
android::StrongRef<DataBlock> block(const std::string& json) {
    Json::Value value;
    EXPECT_TRUE(JsonUtil::parse(json, value));
    return android::StrongRef<DataBlock>(new DataBlock(nullptr, xelu::JsonParams(value), 0, 0, 0));
}

// The cast is unchecked, so this is only valid for messages whose obj is a JsonParamsHolder. A
// message without an obj gives nullptr, which callers assert on before reading the tag.
xelu::JsonParams* paramsOf(const Message& message) {
    auto* holder = static_cast<xelu::JsonParamsHolder*>(message.obj.get());
    return holder != nullptr ? holder->getParams() : nullptr;
}

class DataSyncherTest : public ::testing::Test {
protected:
    // Each test must call this before touching syncher, which is null until then. The fixture
    // comes first because the config text needs its CA path and the URLs need its port.
    void start(std::function<cloudsim::HttpReply(const cloudsim::HttpRequest&)> script, int timeoutMs = 3000) {
        cloudsim::ServerOptions options;
        options.httpScript = std::move(script);
        fixture = std::make_unique<TlsFixture>(ServerCert::Good, options);
        config.loadFromText("[xelu]\nca_path = " + fixture->certs.caCert +
                            "\nsync_data_timeout = " + std::to_string(timeoutMs) + "\n");
        const std::string base =
            "https://" + std::string(testcerts::SERVER_NAME) + ":" + std::to_string(fixture->server->listenPort());
        // Two of the URLs carry their own query, own=1. The expected targets show that it doesn't
        // survive: upload.do is requested bare, and opsync gets ?type=... in its place.
        serverConfig.setUrl(ServerConfig::SYNC_STATUS_URL_KEY, base + "/sync/v1/upload.do?own=1");
        serverConfig.setUrl(ServerConfig::SYNC_ACCOUNT_URL_KEY, base + "/sync/v1/syncthird.do");
        serverConfig.setUrl(ServerConfig::OPSYNC_URL_KEY, base + "/oblath/opsync?own=1");
        serverConfig.setUrl(ServerConfig::OPSYNC_INS_URL_KEY, base + "/oblath/instant");
        // The URLs name the host, so this cache entry is what leads that name to the fixture's
        // address.
        DnsCache::setCachedAddress(testcerts::SERVER_NAME,
                                   HostAddress(fixture->address(), DnsCache::SOURCE_CONFIGURED, 0, false));
        syncher = new DataSyncher(session, serverConfig, config);
        xelu::Logger::setNetLogLevel(0);
    }

    static cloudsim::HttpReply answer(int status, const std::string& body) {
        cloudsim::HttpReply reply;
        reply.status = status;
        reply.body = body;
        return reply;
    }

    CaptureSink sink;
    std::unique_ptr<TlsFixture> fixture;
    RztConfig config;
    ServerConfig serverConfig;
    android::StrongRef<FakeSession> session{new FakeSession()};
    // Declared last, so this reference is released first, while the session, both configs and the
    // fixture still exist.
    android::StrongRef<DataSyncher> syncher;
};

TEST_F(DataSyncherTest, KindsSendTheirRequests) {
    start([](const cloudsim::HttpRequest&) { return answer(200, R"({"error":0})"); });
    ASSERT_TRUE(ParamsManager::setParams(R"({"login":{"appid":"a1"}})"));
    putSystemInfo("uid", "u9");
    struct Case {
        const char* params;
        int32_t dtype;
        const char* method;
        const char* target;
        std::string body;
    };
    // The text that the escaped sync_data strings below decode to. Kinds 0 and 2 send it as
    // base64, kinds 3 and 5 send it as it is.
    const std::string data = "{\"pwd\":\"hunter22\",\"v\":[1,2]}";
    // In the last case the JSON escapes yield a real CR and LF. The query must keep the existing
    // %2F, not turn it into %252F, while the space becomes %20 and the line break %0D%0A, so
    // X-Injected stays within the request target instead of becoming a header.
    const Case cases[] = {
        {R"({"sync_dtype":0,"sync_data":"{\"pwd\":\"hunter22\",\"v\":[1,2]}","tag":"t0"})", 0, "POST",
         "/sync/v1/upload.do", b64(data)},
        {R"({"sync_dtype":2,"sync_data":"{\"pwd\":\"hunter22\",\"v\":[1,2]}","tag":"t2"})", 2, "POST",
         "/sync/v1/syncthird.do", b64(data)},
        {R"({"sync_dtype":3,"sync_data":"{\"pwd\":\"hunter22\",\"v\":[1,2]}","tag":"t3"})", 3, "POST",
         "/oblath/opsync?type=resource", data},
        {R"({"sync_dtype":5,"sync_data":"{\"pwd\":\"hunter22\",\"v\":[1,2]}","tag":"t5"})", 5, "POST",
         "/oblath/instant", data},
        {R"({"sync_dtype":4,"query_type":3,"query_str":"a=1&b=x%2F y\r\nX-Injected: 1"})", 4, "GET",
         "/oblath/opsync?type=pkgresult&a=1&b=x%2F%20y%0D%0AX-Injected:%201", ""},
    };
    // The server's requests and the session's messages both pile up over the loop, so one index
    // picks this case's entry in each.
    std::size_t index = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.target);
        syncher->handleSync(block(item.params));
        ASSERT_TRUE(fixture->server->waitRequests(index + 1, 5000));
        const cloudsim::HttpRequest request = fixture->server->requests()[index];
        EXPECT_EQ(request.method, item.method);
        EXPECT_EQ(request.target, item.target);
        EXPECT_EQ(request.body, item.body);
        EXPECT_EQ(request.header("Host"), testcerts::SERVER_NAME);
        const bool statusKind = item.dtype == 0 || item.dtype == 2;
        EXPECT_EQ(request.header("Content-Encode"), statusKind ? "base64" : "");
        // No chid yet: the X-Par text ends with "&cid=".
        EXPECT_EQ(request.header("X-Par"), statusKind ? b64("appid=a1&uid=u9&cid=") : "");
        // Read without waiting: handleSync has to post its result before it returns.
        const std::vector<Message> messages = session->all();
        ASSERT_EQ(messages.size(), index + 1);
        EXPECT_EQ(messages[index].what, DataSyncher::MSG_SYNC_RESULT);
        EXPECT_EQ(messages[index].intArg1, item.dtype);
        EXPECT_EQ(messages[index].intArg2, 0);
        EXPECT_EQ(messages[index].str, R"({"error":0})");
        ASSERT_NE(paramsOf(messages[index]), nullptr);
        // The result carries the parameters of its request back. The kind 4 case has no tag, so
        // the default "" is expected.
        EXPECT_EQ(paramsOf(messages[index])->getString("tag", ""),
                  item.dtype == 4 ? "" : "t" + std::to_string(item.dtype));
        ++index;
    }
    // The password was in the payload of four requests; no line captured over the whole loop may
    // show it in plain text.
    for (const LoggedLine& line : sink.lines()) {
        EXPECT_EQ(line.text.find("hunter22"), std::string::npos) << line.text;
    }
    // Once a chid is stored for session 41, the text ends in cid=c7 instead of an empty cid.
    serverConfig.setChid(41, "c7", 1);
    EXPECT_EQ(syncher->makeXPar(false), "appid=a1&uid=u9&cid=c7");
}

TEST_F(DataSyncherTest, NothingToDoSendsNothing) {
    start([](const cloudsim::HttpRequest&) { return answer(200, "{}"); });
    // In turn: kinds 1, none and 6, a query type other than 3, missing data, empty data, and a
    // missing query string.
    for (const char* params :
         {R"({"sync_dtype":1,"sync_data":"x"})", R"({"sync_data":"x"})", R"({"sync_dtype":6,"sync_data":"x"})",
          R"({"sync_dtype":4,"query_type":2,"query_str":"a=1"})", R"({"sync_dtype":0})",
          R"({"sync_dtype":3,"sync_data":""})", R"({"sync_dtype":4,"query_type":3})"}) {
        syncher->handleSync(block(params));
    }
    // Zero accepted connections is stricter than zero requests: the syncher must not even dial. It
    // posts no result either.
    EXPECT_EQ(fixture->server->accepted(), 0u);
    EXPECT_TRUE(session->all().empty());
}

TEST_F(DataSyncherTest, ResultCodes) {
    struct Case {
        int dtype;
        int status;
        const char* body;
        int32_t code;
    };
    // For kinds 0 and 2 the code comes from the HTTP status alone: 200 gives 0 although the body
    // says error 7, and 500 stays 500. For kinds 3 and 5 a JSON object decides: its error value,
    // or 0 without one, even under status 500. A body that is no object, such as [1], falls back
    // to the status, so even 200 is reported as 200.
    const Case cases[] = {
        {0, 200, R"({"error":7})", 0}, {2, 500, "oops", 500},     {3, 200, R"({"error":5})", 5},
        {3, 500, R"({"a":1})", 0},     {5, 200, "not json", 200}, {5, 404, "<html/>", 404},
        {3, 200, "[1]", 200},
    };
    std::size_t next = 0;
    // Captures next by reference, so the server answers with the case the loop is on; next moves
    // only after that case's message has been checked.
    start([&](const cloudsim::HttpRequest&) {
        const Case& item = cases[next];
        return answer(item.status, item.body);
    });
    for (const Case& item : cases) {
        SCOPED_TRACE(item.body);
        syncher->handleSync(block(R"({"sync_dtype":)" + std::to_string(item.dtype) + R"(,"sync_data":"d"})"));
        const std::vector<Message> messages = session->all();
        ASSERT_EQ(messages.size(), next + 1);
        EXPECT_EQ(messages[next].intArg2, item.code);
        EXPECT_EQ(messages[next].str, item.body);
        ++next;
    }
}

TEST_F(DataSyncherTest, TimeoutReportsAndForgetsResolvedAddresses) {
    start(
        [](const cloudsim::HttpRequest&) {
            cloudsim::HttpReply stall;
            stall.stall = true;
            return stall;
        },
        300);
    // Seeds a resolver entry so that the final isEmpty check proves a removal rather than a list
    // that was never filled.
    HostAddressList resolved;
    ASSERT_TRUE(resolved.add("127.0.0.9", 443));
    DnsCache::setAddresses(DnsCache::SOURCE_RESOLVER, testcerts::SERVER_NAME, resolved);
    // On the syncher's own thread, as the session runs it.
    EXPECT_EQ(syncher->sync(block(R"({"sync_dtype":3,"sync_data":"d","tag":"late"})")), 0);
    // The 0 from sync is not the outcome of the request, which arrives later as a message, hence
    // the wait.
    ASSERT_TRUE(session->waitCount(1));
    const Message message = session->all()[0];
    EXPECT_EQ(message.intArg1, 3);
    EXPECT_EQ(message.intArg2, 10114);
    EXPECT_EQ(message.str, "connect to server timeout.");
    // A timeout still hands back the request's parameters, unlike the dropped link in the next
    // test.
    ASSERT_NE(paramsOf(message), nullptr);
    EXPECT_EQ(paramsOf(message)->getString("tag", ""), "late");
    EXPECT_TRUE(DnsCache::getSourceAddresses(DnsCache::SOURCE_RESOLVER, testcerts::SERVER_NAME).isEmpty());
}

TEST_F(DataSyncherTest, FailuresOfTheLinkAndUnknownHosts) {
    cloudsim::HttpReply dropped;
    dropped.drop = true;
    start([dropped](const cloudsim::HttpRequest&) { return dropped; });
    syncher->handleSync(block(R"({"sync_dtype":0,"sync_data":"d"})"));
    syncher->handleSync(block(R"({"sync_dtype":5,"sync_data":"d"})"));
    syncher->handleSync(block(R"({"sync_dtype":4,"query_type":3,"query_str":"q=1"})"));
    std::vector<Message> messages = session->all();
    ASSERT_EQ(messages.size(), 3u);
    // A dropped connection gives 10200 with a text chosen by kind, and no parameters attached.
    EXPECT_EQ(messages[0].intArg2, 10200);
    EXPECT_EQ(messages[0].str, "syncstatuserror.");
    EXPECT_FALSE(messages[0].obj);
    EXPECT_EQ(messages[1].str, "sync schema error.");
    EXPECT_EQ(messages[2].intArg1, 4);
    EXPECT_EQ(messages[2].str, "query schema error.");

    // A host that nothing resolves: 10200 without dialling anything.
    setAddrInfoFunctions([](const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; }, [](addrinfo*) {});
    serverConfig.setUrl(ServerConfig::SYNC_ACCOUNT_URL_KEY, "https://nowhere.test:443/sync");
    // The dropped requests above have already raised this counter, so the check compares against
    // its value now, not against zero.
    const std::size_t acceptedBefore = fixture->server->accepted();
    android::StrongRef<DataSyncher> other(new DataSyncher(session, serverConfig, config));
    other->handleSync(block(R"({"sync_dtype":2,"sync_data":"d"})"));
    messages = session->all();
    // The second syncher posts to the same session, so its result is the fourth message.
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[3].intArg2, 10200);
    EXPECT_EQ(messages[3].str, "syncaccounterror.");
    EXPECT_EQ(fixture->server->accepted(), acceptedBefore);
}

}  // namespace
