// SubResults: the results of one sub ("iat", "nlp", "tts", ...) of one data stream, one RecvStream per
// result stream ("rstid"). RecvStream: the packets of one result stream put in frame order, handed on
// in sequence, and whether all of them up to the end packet are there.
// Neither locks: packets are filed under the owning DataStream's resultsLock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "recv_packet.h"
#include "ref_base.h"

class RecvStream : public android::RefBase {
public:
    RecvStream() = default;
    ~RecvStream() override = default;

    // A null packet is ignored.
    void addPacket(const android::StrongRef<RecvPacket>& packet, const std::string& text);
    // The packets that continue the frame sequence since the last call; each is handed out once.
    std::vector<android::StrongRef<RecvPacket>> takeReadyPackets();
    std::vector<android::StrongRef<RecvPacket>> getPackets() const { return packets; }
    bool isComplete() const { return complete; }
    bool isLastResult();
    bool hasText() const { return textPresent; }
    void setErrorCode(int32_t code) { errorCode = code; }
    int32_t getErrorCode() const { return errorCode; }
    // True when the dictation text holds no word (or is no JSON object).
    static bool isTextEmpty(const std::string& text);

private:
    int32_t errorCode = 0;
    int32_t endFrameId = 0;
    int32_t nextFrameId = 1;
    bool complete = false;
    bool lastResult = false;
    bool textPresent = false;
    std::string sub;
    std::vector<android::StrongRef<RecvPacket>> packets;  // ascending by frame id
};

class SubResults : public android::RefBase {
public:
    SubResults() = default;
    ~SubResults() override = default;

    // False (nothing changed) for a packet of another sub.
    bool addPacket(const android::StrongRef<RecvPacket>& packet, const std::string& text);
    void addRstId(int32_t rstId);
    bool hasRecvStream(int32_t rstId) const { return recvStreams.count(rstId) != 0; }
    android::StrongRef<RecvStream> getRecvStream(int32_t rstId) const;
    std::vector<android::StrongRef<RecvStream>> getRecvStreams() const;
    int32_t getLastRstId() const { return rstIds.empty() ? -1 : rstIds.back(); }
    bool isWpgs() const { return wpgs; }
    // Highest first; an rstid comes once for every packet filed under it.
    std::vector<int32_t> getRstIdsWithText() const;
    bool isComplete();
    const std::string& getSub() const { return sub; }

private:
    std::string sub;
    std::map<int32_t, android::StrongRef<RecvStream>> recvStreams;
    std::vector<int32_t> rstIds;  // ascending, one entry per packet filed
    bool complete = false;
    bool wpgs = false;
};
