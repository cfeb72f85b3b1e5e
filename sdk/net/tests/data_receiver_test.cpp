// The data receiver: reconnect policy, chid expiry, rapid re-begin, and what reaches the session.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_sink.h"
#include "process_lifetime.h"
#include "data_receiver.h"
#include "json_params.h"
#include "push_connection.h"
#include "tls_fixture.h"
#include "xelu_error.h"

namespace {

using Clock = std::chrono::steady_clock;

// The session side: records every message with its arrival time.
class FakeSession : public TransportSession {
public:
    explicit FakeSession(int32_t sessionNo, bool rapid = false) : mSessionNo(sessionNo), mRapid(rapid) {}
    int32_t getSessionNo() override { return mSessionNo; }
    bool isRapidRebegin() override { return mRapid; }
    void sendMessage(const Message& message) override {
        // The receiver reports from more than one thread. Message and time are stored under one
        // lock, so an index returned by waitFor() is valid in both vectors.
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(message);
        times.push_back(Clock::now());
        changed.notify_all();
    }
    // Waits until a message matching what/arg1/arg2 (-1: any) has arrived; its index, or -1.
    int waitFor(int32_t what, int32_t arg1 = -1, int32_t arg2 = -1, std::size_t from = 0, int timeoutMs = 30000) {
        // The predicate is tested before any waiting, so a message that came earlier counts too.
        // To wait for the next match, pass the last index plus one as from; otherwise the same
        // message is found again.
        std::unique_lock<std::mutex> lock(mutex);
        int found = -1;
        changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (std::size_t i = from; i < messages.size(); ++i) {
                const Message& m = messages[i];
                if (m.what == what && (arg1 < 0 || m.intArg1 == arg1) && (arg2 < 0 || m.intArg2 == arg2)) {
                    found = static_cast<int>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // Public so that tests can lock it while reading the two vectors, which a late message might
    // reallocate.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Message> messages;
    std::vector<Clock::time_point> times;

private:
    const int32_t mSessionNo;
    const bool mRapid;
};

// A connection that only counts what the receiver asks of it.
class CountingConnection : public Connection {
public:
    // Stores the listener the way a real connection does and also keeps a reference of its own, so
    // a test can still call the listener after the receiver has stopped. That reference keeps
    // whatever the listener holds alive.
    void connect(const android::StrongRef<ConnectionListener>& listener) override {
        setListener(listener);
        heldListener = listener;
        ++connects;
    }
    void reconnect() override { ++reconnects; }
    void close() override { ++closes; }
    int32_t send(const uint8_t*, int32_t) override { return 0; }

    // Atomic because the receiver may call from its timer thread while the test reads the counts.
    std::atomic<int> connects{0};
    std::atomic<int> reconnects{0};
    std::atomic<int> closes{0};
    android::StrongRef<ConnectionListener> heldListener;
};

// A capture sink that signals every line, so tests wait on the line itself.
class WaitingSink : public CaptureSink {
public:
    // Uninstalls here rather than leaving it to the base class: the mutex and condition variable
    // below are destroyed before the base destructor runs, and a line logged in between would use
    // them.
    ~WaitingSink() override { uninstall(); }
    void writeLine(bool net, const char* level, const std::string& tag, int line, const char* text) override {
        // The line is recorded before the signal, because a woken waiter searches lines(). Passing
        // through mMutex before notifying means a waiter between its search and its sleep cannot
        // miss the wake-up.
        CaptureSink::writeLine(net, level, tag, line, text);
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCount;
        mChanged.notify_all();
    }
    // Compares the whole text, not a part of it. A timeout of 0 is a single look, for lines that
    // must have been written by the time of the call.
    bool waitFor(const std::string& text, int timeoutMs) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const LoggedLine& line : lines()) {
                if (line.text == text) {
                    return true;
                }
            }
            return false;
        });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::size_t mCount = 0;  // guarded by mMutex
};

bool waitLogged(WaitingSink& sink, const std::string& text, int timeoutMs = 30000) {
    return sink.waitFor(text, timeoutMs);
}

// Keeps the logged order, which the reconnect test compares line by line.
std::vector<std::string> linesOf(CaptureSink& sink, const std::string& tag) {
    std::vector<std::string> out;
    for (const LoggedLine& line : sink.lines()) {
        if (line.tag == tag) {
            out.push_back(line.text);
        }
    }
    return out;
}

class DataReceiverTest : public ::testing::Test {
protected:
    // Gets the session's timer thread before any receiver starts and holds it for the whole test;
    // a missing thread ends the test here and not in a later timeout.
    void SetUp() override {
        xelu::Logger::setNetLogLevel(0);
        timer = xelu::getSessionHandlerThread(kSessionNo, "XELUTimer", 0);
        ASSERT_TRUE(timer);
    }

    // Gives the same reply to every request. The fixture has to come first, since the certificate
    // path, the directory and the port used below are taken from it.
    void startServer(cloudsim::HttpReply reply) {
        cloudsim::ServerOptions options;
        // Captures the reply by value because the server calls this after startServer() has
        // returned.
        options.httpScript = [reply](const cloudsim::HttpRequest&) { return reply; };
        fixture = std::make_unique<TlsFixture>(ServerCert::Good, options);
        tlsConfig.loadFromText("[xelu]\nca_path = " + fixture->certs.caCert + "\n");
        ASSERT_TRUE(RztConfig::getInstance().setDir(fixture->dir.path()));
        LocalCache::init("");
        // The URL carries the certificate's host name, not an address, so the name check can
        // succeed. The DNS cache entry below sends that name to the local server without a lookup.
        serverConfig.setUrl(ServerConfig::CHID_URL_KEY, "https://" + std::string(testcerts::SERVER_NAME) + ":" +
                                                            std::to_string(fixture->server->listenPort()) +
                                                            "/v1.1/server/register");
        DnsCache::setCachedAddress(testcerts::SERVER_NAME,
                                   HostAddress(fixture->address(), DnsCache::SOURCE_CONFIGURED, 0, false));
    }

    DataReceiver::ConnectionFactory pushFactory() {
        // Reads the configurations through this, so the factory may be called only while the test
        // object exists.
        return [this](int32_t sessionNo) {
            return android::StrongRef<Connection>(new PushConnection(sessionNo, serverConfig, tlsConfig));
        };
    }

    static cloudsim::HttpReply answer(int status, const std::string& body) {
        cloudsim::HttpReply reply;
        reply.status = status;
        reply.body = body;
        return reply;
    }

    static constexpr int32_t kSessionNo = 31;
    // Declared first and therefore destroyed last among the members, so lines logged while the
    // server and the timer reference go away still find a sink.
    WaitingSink sink;
    android::StrongRef<xelu::HandlerThread> timer;
    std::unique_ptr<TlsFixture> fixture;
    // Registration threads may still finish an attempt after a test's end: the configurations they
    // read live as long as the process, like the SDK's own instances.
    ServerConfig& serverConfig = makeProcessLifetime<ServerConfig>();
    RztConfig& tlsConfig = makeProcessLifetime<RztConfig>();
};

// Pays the fixed 2 + 4 + 8 s of the reconnect policy.
TEST_F(DataReceiverTest, FailuresReconnectAfter2_4_8ThenStop) {
    // A 500 answer makes each registration fail, which leads to one first attempt and three
    // retries.
    startServer(answer(500, "{}"));
    android::StrongRef<FakeSession> session(new FakeSession(kSessionNo));
    android::StrongRef<DataReceiver> receiver(new DataReceiver(session, serverConfig, pushFactory()));
    receiver->start();
    int index = 0;
    std::vector<Clock::time_point> failures;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // Each search starts after the previous hit, so the four failures found are four different
        // messages and not the first one four times.
        index = session->waitFor(DataReceiver::SESSION_STATUS, 2, 4, static_cast<std::size_t>(index));
        ASSERT_GE(index, 0) << "attempt " << attempt;
        {
            std::lock_guard<std::mutex> lock(session->mutex);
            failures.push_back(session->times[static_cast<std::size_t>(index)]);
        }
        ++index;
    }
    // The last policy line may be logged after the last status has reached the session, so the
    // test waits for it before collecting the lines.
    ASSERT_TRUE(waitLogged(sink, "reconnect count reaches 3, won't auto reconnect."));
    const std::vector<std::string> expected = {
        "auto reconnect push in 2s if not broken.", "auto reconnect push in 4s if not broken.",
        "auto reconnect push in 8s if not broken.", "reconnect count reaches 3, won't auto reconnect."};
    std::vector<std::string> policy;
    for (const std::string& line : linesOf(sink, DataReceiver::TAG)) {
        if (line.find("reconnect") != std::string::npos) {
            policy.push_back(line);
        }
    }
    // Comparing the filtered list as a whole also catches a repeated, missing or misplaced line.
    EXPECT_EQ(policy, expected);
    // Lower bounds only: a loaded machine may be later, never earlier.
    const int waits[] = {2000, 4000, 8000};
    // The gap between two failures holds the wait plus the attempt itself, so it can only be
    // longer than the wait. The 50 ms taken off allow for timer granularity: the first gap must
    // reach 1950 ms, the last 7950.
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(failures[i + 1] - failures[i]).count(),
                  waits[i] - 50);
    }
    // One request for the start and one for each of the three retries; a fifth would mean that the
    // limit is not kept.
    EXPECT_EQ(fixture->server->requests().size(), 4u);
    receiver->stop();
}

TEST_F(DataReceiverTest, ReconnectsCloserThan2sAreDropped) {
    android::StrongRef<FakeSession> session(new FakeSession(kSessionNo));
    android::StrongRef<CountingConnection> connection(new CountingConnection());
    android::StrongRef<DataReceiver> receiver(
        new DataReceiver(session, serverConfig, [&](int32_t) { return android::StrongRef<Connection>(connection); }));
    receiver->start();
    EXPECT_EQ(connection->connects.load(), 1);
    // Two calls in a row: the first goes through, the second falls inside the 2 s window and is
    // dropped, which leaves the count at 1.
    receiver->reconnectPush();
    receiver->reconnectPush();
    EXPECT_EQ(connection->reconnects.load(), 1);
    receiver->stop();
    EXPECT_EQ(connection->closes.load(), 1);
    // After stop() the receiver no longer has a connection, so the call merely logs. The line is
    // written on the calling thread, hence the timeout of 0.
    receiver->reconnectPush();
    EXPECT_TRUE(waitLogged(sink, "push connection is NULL.", 0));
}

TEST_F(DataReceiverTest, ListenerPassesErrorsEventsAndIgnoresAfterStop) {
    android::StrongRef<FakeSession> session(new FakeSession(kSessionNo));
    android::StrongRef<CountingConnection> connection(new CountingConnection());
    android::StrongRef<DataReceiver> receiver(
        new DataReceiver(session, serverConfig, [&](int32_t) { return android::StrongRef<Connection>(connection); }));
    receiver->start();
    // Fetched before stop() so that the late callback below can be made.
    android::StrongRef<ConnectionListener> listener = connection->heldListener;
    ASSERT_TRUE(listener);
    // Three reports but two messages: the error and event 1 are passed on, event 2 is not. The
    // error's text travels in the message object under "des".
    connection->notifyError(10105, "bad");
    listener->onEvent(2, "ignored");
    listener->onEvent(1, "");
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        ASSERT_EQ(session->messages.size(), 2u);
        EXPECT_EQ(session->messages[0].what, DataReceiver::SESSION_ERROR);
        EXPECT_EQ(session->messages[0].intArg1, 10105);
        auto* holder = static_cast<xelu::JsonParamsHolder*>(session->messages[0].obj.get());
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->getParams()->getString("des", ""), "bad");
        EXPECT_EQ(session->messages[1].what, DataReceiver::SESSION_REGISTERED);
    }
    receiver->stop();
    // A connection can still report after the receiver has stopped. The change must be logged and
    // dropped, so the message count stays at 2.
    listener->onStatusChanged(5, 7);
    EXPECT_TRUE(waitLogged(sink, "receiver is not started, status change ignored.", 1000));
    std::lock_guard<std::mutex> lock(session->mutex);
    EXPECT_EQ(session->messages.size(), 2u);
}

// A connection whose first attempt fails before connect() returns, as a refused handshake can on
// its own thread: the session still hears the failure and the status, and a retry is scheduled.
TEST_F(DataReceiverTest, AConnectionFailingAtOnceIsReportedAndRetried) {
    class FailingConnection : public CountingConnection {
    public:
        void connect(const android::StrongRef<ConnectionListener>& listener) override {
            // The base call sets the listener first; without it the two reports below would have
            // nobody to go to.
            CountingConnection::connect(listener);
            notifyError(10200, "handshake refused");
            setStatus(Connection::STATUS_CONNECT_FAILED, 0);
        }
    };
    android::StrongRef<FakeSession> session(new FakeSession(kSessionNo));
    android::StrongRef<FailingConnection> connection(new FailingConnection());
    android::StrongRef<DataReceiver> receiver(
        new DataReceiver(session, serverConfig, [&](int32_t) { return android::StrongRef<Connection>(connection); }));
    // The reports arrive from inside start(), on the same thread, so start() must cope with being
    // called back before it has finished. For the same reason both messages are there when it
    // returns and no wait is needed.
    receiver->start();
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        ASSERT_EQ(session->messages.size(), 2u);
        EXPECT_EQ(session->messages[0].what, DataReceiver::SESSION_ERROR);
        EXPECT_EQ(session->messages[0].intArg1, 10200);
        EXPECT_EQ(session->messages[1].what, DataReceiver::SESSION_STATUS);
    }
    EXPECT_TRUE(waitLogged(sink, "auto reconnect push in 2s if not broken.", 0));
    receiver->stop();
}

TEST_F(DataReceiverTest, ChidExpiryRegistersAnew) {
    // Connections made by the receiver, counted; shared with the factory, which may outlive the test body.
    struct Made {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<android::StrongRef<CountingConnection>> connections;  // guarded by mutex
    };
    auto made = std::make_shared<Made>();
    // Set before start() so that the first timer already runs with 1 s.
    serverConfig.setChidExpireTimeout(1000);
    android::StrongRef<FakeSession> session(new FakeSession(kSessionNo));
    // Makes a new connection on each call, so the expired one and its replacement can be checked
    // separately. The vector is locked because the second call comes from the timer thread.
    android::StrongRef<DataReceiver> receiver(new DataReceiver(session, serverConfig, [made](int32_t) {
        android::StrongRef<CountingConnection> connection(new CountingConnection());
        std::lock_guard<std::mutex> lock(made->mutex);
        made->connections.push_back(connection);
        made->changed.notify_all();
        return android::StrongRef<Connection>(connection);
    }));
    receiver->start();
    {
        std::unique_lock<std::mutex> lock(made->mutex);
        // The second connection is the evidence of a rebuild. The 30 s are only an upper limit, as
        // the expiry is due after about one second.
        ASSERT_TRUE(
            made->changed.wait_for(lock, std::chrono::seconds(30), [&] { return made->connections.size() >= 2; }));
    }
    EXPECT_TRUE(waitLogged(sink, "chid expired, rebuild push connection."));
    // The rebuilt receiver has armed its timer again; a long one replaces it before the test ends.
    serverConfig.setChidExpireTimeout(3600000);
    receiver->startChidExpireTimer();
    // stop waits for a start running on the timer thread (both hold the state lock throughout).
    receiver->stop();
    std::lock_guard<std::mutex> lock(made->mutex);
    // The expired connection was closed once, by the rebuild and not again by stop(), and its
    // replacement was asked to connect once.
    EXPECT_EQ(made->connections[0]->closes.load(), 1);
    EXPECT_EQ(made->connections[1]->connects.load(), 1);
    // The counted connections hold their listeners, which hold the receiver, which holds the factory.
    made->connections.clear();
}

TEST_F(DataReceiverTest, RapidRebeginAttachesWithoutRequest) {
    startServer(answer(200, R"({"ret":0,"chid":"c1","uid":"u1"})"));
    android::StrongRef<FakeSession> session(new FakeSession(kSessionNo, true));
    android::StrongRef<DataReceiver> receiver(new DataReceiver(session, serverConfig, pushFactory()));
    // With a rapid re-begin, start() creates the connection and attaches the listener but does not
    // connect: the status stays idle and the server has accepted nothing.
    receiver->start();
    ASSERT_TRUE(receiver->getPushConnection());
    EXPECT_EQ(receiver->getPushConnection()->getStatus(), Connection::STATUS_IDLE);
    EXPECT_EQ(fixture->server->accepted(), 0u);
    // The listener is in place: a reconnect's reports reach the session.
    receiver->reconnectPush();
    // The explicit reconnect now does register, and the server's answer with "ret" 0 ends in
    // SESSION_REGISTERED. Both searches begin at index 0, so the order of the two messages is not
    // checked.
    EXPECT_GE(session->waitFor(DataReceiver::SESSION_STATUS, 1, 2), 0);
    EXPECT_GE(session->waitFor(DataReceiver::SESSION_REGISTERED), 0);
    receiver->stop();
}

}  // namespace
