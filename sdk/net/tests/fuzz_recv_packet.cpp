// Fuzzing of RecvPacket::parse over whole frames from the up connection, then every reader of what it
// parsed (the result JSON, the argument look-ups, the content parameters).
#include <cstddef>
#include <cstdint>
#include <string>

#include "recv_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    std::string content;
    android::StrongRef<RecvPacket> packet = RecvPacket::parse(data, size, content);
    if (packet) {
        packet->getResultJson();
        packet->getSub();
        packet->getRstId();
        packet->getArg("lrst");
        packet->getContentParams();
        packet->toString();
    }
    return 0;
}
