/*
 * Uploads one session log per call of send, over an HTTP or HTTPS connection kept open between
 * calls. A normal log is wrapped in a JSON envelope, compressed and masked; a heartbeat is
 * compressed and encrypted under a new random key. resolveHost finds the address, the body is
 * posted, and the status and reply decide the code that reportResult hands to the pacing handler.
 * After a failed exchange dropSession makes the next call resolve and connect anew. mMutex guards
 * just the queue handler, so calls of send must not overlap.
 */
#include "sess_log_sender.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <json/json.h>

#include "aes_cipher.h"
#include "client_context.h"
#include "clocks.h"
#include "compression.h"
#include "dns_cache.h"
#include "dns_resolver.h"
#include "json_util.h"
#include "logger.h"
#include "obscure.h"
#include "rsa_cipher.h"
#include "rzt_config.h"
#include "server_config.h"
#include "sess_log_manager.h"
#include "string_util.h"

namespace {
const char* const TAG = "SessLogSender";
const char* const LOG_HOST = "log.xelu.example";
// The log service's public key; rzt.cfg "xelu" "sessinfo_rsa_key" replaces it.
const char* const DEFAULT_RSA_KEY =
    "-----BEGIN PUBLIC "
    "KEY-----\nMIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQC7DX/WH2i9elkkQiX1g/PevWF/"
    "\n14zXIWNg1+mkfP8hHnu71+QMtt6nvtXRhVeqqOI4SF7gLDzR+NKQIG51HY+OFAQV\n8G95HpDruWQG9IQLJqtl9iFsmOPs+"
    "3R0SFe3aDbYrOz1pZ+U0HG7OW2zyx69JmnP\nAt9ow4jmIf1ZFDlK0QIDAQAB\n-----END PUBLIC KEY-----";
// Poco applies this to connecting, sending and receiving separately, so a slow upload can take
// longer than 5 seconds in all. Meanwhile the uploads behind it wait.
const int64_t TIMEOUT_SECONDS = 5;

// Writes one tag byte, the length as four bytes with the highest first, then the data. For 300
// bytes of data the length reads 00 00 01 2C and the section takes 305 bytes.
void appendSection(std::string& body, uint8_t tag, const std::string& data) {
    const uint32_t length = static_cast<uint32_t>(data.size());
    body.push_back(static_cast<char>(tag));
    body.push_back(static_cast<char>((length >> 24) & 0xFF));
    body.push_back(static_cast<char>((length >> 16) & 0xFF));
    body.push_back(static_cast<char>((length >> 8) & 0xFF));
    body.push_back(static_cast<char>(length & 0xFF));
    body += data;
}
}  // namespace

SessLogSender::SessLogSender(RztConfig& config) : mConfig(config) {
    const std::string url =
        config.getString("xelu", ServerConfig::SESSINFO_URL_KEY, ServerConfig::DEFAULT_SESSINFO_URL);
    try {
        // Parameters in the configured URL win over the defaults: one that already has "source"
        // keeps its value and gets just the missing names appended.
        mUri = Poco::URI(url);
        for (const auto& param : mUri.getQueryParameters()) {
            mConfiguredParams[param.first] = param.second;
        }
        const std::pair<const char*, const char*> defaults[] = {
            {"product", "vudidiv"}, {"appid", LOG_APPID}, {"source", "daas"}, {"platform", "xelu"}};
        for (const auto& param : defaults) {
            if (mConfiguredParams.count(param.first) == 0) {
                mUri.addQueryParameter(param.first, param.second);
            }
        }
    } catch (const Poco::Exception& e) {
        xelu::Logger::printLog(false, xelu::Logger::LEVEL_ERROR, TAG, __LINE__, "bad url, %s.",
                               e.displayText().c_str());
        // An empty URI is the mark for resolveHost to use LOG_HOST on port 80. None of the default
        // parameters are kept in that case.
        mUri = Poco::URI();
    }
}

SessLogSender::~SessLogSender() = default;

// The first handler stays; later calls have no effect.
void SessLogSender::setQueueHandler(const android::StrongRef<QueueProHandler>& handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mQueueHandler) {
        mQueueHandler = handler;
    }
}

// Returns the cache slot, and -1 for a live log as well as for a malformed one, so the caller has
// to judge by sid instead. data is filled before sid, which means that a sid that is not empty
// comes with its data.
int32_t SessLogSender::parseLog(const android::StrongRef<SessLog>& log, std::string& sid, std::string& path,
                                std::string& data, bool cached) {
    const Json::Value& value = log->value;
    if (!value.isObject() || !value["log_data"].isString()) {
        return -1;
    }
    data = value["log_data"].asString();
    if (!value["log_sid"].isString()) {
        return -1;
    }
    sid = value["log_sid"].asString();
    if (!cached || !value["log_path"].isString()) {
        return -1;
    }
    path = value["log_path"].asString();
    return value["log_index"].isInt() ? value["log_index"].asInt() : -1;
}

// A reply of {"rsp":{"code":0}} gives 0. A code sent as the string "0", a missing code and a reply
// that is not JSON all give -1.
int32_t SessLogSender::handleReceive(const std::string& reply) {
    xelu::Logger::printLog(true, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__, "handleReceive result is %s", reply.c_str());
    Json::Value value;
    if (!JsonUtil::parse(reply, value) || !value.isObject()) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__,
                               "handleReceive result from server is not json string");
        return -1;
    }
    if (!value["rsp"].isObject()) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__,
                               "handleReceive result from server no key 'rsp'");
        return -1;
    }
    // Only a code of 0 means the service kept the log; anything else is retried from the cache.
    const Json::Value& code = value["rsp"]["code"];
    return code.isInt() && code.asInt() == 0 ? 0 : -1;
}

// Builds section 1 with the random key sealed by RSA, then section 3 with the text under that key;
// an empty text leaves section 1 alone. An empty return means that encryption failed, which send
// reports as an abnormal result.
std::string SessLogSender::buildHeartBody(const std::string& text) {
    const std::string key = makeRandomKey();
    // The ini file keeps a value on one line: the PEM's line feeds are written there as "\n".
    std::string pem = mConfig.getString("xelu", "sessinfo_rsa_key", DEFAULT_RSA_KEY);
    // Each backslash and "n" pair becomes a single line feed, so the search goes on at at + 1,
    // right behind it. The built-in key already holds real line feeds and passes through
    // unchanged.
    for (size_t at = pem.find("\\n"); at != std::string::npos; at = pem.find("\\n", at + 1)) {
        pem.replace(at, 2, "\n");
    }
    RsaCipher rsa(pem);
    const std::string sealedKey = rsa.encrypt(key);
    if (sealedKey.empty()) {
        return std::string();
    }
    std::string body;
    appendSection(body, 0x01, sealedKey);
    if (!text.empty()) {
        std::string zipped;
        // Compression has to come before encryption, as encrypted bytes hardly shrink.
        compressData(text.data(), static_cast<int>(text.size()), zipped, true, -1);
        AesCipher aes(key, 0, 1);
        const std::string sealed =
            aes.encrypt(reinterpret_cast<const uint8_t*>(zipped.data()), static_cast<uint32_t>(zipped.size()));
        if (sealed.empty()) {
            return std::string();
        }
        appendSection(body, 0x03, sealed);
    }
    return body;
}

// Returns the port, or -1 when no address is found. ip is what the connection is opened to; host
// is the name for the Host header, the TLS check and the DNS cache. The cache is asked first, then
// the resolver, then the default addresses.
int32_t SessLogSender::resolveHost(std::string& host, std::string& ip) {
    std::string name;
    int port = 0;
    if (mUri.empty()) {
        name = LOG_HOST;
        port = 80;
    } else {
        const std::string hostText = mUri.getHost();
        if (hostText.empty()) {
            return -1;
        }
        port = mUri.getPort();
        // A URL with a literal address needs no lookup, but the request still needs a name, so
        // LOG_HOST stands in for it.
        if (getIpVersion(hostText) > 0) {
            ip = hostText;
            host = LOG_HOST;
            return port;
        }
        name = hostText;
    }
    host = name;
    HostAddressList list = DnsCache::getAddresses(name);
    if (!list.isEmpty()) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__, "dns lookup %s, get %s.", name.c_str(),
                               list.toString().c_str());
    } else {
        const int64_t begin = systemTimeMillis(4);
        android::StrongRef<DNSResolver> resolver = new DNSResolver();
        list = resolver->resolve(name, 300);
        const long long spent = static_cast<long long>(systemTimeMillis(4) - begin);
        if (list.isEmpty()) {
            list = DnsCache::getDefaultAddresses(name);
            xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__,
                                   "dns resolve %s failed, use default:%s, spent %lldms.", name.c_str(),
                                   list.toString().c_str(), spent);
        } else {
            xelu::Logger::printLog(true, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__,
                                   "dns resolve %s as %s, spent %lldms.", name.c_str(), list.toString().c_str(), spent);
        }
    }
    if (list.isEmpty()) {
        return -1;
    }
    ip = list.pickBest().getIp();
    return port;
}

// Path and slot are added just for cached logs, since the manager settles live ones by key. Both
// cached and key travel as the message's integers, in the order in which handleResult reads them.
void SessLogSender::reportResult(const std::string& sid, const std::string& path, int32_t slot, int32_t cached,
                                 int32_t key, int32_t code) {
    Json::Value result(Json::objectValue);
    result["log_result"] = code;
    result["log_sid"] = sid;
    if (cached != 0) {
        result["log_path"] = path;
        result["log_index"] = slot;
    }
    Json::FastWriter writer;
    std::string text = writer.write(result);
    // FastWriter ends its text with a line feed, which is taken off here.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (mQueueHandler) {
        mQueueHandler->post(Message(1, cached, key, text), false);
    }
}

// Both steps are needed: a kept connection would stay with the old address, and a kept DNS entry
// would lead a new connection back to it.
void SessLogSender::dropSession(const std::string& host) {
    DnsCache::removeResolved(host);
    mSession.reset();
}

int SessLogSender::send(const android::StrongRef<SessLog>& log, int32_t cached, int32_t key) {
    if (!log) {
        return -1;
    }
    const bool heartbeat = log->type == SessLog::TYPE_HEARTBEAT;
    std::string sid, path, data, body;
    int32_t slot = -1;
    const char* typeText = heartbeat ? "heart" : "normal";
    const char* pv = heartbeat ? "1.1" : "0.1";
    if (!heartbeat) {
        slot = parseLog(log, sid, path, data, cached != 0);
        if (sid.empty()) {
            return -1;
        }
        Json::Value record;
        if (!JsonUtil::parse(data, record) || !record.isObject()) {
            return -1;
        }
        // Stamped on the parsed copy at upload time, so the text kept for caching stays as it was
        // and a later try gets its own time.
        record["send_time"] = static_cast<Json::Int64>(systemTimeMillis(0));
        // The text becomes {"body":[{"log":[record]}]}, one record per upload.
        Json::Value envelope(Json::objectValue);
        Json::Value entry(Json::objectValue);
        entry["log"].append(record);
        envelope["body"].append(entry);
        const std::string text = JsonUtil::toString(envelope);
        compressData(text.data(), static_cast<int>(text.size()), body, true, -1);
        xorBytes(body, kObscureMask);
    } else {
        body = buildHeartBody(log->toString());
        if (body.empty()) {
            xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__,
                                   "heartbeat log not sent: its key or text could not be encrypted.");
            reportResult(sid, path, slot, cached, key, RESULT_ABNORMAL);
            return -1;
        }
    }

    std::string host, ip;
    // Runs even when a session is open, as host is needed for the request. The address found
    // matters only when a new session is created below.
    const int32_t port = resolveHost(host, ip);
    if (port == -1) {
        reportResult(sid, path, slot, cached, key, RESULT_NET_ERROR);
        return -1;
    }
    try {
        if (!mSession) {
            if (mUri.getScheme() == "https") {
                // The service is checked like every other TLS peer of the SDK (chain and name).
                mSession = xelu::createHttpsSession(host, ip, static_cast<Poco::UInt16>(port), mConfig);
            } else {
                mSession.reset(new Poco::Net::HTTPClientSession(ip, static_cast<Poco::UInt16>(port)));
            }
            mSession->setKeepAlive(true);
            mSession->setTimeout(Poco::Timespan(TIMEOUT_SECONDS, 0));
        }
        // size and pv go onto a copy; added to mUri they would pile up from one upload to the
        // next. size counts the finished body, after compression and masking or encryption, and
        // equals the content length.
        Poco::URI uri(mUri);
        uri.addQueryParameter("size", StringUtil::longToString(static_cast<long>(body.size())));
        uri.addQueryParameter("pv", pv);
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, uri.getPathAndQuery(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("Connection", Poco::Net::HTTPMessage::CONNECTION_KEEP_ALIVE);
        request.setContentLength(static_cast<std::streamsize>(body.size()));
        request.setHost(host);
        request.set("User-Agent", "uRVOCloud");
        request.set("Cache-Control", "no-cache");
        request.set("Accept", "*/*");
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__, "send sesslog, type=%s, hostIP=%s.",
                               typeText, ip.c_str());
        std::ostream& out = mSession->sendRequest(request);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        out.flush();
        Poco::Net::HTTPResponse response;
        std::istream& in = mSession->receiveResponse(response);
        const int status = static_cast<int>(response.getStatus());
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__, "response status is %d.", status);
        std::string reply;
        char buffer[8192];
        // The last read usually comes up short and fails the stream while gcount still counts its
        // bytes. A reply of 10000 bytes arrives as 8192, then 1808 through the second condition,
        // then 0 ends the loop. Reading to the end also leaves the connection ready for the next
        // request.
        while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
            reply.append(buffer, static_cast<size_t>(in.gcount()));
        }
        if (status != 200) {
            // A refused upload is a failed one: the log is kept for another try.
            dropSession(host);
            reportResult(sid, path, slot, cached, key, RESULT_ABNORMAL);
            return -1;
        }
        // The exchange itself worked, so the session stays open even though the service did not
        // accept the log.
        if (handleReceive(reply) != 0) {
            xelu::Logger::printLog(false, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__, "abnormal result, send failed.");
            reportResult(sid, path, slot, cached, key, RESULT_ABNORMAL);
            return -1;
        }
        // A heartbeat's success is not reported, because no in-flight or cache entry waits for it.
        // Its failures are, so that its net errors count.
        if (!heartbeat) {
            reportResult(sid, path, slot, cached, key, RESULT_OK);
        }
        return 0;
    } catch (const Poco::TimeoutException&) {
        // TimeoutException derives from Poco::Exception, so this handler has to stand before the
        // general one to keep its own result code.
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__, "error=%d, send sessinfo log timeout.",
                               RESULT_TIMEOUT);
        reportResult(sid, path, slot, cached, key, RESULT_TIMEOUT);
    } catch (const Poco::Exception& e) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__,
                               "error=%d, send sessinfo log exception, des: %s.", RESULT_NET_ERROR,
                               e.displayText().c_str());
        reportResult(sid, path, slot, cached, key, RESULT_NET_ERROR);
    } catch (const std::exception& e) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__,
                               "error=%d, send sessinfo log exception, des: %s.", RESULT_NET_ERROR, e.what());
        reportResult(sid, path, slot, cached, key, RESULT_NET_ERROR);
    }
    // Reached after an exception, when the session may have stopped halfway through a request or
    // reply and cannot carry another one.
    dropSession(host);
    return -1;
}
