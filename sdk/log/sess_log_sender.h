// Uploads one session log at a time to the log service and posts the outcome to the session-log
// manager's pacing handler. Runs only on the thread "XELUSLogSender".
#pragma once

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/URI.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ref_base.h"
#include "sess_log.h"

class RztConfig;
class QueueProHandler;

class SessLogSender : public android::RefBase {
public:
    // Result codes the manager sees.
    static constexpr int32_t RESULT_OK = 0;
    static constexpr int32_t RESULT_ABNORMAL = -1;
    static constexpr int32_t RESULT_TIMEOUT = 10114;
    static constexpr int32_t RESULT_NET_ERROR = 10200;
    // The log service's own product, application id, source and platform.
    static constexpr const char* LOG_APPID = "c3b07e1f94";

    explicit SessLogSender(RztConfig& config);
    ~SessLogSender() override;

    void setQueueHandler(const android::StrongRef<QueueProHandler>& handler);
    // Uploads the log and reports its result.
    int send(const android::StrongRef<SessLog>& log, int32_t cached, int32_t key);
    // Sections 0x01 (the AES key under the RSA key) and 0x03 (the gzip of text under AES-ECB); empty when
    // either cipher failed, so that a heartbeat nobody can read is never sent.
    std::string buildHeartBody(const std::string& text);
    static int32_t parseLog(const android::StrongRef<SessLog>& log, std::string& sid, std::string& path,
                            std::string& data, bool cached);
    // 0 when the reply is a JSON object whose "rsp" object carries "code" 0; -1 otherwise.
    static int32_t handleReceive(const std::string& reply);
    const Poco::URI& getUri() const { return mUri; }

private:
    int32_t resolveHost(std::string& host, std::string& ip);
    void reportResult(const std::string& sid, const std::string& path, int32_t slot, int32_t cached, int32_t key,
                      int32_t code);
    void dropSession(const std::string& host);

    RztConfig& mConfig;
    Poco::URI mUri;
    std::map<std::string, std::string> mConfiguredParams;
    std::mutex mMutex;
    android::StrongRef<QueueProHandler> mQueueHandler;  // guarded by mMutex
    // Only the sender's thread touches it.
    std::unique_ptr<Poco::Net::HTTPClientSession> mSession;
};
