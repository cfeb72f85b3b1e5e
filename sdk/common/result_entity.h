// Reference-counted records that carry results through the result scheduler: the owner of a result's
// data bundle, one result of a stream for the statistics, one mixed-mode understanding or grammar
// result, and the saved understanding results of one mixed-mode stream.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include <json/value.h>

#include "ref_base.h"
#include "xelu_data_bundle.h"

namespace xelu {

class DataBundleHolder : public android::RefBase {
public:
    // Owns a new, empty bundle.
    DataBundleHolder();
    // Every entry as binary data: the value's bytes and one NUL, so texts can be read in place.
    explicit DataBundleHolder(const std::map<std::string, std::string>& data);
    // Adopts the bundle (may be null).
    explicit DataBundleHolder(DataBundle* bundle);
    // A new bundle around the entry map, which it adopts.
    explicit DataBundleHolder(DataBundle::EntryMap* entries);
    ~DataBundleHolder() override;

    DataBundle* getBundle() const { return mBundle; }

private:
    DataBundle* mBundle;
};

class ResultEntity : public android::RefBase {
public:
    ResultEntity(const std::string& sub, const std::string& extra, const std::string& info, const std::string& streamId,
                 const android::StrongRef<DataBundleHolder>& holder, int64_t time, bool notified);

    bool isNotified() const { return mNotified; }
    void setNotified(bool notified) { mNotified = notified; }
    bool isValid() const { return mValid; }
    void setValid(bool valid) { mValid = valid; }
    const std::string& getInfo() const { return mInfo; }
    android::StrongRef<DataBundleHolder> getHolder() const { return mHolder; }

private:
    std::string mSub;
    std::string mExtra;
    std::string mInfo;
    std::string mStreamId;
    android::StrongRef<DataBundleHolder> mHolder;
    int64_t mTime;
    bool mNotified;
    bool mValid = false;
};

class MixedRstEntity : public android::RefBase {
public:
    MixedRstEntity(const std::string& sid, const std::string& streamId, const std::string& tag, const std::string& info,
                   int64_t time, int64_t bosRslt, int64_t eosRslt, bool valid, const Json::Value& params,
                   const android::StrongRef<DataBundleHolder>& holder);

    std::string getStreamId() const { return mStreamId; }
    std::string getInfo() const { return mInfo; }
    bool isValid() const { return mValid; }
    Json::Value getParams() const { return mParams; }
    android::StrongRef<DataBundleHolder> getHolder() const { return mHolder; }
    bool isNotified() const { return mNotified; }
    void setNotified(bool notified) { mNotified = notified; }

private:
    std::string mSid;
    std::string mStreamId;
    std::string mTag;
    std::string mInfo;
    int64_t mTime;
    int64_t mBosRslt;
    int64_t mEosRslt;
    bool mValid;
    Json::Value mParams;
    bool mNotified = false;
    android::StrongRef<DataBundleHolder> mHolder;
};

class StreamNlpRstEntity : public android::RefBase {
public:
    using ResultList = std::list<android::StrongRef<MixedRstEntity>>;

    // Saves the result. The stream completes when, after an addition, the last result ("lrst") has
    // been seen and exactly its "rstid" results (1 without one) are saved; once complete it stays so.
    void addResult(const android::StrongRef<MixedRstEntity>& entity, const Json::Value& params);
    // The flags and lists below are used under the result scheduler's mutex only.
    bool isComplete() const { return mComplete; }
    ResultList getResults() const { return mResults; }
    void setResults(const ResultList& results) { mResults = results; }

private:
    bool mComplete = false;
    int32_t mExpected = 0;
    ResultList mResults;
    std::mutex mMutex;  // guards addResult
};

}  // namespace xelu
