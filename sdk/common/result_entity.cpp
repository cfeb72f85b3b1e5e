/*
 * Builds the reference-counted records that hand results on, and decides when the saved results of
 * a stream are all there. A holder is the one owner of its DataBundle: its constructors make a
 * bundle or adopt the caller's, and its destructor destroys it. The result records share the
 * holder through strong references, so the bundle lives until the last of them lets go.
 * StreamNlpRstEntity gathers records under its mutex and compares their number with the count the
 * last result announced.
 */
#include "result_entity.h"

#include <cstdlib>

#include "json_params.h"
#include "string_util.h"
#include "xelu_keys.h"

namespace xelu {

DataBundleHolder::DataBundleHolder() : mBundle(new DataBundle()) {}

DataBundleHolder::DataBundleHolder(const std::map<std::string, std::string>& data) : mBundle(new DataBundle()) {
    for (const auto& entry : data) {
        std::string bytes = entry.second;
        // The NUL is part of the stored size: "abc" becomes 4 bytes and an empty value 1.
        bytes.push_back('\0');
        mBundle->putBinary(entry.first, bytes.data(), static_cast<int32_t>(bytes.size()), true);
    }
}

DataBundleHolder::DataBundleHolder(DataBundle* bundle) : mBundle(bundle) {}

DataBundleHolder::DataBundleHolder(DataBundle::EntryMap* entries) : mBundle(new DataBundle(entries)) {}

DataBundleHolder::~DataBundleHolder() {
    // destroy() releases the values and the entry map and deletes the bundle itself.
    if (mBundle != nullptr) {
        mBundle->destroy();
        mBundle = nullptr;
    }
}

ResultEntity::ResultEntity(const std::string& sub, const std::string& extra, const std::string& info,
                           const std::string& streamId, const android::StrongRef<DataBundleHolder>& holder,
                           int64_t time, bool notified)
    : mSub(sub), mExtra(extra), mInfo(info), mStreamId(streamId), mHolder(holder), mTime(time), mNotified(notified) {}

MixedRstEntity::MixedRstEntity(const std::string& sid, const std::string& streamId, const std::string& tag,
                               const std::string& info, int64_t time, int64_t bosRslt, int64_t eosRslt, bool valid,
                               const Json::Value& params, const android::StrongRef<DataBundleHolder>& holder)
    : mSid(sid),
      mStreamId(streamId),
      mTag(tag),
      mInfo(info),
      mTime(time),
      mBosRslt(bosRslt),
      mEosRslt(eosRslt),
      mValid(valid),
      mParams(params),
      mHolder(holder) {}

void StreamNlpRstEntity::addResult(const android::StrongRef<MixedRstEntity>& entity, const Json::Value& params) {
    std::lock_guard<std::mutex> lock(mMutex);
    mResults.push_back(entity);
    JsonParams result(params);
    bool last = StringUtil::toBool(result.getString(keys::LRST, ""));
    int32_t id = result.getInt(keys::RSTID, 0);
    if (last) {
        // The count outlives this call, so results may arrive out of order: if the last one, with
        // id 3, comes second, 2 of 3 are saved and the next addition completes the stream.
        mExpected = id != 0 ? id : 1;
    }
    if (mExpected != 0 && mResults.size() == static_cast<size_t>(mExpected)) {
        mComplete = true;
    }
}

}  // namespace xelu
