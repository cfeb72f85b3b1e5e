// WSFrameHelper: reads one WebSocket frame incrementally from a non-blocking socket that may deliver it
// in pieces over several polls. Each read takes what the socket has for the part still missing (the
// two fixed header bytes, the extended length and mask key, the payload) into a caller's buffer of
// fixed size; it never allocates, and a frame longer than the buffer is refused before any payload byte.
#pragma once

#include <cstdint>

#include "client_websocket.h"
#include "ref_base.h"

class WSFrameHelper : public android::RefBase {
public:
    WSFrameHelper(char* payloadBuffer, int32_t capacity);

    // 0: end of stream; negative: nothing there (or the socket's error code); positive: progress.
    // Throws Poco::Net::WebSocketException (payload too big) for a frame longer than the buffer.
    int32_t read(ClientWebSocket& socket);
    bool isComplete() const { return mPayloadLength >= 0 && mPayloadRead == mPayloadLength; }
    int32_t getPayloadLength() const { return mPayloadLength; }
    char* getPayload(int32_t offset) { return mPayload + offset; }
    bool isMasked() const { return mMasked; }
    // The frame's opcode (low four bits of its first byte): 0x8 is the peer's close.
    int32_t getOpcode() const { return mFirstByte & 0x0F; }
    static constexpr int32_t OPCODE_CLOSE = 0x8;
    void reset();

private:
    static constexpr int32_t kHeaderCapacity = 14;

    void parseHeader();

    unsigned char mHeader[kHeaderCapacity];
    unsigned char mMaskKey[4];
    char* mPayload;
    bool mMasked = false;
    int32_t mHeaderRead = 0;
    int32_t mHeaderRemaining = -1;
    int32_t mFirstByte = 0;
    int32_t mCapacity;
    int32_t mPayloadLength = -1;
    int32_t mPayloadRead = 0;
};
