// DataBlock: one chunk of input (audio, text, event, sync data) that a producer hands to the cloud
// session, with its parameters, its place in its data stream and its kind. Shared by reference
// counting between producer, session, sender queue and packet; filled by one thread before it is
// handed on and only read afterwards.
#pragma once

#include <cstdint>
#include <limits>

#include "json_params.h"
#include "ref_base.h"
#include "xelu_buffer.h"

class DataBlock : public android::RefBase {
public:
    enum Status { STATUS_BEGIN = 0, STATUS_CONTINUE = 1, STATUS_END = 2, STATUS_BEGIN_END = 3 };
    enum Type { TYPE_NONE = -1, TYPE_TEXT = 0, TYPE_AUDIO = 1, TYPE_IMAGE = 2, TYPE_VIDEO = 3, TYPE_EVENT = 4 };
    static constexpr int64_t NO_TIMEOUT = std::numeric_limits<int64_t>::max();

    DataBlock();
    // Takes over the caller's one reference of data (may be null); params are copied.
    DataBlock(xelu::Buffer* data, const xelu::JsonParams& params, int32_t dataStatus, int32_t msgArg1, int32_t msgArg2);
    ~DataBlock() override;

    // The buffer's bytes; null without a buffer.
    const uint8_t* getData() const;
    uint32_t getDataLen() const;
    // Lets the bytes go early; the block's parameters and status live on.
    void releaseData();
    // Takes over the caller's one reference of data in place of the block's own.
    void setData(xelu::Buffer* value);

    // now and createTime on the boot-time clock (ms). A block without createTime or timeout never expires.
    bool isExpired(int64_t now) const;
    // "none", "text", "audio", "image", "video", "event"; "invalid" for any other value.
    static const char* getDataTypeName(int32_t dataType);

    xelu::JsonParams params;
    int32_t dataStatus = STATUS_BEGIN;
    int32_t msgArg1 = 0;
    int32_t msgArg2 = 0;
    int32_t dataType = TYPE_NONE;
    int64_t createTime = 0;
    int64_t timeout = NO_TIMEOUT;

private:
    xelu::Buffer* data = nullptr;  // one reference owned by the block
};

// Begin (0) or begin and end in one block (3).
bool isBeginStatus(int32_t dataStatus);
// End (2) or begin and end in one block (3).
bool isEndStatus(int32_t dataStatus);
