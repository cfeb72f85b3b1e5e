// The data syncher: one blocking HTTP(S) exchange per synchronisation block (status, account,
// resource, instance, resource-package query), each on its own short-lived thread "XELUSync"; the
// outcome goes to the session as message 7.
//
// Threading: sync only starts a thread; the fields are read-only after construction, so exchanges may
// run at once and post in the order they finish.
#pragma once

#include <cstdint>
#include <string>

#include <Poco/URI.h>

#include "data_block.h"
#include "ref_base.h"
#include "rzt_config.h"
#include "server_config.h"
#include "transport_session.h"

class DataSyncher : public virtual android::RefBase {
public:
    static constexpr const char* TAG = "DataSyncher";
    static constexpr int32_t MSG_SYNC_RESULT = 7;
    static constexpr int DEFAULT_SYNC_TIMEOUT_MS = 3000;

    explicit DataSyncher(const android::StrongRef<TransportSession>& session,
                         ServerConfig& serverConfig = ServerConfig::getInstance(),
                         RztConfig& config = RztConfig::getInstance());

    // Starts one exchange for the block; always 0.
    int32_t sync(const android::StrongRef<DataBlock>& block);
    // The exchange itself, on the calling thread.
    void handleSync(const android::StrongRef<DataBlock>& block);
    std::string makeXPar(bool encode);

protected:
    ~DataSyncher() override = default;

private:
    class SyncThread;

    void syncStatusData(int32_t dtype, const android::StrongRef<DataBlock>& block);
    void syncOpData(const android::StrongRef<DataBlock>& block, const std::string& kind);
    void queryResource(const android::StrongRef<DataBlock>& block);
    void postSyncResult(int32_t dtype, int32_t code, const std::string& result, const std::string& tag,
                        int64_t spentMs);
    void postSyncError(int32_t dtype, int32_t code, const std::string& message, const std::string& tag,
                       const std::string& host);

    const int32_t mSyncTimeout;
    const int32_t mSessionNo;
    const android::StrongRef<TransportSession> mSession;
    ServerConfig& mServerConfig;
    RztConfig& mConfig;
    const Poco::URI mStatusUri;
    const Poco::URI mAccountUri;
    const Poco::URI mOpsyncUri;
    const Poco::URI mOpsyncInsUri;
};
