// DataStream: the SDK's record of one upload stream (one "stmid", begin block to end block): its
// packets and frame ids, its key index, the errors met on the way, and the results filed per sub,
// with when the stream's result counts as complete.
// Four locks guard their own groups of fields (named at each field) and are never held together; the
// flags without a lock are single values written by one thread at a time.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ref_base.h"
#include "send_packet.h"
#include "sub_results.h"
#include "xelu_error.h"

// The next stream number: 1, 3, 5, ... up to the last odd number below 2147483647, then 0, 2, ...
int32_t nextStreamNumber();
// Tests only: where the process-wide counter stands.
void setNextStreamNumberForTest(int32_t value);

class DataStream : public android::RefBase {
public:
    explicit DataStream(const std::string& streamId);
    ~DataStream() override;

    std::string getStreamId() const { return streamId; }
    int32_t getKeyIndex() const { return keyIndex; }
    void setChid(const std::string& value);
    std::string getChid() const;
    void setSid(const std::string& value);
    std::string getSid() const;
    void setScene(const std::string& value);
    std::string getScene() const;
    std::string getTag() const;
    int32_t getDataType() const;
    int32_t getVcmsgType() const;
    // For readers after the stream has ended.
    const Json::Value& getParams() const { return params; }

    // False, with nothing changed, for null, a packet of another stream or one after the end packet.
    bool addPacket(const android::StrongRef<SendPacket>& packet);
    size_t getPacketCount() const;
    // Tests only: the frame id the next added packet receives.
    void setNextFrameIdForTest(int32_t frameId);
    std::vector<android::StrongRef<SendPacket>> getPackets() const;
    // For readers after the stream has ended.
    const std::vector<android::StrongRef<SendPacket>>& getPacketList() const;
    android::StrongRef<SendPacket> getPacket(int32_t frameId) const;
    int32_t getPacketAckTaskId(int32_t frameId) const;
    int64_t getLastSendTime() const;
    bool isEnded() const;
    uint64_t getDataLength() const;
    int64_t getFirstDataTime() const;
    int64_t getDataDuration() const;
    // The first non-zero time wins.
    void setFirstSendTime(int64_t time);
    int64_t getFirstSendTime() const { return firstSendTime; }
    void addSentBytes(int32_t bytes) { sentBytes += bytes; }
    int64_t getSentBytes() const { return sentBytes; }

    void setResultTimeoutIgnored(bool value) { resultTimeoutIgnored = value; }
    bool isResultTimeoutIgnored() const { return resultTimeoutIgnored; }
    void setContextRequired(bool value) { contextRequired = value; }
    bool isContextRequired() const { return contextRequired; }
    void setSessLogSent(bool value) { sessLogSent = value; }
    bool isSessLogSent() const { return sessLogSent; }
    void setDropped(bool value) { dropped = value; }
    bool isDropped() const { return dropped; }
    void setCleared(bool value) { cleared = value; }
    bool isCleared() const { return cleared; }
    void setResultTimeoutTaskId(int32_t value) { resultTimeoutTaskId = value; }
    int32_t getResultTimeoutTaskId() const { return resultTimeoutTaskId; }

    // "none" stands for the whole stream.
    void setErrorCode(const std::string& sub, int32_t code);
    int32_t getErrorCode(const std::string& sub) const;
    void addCloudError(int32_t code);
    std::vector<int32_t> getCloudErrors() const;
    bool hasCloudErrors() const;
    void addNetErrors(const std::vector<android::StrongRef<XELUError>>& errors);
    void removeNetErrors(const std::string& extra);
    // For readers after the stream has ended.
    const std::vector<android::StrongRef<XELUError>>& getNetErrors() const { return netErrors; }

    // cmd: the result's "cmd" argument, subs joined by "-"; only the first call counts.
    void setExpectedSubs(const std::string& cmd);
    std::vector<std::string> getExpectedSubs() const;
    void addResult(const android::StrongRef<RecvPacket>& packet, const std::string& text);
    bool hasResults() const;
    std::vector<android::StrongRef<RecvStream>> getRecvStreams(const std::string& sub) const;
    android::StrongRef<RecvStream> getRecvStream(const std::string& sub, const std::string& rstId) const;
    void setRecvStreamErrorCode(const std::string& sub, const std::string& rstId, int32_t code);
    // Once true, true for ever.
    bool isResultComplete();

private:
    // With errorsLock held.
    bool hasNetError(const android::StrongRef<XELUError>& error) const;
    // With resultsLock held.
    bool hasSubResults(const std::string& sub) const { return results.count(sub) != 0; }
    bool isRstIdAnswered(int32_t rstId) const;
    android::StrongRef<RecvStream> findRecvStream(const std::string& sub, const std::string& rstId) const;

    std::atomic<bool> resultTimeoutIgnored{false};
    const std::string streamId;
    const int32_t keyIndex;
    std::string chid;       // idsLock
    std::string sid;        // idsLock
    std::string scene;      // idsLock (a string cannot be swapped atomically)
    int32_t dataType = -1;  // packetsLock
    Json::Value params;     // packetsLock
    mutable std::mutex packetsLock;
    mutable std::mutex errorsLock;
    mutable std::mutex resultsLock;
    mutable std::mutex idsLock;
    std::vector<android::StrongRef<SendPacket>> packets;  // packetsLock
    int32_t nextFrameId = 1;                              // packetsLock
    bool ended = false;                                   // packetsLock
    std::atomic<bool> dropped{false};
    std::atomic<int32_t> resultTimeoutTaskId{-1};
    std::vector<std::string> expectedSubs;                          // resultsLock
    std::map<std::string, android::StrongRef<SubResults>> results;  // resultsLock
    bool resultComplete = false;                                    // resultsLock
    std::atomic<bool> cleared{false};
    std::atomic<bool> contextRequired{false};
    std::atomic<bool> sessLogSent{false};
    std::vector<android::StrongRef<XELUError>> netErrors;  // errorsLock
    std::map<std::string, int32_t> errorCodes;             // errorsLock
    std::vector<int32_t> cloudErrors;                      // errorsLock
    int64_t firstDataTime = 0;                             // packetsLock
    int64_t dataDuration = 0;                              // packetsLock
    std::atomic<int64_t> firstSendTime{0};
    uint64_t dataLength = 0;  // packetsLock
    std::atomic<int64_t> sentBytes{0};
    int32_t nextResultIndex = 1;              // resultsLock
    int32_t vcmsgType = DataPacket::NO_TYPE;  // packetsLock
    std::string tag;                          // packetsLock
};
