/*
 * Decodes one WebSocket frame over as many calls as the socket needs. read works through three
 * stages, the fixed two bytes, the rest of the header and the payload, and resumes from the
 * counters kept between calls; one call may pass through several stages. parseHeader runs when the
 * last header byte is in and sets the payload length on which the last stage depends. The payload
 * lands in the caller's buffer, so reset must come before the next frame.
 */
#include "ws_frame_helper.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

WSFrameHelper::WSFrameHelper(char* payloadBuffer, int32_t capacity) : mPayload(payloadBuffer), mCapacity(capacity) {
    reset();
}

void WSFrameHelper::reset() {
    std::memset(mHeader, 0, sizeof(mHeader));
    std::memset(mMaskKey, 0, sizeof(mMaskKey));
    mMasked = false;
    mHeaderRead = 0;
    mHeaderRemaining = -1;
    mFirstByte = 0;
    // Minus one means "length not known yet", which keeps isComplete false; zero would already
    // describe a finished empty frame.
    mPayloadLength = -1;
    mPayloadRead = 0;
}

int32_t WSFrameHelper::read(ClientWebSocket& socket) {
    // Fixed header.
    int32_t rc = mHeaderRead;
    if (mHeaderRead < 2) {
        rc = socket.recvBytesDirectly(mHeader + mHeaderRead, 2 - mHeaderRead, 0);
        if (rc <= 0) {
            return rc;
        }
        mHeaderRead += rc;
        if (mHeaderRead == 2) {
            // The second byte fixes how much header follows: a masked frame with code 126 needs 2
            // + 4 = 6 more bytes, an unmasked one with code 5 needs none and is parsed at once.
            const bool masked = (mHeader[1] & 0x80) != 0;
            const int32_t code = mHeader[1] & 0x7F;
            const int32_t mask = masked ? 4 : 0;
            if (code == 127) {
                mHeaderRemaining = 8 + mask;
            } else if (code == 126) {
                mHeaderRemaining = 2 + mask;
            } else {
                mHeaderRemaining = mask;
            }
            if (mHeaderRemaining == 0) {
                parseHeader();
            }
        }
    }
    // Rest of the header.
    if (mHeaderRead >= 2 && mHeaderRemaining > 0) {
        // At most 8 length bytes and 4 key bytes follow the fixed two: the 14-byte header always holds them.
        rc = socket.recvBytesDirectly(mHeader + mHeaderRead, mHeaderRemaining, 0);
        if (rc <= 0) {
            return rc;
        }
        mHeaderRead += rc;
        mHeaderRemaining -= rc;
        if (mHeaderRemaining == 0) {
            parseHeader();
        }
    }
    // Also stops here while the count is still -1, that is, when only one of the two fixed bytes
    // has come.
    if (mHeaderRemaining != 0 || rc <= 0) {
        return rc;
    }
    // Payload.
    if (mPayloadRead >= mPayloadLength) {
        return rc;
    }
    rc = socket.recvBytesDirectly(mPayload + mPayloadRead, mPayloadLength - mPayloadRead, 0);
    if (rc > 0) {
        mPayloadRead += rc;
        if (mPayloadRead == mPayloadLength && mMasked) {
            // Unmasking waits for the last byte, so it runs once and the key index counts from the
            // payload's start, however the pieces were cut.
            for (int32_t i = 0; i < mPayloadLength; ++i) {
                mPayload[i] = static_cast<char>(mPayload[i] ^ mMaskKey[i % 4]);
            }
        }
    }
    return rc;
}

void WSFrameHelper::parseHeader() {
    mFirstByte = mHeader[0];
    mMasked = (mHeader[1] & 0x80) != 0;
    const int32_t code = mHeader[1] & 0x7F;
    uint64_t length = 0;
    char text[80];
    if (code == 127) {
        for (int i = 0; i < 8; ++i) {
            length = (length << 8) | mHeader[2 + i];
        }
        std::snprintf(text, sizeof(text), "Insufficient buffer for payload size %" PRIu64, length);
    } else if (code == 126) {
        length = (static_cast<uint64_t>(mHeader[2]) << 8) | mHeader[3];
        std::snprintf(text, sizeof(text), "Insufficient buffer for payload size %u", static_cast<unsigned>(length));
    } else {
        length = static_cast<uint64_t>(code);
        std::snprintf(text, sizeof(text), "Insufficient buffer for payload size %u", static_cast<unsigned>(length));
    }
    if (mMasked) {
        const int32_t lengthBytes = code == 127 ? 8 : code == 126 ? 2 : 0;
        std::memcpy(mMaskKey, mHeader + 2 + lengthBytes, 4);
    }
    // Compared as unsigned 64-bit before narrowing, so a huge length cannot turn into a small or
    // negative int32_t.
    if (length > static_cast<uint64_t>(mCapacity)) {
        throw Poco::Net::WebSocketException(text, Poco::Net::WebSocket::WS_ERR_PAYLOAD_TOO_BIG);
    }
    mPayloadLength = static_cast<int32_t>(length);
}
