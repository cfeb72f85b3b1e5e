// xelu::BusinessModule: base of the modules a scheduler owns, with the two ways they answer the
// application (an error, a command return) through the scheduler's queue. xelu::SyncDataModule carries
// out data synchronisation (CMD_SYNC) and sync-status queries (CMD_QUERY_SYNC_STATUS).
//
// The scheduler pointer is set at construction and kept until the module goes; getScheduler,
// notifyError and notifyCmdReturn may be used from any thread, the sync operations run on the
// scheduler's thread.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include "ref_base.h"
#include "xelu_messages.h"

class DataBlock;

namespace xelu {

class SchedulerLink;

class BusinessModule : public android::RefBase {
public:
    explicit BusinessModule(const android::StrongRef<SchedulerLink>& scheduler);

    android::StrongRef<SchedulerLink> getScheduler() const;
    void notifyError(int32_t code, const std::string& info);
    void notifyCmdReturn(int32_t cmd, int32_t ret, const std::string& info);
    virtual void readParams() = 0;

protected:
    ~BusinessModule() override;

    Json::Value mParams;
    const android::StrongRef<SchedulerLink> mScheduler;
};

class SyncDataModule : public BusinessModule {
public:
    static constexpr const char* TAG = "SyncDataModule";
    static constexpr int32_t SYNC_SCHEMA = 3;
    static constexpr int32_t SYNC_USER_DATA = 5;
    static constexpr int32_t SYNC_QUERY_STATUS = 4;
    static constexpr int32_t QUERY_SCHEMA = 3;

    explicit SyncDataModule(const android::StrongRef<SchedulerLink>& scheduler) : BusinessModule(scheduler) {}

    void readParams() override {}
    void syncData(const XELUMessage& message);
    void querySyncStatus(const XELUMessage& message);
    int32_t sendSyncBlock(const android::StrongRef<DataBlock>& block);
    void notifySyncReturn(int32_t cmd, int32_t dataType, int32_t ret, const std::string& tag, const std::string& info);

protected:
    ~SyncDataModule() override = default;

private:
    // Fills "appid" and "uid" of target from the configuration when it has none, then sets csid
    // (the client session id) on csidTarget. Returns the appid and uid used.
    static void fillIdentity(Json::Value& target, Json::Value& csidTarget, std::string& appId, std::string& uid);
};

}  // namespace xelu
