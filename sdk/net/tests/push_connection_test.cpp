// The connection status machine and the push connection's registration against the loopback cloud.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Base64Decoder.h>
#include <iterator>
#include <sstream>

#include "capture_sink.h"
#include "process_lifetime.h"
#include "digest.h"
#include "network_info.h"
#include "json_util.h"
#include "params_manager.h"
#include "obscure.h"
#include "push_connection.h"
#include "secret_filter.h"
#include "server_config.h"
#include "tls_fixture.h"
#include "xelu_error.h"

namespace {

// Records what a connection reports; waits on the reports, never on time.
class RecordingListener : public ConnectionListener {
public:
    // The entry text is what the tests compare, so its form must stay exact: a change from 1 to 2
    // is logged as \"status 1>2\". Reports arrive on the connection's threads, so the entry is
    // added and the waiters are woken under the mutex.
    void onStatusChanged(int32_t previous, int32_t current) override {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back("status " + std::to_string(previous) + ">" + std::to_string(current));
        changed.notify_all();
    }
    void onReceived(const uint8_t*, int32_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back("received " + std::to_string(length));
        changed.notify_all();
    }
    void onError(int32_t code, const Json::Value& error) override {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back("error " + std::to_string(code) + " " + error.toStyledString());
        // The styled text in the log contains line breaks and is awkward to match, so the JSON
        // value is kept as well for tests that look at its members.
        errors.push_back(error);
        changed.notify_all();
    }
    void onEvent(int32_t type, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back("event " + std::to_string(type) + " '" + text + "'");
        changed.notify_all();
    }
    // Waits until an entry equal to entry is in the log.
    bool waitFor(const std::string& entry, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(mutex);
        // The log is searched before the first wait, so an entry that came earlier counts at once.
        // Nothing clears the log, so a second occurrence of the same entry needs waitCount.
        // Returns false when the time runs out.
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const std::string& item : log) {
                if (item == entry) {
                    return true;
                }
            }
            return false;
        });
    }
    // Returns a copy made under the lock, so a test can walk through it while further reports
    // still arrive.
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    // Waits until the entry has been logged at least count times since the listener was made. A
    // test that expects a repeated report uses it, since waitFor would be satisfied by the first
    // one.
    bool waitCount(const std::string& entry, std::size_t count, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            std::size_t seen = 0;
            for (const std::string& item : log) {
                seen += item == entry ? 1 : 0;
            }
            return seen >= count;
        });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> log;
    std::vector<Json::Value> errors;
};

// A recording listener that also runs a hook on the reporting thread of chosen reports.
class HookedListener : public RecordingListener {
public:
    void onStatusChanged(int32_t previous, int32_t current) override {
        // Records first and runs the hook afterwards, when the base method has released its mutex.
        // A hook may call close, which reports to this same listener; with the mutex still held,
        // that report would deadlock. The check for an empty hook is needed because calling an
        // empty std::function throws.
        RecordingListener::onStatusChanged(previous, current);
        if (statusHook) {
            statusHook(current);
        }
    }
    void onError(int32_t code, const Json::Value& error) override {
        RecordingListener::onError(code, error);
        if (errorHook) {
            errorHook();
        }
    }
    void onEvent(int32_t type, const std::string& text) override {
        RecordingListener::onEvent(type, text);
        if (eventHook) {
            eventHook();
        }
    }

    // Set before the connection gets the listener.
    std::function<void(int32_t)> statusHook;
    std::function<void()> errorHook;
    std::function<void()> eventHook;
};

// Holds a server's reply until the test opens it.
class ReplyGate {
public:
    // Called by the server's script when a request has come in. The flag stays set, so a test that
    // starts waiting later still sees the arrival.
    void arrive() {
        std::lock_guard<std::mutex> lock(mutex);
        arrived = true;
        changed.notify_all();
    }
    bool waitArrived(int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return arrived; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        changed.notify_all();
    }
    // Has a time limit so that a server thread can't hang for good if the test fails before it
    // opens the gate. It returns false in that case, and once the gate is open it returns at once.
    bool waitOpen(int timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return opened; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;  // guarded by mutex
    bool opened = false;   // guarded by mutex
};

bool contains(const std::vector<std::string>& entries, const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

cloudsim::HttpReply answer(int status, const std::string& body) {
    cloudsim::HttpReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

// Looks for the text anywhere in a line, for messages that stand among other text. countLogged
// below compares whole lines instead, so that it can prove a message was logged an exact number of
// times.
bool logged(CaptureSink& sink, const std::string& text) {
    for (const LoggedLine& line : sink.lines()) {
        if (line.text.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int countLogged(CaptureSink& sink, const std::string& text) {
    int count = 0;
    for (const LoggedLine& line : sink.lines()) {
        count += line.text == text ? 1 : 0;
    }
    return count;
}

// Each call is made in a status that forbids it and must leave one log line, the same status and
// no report. Connect has separate texts for 2 and 5, reconnect uses one for both, and 8 and 9 give
// the same text for either call.
TEST(ConnectionStatusTest, RefusalsInOrderLeaveTheStatus) {
    struct Case {
        bool reconnect;
        int32_t status;
        const char* text;
    };
    const Case cases[] = {
        {false, 2, "is connecting, invalid operation."},
        {false, 5, "already connected, no need to connect."},
        {false, 8, "closing or closed, can't connect anymore."},
        {false, 9, "closing or closed, can't connect anymore."},
        {true, 8, "closing or closed, can't connect anymore."},
        {true, 9, "closing or closed, can't connect anymore."},
        {true, 2, "connecting or connected, invalid operation."},
        {true, 5, "connecting or connected, invalid operation."},
    };
    xelu::Logger::setNetLogLevel(0);
    for (const Case& item : cases) {
        SCOPED_TRACE(std::string(item.reconnect ? "reconnect " : "connect ") + std::to_string(item.status));
        CaptureSink sink;
        ServerConfig config;
        android::StrongRef<PushConnection> connection(new PushConnection(1, config));
        android::StrongRef<RecordingListener> listener(new RecordingListener());
        // Sets the starting status without a report, so the listener's log stays empty unless the
        // refused call itself reports something.
        connection->setStatusQuietly(item.status);
        if (item.reconnect) {
            connection->reconnect();
        } else {
            connection->connect(listener);
        }
        EXPECT_EQ(connection->getStatus(), item.status);
        EXPECT_EQ(countLogged(sink, item.text), 1);
        EXPECT_TRUE(listener->entries().empty());
    }
}

TEST(ConnectionStatusTest, ExceptStatusAndLateNotification) {
    ServerConfig config;
    android::StrongRef<PushConnection> connection(new PushConnection(1, config));
    android::StrongRef<RecordingListener> listener(new RecordingListener());
    connection->setListener(listener);

    connection->setStatusQuietly(8);
    // The second argument names a status that must not be left: the connection is in 8, so the
    // change to 5 is dropped and nothing is reported.
    connection->setStatus(5, 8);
    EXPECT_EQ(connection->getStatus(), 8);
    EXPECT_TRUE(listener->entries().empty());

    // Two quiet changes followed by notifyStatus report the last step, 5>7, and a second
    // notifyStatus repeats it. The previous status is therefore remembered with the change and not
    // cleared by the report.
    connection->setStatusQuietly(5);
    connection->setStatusQuietly(7);
    connection->notifyStatus();
    connection->notifyStatus();
    EXPECT_EQ(listener->entries(), (std::vector<std::string>{"status 5>7", "status 5>7"}));

    // Setting the current status again reports nothing; 0 excepts nothing.
    connection->setStatus(7, 0);
    connection->setStatus(4, 0);
    EXPECT_EQ(listener->entries().back(), "status 7>4");
    EXPECT_EQ(listener->entries().size(), 3u);
}

TEST(ConnectionStatusTest, CloseOnceThenNoConnect) {
    CaptureSink sink;
    xelu::Logger::setNetLogLevel(0);
    ServerConfig config;
    android::StrongRef<PushConnection> connection(new PushConnection(1, config));
    android::StrongRef<RecordingListener> listener(new RecordingListener());
    connection->setListener(listener);
    connection->close();
    connection->close();
    // Closing passes through 8 on its way to 9, but the listener sees only the step 8>9. The
    // second close adds nothing.
    EXPECT_EQ(listener->entries(), (std::vector<std::string>{"status 8>9"}));
    connection->connect(listener);
    connection->reconnect();
    EXPECT_EQ(countLogged(sink, "closing or closed, can't connect anymore."), 2);
    // Sending on a closed connection returns 0, with no listener report needed to learn of it.
    EXPECT_EQ(connection->send(reinterpret_cast<const uint8_t*>("x"), 1), 0);
    // Without a listener an error goes nowhere.
    android::StrongRef<PushConnection> bare(new PushConnection(2, config));
    bare->notifyError(1, "nobody");
}

// A registration service on the loopback cloud: every request is answered by reply.
class RegistrationTest : public ::testing::Test {
protected:
    void start(cloudsim::HttpReply reply) {
        // The reply is captured by value because the server calls the script long after start has
        // returned.
        startScript([reply](const cloudsim::HttpRequest&) { return reply; });
    }

    // Sets up all that a connection reads before one is made: the server with its certificate, the
    // configuration folder, the registration URL and the cached address. An ASSERT that fails here
    // leaves only this method, not the test that called it.
    void startScript(std::function<cloudsim::HttpReply(const cloudsim::HttpRequest&)> script) {
        cloudsim::ServerOptions options;
        options.httpScript = std::move(script);
        // Assigning a new fixture destroys the one before, so tests that loop over cases get a
        // fresh server each time.
        fixture = std::make_unique<TlsFixture>(ServerCert::Good, options);
        ASSERT_TRUE(RztConfig::getInstance().setDir(fixture->dir.path()));
        LocalCache::init("");
        serverConfig.setUrl(ServerConfig::CHID_URL_KEY, "https://" + std::string(testcerts::SERVER_NAME) + ":" +
                                                            std::to_string(fixture->server->listenPort()) +
                                                            "/v1.1/server/register?ignored=1");
        // Links the certificate's server name to the loopback address, so the connection can use
        // the name that the certificate was issued for and still reach the test server.
        DnsCache::setCachedAddress(testcerts::SERVER_NAME,
                                   HostAddress(fixture->address(), DnsCache::SOURCE_CONFIGURED, 0, false));
        // The error list is shared by the process. Clearing it lets a test count the records of
        // its own attempt.
        ErrorList::getInstance().clear();
        xelu::Logger::setNetLogLevel(0);
    }

    // Connects and waits for the attempt's final report.
    void registerOnce(const std::string& finalEntry) {
        // The final entry depends on the outcome: a success ends with \"event 1 ''\", a failure
        // with \"status 2>4\". Waiting for an earlier one, such as \"status 1>2\", would let the
        // checks run while the attempt is still going on.
        connectToServer();
        ASSERT_TRUE(listener->waitFor(finalEntry)) << ::testing::PrintToString(listener->entries());
    }

    void connectToServer() {
        // A configuration loads once: each server's CA gets its own.
        RztConfig& tlsConfig = makeProcessLifetime<RztConfig>();
        tlsConfig.loadFromText("[xelu]\nca_path = " + fixture->certs.caCert + "\n");
        connection = new PushConnection(kSessionNo, serverConfig, tlsConfig);
        connection->connect(listener);
    }

    static constexpr int32_t kSessionNo = 7;
    // Members are destroyed in reverse order, so the connection reference goes first, then the
    // listener, then the server, and the sink last. The sink is thus in place for log lines
    // written while the others shut down.
    CaptureSink sink;
    std::unique_ptr<TlsFixture> fixture;
    // A registration thread may still finish an attempt after a test's end: the configurations it reads
    // live as long as the process, like the SDK's own instances.
    ServerConfig& serverConfig = makeProcessLifetime<ServerConfig>();
    android::StrongRef<RecordingListener> listener{new RecordingListener()};
    android::StrongRef<PushConnection> connection;
};

TEST_F(RegistrationTest, GoodReplyStoresChidAndUid) {
    start(answer(200, R"({"ret":0,"chid":"c1","uid":"u1"})"));
    registerOnce("event 1 ''");
    EXPECT_EQ(listener->entries(), (std::vector<std::string>{"status 1>2", "status 2>5", "event 1 ''"}));
    // The chid is stored under the session number, while the uid goes to the local cache and the
    // system info.
    EXPECT_EQ(serverConfig.getChid(kSessionNo), "c1");
    EXPECT_EQ(LocalCache::get("uid", ""), "u1");
    EXPECT_EQ(getSystemInfo("uid"), "u1");
    // Quietly 7: a reconnect is accepted again.
    EXPECT_EQ(connection->getStatus(), 7);

    ASSERT_TRUE(fixture->server->waitRequests(1, 5000));
    const cloudsim::HttpRequest request = fixture->server->requests().front();
    EXPECT_EQ(request.method, "POST");
    // The configured URL ends in \"?ignored=1\", and the request must go out without that query.
    // The Host header likewise holds the name without the port.
    EXPECT_EQ(request.target, "/v1.1/server/register");
    EXPECT_EQ(request.header("Host"), testcerts::SERVER_NAME);
    EXPECT_EQ(request.header("Content-Type"), "text/json");
    Json::Value body;
    ASSERT_TRUE(JsonUtil::parse(request.body, body));
    EXPECT_EQ(body["cmd"].asInt(), 1);

    connection->reconnect();
    ASSERT_TRUE(fixture->server->waitRequests(2, 20000));
    // The first change the listener sees is 7>2, although the step to 7 was not reported to it.
    // The event is awaited with a count of 2, because the first registration already left one in
    // the log.
    ASSERT_TRUE(listener->waitFor("status 7>2"));
    ASSERT_TRUE(listener->waitCount("event 1 ''", 2));
}

TEST_F(RegistrationTest, RefusalGivesOneErrorAndStatus4) {
    start(answer(200, R"({"ret":10105,"err":"bad"})"));
    registerOnce("status 2>4");
    // The errors are read as soon as status 4 has been seen, so the error has to be reported
    // before the status changes. The error object holds the single member des, taken from the
    // reply's err; the code goes to the error list.
    ASSERT_EQ(listener->errors.size(), 1u);
    EXPECT_EQ(listener->errors[0].size(), 1u);
    EXPECT_EQ(listener->errors[0]["des"].asString(), "bad");
    const auto records = ErrorList::getInstance().getByType(XELUError::TYPE_REGISTRATION_REFUSED);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->getCode(), 10105);
    EXPECT_EQ(serverConfig.getChid(kSessionNo), "");
}

TEST_F(RegistrationTest, FailedRepliesEndInStatus4) {
    struct Case {
        const char* name;
        cloudsim::HttpReply reply;
        const char* logLine;
    };
    cloudsim::HttpReply garbage;
    garbage.raw = std::string("\x01\x02 not http at all\r\n\r\n", 22);
    cloudsim::HttpReply dropped;
    dropped.drop = true;
    // Each reply fails at a different point: an empty chid, an HTTP error with a good body, bodies
    // that are not a JSON object, a ret that is the string \"0\" and not a number, and replies
    // that are no HTTP or never come. A null logLine means that no particular line is checked.
    const Case cases[] = {
        {"empty chid", answer(200, R"({"ret":0,"chid":"","uid":"u1"})"), "getChid, failed, chid is empty."},
        {"http 500", answer(500, R"({"ret":0,"chid":"c1","uid":"u1"})"), nullptr},
        {"not json", answer(200, "<html>nope</html>"), nullptr},
        {"json array", answer(200, "[1,2]"), nullptr},
        {"ret not a number", answer(200, R"({"ret":"0","chid":"c1"})"), nullptr},
        {"garbage", garbage, nullptr},
        {"dropped", dropped, nullptr},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // A new listener for each case: the \"status 2>4\" of the case before would otherwise
        // satisfy the wait at once.
        listener = new RecordingListener();
        start(item.reply);
        registerOnce("status 2>4");
        // The request reached this server: the failure is the reply's.
        EXPECT_TRUE(fixture->server->waitRequests(1, 5000));
        EXPECT_EQ(serverConfig.getChid(kSessionNo), "");
        if (item.logLine != nullptr) {
            EXPECT_EQ(countLogged(sink, item.logLine), 1);
        }
        // These failures must not be recorded as a refusal, which is kept for a reply that parses
        // and carries a ret other than 0.
        EXPECT_TRUE(ErrorList::getInstance().getByType(XELUError::TYPE_REGISTRATION_REFUSED).empty());
        // Ends this attempt before the next pass replaces the server it was talking to.
        connection->close();
    }
}

TEST_F(RegistrationTest, StallTimesOut) {
    cloudsim::HttpReply stall;
    stall.stall = true;
    start(stall);
    // The wait ends after 20 seconds by default, so the connection's own timeout has to come
    // sooner for this test to pass.
    registerOnce("status 2>4");
    EXPECT_TRUE(logged(sink, "error=10114, getChid timeout."));
    const auto records = ErrorList::getInstance().getByType(XELUError::TYPE_NETWORK);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]->getCode(), 10114);
    EXPECT_EQ(records[0]->getDescription(), "get chid timeout.");
    connection->close();
}

// Once close returns, the attempt has ended: its threads read process-wide state that may go right after.
TEST_F(RegistrationTest, CloseWaitsForTheAttemptInFlight) {
    // Shared by the hook, the server's script and the test, so it lives until the last of them is
    // done with it.
    const auto gate = std::make_shared<ReplyGate>();
    android::StrongRef<HookedListener> hooked(new HookedListener());
    // The reply leaves only once close has begun.
    hooked->statusHook = [gate](int32_t current) {
        if (current == Connection::STATUS_CLOSED) {
            gate->open();
        }
    };
    listener = hooked;
    startScript([gate](const cloudsim::HttpRequest&) {
        gate->arrive();
        gate->waitOpen(20000);
        return answer(200, R"({"ret":10105,"err":"late"})");
    });
    connectToServer();
    // Makes sure the request is at the server before close is called. Otherwise close could come
    // before there is an exchange to wait for.
    ASSERT_TRUE(gate->waitArrived(20000));
    connection->close();
    // Read right after close with no waiting, so both entries must already be there. Closing
    // reports 8>9, which opens the gate; the late refusal then arrives and reports 9>4 before
    // close returns.
    const std::vector<std::string> seen = hooked->entries();
    EXPECT_TRUE(contains(seen, "status 8>9")) << ::testing::PrintToString(seen);
    EXPECT_TRUE(contains(seen, "status 9>4")) << ::testing::PrintToString(seen);
    ASSERT_EQ(hooked->errors.size(), 1u);
    EXPECT_EQ(hooked->errors[0]["des"].asString(), "late");
}

// A close from the attempt's own reports (exchange or connect thread) cannot wait for that attempt.
TEST_F(RegistrationTest, CloseFromTheAttemptsOwnReportDoesNotWaitForItself) {
    struct Case {
        const char* name;
        const char* reply;
        bool onError;  // close from the exchange thread's error report, else from the connect thread's event
        const char* finalEntry;
    };
    const Case cases[] = {
        // The attempt still reports its failure after the close.
        {"refusal, exchange thread", R"({"ret":10105,"err":"bad"})", true, "status 9>4"},
        {"registered, connect thread", R"({"ret":0,"chid":"c1","uid":"u1"})", false, "status 8>9"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        android::StrongRef<HookedListener> hooked(new HookedListener());
        // Not a reference: the connection holds the listener.
        const auto target = std::make_shared<PushConnection*>(nullptr);
        // Reads the pointer only when the hook runs, because the connection does not exist yet
        // when the hook is made.
        const std::function<void()> closeIt = [target] { (*target)->close(); };
        if (item.onError) {
            hooked->errorHook = closeIt;
        } else {
            hooked->eventHook = closeIt;
        }
        listener = hooked;
        start(answer(200, item.reply));
        RztConfig& tlsConfig = makeProcessLifetime<RztConfig>();
        tlsConfig.loadFromText("[xelu]\nca_path = " + fixture->certs.caCert + "\n");
        // The steps of connectToServer are written out here because the pointer must be set after
        // the connection is built and before connect starts the attempt. A hook that ran earlier
        // would go through a null pointer.
        connection = new PushConnection(kSessionNo, serverConfig, tlsConfig);
        *target = connection.get();
        connection->connect(listener);
        ASSERT_TRUE(hooked->waitFor(item.finalEntry)) << ::testing::PrintToString(hooked->entries());
        // In the refusal case the close inside the error report logs 8>9 first, and the attempt
        // then logs 9>4. In the other case 8>9 is itself the final entry, so this wait returns at
        // once.
        EXPECT_TRUE(hooked->waitFor("status 8>9"));
    }
}

TEST_F(RegistrationTest, RequestDumpHoldsNoSecrets) {
    ASSERT_TRUE(ParamsManager::setParams(R"({"login":{"key":"own-secret-key","pwd":"hunter22"}})"));
    start(answer(200, R"({"ret":0,"chid":"c1","uid":"u1"})"));
    registerOnce("event 1 ''");
    ASSERT_TRUE(fixture->server->waitRequests(1, 5000));
    // The wire still carries the login.
    EXPECT_NE(fixture->server->requests().front().body.find("own-secret-key"), std::string::npos);
    bool sawDump = false;
    for (const LoggedLine& line : sink.lines()) {
        const std::string prefix = "getChid, POST request enlog:\n";
        // Only lines that start with the dump's heading are decoded; the sink also holds the other
        // log lines of the attempt.
        if (line.text.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        sawDump = true;
        std::string encoded = line.text.substr(prefix.size());
        // Drops the line breaks after the Base64 text. If there is nothing but line breaks, the
        // search gives npos, adding 1 wraps to 0, and the whole text is erased.
        encoded.erase(encoded.find_last_not_of('\n') + 1);
        std::istringstream in(encoded);
        Poco::Base64Decoder decoder(in);
        // The parentheses around the first iterator keep C++ from reading this line as a function
        // declaration.
        std::string plain((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
        // XOR with the same mask undoes itself, so this restores the dumped request. The check for
        // the request line that follows proves it worked; on text that is still masked, the
        // searches for secrets would find nothing and pass.
        xorBytes(plain, kObscureMask);
        EXPECT_NE(plain.find("POST /v1.1/server/register"), std::string::npos) << plain;
        EXPECT_EQ(plain.find("own-secret-key"), std::string::npos);
        EXPECT_EQ(plain.find("hunter22"), std::string::npos);
        EXPECT_EQ(plain.find("encrypt_key"), std::string::npos);
    }
    // Without this, a run that logged no dump would skip the loop's checks and still pass.
    EXPECT_TRUE(sawDump);
}

TEST(SecretFilterTest, RemovesSecretsAtAnyDepth) {
    // The expected side goes through the same function, so formatting can't cause a difference.
    // Secret members vanish with their values, also inside arrays, and an object left empty stays
    // as {}. Text that is not JSON is replaced by its length, 10 bytes for \"pwd=secret\", and
    // empty text stays empty.
    EXPECT_EQ(xelu::redactSecrets(R"({"a":1,"key":"k","lgi":{"pwd":"p","usr":"u","x":[{"password":"q"}]}})"),
              xelu::redactSecrets(R"({"a":1,"lgi":{"usr":"u","x":[{}]}})"));
    EXPECT_EQ(xelu::redactSecrets("pwd=secret"), "<10 bytes>");
    EXPECT_EQ(xelu::redactSecrets(""), "");
}

}  // namespace
