/*
 * Sends one block of sync data to a server and reports the outcome to the session as a message.
 * sync starts a one-pass thread that calls handleSync, which picks the exchange from the block's
 * "sync_dtype". An exchange finds the host's address, opens a session to that IP, sends the
 * request, reads the whole reply and ends in postSyncResult. Timeouts and other network library
 * failures end in postSyncError, which also drops the host's resolved address so that the next
 * exchange looks it up again. The exchanges share only read-only fields and the DNS cache. A block
 * with an unknown type or empty data ends without a message.
 */
#include "data_syncher.h"

#include <memory>
#include <sstream>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include "client_context.h"
#include "clocks.h"
#include "digest.h"
#include "dns_cache.h"
#include "dns_resolver.h"
#include "json_util.h"
#include "logger.h"
#include "network_info.h"
#include "params_manager.h"
#include "secret_filter.h"
#include "thread.h"

namespace {

// The level is pasted after xelu::Logger::, so callers pass the bare name, such as LEVEL_DEBUG,
// and always at least a format string.
#define SYNC_LOG(level, ...) xelu::Logger::printLog(true, xelu::Logger::level, DataSyncher::TAG, __LINE__, __VA_ARGS__)

// The two codes posted when no usable HTTP reply came back: this one for Poco's timeout exception,
// the next for any other Poco exception.
constexpr int32_t ERROR_TIMEOUT = 10114;
constexpr int32_t ERROR_NETWORK = 10200;
// Spent before the exchange's own timeout is set and its clock started, so a slow lookup is not
// part of the reported "time_spent".
constexpr int64_t RESOLVE_LIMIT_MS = 300;

// Thrown when a host has no address at all: handled like any other failure of the network library.
class NoAddressException : public Poco::Exception {
public:
    // Deriving from Poco::Exception matters: the exchanges call addressOf inside their try blocks,
    // so a missing address reaches the handler that posts ERROR_NETWORK.
    explicit NoAddressException(const std::string& host) : Poco::Exception("no address for host", host) {}
};

// The cached address of the host; when the cache has none, the system resolver's best one (stored
// as the cached address). Never an empty address: an exchange must not dial nowhere.
HostAddress addressOf(const std::string& host) {
    HostAddress address = DnsCache::getCachedAddress(host);
    if (!address.isEmpty()) {
        return address;
    }
    android::StrongRef<DNSResolver> resolver(new DNSResolver());
    address = resolver->resolve(host, RESOLVE_LIMIT_MS).pickBest();
    // The check comes before the store, so a failed lookup leaves no empty address in the cache
    // and the next call asks the resolver again.
    if (address.isEmpty()) {
        throw NoAddressException(host);
    }
    DnsCache::setCachedAddress(host, address);
    return address;
}

std::string dump(const Poco::Net::HTTPMessage& message, const std::string& body) {
    std::ostringstream out;
    // write is virtual, so a request prints its request line and a response its status line, each
    // followed by the headers; the body is then appended as given.
    message.write(out);
    return out.str() + body;
}

// The body as the log may show it: JSON without its secrets, anything else by its length.
std::string loggable(const std::string& body) { return xelu::redactSecrets(body); }

// Connects by IP in both cases. Only the HTTPS session is told the URL's host name here; over
// plain HTTP the name reaches the server solely through the Host header, so callers must set it on
// the request.
std::unique_ptr<Poco::Net::HTTPClientSession> makeSession(bool secure, const std::string& urlHost,
                                                          const std::string& ip, Poco::UInt16 port, RztConfig& config) {
    if (secure) {
        return xelu::createHttpsSession(urlHost, ip, port, config);
    }
    return std::make_unique<Poco::Net::HTTPClientSession>(ip, port);
}

std::string readBody(std::istream& in) {
    std::string body;
    char buffer[8192];
    // A short last read fails the stream but still leaves bytes in the buffer, hence the gcount
    // test. A body of 10000 bytes takes one full read of 8192, a failed one that still yields
    // 1808, and a third with nothing, which ends the loop.
    while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
        body.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    return body;
}

// The JSON "error" of an object reply (0 without it); the HTTP status when the body is not JSON.
int32_t opCode(const std::string& body, int status) {
    Json::Value json;
    if (!JsonUtil::parse(body, json)) {
        return status;
    }
    if (!json.isObject()) {
        // Valid JSON that is no object carries no code of its own.
        return status;
    }
    const Json::Value& error = json["error"];
    // An "error" that is present but no integer, such as the text "12", also counts as 0. The HTTP
    // status plays no part once the body is an object: {"error":3} gives 3 whatever the status.
    return error.isInt() ? error.asInt() : 0;
}

// The query text as the caller wrote it, except bytes that would end the request target or the
// request line (space, controls, CR/LF) and non-ASCII bytes, which are percent-encoded.
std::string targetSafe(const std::string& query) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : query) {
        // Without the unsigned cast a byte from 0x80 up could be negative where char is signed,
        // and the shift below would index outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        // A space becomes %20 and the UTF-8 pair C3 A9 becomes %C3%A9. The percent sign itself
        // passes through, so text the caller has already encoded is not encoded twice; & and =
        // also stay as separators.
        if (byte <= 0x20 || byte >= 0x7F) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

// Runs a single exchange. Its strong references keep the syncher and the block alive while the
// exchange runs, even if the caller has dropped its own.
class DataSyncher::SyncThread : public android::Thread {
public:
    SyncThread(DataSyncher* owner, const android::StrongRef<DataBlock>& block) : mOwner(owner), mBlock(block) {}

protected:
    bool loopOnce() override {
        try {
            if (mOwner) {
                mOwner->handleSync(mBlock);
            }
        } catch (const std::exception& e) {
            // Nothing may leave a thread's body; the exchanges catch the network library's failures.
            SYNC_LOG(LEVEL_ERROR, "sync, unexpected failure, %s.", e.what());
        }
        // Both references go as soon as the exchange is over, so the syncher and block do not have
        // to wait for the thread object's end.
        mOwner.clear();
        mBlock.clear();
        // False ends the thread after this one pass; true would call loopOnce again with both
        // references already cleared.
        return false;
    }

private:
    android::StrongRef<DataSyncher> mOwner;
    android::StrongRef<DataBlock> mBlock;
};

// The timeout and the four URLs are read once here, so later changes in the configuration do not
// reach an existing syncher. Both configurations are kept as references and must outlive it. A
// null session is allowed: its number counts as 0 and outcomes are not posted.
DataSyncher::DataSyncher(const android::StrongRef<TransportSession>& session, ServerConfig& serverConfig,
                         RztConfig& config)
    : mSyncTimeout(config.getInt("xelu", "sync_data_timeout", DEFAULT_SYNC_TIMEOUT_MS)),
      mSessionNo(session ? session->getSessionNo() : 0),
      mSession(session),
      mServerConfig(serverConfig),
      mConfig(config),
      mStatusUri(serverConfig.getUrl(ServerConfig::SYNC_STATUS_URL_KEY)),
      mAccountUri(serverConfig.getUrl(ServerConfig::SYNC_ACCOUNT_URL_KEY)),
      mOpsyncUri(serverConfig.getUrl(ServerConfig::OPSYNC_URL_KEY)),
      mOpsyncInsUri(serverConfig.getUrl(ServerConfig::OPSYNC_INS_URL_KEY)) {}

int32_t DataSyncher::sync(const android::StrongRef<DataBlock>& block) {
    // The thread keeps itself alive until its one pass is over.
    android::StrongRef<android::Thread> thread(new SyncThread(this, block));
    // A null block still starts a thread, whose handleSync returns at once. The return value below
    // therefore says nothing about the exchange; its outcome comes only with the message.
    thread->run("XELUSync", 0);
    return 0;
}

void DataSyncher::handleSync(const android::StrongRef<DataBlock>& block) {
    if (!block) {
        return;
    }
    const int32_t dtype = block->params.getInt("sync_dtype", -1);
    // Types 0 and 2 send base64 data, 3 and 5 send the data as it stands, and 4 only asks, and
    // only when "query_type" is 3. Any other value is ignored without a message, so a caller must
    // not wait for an answer to it.
    switch (dtype) {
    case 0:
    case 2: syncStatusData(dtype, block); break;
    case 3: syncOpData(block, "resource"); break;
    case 5: syncOpData(block, "instance"); break;
    case 4:
        if (block->params.getInt("query_type", -1) == 3) {
            queryResource(block);
        }
        break;
    default: break;
    }
}

std::string DataSyncher::makeXPar(bool encode) {
    // The values are joined as they are, without escaping. The client id comes from the server
    // configuration on each call, looked up by this session's number, so it follows later changes
    // there.
    const std::string text = "appid=" + ParamsManager::getAppId() + "&uid=" + getSystemInfo("uid") +
                             "&cid=" + mServerConfig.getChid(mSessionNo);
    if (!encode) {
        return text;
    }
    return base64Encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
}

// Posts the data, base64-encoded, to the status or account URL and reports the reply text with the
// block's tag. Unlike the other two exchanges it judges success by the HTTP status alone.
void DataSyncher::syncStatusData(int32_t dtype, const android::StrongRef<DataBlock>& block) {
    const std::string data = block->params.getString("sync_data", "");
    const std::string tag = block->params.getString("tag", "");
    if (data.empty()) {
        return;
    }
    // handleSync lets only 0 and 2 through to here, so everything but 0 means the account URL.
    const Poco::URI& uri = dtype == 0 ? mStatusUri : mAccountUri;
    const std::string kind = dtype == 0 ? "status" : "account";
    const std::string body =
        base64Encode(reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned>(data.size()));
    try {
        const HostAddress address = addressOf(uri.getHost());
        // An address may bring a port of its own, which then replaces the URL's port for the
        // connection.
        const Poco::UInt16 port = address.usesOwnPort() ? address.getAddress().port() : uri.getPort();
        std::unique_ptr<Poco::Net::HTTPClientSession> session =
            makeSession(uri.getScheme() == "https", uri.getHost(), address.getIp(), port, mConfig);
        session->setKeepAlive(true);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.getPath(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost(uri.getHost());
        request.setContentType("application/json");
        request.set("Content-Encode", "base64");
        // The length must be that of the encoded body, not of the data: 3 bytes of data are 4 on
        // the wire. A wrong length would leave the server waiting or cut the body.
        request.setContentLength(static_cast<std::streamsize>(body.size()));
        request.set("X-Par", makeXPar(true));
        request.setKeepAlive(true);
        // Poco's Timespan counts microseconds, so 3000 ms becomes 3000000. The limit holds for
        // each connect, send or receive step, so a whole exchange may take longer.
        session->setTimeout(Poco::Timespan(static_cast<long>(mSyncTimeout) * 1000));
        const int64_t start = systemTimeMillis(4);
        SYNC_LOG(LEVEL_DEBUG, "sync %s, request:\n%s", kind.c_str(), dump(request, loggable(body)).c_str());
        session->sendRequest(request) << body << std::flush;
        Poco::Net::HTTPResponse response;
        // The body is read to its end before the time is taken, so the reported time covers the
        // full reply and not just its headers.
        const std::string reply = readBody(session->receiveResponse(response));
        const int64_t spent = systemTimeMillis(4) - start;
        SYNC_LOG(LEVEL_DEBUG, "sync %s, spent %lldms, response:\n%s", kind.c_str(), static_cast<long long>(spent),
                 dump(response, reply).c_str());
        const int status = static_cast<int>(response.getStatus());
        // Only 200 counts as success and is posted as 0. Any other status is posted as the code
        // itself, so 503 arrives as 503, together with whatever body the server sent.
        postSyncResult(dtype, status == 200 ? 0 : status, reply, tag, spent);
    } catch (const Poco::TimeoutException& e) {
        // The timeout handler must stay ahead of the general one: TimeoutException derives from
        // Poco::Exception, so in the other order every timeout would be posted as ERROR_NETWORK.
        SYNC_LOG(LEVEL_ERROR, "sync %s, error=%d, des=%s, code=%d.", kind.c_str(), ERROR_TIMEOUT,
                 e.displayText().c_str(), e.code());
        postSyncError(dtype, ERROR_TIMEOUT, "connect to server timeout.", tag, uri.getHost());
    } catch (const Poco::Exception& e) {
        SYNC_LOG(LEVEL_ERROR, "sync %s, error=%d, des=%s, code=%d.", kind.c_str(), ERROR_NETWORK,
                 e.displayText().c_str(), e.code());
        postSyncError(dtype, ERROR_NETWORK, "sync" + kind + "error.", tag, uri.getHost());
    }
}

// Posts the data unencoded to the resource or instance URL. The kind does double duty: it selects
// the URL and, for "resource", is also the value of the type parameter.
void DataSyncher::syncOpData(const android::StrongRef<DataBlock>& block, const std::string& kind) {
    const int32_t dtype = block->params.getInt("sync_dtype", -1);
    const std::string data = block->params.getString("sync_data", "");
    const std::string tag = block->params.getString("tag", "");
    if (data.empty()) {
        return;
    }
    const Poco::URI& uri = kind == "resource" ? mOpsyncUri : mOpsyncInsUri;
    try {
        const HostAddress address = addressOf(uri.getHost());
        std::unique_ptr<Poco::Net::HTTPClientSession> session =
            makeSession(uri.getScheme() == "https", uri.getHost(), address.getIp(), uri.getPort(), mConfig);
        // Only the resource request carries a query, "?type=resource"; the instance request goes
        // to the bare path.
        const std::string target = kind == "resource" ? uri.getPath() + "?type=" + kind : uri.getPath();
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, target, Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost(uri.getHost());
        request.setContentType("application/json");
        request.setContentLength(static_cast<std::streamsize>(data.size()));
        session->setTimeout(Poco::Timespan(static_cast<long>(mSyncTimeout) * 1000));
        const int64_t start = systemTimeMillis(4);
        SYNC_LOG(LEVEL_DEBUG, "sync %s, request:\n%s", kind.c_str(), dump(request, loggable(data)).c_str());
        session->sendRequest(request) << data << std::flush;
        Poco::Net::HTTPResponse response;
        const std::string reply = readBody(session->receiveResponse(response));
        const int64_t spent = systemTimeMillis(4) - start;
        SYNC_LOG(LEVEL_DEBUG, "sync %s, spent %lldms, response:\n%s.", kind.c_str(), static_cast<long long>(spent),
                 dump(response, reply).c_str());
        // The code comes from the reply's own "error" field when the body is a JSON object, so a
        // reply of status 200 with {"error":5} is posted as 5.
        postSyncResult(dtype, opCode(reply, static_cast<int>(response.getStatus())), reply, tag, spent);
    } catch (const Poco::TimeoutException& e) {
        SYNC_LOG(LEVEL_ERROR, "sync %s, error=%d, des=%s, code=%d.", kind.c_str(), ERROR_TIMEOUT,
                 e.displayText().c_str(), e.code());
        postSyncError(dtype, ERROR_TIMEOUT, "connect to server timeout.", tag, uri.getHost());
    } catch (const Poco::Exception& e) {
        SYNC_LOG(LEVEL_ERROR, "sync %s, error=%d, des=%s, code=%d.", kind.c_str(), ERROR_NETWORK,
                 e.displayText().c_str(), e.code());
        postSyncError(dtype, ERROR_NETWORK, "sync schema error.", tag, uri.getHost());
    }
}

// Asks for a package result with a GET to the resource URL. The connection uses HTTPS whatever the
// URL's scheme says.
void DataSyncher::queryResource(const android::StrongRef<DataBlock>& block) {
    const std::string query = block->params.getString("query_str", "");
    if (query.empty()) {
        return;
    }
    const Poco::URI& uri = mOpsyncUri;
    try {
        const HostAddress address = addressOf(uri.getHost());
        std::unique_ptr<Poco::Net::HTTPClientSession> session =
            makeSession(true, uri.getHost(), address.getIp(), uri.getPort(), mConfig);
        // The fixed type parameter comes first and the caller's query follows the &, so that query
        // must not begin with a question mark of its own.
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET,
                                       uri.getPath() + "?type=pkgresult&" + targetSafe(query),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.setHost(uri.getHost());
        session->setTimeout(Poco::Timespan(static_cast<long>(mSyncTimeout) * 1000));
        const int64_t start = systemTimeMillis(4);
        session->sendRequest(request);
        SYNC_LOG(LEVEL_DEBUG, "query resource, request:\n%s", dump(request, std::string()).c_str());
        Poco::Net::HTTPResponse response;
        const std::string reply = readBody(session->receiveResponse(response));
        const int64_t spent = systemTimeMillis(4) - start;
        SYNC_LOG(LEVEL_DEBUG, "query resource, response:\n%s", dump(response, reply).c_str());
        // The type is the fixed 4 that led handleSync here, and the empty tag means the message
        // carries no "tag", even if the block has one.
        postSyncResult(4, opCode(reply, static_cast<int>(response.getStatus())), reply, std::string(), spent);
    } catch (const Poco::TimeoutException& e) {
        SYNC_LOG(LEVEL_ERROR, "query resource, error=%d, des=%s, code=%d.", ERROR_TIMEOUT, e.displayText().c_str(),
                 e.code());
        postSyncError(4, ERROR_TIMEOUT, "connect to server timeout.", std::string(), uri.getHost());
    } catch (const Poco::Exception& e) {
        SYNC_LOG(LEVEL_ERROR, "query resource, error=%d, des=%s, code=%d.", ERROR_NETWORK, e.displayText().c_str(),
                 e.code());
        postSyncError(4, ERROR_NETWORK, "query schema error.", std::string(), uri.getHost());
    }
}

// Reports a reply that did arrive, including one with an HTTP error status. Such a reply proves
// the address was reachable, so the cached address stays, unlike in postSyncError.
void DataSyncher::postSyncResult(int32_t dtype, int32_t code, const std::string& result, const std::string& tag,
                                 int64_t spentMs) {
    if (!mSession) {
        return;
    }
    auto* params = new xelu::JsonParams();
    params->putInt64("time_spent", spentMs, true);
    // The tag is added only when there is one, so a receiver can tell an untagged result by the
    // missing key.
    if (!tag.empty()) {
        params->putString("tag", tag, true);
    }
    android::StrongRef<android::RefBase> holder(new xelu::JsonParamsHolder(params));
    mSession->sendMessage(Message(MSG_SYNC_RESULT, dtype, code, result, holder));
}

void DataSyncher::postSyncError(int32_t dtype, int32_t code, const std::string& message, const std::string& tag,
                                const std::string& host) {
    // Code 0 means success to the receiver, so it is never posted as an error.
    if (code == 0) {
        return;
    }
    // Forgotten before the message goes, so whoever acts on it resolves the host anew.
    DnsCache::removeResolved(host);
    if (mSession) {
        // Without a tag the holder stays null, and an error never carries "time_spent"; a receiver
        // must allow for both.
        android::StrongRef<android::RefBase> holder;
        if (!tag.empty()) {
            auto* params = new xelu::JsonParams();
            params->putString("tag", tag, true);
            holder = new xelu::JsonParamsHolder(params);
        }
        mSession->sendMessage(Message(MSG_SYNC_RESULT, dtype, code, message, holder));
    }
}
