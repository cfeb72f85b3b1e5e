/*
 * Holds one piece of input with its parameters and at most one owned buffer reference. The
 * constructor or setData takes the reference over, and releaseData gives it back and nulls the
 * pointer, so the destructor can call it again without a second release. The free functions at the
 * end map a status to its role in a stream.
 */
#include "data_block.h"

DataBlock::DataBlock() = default;

DataBlock::DataBlock(xelu::Buffer* data, const xelu::JsonParams& params, int32_t dataStatus, int32_t msgArg1,
                     int32_t msgArg2)
    : params(params), dataStatus(dataStatus), msgArg1(msgArg1), msgArg2(msgArg2), data(data) {}

DataBlock::~DataBlock() { releaseData(); }

const uint8_t* DataBlock::getData() const {
    return data != nullptr ? static_cast<const uint8_t*>(data->data()) : nullptr;
}

uint32_t DataBlock::getDataLen() const { return data != nullptr ? static_cast<uint32_t>(data->size()) : 0; }

void DataBlock::releaseData() {
    if (data != nullptr) {
        data->release(0);
        data = nullptr;
    }
}

void DataBlock::setData(xelu::Buffer* value) {
    releaseData();
    data = value;
}

bool DataBlock::isExpired(int64_t now) const {
    if (createTime == 0 || timeout == NO_TIMEOUT) {
        return false;
    }
    // Unsigned difference: a clock far from createTime must not overflow the signed subtraction.
    uint64_t elapsed = static_cast<uint64_t>(now) - static_cast<uint64_t>(createTime);
    // The cast back to signed keeps a now before createTime negative, so such a block does not
    // expire. With createTime 1000 and timeout 500, now 1500 gives 500 and is not expired; 1501
    // is.
    return static_cast<int64_t>(elapsed) > timeout;
}

const char* DataBlock::getDataTypeName(int32_t dataType) {
    switch (dataType) {
    case TYPE_NONE: return "none";
    case TYPE_TEXT: return "text";
    case TYPE_AUDIO: return "audio";
    case TYPE_IMAGE: return "image";
    case TYPE_VIDEO: return "video";
    case TYPE_EVENT: return "event";
    default: return "invalid";
    }
}

bool isBeginStatus(int32_t dataStatus) {
    return dataStatus == DataBlock::STATUS_BEGIN || dataStatus == DataBlock::STATUS_BEGIN_END;
}

bool isEndStatus(int32_t dataStatus) {
    return dataStatus == DataBlock::STATUS_END || dataStatus == DataBlock::STATUS_BEGIN_END;
}
