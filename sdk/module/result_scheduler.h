// xelu::ResultScheduler: the cloud session's listener. Every result of the session (and of the local
// grammar unit) becomes an EVENT_RESULT here: the bundle is built, understanding results judged, speech
// synthesis decoded, cloud and local results of the mixed mode ordered; session errors, connection
// changes and sync outcomes become their events. Events are posted to the agent scheduler, never
// delivered on the calling thread.
//
// Threading: the session slots run on "XELUSession", processResult also on the local grammar unit's
// thread; one process-wide result mutex serialises them (taken before the statistics' and the
// scheduler's posting locks).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include <json/value.h>

#include "data_logger.h"
#include "json_params.h"
#include "result_entity.h"
#include "session_listener.h"
#include "speex_codec.h"

namespace xelu {

class SchedulerLink;

// Stream ids in order of their stream number ("audio-9" before "audio-10"); byte order otherwise.
struct StreamIdOrder {
    bool operator()(const std::string& a, const std::string& b) const;
};

class ResultScheduler : public SessionListener {
public:
    static constexpr const char* TAG = "ResultScheduler";
    static constexpr int32_t DECODE_BUFFER_BYTES = 512000;
    static constexpr std::size_t MAX_MIXED_STREAMS = 5;
    static constexpr std::size_t STREAM_IDS_TRIM_ABOVE = 10;
    static constexpr std::size_t STREAM_IDS_KEPT = 3;

    explicit ResultScheduler(const android::StrongRef<SchedulerLink>& scheduler);

    void updateIntentEngineType();
    // Drops the agent scheduler reference (the agent is being destroyed).
    void detachScheduler();

    void onConnectionChanged(int32_t connected) override;
    void onResult(const JsonParams& params, const std::map<std::string, std::string>& contents) override;
    void onSyncResult(const JsonParams& params, int32_t code) override;
    void onError(int32_t code, const JsonParams& params) override;

    void processResult(const JsonParams& params, const std::map<std::string, std::string>& contents, int64_t now);

    // For tests: what the result mutex guards.
    std::deque<std::string> getStreamIds();
    std::vector<std::string> getMixedStreamIds();

protected:
    ~ResultScheduler() override;

private:
    void notifyResult(const std::string& info, const android::StrongRef<DataBundleHolder>& holder);
    bool isValidIntentResult(const Json::Value& result);
    bool processTtsResult(const std::string& scene, const std::string& sid, Json::Value& content, DataBundle* bundle,
                          const char* bytes, int32_t length);
    int notifyMixedResult(const std::string& sub, const android::StrongRef<MixedRstEntity>& entity,
                          const std::string& info, const android::StrongRef<DataBundleHolder>& holder);
    void saveMixedResult(const std::string& streamId, const Json::Value& dataParams,
                         const android::StrongRef<MixedRstEntity>& entity);
    android::StrongRef<StreamNlpRstEntity> getMixedStream(const std::string& streamId);
    bool isMixedStreamComplete(const std::string& streamId);
    void removeMixedStream(const std::string& streamId);
    static std::string getCounterpartSub(const std::string& sub);
    bool hasStreamId(const std::string& streamId);
    void updateLastStream(const std::string& streamId);
    void saveResultLog(const std::string& streamId, const std::string& sid, int64_t bosRslt, int64_t eosRslt,
                       const std::string& sub, const Json::Value& result);
    void reportError(int32_t code, const std::string& info, const std::string& sid, const std::string& tag);
    void postEvent(int32_t what, int32_t type, int32_t arg1, int32_t arg2, const std::string& info, DataBundle* bundle);

    std::string mIntentEngineType;  // guarded by the result mutex
    std::deque<std::string> mStreamIds;
    std::string mLastStreamId;
    std::string mTtsSid;
    android::StrongRef<SchedulerLink> mScheduler;
    android::StrongRef<DataLogger> mDataLogger;
    std::map<std::string, android::StrongRef<StreamNlpRstEntity>, StreamIdOrder> mRstMap;
    android::StrongRef<SpeexCodec> mTtsDecoder;
    char mDecodeBuf[DECODE_BUFFER_BYTES];
};

}  // namespace xelu
