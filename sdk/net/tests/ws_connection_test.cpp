// The up connection against the loopback cloud: handshake headers, frames both ways, failures with
// their codes and statuses, idle close, and the try-again budget of a send.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/SHA1Engine.h>

#include "capture_sink.h"
#include "diagnostics.h"
#include "tls_fixture.h"
#include "waiting_sink.h"
#include "up_channel.h"
#include "wire_codec.h"
#include "ws_connection.h"
#include "xelu_error.h"

namespace {

// Turns every callback into one line of text in a log guarded by a mutex, so a test can wait for
// events that arrive on the connection's thread. Entries are never removed: a wait for something
// already logged returns at once, and waits say nothing about order. A test that needs a repeated
// event to be new has to use a fresh listener.
class RecordingListener : public ConnectionListener {
public:
    void onStatusChanged(int32_t previous, int32_t current) override {
        add("status " + std::to_string(previous) + ">" + std::to_string(current));
    }
    void onReceived(const uint8_t* data, int32_t length) override {
        // The length bounds the copy, since the received data need not end in a zero.
        add("received " + std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)));
    }
    void onError(int32_t code, const Json::Value&) override { add("error " + std::to_string(code)); }
    bool waitFor(const std::string& entry, int timeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate scans the whole log under the lock, before the first sleep and after each
        // wake-up, so an entry added before the call is not missed. The result is false once the
        // timeout passes without a match.
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            for (const std::string& item : log) {
                if (item == entry) {
                    return true;
                }
            }
            return false;
        });
    }
    // Hands out a copy, so the caller can walk it while callbacks go on appending.
    std::vector<std::string> entries() {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }

private:
    void add(const std::string& entry) {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(entry);
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> log;
};

// Makes the socket "try again" for the first failures writes; no pause between retries.
class TryAgainConnection : public WSConnection {
public:
    TryAgainConnection(const std::string& url, RztConfig& config, int failures)
        : WSConnection(3, "WSConnection", url, config), mFailures(failures) {}

protected:
    // The count belongs to the connection and is not reset between sends, so all simulated
    // failures are used up before a byte reaches the real socket. 11 is EAGAIN on Linux, matching
    // the exception text.
    int writeBytes(ClientWebSocket& socket, const char* data, int length) override {
        if (mFailures > 0) {
            --mFailures;
            throw Poco::IOException("Resource temporarily unavailable", 11);
        }
        return WSConnection::writeBytes(socket, data, length);
    }
    // Replaces the pause so that more than a hundred retries finish at once.
    void retryWait() override {}

private:
    int mFailures;
};

// Complements waitFor, which shows that an entry exists but not that it was reported only once.
int countOf(const std::vector<std::string>& entries, const std::string& entry) {
    int count = 0;
    for (const std::string& item : entries) {
        count += item == entry ? 1 : 0;
    }
    return count;
}

class WSConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first: the address cached below and the port used by url() are those of the
        // server it starts.
        fixture = std::make_unique<TlsFixture>();
        DnsCache::setCachedAddress(testcerts::SERVER_NAME,
                                   HostAddress(fixture->address(), DnsCache::SOURCE_CONFIGURED, 0, false));
        // The list is shared by the whole process, so errors left by an earlier test would
        // otherwise show up in lastErrorCode.
        ErrorList::getInstance().clear();
        xelu::Logger::setNetLogLevel(0);
    }
    std::string url(const std::string& path) {
        return "wss://" + std::string(testcerts::SERVER_NAME) + ":" + std::to_string(fixture->server->listenPort()) + path;
    }
    // Returns 0 when no network error is recorded, so a missing error fails a code check instead
    // of crashing on an empty list.
    int32_t lastErrorCode() {
        const auto records = ErrorList::getInstance().getByType(XELUError::TYPE_NETWORK);
        return records.empty() ? 0 : records.back()->getCode();
    }

    // Members are destroyed in reverse order, so the sink outlives both the server and the
    // listener handle.
    CaptureSink sink;
    std::unique_ptr<TlsFixture> fixture;
    android::StrongRef<RecordingListener> listener{new RecordingListener()};
};

// The scheme follows from the port number alone: 443 gives https, any other tested port http, and
// only 80 and 443 are left out of the text. This is why the wss link of the next test, on a port
// of its own, still announces an http origin.
TEST(WSConnectionOriginTest, OriginByPort) {
    EXPECT_EQ(WSConnection::makeOrigin("host", 443), "https://host");
    EXPECT_EQ(WSConnection::makeOrigin("host", 80), "http://host");
    EXPECT_EQ(WSConnection::makeOrigin("host", 8080), "http://host:8080");
}

TEST_F(WSConnectionTest, FramesBothWaysThenClose) {
    android::StrongRef<WSConnection> connection(
        new WSConnection(3, "WSConnection", url("/xelu/v2.1/upload.do?q=1"), fixture->config));
    // Before connect there is no link, and send reports that as -1 and not as a short count.
    EXPECT_EQ(connection->send(reinterpret_cast<const uint8_t*>("x"), 1), -1);
    connection->connect(listener);
    ASSERT_TRUE(listener->waitFor("status 2>5"));
    // More than 65535 bytes, the most that the 16-bit length of a WebSocket frame can state, so
    // the 64-bit form is exercised in both directions.
    const std::string payload(70000, 'p');
    EXPECT_EQ(connection->send(reinterpret_cast<const uint8_t*>("abc"), 3), 3);
    EXPECT_EQ(connection->send(reinterpret_cast<const uint8_t*>(payload.data()), 70000), 70000);
    ASSERT_TRUE(listener->waitFor("received abc"));
    ASSERT_TRUE(listener->waitFor("received " + payload));
    ASSERT_TRUE(fixture->server->waitFrames(2, 5000));
    EXPECT_EQ(fixture->server->frames()[0], "abc");
    connection->close();
    ASSERT_TRUE(listener->waitFor("status 8>9"));
    ASSERT_TRUE(fixture->server->waitFinished(1, 5000));
    // The server keeps the request head with the finished connection, so it is read only after
    // waitFinished.
    const std::string head = fixture->server->finished()[0].head;
    // The URL has "?q=1", but the expected request line ends at the path.
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /xelu/v2.1/upload.do HTTP/1.1");
    EXPECT_NE(head.find("Origin: http://cloud.test:" + std::to_string(fixture->server->listenPort()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(head.find("Host: cloud.test"), std::string::npos);
    // A closed connection does not start again: the second connect adds no further "status 1>2".
    connection->connect(listener);
    EXPECT_EQ(countOf(listener->entries(), "status 1>2"), 1);
}

TEST_F(WSConnectionTest, FailuresEndInTheirStatuses) {
    struct Case {
        const char* path;
        const char* finalEntry;
        int32_t code;
    };
    // A failure before the link is up leaves status 2, one on an open link leaves status 5. The
    // code then tells the causes apart.
    const Case cases[] = {
        {"/close-notify", "status 2>4", 10200},  // no upgrade answer
        {"/ws-drop", "status 5>7", 10212},       // the peer closes the link
        {"/ws-big", "status 5>6", 10205},        // a frame larger than the buffer
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.path);
        // Without this, a case that records no error would read the code left by the case before
        // it.
        ErrorList::getInstance().clear();
        // Each case needs an empty log, because waitFor would accept a matching entry of an
        // earlier case.
        android::StrongRef<RecordingListener> own(new RecordingListener());
        android::StrongRef<WSConnection> connection(
            new WSConnection(3, "WSConnection", url(item.path), fixture->config));
        connection->connect(own);
        // The streamed part is evaluated only when the wait fails. It then prints the listener's
        // entries and the captured log lines.
        ASSERT_TRUE(own->waitFor(item.finalEntry)) << ::testing::PrintToString(own->entries()) << [&] {
            std::string all;
            for (const LoggedLine& line : sink.lines()) {
                all += line.text + "\n";
            }
            return all;
        }();
        // Read right after the status entry, so the connection has to record the error before it
        // reports the status.
        EXPECT_EQ(lastErrorCode(), item.code);
        connection->close();
    }
}

TEST_F(WSConnectionTest, HandshakeStallTimesOut) {
    android::StrongRef<WSConnection> connection(new WSConnection(3, "WSConnection", url("/silent"), fixture->config));
    connection->connect(listener);
    // The connection's own handshake timeout has to expire within the 20 seconds that waitFor
    // allows by default.
    ASSERT_TRUE(listener->waitFor("status 2>3"));
    EXPECT_EQ(lastErrorCode(), 10114);
    connection->close();
}

TEST_F(WSConnectionTest, UnknownHostNeverDials) {
    // SetUp caches an address only for the fixture's server name, and the .test domain is
    // reserved, so this name has nothing to resolve to. The failure ends in the same status and
    // code as a missing upgrade answer.
    android::StrongRef<WSConnection> connection(
        new WSConnection(3, "WSConnection", "wss://nowhere.test:1/xelu", fixture->config));
    connection->connect(listener);
    ASSERT_TRUE(listener->waitFor("status 2>4"));
    EXPECT_EQ(lastErrorCode(), 10200);
}

TEST_F(WSConnectionTest, IdleLinkClosesItselfOnce) {
    android::StrongRef<WSConnection> connection(new WSConnection(3, "WSConnection", url("/up"), fixture->config));
    // Set before connect, in milliseconds: 1000 appears as "1s" in the log line checked below.
    connection->setFreeTimeout(1000);
    connection->connect(listener);
    ASSERT_TRUE(listener->waitFor("status 5>7"));
    // Closing a link that has already ended itself must not report the end a second time.
    connection->close();
    EXPECT_EQ(countOf(listener->entries(), "status 5>7"), 1);
    bool logged = false;
    for (const LoggedLine& line : sink.lines()) {
        logged = logged || line.text == "connection free reaches 1s, client auto disconnected.";
    }
    EXPECT_TRUE(logged);
}

// Counts its status reports in a plain field: read after close, it races with the connect thread
// unless close waited for that thread.
class CountingListener : public RecordingListener {
public:
    void onStatusChanged(int32_t previous, int32_t current) override {
        // Done outside the log's mutex. The test reads the count before it calls entries(), so
        // that lock cannot order the two accesses either.
        ++reports;
        RecordingListener::onStatusChanged(previous, current);
    }
    int reports = 0;
};

// The handshake answer to a plain WebSocket upgrade request.
std::string upgradeAnswer(const std::string& head) {
    const std::string name = "Sec-WebSocket-Key: ";
    const std::size_t at = head.find(name);
    // Cuts out the text between the header name and the end of its line. The name has to appear in
    // exactly this spelling.
    const std::string key = head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
    Poco::SHA1Engine sha1;
    // The WebSocket handshake proves itself by the SHA-1 of the client's key followed by this
    // fixed GUID, sent back in Base64. The client refuses the upgrade if the value differs.
    sha1.update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    const Poco::DigestEngine::Digest& digest = sha1.digest();
    std::ostringstream accept;
    {
        Poco::Base64Encoder encoder(accept);
        encoder.write(reinterpret_cast<const char*>(digest.data()), static_cast<std::streamsize>(digest.size()));
        // Base64 works on groups of three bytes, and the 20-byte digest leaves two over. Closing
        // the encoder writes that last group with its padding; without it accept.str() would be
        // cut short.
        encoder.close();
    }
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           accept.str() + "\r\n\r\n";
}

TEST_F(WSConnectionTest, CloseWaitsForTheHandshakeInFlight) {
    WaitingSink waiting;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        // Port 0 lets the system pick a free port, which the URL below then asks for.
        Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0));
        android::StrongRef<CountingListener> own(new CountingListener());
        android::StrongRef<WSConnection> connection(new WSConnection(
            3, "WSConnection", "ws://127.0.0.1:" + std::to_string(server.address().port()) + "/up", fixture->config));
        connection->connect(own);
        // The handshake is held here: its request is in, its answer not yet out.
        Poco::Net::StreamSocket peer = server.acceptConnection();
        std::string head;
        char buffer[1024];
        // The request may arrive in several pieces, so reading goes on until the blank line that
        // ends the head.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const int n = peer.receiveBytes(buffer, sizeof(buffer));
            ASSERT_GT(n, 0);
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // Runs on its own thread because close waits for the connect thread, which in turn waits
        // for the answer sent below. Called here directly, it would hold up that answer.
        std::thread closer([&] { connection->close(); });
        // Makes sure the close is under way before the handshake can succeed. The sink gathers
        // lines over all rounds, so round 2 has to wait for the third such line.
        ASSERT_TRUE(waiting.waitFor("closing connection.", round + 1)) << round;
        const std::string answer = upgradeAnswer(head);
        peer.sendBytes(answer.data(), static_cast<int>(answer.size()));
        closer.join();
        // The handshake succeeded under a close: the thread ended the link without reporting 5.
        EXPECT_EQ(own->reports, 2);
        EXPECT_EQ(own->entries(), (std::vector<std::string>{"status 1>2", "status 8>9"}));
    }
}

// Closes the connection from the connect thread's own receive report.
class ClosingListener : public RecordingListener {
public:
    void onReceived(const uint8_t* data, int32_t length) override {
        RecordingListener::onReceived(data, length);
        // Called after the entry is logged, so the test still sees "received bye" although the
        // link is being closed.
        target->close();
    }
    // Does not own the connection. The test sets it before connect, so it is in place before the
    // first frame can arrive.
    WSConnection* target = nullptr;
};

// Atomic because a diagnostic may come from the connect thread, and at file scope because the sink
// lambda captures nothing.
std::atomic<int> gDiagnostics{0};

TEST_F(WSConnectionTest, CloseFromTheConnectThreadsOwnReportReturns) {
    // The sink is global to the process, so the former one is kept and put back at the end for
    // later tests.
    const android::DiagnosticSink previous = android::setDiagnosticSink([](const char*) { gDiagnostics.fetch_add(1); });
    android::StrongRef<ClosingListener> own(new ClosingListener());
    android::StrongRef<WSConnection> connection(new WSConnection(3, "WSConnection", url("/up"), fixture->config));
    own->target = connection.get();
    connection->connect(own);
    ASSERT_TRUE(own->waitFor("status 2>5"));
    EXPECT_EQ(connection->send(reinterpret_cast<const uint8_t*>("bye"), 3), 3);
    ASSERT_TRUE(own->waitFor("received bye"));
    ASSERT_TRUE(own->waitFor("status 8>9"));
    // A second close, now from the test's thread, has to return as well after the connection
    // closed itself from within.
    connection->close();
    android::setDiagnosticSink(previous);
    // No "join from the thread itself" report.
    EXPECT_EQ(gDiagnostics.load(), 0);
}

// Pins both sides of the limit: after 119 refusals the next attempt delivers all 5 bytes and the
// link stays open, while 120 refusals make the send fail and end the link with 10204.
TEST_F(WSConnectionTest, TryAgainBudgetOfOneSend) {
    {
        android::StrongRef<WSConnection> connection(new TryAgainConnection(url("/up"), fixture->config, 119));
        connection->connect(listener);
        ASSERT_TRUE(listener->waitFor("status 2>5"));
        EXPECT_EQ(connection->send(reinterpret_cast<const uint8_t*>("hello"), 5), 5);
        ASSERT_TRUE(fixture->server->waitFrames(1, 5000));
        EXPECT_EQ(connection->getStatus(), 5);
        connection->close();
        ASSERT_TRUE(listener->waitFor("status 8>9"));
    }
    // The fixture's listener already holds "status 2>5" from the first half, which would satisfy
    // the wait below before this connection is up.
    android::StrongRef<RecordingListener> own(new RecordingListener());
    android::StrongRef<WSConnection> connection(new TryAgainConnection(url("/up"), fixture->config, 120));
    connection->connect(own);
    ASSERT_TRUE(own->waitFor("status 2>5"));
    EXPECT_LT(connection->send(reinterpret_cast<const uint8_t*>("hello"), 5), 0);
    ASSERT_TRUE(own->waitFor("status 5>6"));
    const auto records = ErrorList::getInstance().getByType(XELUError::TYPE_NETWORK);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back()->getCode(), 10204);
}

}  // namespace

namespace {

// The up channel of the loopback cloud opens what the connection carries and acknowledges it.
TEST(WSConnectionUpChannelTest, PackedFramesAreAcknowledged) {
    // Declared before the fixture, so it is destroyed after the server that calls its handler.
    cloudsim::UpChannel channel;
    cloudsim::ServerOptions options;
    options.frameHandler = channel.handler();
    TlsFixture fixture(ServerCert::Good, options);
    DnsCache::setCachedAddress(testcerts::SERVER_NAME,
                               HostAddress(fixture.address(), DnsCache::SOURCE_CONFIGURED, 0, false));
    android::StrongRef<RecordingListener> listener(new RecordingListener());
    android::StrongRef<WSConnection> connection(new WSConnection(3, "WSConnection",
                                                                 "wss://" + std::string(testcerts::SERVER_NAME) + ":" +
                                                                     std::to_string(fixture.server->listenPort()) +
                                                                     cloudsim::UpChannel::PATH,
                                                                 fixture.config));
    connection->connect(listener);
    ASSERT_TRUE(listener->waitFor("status 2>5"));

    XELUDataMsg::XELUCSMsg upload;
    upload.set_mmsgtype(XELUDataMsg::CS_MSG_UPLOAD_DATA);
    upload.mutable_mmetadata()->set_msessionid("s1");
    upload.mutable_muploadrequest()->set_mframeid(5);
    upload.mutable_muploadrequest()->mutable_mdata()->mutable_mcontent()->set_mcontentdata(std::string(3000, 'a'));
    // Key index 7, encrypted and compressed, so the channel has to decrypt first and inflate
    // second to get the 3000 characters back.
    const std::string frame = wire::seal(upload, 7, 1, 1);
    // Tag 0x0a announces a length-delimited field, and 0xff with the blank (0x20) reads as a
    // length of 127 + 32 * 128 = 4223, far past the end, so the envelope cannot parse.
    const std::string garbage = "\x0a\xff garbage";
    // Sent ahead of the good frame to show that a bad one is counted and the link carries on.
    EXPECT_EQ(connection->send(reinterpret_cast<const uint8_t*>(garbage.data()), static_cast<int32_t>(garbage.size())),
              static_cast<int32_t>(garbage.size()));
    EXPECT_EQ(connection->send(reinterpret_cast<const uint8_t*>(frame.data()), static_cast<int32_t>(frame.size())),
              static_cast<int32_t>(frame.size()));
    ASSERT_TRUE(channel.waitMessages(1, 10000));
    EXPECT_EQ(channel.badFrames(), 1u);
    EXPECT_EQ(channel.messages()[0].muploadrequest().mdata().mcontent().mcontentdata(), std::string(3000, 'a'));

    XELUDataMsg::XELUCSMsg expectedAck;
    expectedAck.set_mmsgtype(XELUDataMsg::CS_MSG_UPLOAD_RESPONSE);
    expectedAck.mutable_mmetadata()->set_msessionid("s1");
    expectedAck.mutable_muploadresponse()->set_mdescripion("ok");
    expectedAck.mutable_muploadresponse()->set_mframeid(5);
    // The acknowledgement names the frame's stream (none here).
    (*expectedAck.mutable_muploadresponse()->mutable_muploadparams())["stmid"] = "";
    // Compares whole sealed bytes, which works because sealing has no random part: the same key
    // index, IV and message give the same frame, and the single map record leaves no order open.
    // The acknowledgement is expected under the upload's key index, encrypted but not compressed.
    ASSERT_TRUE(listener->waitFor("received " + wire::seal(expectedAck, 7)));
    EXPECT_EQ(connection->getStatus(), 5);
    connection->close();
    ASSERT_TRUE(listener->waitFor("status 8>9"));
}

}  // namespace
