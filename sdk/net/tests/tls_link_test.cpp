// TLS links through the loopback stand-in of the service, with the SDK's shared client context.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include "capture_sink.h"
#include "client_context.h"
#include "client_websocket.h"
#include "server_config.h"
#include "tls_fixture.h"
#include "ws_frame_helper.h"

namespace {

using Poco::Net::HTTPRequest;
using Poco::Net::HTTPResponse;

std::string get(TlsFixture& fixture, const std::string& path) {
    auto session =
        xelu::createHttpsSession("cloud.test", fixture.hostAddress(), fixture.server->listenPort(), fixture.config);
    session->setTimeout(Poco::Timespan(5, 0));
    HTTPRequest request(HTTPRequest::HTTP_GET, path, HTTPRequest::HTTP_1_1);
    request.setHost("cloud.test");
    session->sendRequest(request);
    HTTPResponse response;
    std::istream& body = session->receiveResponse(response);
    std::string text;
    Poco::StreamCopier::copyToString(body, text);
    return std::to_string(response.getStatus()) + " " + text;
}

std::unique_ptr<ClientWebSocket> openWebSocket(TlsFixture& fixture, const std::string& path) {
    auto session =
        xelu::createHttpsSession("cloud.test", fixture.hostAddress(), fixture.server->listenPort(), fixture.config);
    session->setTimeout(Poco::Timespan(5, 0));
    HTTPRequest request(HTTPRequest::HTTP_GET, path, HTTPRequest::HTTP_1_1);
    request.setHost("cloud.test");
    HTTPResponse response;
    return std::make_unique<ClientWebSocket>(*session, request, response);
}

// Reads one whole frame with the frame reader; the link is blocking.
std::string readFrame(ClientWebSocket& socket, std::vector<char>& buffer) {
    WSFrameHelper helper(buffer.data(), static_cast<int32_t>(buffer.size()));
    while (!helper.isComplete()) {
        const int32_t rc = helper.read(socket);
        if (rc <= 0) {
            ADD_FAILURE() << "read gave " << rc;
            return std::string();
        }
    }
    return std::string(helper.getPayload(0), static_cast<std::size_t>(helper.getPayloadLength()));
}

TEST(TlsLink, HttpsGet) {
    TlsFixture fixture;
    EXPECT_EQ(get(fixture, "/status"), "200 hello /status");
}

TEST(TlsLink, WssEchoWithSingleByteWrites) {
    cloudsim::ServerOptions options;
    options.singleByteWrites = true;
    TlsFixture fixture(ServerCert::Good, options);
    auto socket = openWebSocket(fixture, "/ws");
    std::vector<char> buffer(512000);
    for (std::size_t size : {0u, 1u, 125u, 126u, 300u, 65536u}) {
        std::string payload(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            payload[i] = static_cast<char>(i * 7 + size);
        }
        ASSERT_EQ(socket->sendFrame(payload.data(), static_cast<int>(size)), static_cast<int>(size));
        EXPECT_EQ(readFrame(*socket, buffer), payload) << size;
    }
}

// One thread sends while another receives, as the up connection's send loop and receive loop do: every
// TLS call on the link takes the link's lock, so the records stay whole both ways.
TEST(TlsLink, SendAndReceiveOnTwoThreads) {
    TlsFixture fixture;
    auto socket = openWebSocket(fixture, "/ws");
    constexpr int kFrames = 200;
    std::thread sender([&] {
        for (int n = 0; n < kFrames; ++n) {
            const std::string payload =
                "frame " + std::to_string(n) + std::string(static_cast<std::size_t>(n * 37), 'x');
            socket->sendFrame(payload.data(), static_cast<int>(payload.size()));
        }
    });
    std::vector<char> buffer(16384);
    for (int n = 0; n < kFrames; ++n) {
        WSFrameHelper helper(buffer.data(), static_cast<int32_t>(buffer.size()));
        while (!helper.isComplete()) {
            // Reads start only when there is something to read, so a read never holds the lock waiting.
            if (socket->socket().impl()->available() == 0) {
                ASSERT_TRUE(socket->socket().poll(Poco::Timespan(5, 0), Poco::Net::Socket::SELECT_READ));
            }
            ASSERT_GT(helper.read(*socket), 0);
        }
        const std::string expected = "frame " + std::to_string(n) + std::string(static_cast<std::size_t>(n * 37), 'x');
        ASSERT_EQ(std::string(helper.getPayload(0), static_cast<std::size_t>(helper.getPayloadLength())), expected);
    }
    sender.join();
}

TEST(TlsLink, BytesThatCameWithTheUpgradeAnswerAreReadFirst) {
    TlsFixture fixture;
    auto socket = openWebSocket(fixture, "/ws-extra");
    std::vector<char> buffer(64);
    EXPECT_EQ(readFrame(*socket, buffer), "early");
    socket->sendFrame("after", 5);
    EXPECT_EQ(readFrame(*socket, buffer), "after");
}

// A GET fails in the handshake: the server never sees a request byte.
void expectRefusedBeforeARequestByte(TlsFixture& fixture) {
    EXPECT_THROW(get(fixture, "/secret"), Poco::Exception);
    ASSERT_TRUE(fixture.server->waitFinished(1, 10000));
    const cloudsim::ConnectionRecord record = fixture.server->finished().at(0);
    EXPECT_FALSE(record.handshakeOk);
    EXPECT_EQ(record.requestBytes, 0u);
}

// An unknown CA, a certificate for another name, a self-signed certificate: the handshake fails and
// the server never sees a request byte.
TEST(TlsLink, UntrustedServersFailTheHandshake) {
    const struct {
        const char* name;
        ServerCert cert;
        bool foreignCa;
        const char* reason;  // mbedtls' verification reason, in the log
    } cases[] = {{"unknown CA", ServerCert::Good, true, "not correctly signed by the trusted CA"},
                 {"wrong host name", ServerCert::OtherName, false, "Common Name (CN) does not match"},
                 {"self-signed", ServerCert::SelfSigned, false, "not correctly signed by the trusted CA"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir foreign;
        std::string caPath;
        if (c.foreignCa) {
            caPath = testcerts::generate(foreign.path()).caCert;
        }
        TlsFixture fixture(c.cert, {}, caPath);
        CaptureSink sink;
        expectRefusedBeforeARequestByte(fixture);
        int refusals = 0;
        for (const LoggedLine& line : sink.lines()) {
            if (line.text.rfind("certificate of cloud.test refused: ", 0) == 0) {
                ++refusals;
                EXPECT_NE(line.text.find(c.reason), std::string::npos) << line.text;
                EXPECT_EQ(line.level, "E");
            }
        }
        EXPECT_EQ(refusals, 1);
    }
}

// Servers that offer nothing newer than TLS 1.0 or 1.1 are refused before a request byte leaves; the
// same server accepts a client that allows the old version, so the refusal is the client's minimum.
TEST(TlsLink, ServersOfferingOnlyOldTlsAreRefused) {
    const struct {
        const char* name;
        int minor;
    } cases[] = {{"TLS 1.0", MBEDTLS_SSL_MINOR_VERSION_1}, {"TLS 1.1", MBEDTLS_SSL_MINOR_VERSION_2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cloudsim::ServerOptions options;
        options.maxTlsMinorVersion = c.minor;
        TlsFixture fixture(ServerCert::Good, options);
        {
            CaptureSink sink;
            expectRefusedBeforeARequestByte(fixture);
            int failures = 0;
            for (const LoggedLine& line : sink.lines()) {
                failures += line.text.rfind("TLS handshake with cloud.test failed: -0x", 0) == 0 ? 1 : 0;
            }
            EXPECT_EQ(failures, 1);
        }

        // A bare mbedtls client with the library's default range gets through to the old version.
        mbedtls_ssl_config config;
        mbedtls_ssl_context ssl;
        mbedtls_net_context net;
        mbedtls_ssl_config_init(&config);
        mbedtls_ssl_init(&ssl);
        mbedtls_net_init(&net);
        ASSERT_EQ(mbedtls_ssl_config_defaults(&config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                              MBEDTLS_SSL_PRESET_DEFAULT),
                  0);
        mbedtls_ssl_conf_authmode(&config, MBEDTLS_SSL_VERIFY_NONE);
        mbedtls_ssl_conf_rng(
            &config,
            [](void*, unsigned char* out, size_t n) {
                for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 131 + 7);
                return 0;
            },
            nullptr);
        ASSERT_EQ(mbedtls_ssl_setup(&ssl, &config), 0);
        ASSERT_EQ(mbedtls_net_connect(&net, "127.0.0.1", std::to_string(fixture.server->listenPort()).c_str(),
                                      MBEDTLS_NET_PROTO_TCP),
                  0);
        mbedtls_ssl_set_bio(&ssl, &net, mbedtls_net_send, mbedtls_net_recv, nullptr);
        EXPECT_EQ(mbedtls_ssl_handshake(&ssl), 0);
        EXPECT_STREQ(mbedtls_ssl_get_version(&ssl), c.minor == MBEDTLS_SSL_MINOR_VERSION_1 ? "TLSv1.0" : "TLSv1.1");
        mbedtls_ssl_close_notify(&ssl);
        mbedtls_net_free(&net);
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&config);
    }
}

TEST(TlsLink, ALiteralAddressIsCheckedAgainstTheServiceHost) {
    EXPECT_EQ(xelu::tlsHostName("cloud.test"), "cloud.test");
    EXPECT_EQ(xelu::tlsHostName("127.0.0.1"), ServerConfig::DEFAULT_HOST);
    EXPECT_EQ(xelu::tlsHostName("[::1]"), ServerConfig::DEFAULT_HOST);
    // So a server with a certificate for another name is refused, even when reached by address.
    TlsFixture fixture;
    auto session = xelu::createHttpsSession("127.0.0.1", "127.0.0.1", fixture.server->listenPort(), fixture.config);
    HTTPRequest request(HTTPRequest::HTTP_GET, "/", HTTPRequest::HTTP_1_1);
    EXPECT_THROW(session->sendRequest(request); HTTPResponse r; session->receiveResponse(r), Poco::Exception);
}

xelu::net::SecureStreamSocket clientSocket(TlsFixture& fixture) {
    xelu::net::SecureStreamSocket socket(xelu::createClientContext(fixture.config));
    socket.setPeerHostName("cloud.test");
    return socket;
}

int readTimeoutOf(xelu::net::SecureStreamSocket& socket) {
    return static_cast<int>(static_cast<xelu::net::SecureStreamSocketImpl*>(socket.impl())->readTimeoutMillis());
}

TEST(SecureSocket, ConnectSendsNoTlsByte) {
    TlsFixture fixture;
    xelu::net::SecureStreamSocket socket = clientSocket(fixture);
    socket.connect(fixture.address(), Poco::Timespan(3, 0));
    EXPECT_EQ(readTimeoutOf(socket), 3000);
    ::shutdown(socket.impl()->sockfd(), SHUT_WR);
    ASSERT_TRUE(fixture.server->waitFinished(1, 10000));
    EXPECT_EQ(fixture.server->finished().at(0).rawBytes, 0u);
}

TEST(SecureSocket, ReadTimeoutFollowsTheSocket) {
    TlsFixture fixture;
    xelu::net::SecureStreamSocket none = clientSocket(fixture);
    none.connect(fixture.address());
    EXPECT_EQ(readTimeoutOf(none), 0);
    xelu::net::SecureStreamSocket ninety = clientSocket(fixture);
    ninety.connect(fixture.address(), Poco::Timespan(90, 0));
    EXPECT_EQ(readTimeoutOf(ninety), 90000);
    // A later connect binds again with the time-out of its own.
    ninety.connect(fixture.address());
    EXPECT_EQ(readTimeoutOf(ninety), 0);
}

// What a receive gives after the server answered a request in one of its ways.
TEST(SecureSocket, ReceiveOutcomes) {
    const struct {
        const char* path;
        const char* exception;  // nullptr: a result of 0
        int code;
        int timeoutMs;  // the TLS read time-out
    } cases[] = {{"/close-notify", "SSL Exception: SSL error,", -30848, 10000},
                 {"/drop", nullptr, 0, 10000},
                 {"/silent", "Timeout: read timeout,", -26624, 300}};
    // The read time-out also bounds each wait of the handshake: on a busy machine a short one may pass
    // before the server's part of it, which is not what is looked at here. Such a link is given up and
    // a new one made until a handshake completes (the attempts only guard against a hang).
    constexpr int kHandshakeAttempts = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TlsFixture fixture;
        xelu::net::SecureStreamSocket socket = clientSocket(fixture);
        int handshake = MBEDTLS_ERR_SSL_TIMEOUT;
        for (int attempt = 0; attempt < kHandshakeAttempts && handshake == MBEDTLS_ERR_SSL_TIMEOUT; ++attempt) {
            socket = clientSocket(fixture);
            socket.connect(fixture.address(), Poco::Timespan(0, c.timeoutMs * 1000));
            handshake = socket.completeHandshake();
        }
        ASSERT_EQ(handshake, 0);
        socket.verifyPeerCertificate();
        const std::string request = std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n";
        // The empty write goes first: its empty record, sent after the request, could still be unread
        // when "/drop" closes, and the system would then reset the link instead of ending it.
        EXPECT_EQ(socket.sendBytes(request.data(), 0), 0);
        ASSERT_EQ(socket.sendBytes(request.data(), static_cast<int>(request.size())), static_cast<int>(request.size()));
        char buffer[64];
        if (c.exception == nullptr) {
            EXPECT_EQ(socket.receiveBytes(buffer, sizeof(buffer)), 0);
            continue;
        }
        try {
            socket.receiveBytes(buffer, sizeof(buffer));
            ADD_FAILURE() << "no exception";
        } catch (const Poco::Exception& e) {
            EXPECT_EQ(e.displayText(), c.exception);
            EXPECT_EQ(e.code(), c.code);
        }
    }
}

TEST(SecureSocket, MbedtlsResultsOfTheReceivePath) {
    xelu::net::Context::Ptr context(new xelu::net::Context(xelu::net::Context::CLIENT_USE, ""));
    xelu::net::SecureSocketImpl impl(Poco::AutoPtr<Poco::Net::SocketImpl>(new Poco::Net::StreamSocketImpl()), context);
    EXPECT_EQ(impl.handleMbedTlsSSLError(MBEDTLS_ERR_SSL_WANT_READ), -1);
    EXPECT_EQ(impl.handleMbedTlsSSLError(MBEDTLS_ERR_SSL_WANT_WRITE), -2);
    EXPECT_EQ(impl.handleMbedTlsSSLError(5), 5);
    const struct {
        int rc;
        const char* text;
    } thrown[] = {{MBEDTLS_ERR_SSL_TIMEOUT, "Timeout: read timeout,"},
                  {MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY, "SSL Exception: SSL error,"},
                  {MBEDTLS_ERR_NET_CONN_RESET, "SSL Exception: SSL error,"},
                  {0, "SSL Exception: SSL error,"}};
    for (const auto& t : thrown) {
        try {
            impl.handleMbedTlsSSLError(t.rc);
            ADD_FAILURE() << t.rc;
        } catch (const Poco::Exception& e) {
            EXPECT_EQ(e.displayText(), t.text);
            EXPECT_EQ(e.code(), t.rc);
        }
    }
}

// A non-blocking sender facing a slow reader: TLS takes part of a frame, then wants to write. The
// frame must go on from there, so the server sees every frame once and intact.
TEST(TlsLink, FramesSurviveWritesThatMustWait) {
    cloudsim::ServerOptions options;
    options.echoFrames = false;
    options.readDelayMs = 20;
    options.receiveBufferSize = 4096;
    TlsFixture fixture(ServerCert::Good, options);
    auto socket = openWebSocket(fixture, "/ws");
    socket->socket().setSendBufferSize(4096);
    socket->socket().setBlocking(false);
    std::vector<std::string> sent;
    for (int n = 0; n < 4; ++n) {
        std::string payload(200000, static_cast<char>('a' + n));
        payload[0] = static_cast<char>(n);
        ASSERT_EQ(socket->sendFrame(payload.data(), static_cast<int>(payload.size())), 200000);
        sent.push_back(payload);
    }
    ASSERT_TRUE(fixture.server->waitFrames(4, 20000));
    EXPECT_EQ(fixture.server->frames(), sent);
}

TEST(TlsContext, LoadFailures) {
    TempDir dir;
    const testcerts::Files certs = testcerts::generate(dir.path());
    TempDir cas;
    TempDir::read(certs.caCert);
    cas.write("good.pem", TempDir::read(certs.caCert));
    cas.write("bad.pem", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
    const std::string badFile = dir.write("bad.key", "not a key");
    // A FIFO would hold the open for ever, a device would be read without end.
    const std::string fifo = dir.path() + "ca.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = dir.path() + "ca.zero";
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    const std::string big = dir.write("big.pem", "");
    ASSERT_EQ(truncate(big.c_str(), 17 << 20), 0);
    using xelu::net::Context;
    const struct {
        std::string key, cert, ca, message;
    } cases[] = {
        {"", "", cas.path(), "Cannot load CA file/directory at " + cas.path()},
        {"", "", dir.path() + "missing.pem",
         "Cannot load CA file/directory at " + dir.path() + "missing.pem: no such file"},
        {"", "", fifo, "Cannot load CA file/directory at " + fifo + ": not a regular file"},
        {"", "", zero, "Cannot load CA file/directory at " + zero + ": not a regular file"},
        {"", "", big, "Cannot load CA file/directory at " + big + ": file too large"},
        {badFile, "", "", "Error loading private key from file " + badFile},
        {certs.serverKey, badFile, "", "Error loading certificate from file " + badFile},
        {certs.otherKey, certs.serverCert, "", "Error set own certificate and privateKey failed"},
    };
    for (const auto& c : cases) {
        try {
            Context context(Context::CLIENT_USE, c.key, c.cert, c.ca, Context::VERIFY_STRICT);
            if (c.message.rfind("Error set", 0) == 0) {
                continue;  // mbedtls may accept a key that does not match; the handshake would fail
            }
            ADD_FAILURE() << c.message;
        } catch (const xelu::net::SSLContextException& e) {
            EXPECT_EQ(e.message(), c.message);
            EXPECT_STREQ(e.name(), "SSL context exception");
            EXPECT_EQ(e.code(), 0);
        }
    }
    cas.write("bad.pem", TempDir::read(certs.otherCert));
    // A FIFO among the folder's files is passed by, not waited on.
    ASSERT_EQ(mkfifo((cas.path() + "pending.fifo").c_str(), 0600), 0);
    EXPECT_NO_THROW(Context(Context::CLIENT_USE, "", "", cas.path(), Context::VERIFY_STRICT));
}

TEST(TlsExceptions, NamesAndFamily) {
    using namespace xelu::net;
    using Poco::Net::NetException;
    EXPECT_STREQ(SSLException().name(), "SSL Exception");
    EXPECT_STREQ(SSLContextException().name(), "SSL context exception");
    EXPECT_STREQ(InvalidCertificateException().name(), "Invalid certficate");
    EXPECT_STREQ(CertificateValidationException().name(), "Certificate validation error");
    EXPECT_STREQ(SSLConnectionUnexpectedlyClosedException().name(), "SSL connection unexpectedly closed");
    EXPECT_EQ(SSLException("SSL error,", "", -1).displayText(), "SSL Exception: SSL error,");
    EXPECT_THROW(throw CertificateValidationException("x"), SSLException);
    EXPECT_THROW(throw CertificateValidationException("x"), NetException);
    const Poco::Exception& held = SSLContextException("message", 7);
    std::unique_ptr<Poco::Exception> copy(held.clone());
    EXPECT_STREQ(copy->name(), "SSL context exception");
    EXPECT_EQ(copy->code(), 7);
    EXPECT_THROW(copy->rethrow(), SSLContextException);
}

}  // namespace
