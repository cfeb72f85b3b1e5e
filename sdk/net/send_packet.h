// SendPacket: one data block on its way up: packs itself into one transport message (the data message
// deflated when large, always AES-encrypted under its stream's key) and stays with the data sender as
// the unit of acknowledgement and resending. Used by the data sender's thread and its timer tasks; an
// ack (timer thread) can come back before the sender's thread has stamped the send or armed the ack
// timer, so the stamps, the counts and the sent flag are atomic and the ack with its timer id sit under
// ackMutex. The session log reads the counts from the timer thread while the sender's thread sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "XELUPBTP.pb.h"
#include "data_block.h"
#include "data_packet.h"

class RecvPacket;

class SendPacket : public DataPacket {
public:
    // Serialised data messages above this many bytes are deflated before encryption.
    static constexpr size_t COMPRESS_THRESHOLD = 512;
    // prepDelay values: the send came before the data was prepared, or implausibly late.
    static constexpr int64_t PREP_DELAY_NEGATIVE = -1;
    static constexpr int64_t PREP_DELAY_TOO_LONG = -2;
    static constexpr int64_t PREP_DELAY_LIMIT_MS = 100000;

    // Takes "stmid", "prep_time", "dtf" and "dte" out of the block's parameters.
    explicit SendPacket(const android::StrongRef<DataBlock>& block);
    ~SendPacket() override;

    // withContext: the stream asks for its identities again (after a reconnect or a short send).
    bool pack(com::corvane::xelu::api::protocol::XELUPBTPMSG& message, bool withContext);

    void setFrameId(int32_t value) { frameId = value; }
    void setAckTaskId(int32_t value);
    void setSent(bool value) { sent = value; }
    void incSendCount() { ++sendCount; }
    void incAckTimeoutCount() { ++ackTimeoutCount; }
    // now: wall clock (ms) of the send.
    void setSendTime(int64_t now);
    void setAck(const android::StrongRef<RecvPacket>& packet);
    // The two threads meet here in either order. storeAckTask keeps the id of the timer just armed and
    // is false when the acknowledgement came first (the caller cancels that timer); acknowledge records
    // the acknowledgement and hands back the id of the timer to cancel (-1: not armed yet).
    bool storeAckTask(int32_t id);
    int32_t acknowledge(const android::StrongRef<RecvPacket>& packet);
    // Forgets the pending timer's id and hands it back (-1 none): the packet goes again on a new link.
    int32_t takeAckTask();

    std::string getInfo() const { return info; }
    int64_t getSendTime() const { return sendTime; }
    int64_t getPrepTime() const { return prepTime; }
    int64_t getPrepDelay() const { return prepDelay; }
    int64_t getPackedSize() const { return packedSize; }
    int32_t getSendCount() const { return sendCount; }
    int32_t getAckTimeoutCount() const { return ackTimeoutCount; }
    int32_t getAckTaskId() const;
    bool isSent() const { return sent; }
    const android::StrongRef<DataBlock>& getDataBlock() const { return block; }
    android::StrongRef<RecvPacket> getAck() const;
    // The ack's receive time minus the send time; -1 without an ack.
    int64_t getAckDelay() const;
    // now on the boot-time clock (ms); false without a block.
    bool isExpired(int64_t now) const;

private:
    std::string info;
    android::StrongRef<DataBlock> block;
    int64_t packedSize = 0;
    int64_t prepTime = 0;
    std::atomic<int64_t> sendTime{0};
    std::atomic<int64_t> prepDelay{0};
    std::atomic<int32_t> sendCount{0};
    std::atomic<int32_t> ackTimeoutCount{0};
    std::atomic<bool> sent{false};
    mutable std::mutex ackMutex;
    int32_t ackTaskId = -1;              // ackMutex
    android::StrongRef<RecvPacket> ack;  // ackMutex
};
