#include "data_packet.h"

int32_t getPbtpVersion() { return 1; }

std::string DataPacket::toString() const {
    return "streamId=" + streamId + "\n" + "frameId=" + std::to_string(frameId) + "\n" +
           "dataType=" + std::to_string(dataType) + "\n" + "dataStatus=" + std::to_string(dataStatus) + "\n";
}

// Same rule as the blocks' (begin 0 or 3, end 2 or 3), kept here so the received side needs no block.
bool DataPacket::isBos() const { return dataStatus == 0 || dataStatus == 3; }

bool DataPacket::isEos() const { return dataStatus == 2 || dataStatus == 3; }
