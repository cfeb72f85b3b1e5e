/*
 * Registers the session over one HTTPS POST and reports the outcome to a listener; no connection
 * stays open afterwards. connect or reconnect claims the single attempt slot and starts a connect
 * thread, runAttempt starts a second thread for the exchange and waits for it, and getChidHttps
 * leaves the result in mRegistered. runAttempt then frees the slot before it reports the outcome,
 * so the listener can reconnect from inside the report. close marks the connection closed and
 * waits for running attempts, unless it is called from one of their own threads.
 */
#include "push_connection.h"

#include <sstream>

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/StreamCopier.h>

#include "client_context.h"
#include "clocks.h"
#include "json_util.h"
#include "logger.h"
#include "network_info.h"
#include "obscure.h"
#include "params_manager.h"
#include "secret_filter.h"
#include "xelu_error.h"

namespace {

constexpr const char* TAG = PushConnection::TAG;
// Error-list tags of the request site and of the reply-handling site (plain literals: a connect thread
// may still file an error while the process runs its exit handlers).
const char* const kRequestSiteTag = "push_connection.cpp, line:1, func:getChidHttps";
const char* const kReplySiteTag = "push_connection.cpp, line:2, func:getChidHttps";

#define PUSH_LOG(level, ...) xelu::Logger::printLog(true, xelu::Logger::level, TAG, __LINE__, __VA_ARGS__)

// The push connection whose connect or exchange thread this is: such a thread must never wait for the
// attempt it is part of.
thread_local const PushConnection* tAttemptOf = nullptr;

void addError(const std::string& tag, int32_t type, int32_t code, const std::string& text) {
    ErrorList::getInstance().add(android::StrongRef<XELUError>(new XELUError(tag, type, code, text)));
}

std::string dumpRequest(const Poco::Net::HTTPRequest& request, const std::string& body) {
    std::ostringstream out;
    request.write(out);
    return out.str() + xelu::redactSecrets(body);
}

std::string dumpResponse(const Poco::Net::HTTPResponse& response, const std::string& body) {
    std::ostringstream out;
    response.write(out);
    return out.str() + body;
}

}  // namespace

// Carries out the exchange for runAttempt in a single pass, since returning false ends the
// thread's loop. It marks itself in tAttemptOf as well, because notifyError reports from this
// thread and a listener that closes the connection there must not join it.
class PushConnection::GetChidThread : public android::Thread {
public:
    explicit GetChidThread(PushConnection* owner) : mOwner(owner) {}

protected:
    bool loopOnce() override {
        tAttemptOf = mOwner.get();
        mOwner->getChidHttps();
        // Let go inside the body: what a close waited for is over by the time it returns.
        mOwner.clear();
        tAttemptOf = nullptr;
        return false;
    }

private:
    android::StrongRef<PushConnection> mOwner;
};

// Runs one attempt and ends. The connection holds this thread and the thread holds the connection,
// so the reference is dropped inside the body to break the cycle.
class PushConnection::ConnectThread : public android::Thread {
public:
    explicit ConnectThread(PushConnection* owner) : mOwner(owner) {}

protected:
    bool loopOnce() override {
        tAttemptOf = mOwner.get();
        mOwner->runAttempt();
        mOwner.clear();
        tAttemptOf = nullptr;
        return false;
    }

private:
    android::StrongRef<PushConnection> mOwner;
};

PushConnection::PushConnection(int32_t sessionNo, ServerConfig& serverConfig, RztConfig& tlsConfig)
    : mSessionNo(sessionNo),
      mServerConfig(serverConfig),
      mTlsConfig(tlsConfig),
      mUri(serverConfig.getUrl(ServerConfig::CHID_URL_KEY)) {}

void PushConnection::connect(const android::StrongRef<ConnectionListener>& listener) {
    if (const char* refusal = connectRefusal()) {
        PUSH_LOG(LEVEL_WARN, "%s", refusal);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        if (mHasConnectThread) {
            PUSH_LOG(LEVEL_WARN, "already has connect thread, invalid operation.");
            return;
        }
        // Claimed under the lock before a thread exists, so of two concurrent callers one goes on.
        // The listener is set after the claim, so a call refused here leaves the current listener
        // in place.
        mHasConnectThread = true;
    }
    setListener(listener);
    startConnectThread();
}

void PushConnection::reconnect() {
    if (const char* refusal = reconnectRefusal()) {
        PUSH_LOG(LEVEL_WARN, "%s", refusal);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        if (mHasConnectThread) {
            PUSH_LOG(LEVEL_WARN, "already has connect thread, invalid operation.");
            return;
        }
        mHasConnectThread = true;
    }
    startConnectThread();
}

void PushConnection::startConnectThread() {
    android::StrongRef<android::Thread> thread(new ConnectThread(this));
    android::StrongRef<android::Thread> earlier;
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        earlier = mConnectThread;
        mConnectThread = thread;
        if (earlier && tAttemptOf == this) {
            // Reconnecting from the earlier attempt's own report: it ends right after, close waits for it.
            mEndingThread = earlier;
            earlier.clear();
        }
    }
    if (earlier) {
        // The earlier attempt may still be reporting its outcome; only one attempt runs at a time.
        earlier->join();
    }
    if (thread->run("XELUPushConnect", 0) != 0) {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        // No thread will run to free the slot, so it is freed here; otherwise later connects would
        // be refused.
        mHasConnectThread = false;
        mConnectThread.clear();
    }
}

void PushConnection::close() {
    if (!beginClose()) {
        return;
    }
    PUSH_LOG(LEVEL_DEBUG, "closing connection.");
    android::StrongRef<android::Thread> attempt;
    android::StrongRef<android::Thread> ending;
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        // Moved to locals so the joins happen outside mThreadMutex: the attempt takes that mutex
        // near its end, and joining while holding it would deadlock.
        attempt = mConnectThread;
        ending = mEndingThread;
        mConnectThread.clear();
        mEndingThread.clear();
    }
    // Set before the joins, so an attempt that has not yet passed its STATUS_CONNECTING check
    // gives up without sending.
    setStatus(STATUS_CLOSED, 0);
    // An attempt reads process-wide state (the local cache, the error list, the server configuration):
    // once closed, nothing of it may still run. Its exchange ends within its time limits. A close from
    // the attempt's own report cannot wait for itself; the attempt ends right after that report.
    if (tAttemptOf != this) {
        if (ending) {
            ending->join();
        }
        if (attempt) {
            attempt->join();
        }
    }
}

int32_t PushConnection::send(const uint8_t* /*data*/, int32_t /*length*/) { return 0; }

void PushConnection::runAttempt() {
    setStatus(STATUS_CONNECTING, 0);
    android::StrongRef<android::Thread> exchange(new GetChidThread(this));
    if (exchange->run("XELUGetChid", 0) == 0) {
        exchange->join();
    } else {
        // getChidHttps did not run to reset the flag, so it may still hold true from an earlier
        // registration.
        mRegistered = false;
    }
    {
        std::lock_guard<std::mutex> lock(mThreadMutex);
        // Freed before the reports below: a reconnect called from the listener would otherwise be
        // refused as already having a connect thread.
        mHasConnectThread = false;
    }
    if (!mRegistered) {
        setStatus(STATUS_CONNECT_FAILED, 0);
        return;
    }
    setStatus(STATUS_CONNECTED, STATUS_CLOSING);
    // The exchange is over: 7 lets the next reconnect through.
    setStatusQuietly(STATUS_DISCONNECTED);
    const android::StrongRef<ConnectionListener> target = listener();
    if (target) {
        // Sent after the connected status, so DataReceiver has reset its retry count when it
        // restarts the chid timer.
        target->onEvent(EVENT_REGISTERED, std::string());
    }
}

// Resolves the host, posts the registration and reads the reply. The outcome is mRegistered,
// cleared first so that the early returns count as failures; the exchange thread ignores the
// return value.
bool PushConnection::getChidHttps() {
    mRegistered = false;
    const std::string urlHost = mUri.getHost();
    std::string hostIp = urlHost;
    Poco::UInt16 port = mUri.getPort();
    if (getIpVersion(urlHost) == -1) {
        std::lock_guard<std::mutex> lock(mAddressMutex);
        mHostAddress = DnsCache::getCachedAddress(urlHost);
        if (mHostAddress.isEmpty()) {
            // Nothing resolved for the host: never dial an empty address.
            PUSH_LOG(LEVEL_ERROR, "getChid, %s, code=%d.", "no address for the host", 0);
            addError(kRequestSiteTag, XELUError::TYPE_NETWORK, 10200, "getChid, no address for the host");
            notifyError(10200, "getChid, no address for the host");
            return false;
        }
        hostIp = mHostAddress.getIp();
        if (mHostAddress.usesOwnPort()) {
            port = mHostAddress.getAddress().port();
        }
    }
    PUSH_LOG(LEVEL_DEBUG, "getChidHttps, host=%s, hostIP=%s.", urlHost.c_str(), hostIp.c_str());
    // A close since the attempt began changes the status, and the attempt ends here without an
    // error report.
    if (!isStatus(STATUS_CONNECTING)) {
        return false;
    }
    try {
        // Verified TLS whatever the URL's scheme: the registration carries the login.
        std::unique_ptr<xelu::net::HTTPSClientSession> session =
            xelu::createHttpsSession(urlHost, hostIp, port, mTlsConfig);
        const std::string body = ParamsManager::buildRegisterParams();
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, mUri.getPath(),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        // The connection goes to an IP address, so the header names the host; a URL with a literal
        // address sends DEFAULT_HOST instead.
        request.setHost(getIpVersion(urlHost) == -1 ? urlHost : ServerConfig::DEFAULT_HOST);
        request.setContentType("text/json");
        request.set("Connection", "Close");
        request.setContentLength(static_cast<std::streamsize>(body.size()));
        PUSH_LOG(LEVEL_DEBUG, "getChid, POST request enlog:\n%s\n", makeEnlogText(dumpRequest(request, body)).c_str());
        // Poco::Timespan counts microseconds, hence the factor of 1000. It is set before
        // sendRequest because that call opens the connection.
        session->setTimeout(Poco::Timespan(static_cast<long>(REQUEST_TIMEOUT_MS) * 1000));
        const int64_t start = systemTimeMillis(4);
        session->sendRequest(request) << body;
        Poco::Net::HTTPResponse response;
        std::istream& in = session->receiveResponse(response);
        std::string reply;
        Poco::StreamCopier::copyToString(in, reply);
        PUSH_LOG(LEVEL_DEBUG, "getChid, spent %lldms, response enlog:\n%s\n",
                 static_cast<long long>(systemTimeMillis(4) - start),
                 makeEnlogText(dumpResponse(response, reply)).c_str());
        Json::Value json;
        // A "ret" that is not an integer makes the reply as unusable as one that does not parse.
        if (response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK && JsonUtil::parse(reply, json) &&
            json.isObject() && (json["ret"].isNull() || json["ret"].isInt())) {
            // JsonCpp reads null as 0, so a reply without ret goes down the success branch, where
            // the chid decides.
            const int32_t code = json["ret"].asInt();
            if (code != 0) {
                const std::string err = json["err"].isString() ? json["err"].asString() : std::string();
                notifyError(code, err);
                addError(kReplySiteTag, XELUError::TYPE_REGISTRATION_REFUSED, code, err);
                PUSH_LOG(LEVEL_ERROR, "getChid, failed, ret=%d, %s.", code, err.c_str());
            } else {
                const std::string chid = json["chid"].isString() ? json["chid"].asString() : std::string();
                const std::string uid = json["uid"].isString() ? json["uid"].asString() : std::string();
                if (!chid.empty()) {
                    LocalCache::put("uid", uid);
                    mServerConfig.setChid(mSessionNo, chid, systemTimeMillis(4));
                    putSystemInfo("uid", uid);
                    // Set after the stores, so an exception in one of them leaves the attempt
                    // failed.
                    mRegistered = true;
                    PUSH_LOG(LEVEL_DEBUG, "getChid, success, chid=%s.", chid.c_str());
                } else {
                    PUSH_LOG(LEVEL_ERROR, "getChid, failed, chid is empty.");
                    notifyError(10200, "getChid, failed, chid is empty.");
                }
                // ret was 0, so earlier refusals no longer apply and are removed, even when the
                // chid was empty.
                ErrorList::getInstance().removeByTag(kReplySiteTag);
            }
        } else {
            // Also reached with status 200 when the body is unusable, so the text can then say
            // http status 200.
            notifyError(10200, "getChid, failed, http status " + std::to_string(static_cast<int>(response.getStatus())));
        }
        // A reply that was read to the end shows the service was reached, so errors filed for the
        // request itself are removed, even if the registration was refused.
        ErrorList::getInstance().removeByTag(kRequestSiteTag);
    } catch (const Poco::TimeoutException&) {
        // This handler has to precede the Poco::Exception one, because TimeoutException derives
        // from it and the first match wins. Code 10114 here and 10200 below are DataReceiver's
        // ERROR_TIMEOUT and ERROR_NETWORK, which it passes on once per run of failures.
        PUSH_LOG(LEVEL_ERROR, "error=%d, getChid timeout.", 10114);
        addError(kRequestSiteTag, XELUError::TYPE_NETWORK, 10114, "get chid timeout.");
        notifyError(10114, "get chid timeout.");
    } catch (const Poco::Exception& e) {
        PUSH_LOG(LEVEL_ERROR, "getChid, %s, code=%d.", e.displayText().c_str(), e.code());
        addError(kRequestSiteTag, XELUError::TYPE_NETWORK, 10200, "getChid, " + e.displayText());
        notifyError(10200, "getChid, " + e.displayText());
    } catch (const std::exception& e) {
        PUSH_LOG(LEVEL_ERROR, "getChid, %s, code=%d.", e.what(), 0);
        addError(kRequestSiteTag, XELUError::TYPE_NETWORK, 10200, std::string("getChid, ") + e.what());
        notifyError(10200, std::string("getChid, ") + e.what());
    }
    return mRegistered;
}
