/*
 * Performs the WebSocket opening handshake over an HTTP session, then takes over its socket to
 * write frames and read raw bytes. The handshake constructor sends a random key, checks the answer
 * against computeAccept and keeps the bytes that were read past the answer. sendFrame has
 * composeFrame build a frame and writes it out in full, while recvBytesDirectly hands out the kept
 * bytes before it touches the socket. Reading does no frame parsing, so the caller must find the
 * frame borders itself.
 */
#include "client_websocket.h"

#include <cerrno>
#include <cstring>
#include <iterator>
#include <sstream>

#include <Poco/Base64Encoder.h>
#include <Poco/SHA1Engine.h>
#include <Poco/String.h>
#include <mbedtls/ssl.h>

namespace {

const char* const kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A write that must wait is retried for up to 120 waits of 50 ms.
constexpr int kWriteWaitMs = 50;
constexpr int kWriteWaits = 120;

std::string base64(const unsigned char* bytes, std::size_t length) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
    // Closing writes out the last incomplete group with its padding; without it the end of the
    // text would be missing.
    encoder.close();
    return out.str();
}

}  // namespace

// The 20-byte digest of key and GUID becomes 28 Base64 characters. The key goes in as its Base64
// text, not as the 16 bytes behind it.
std::string ClientWebSocket::computeAccept(const std::string& key) {
    Poco::SHA1Engine sha1;
    sha1.update(key + kWebSocketGuid);
    const Poco::DigestEngine::Digest& digest = sha1.digest();
    return base64(digest.data(), digest.size());
}

ClientWebSocket::ClientWebSocket(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                                 Poco::Net::HTTPResponse& response) {
    unsigned char nonce[16];
    for (unsigned char& byte : nonce) {
        byte = static_cast<unsigned char>(mRandom.next(256));
    }
    const std::string key = base64(nonce, sizeof(nonce));
    request.set("Connection", "Upgrade");
    request.set("Upgrade", "websocket");
    request.set("Sec-WebSocket-Version", "13");
    request.set("Sec-WebSocket-Key", key);
    request.setChunkedTransferEncoding(false);
    // With keep-alive off, Poco's sendRequest would overwrite the Connection header set above with
    // "Close", and the upgrade would fail.
    session.setKeepAlive(true);
    session.sendRequest(request);
    session.receiveResponse(response);
    using Poco::Net::WebSocket;
    using Poco::Net::WebSocketException;
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS) {
        throw WebSocketException("Cannot upgrade to WebSocket connection", response.getReason(),
                                 WebSocket::WS_ERR_NO_HANDSHAKE);
    }
    // Header values are compared without regard to case, but the accept value below must match
    // exactly, as case matters in Base64.
    if (Poco::icompare(response.get("Connection", ""), "Upgrade") != 0) {
        throw WebSocketException("No Connection: Upgrade header in handshake response", WebSocket::WS_ERR_NO_HANDSHAKE);
    }
    if (Poco::icompare(response.get("Upgrade", ""), "websocket") != 0) {
        throw WebSocketException("No Upgrade: websocket header in handshake response", WebSocket::WS_ERR_NO_HANDSHAKE);
    }
    if (response.get("Sec-WebSocket-Accept", "") != computeAccept(key)) {
        throw WebSocketException("Invalid or missing Sec-WebSocket-Accept header in handshake response",
                                 WebSocket::WS_ERR_HANDSHAKE_ACCEPT);
    }
    Poco::Buffer<char> drained(0);
    // The server may send frames right behind its answer, and the session may have read them into
    // its own buffer already. They are saved here, or the frame reader would miss the start of the
    // stream.
    session.drainBuffer(drained);
    mPending.assign(std::cbegin(drained), std::cend(drained));
    mSocket = session.detachSocket();
}

ClientWebSocket::ClientWebSocket(const Poco::Net::StreamSocket& socket, bool mustMask, const std::string& pending)
    : mSocket(socket), mMustMask(mustMask), mPending(pending) {}

// The length picks the header form: up to 125 it fits in the second byte, up to 65535 it takes two
// more bytes, above that eight. A masked binary payload of 300 bytes starts 0x82, 0xFE, 0x01,
// 0x2C, then four mask bytes; at is then 8 and frameLength 308.
Poco::Buffer<char> ClientWebSocket::composeFrame(const char* data, int length, int flags, int& frameLength) {
    if (length < 0) {
        throw Poco::InvalidArgumentException("negative frame length");
    }
    Poco::Buffer<char> frame(static_cast<std::size_t>(length) + MAX_HEADER_LENGTH);
    unsigned char* out = reinterpret_cast<unsigned char*>(&frame[0]);
    std::size_t at = 0;
    out[at++] = static_cast<unsigned char>(flags != 0 ? (flags & 0xFF) : FRAME_BINARY);
    const unsigned char maskBit = mMustMask ? 0x80 : 0x00;
    const uint64_t size = static_cast<uint64_t>(length);
    if (size <= 125) {
        out[at++] = static_cast<unsigned char>(maskBit | size);
    } else if (size <= 65535) {
        out[at++] = maskBit | 126;
        out[at++] = static_cast<unsigned char>(size >> 8);
        out[at++] = static_cast<unsigned char>(size);
    } else {
        out[at++] = maskBit | 127;
        // The length is written with the highest byte first: 70000 gives 00 00 00 00 00 01 11 70.
        for (int shift = 56; shift >= 0; shift -= 8) {
            out[at++] = static_cast<unsigned char>(size >> shift);
        }
    }
    if (mMustMask) {
        // Each frame draws a new mask. The machine's byte order does not matter, because the
        // payload is XORed with the same four bytes that were copied into the header.
        const uint32_t key = mRandom.next();
        unsigned char* mask = out + at;
        std::memcpy(mask, &key, 4);
        at += 4;
        for (int i = 0; i < length; ++i) {
            out[at + i] = static_cast<unsigned char>(data[i]) ^ mask[i % 4];
        }
    } else if (length > 0) {
        std::memcpy(out + at, data, static_cast<std::size_t>(length));
    }
    frameLength = static_cast<int>(at) + length;
    return frame;
}

// These flags go to the socket call; they are not the frame's first byte, as in sendFrame.
int ClientWebSocket::sendBytesDirectly(const char* data, int length, int flags) {
    return mSocket.sendBytes(data, length, flags);
}

int ClientWebSocket::recvBytesDirectly(void* buffer, int length, int flags) {
    if (mPendingOffset < mPending.size() && length > 0) {
        // Kept bytes are not topped up from the socket, so a call may return fewer than asked:
        // with 10 kept and a length of 4, the calls return 4, 4 and 2, and the next one reads the
        // socket.
        const std::size_t count = std::min(static_cast<std::size_t>(length), mPending.size() - mPendingOffset);
        std::memcpy(buffer, mPending.data() + mPendingOffset, count);
        mPendingOffset += count;
        return static_cast<int>(count);
    }
    return mSocket.receiveBytes(buffer, length, flags);
}

// A throw can leave the peer with part of a frame, after which no new frame can be started on this
// socket.
int ClientWebSocket::sendFrame(const void* data, int length, int flags) {
    int frameLength = 0;
    Poco::Buffer<char> frame = composeFrame(static_cast<const char*>(data), length, flags, frameLength);
    int sent = 0;
    int waits = 0;
    while (sent < frameLength) {
        int rc = 0;
        try {
            // After a wait the same bytes are offered again, since sent has not moved. Mbed TLS
            // requires this after a WANT result, so the frame must not be composed anew between
            // tries.
            rc = mSocket.sendBytes(&frame[sent], frameLength - sent, 0);
        } catch (Poco::IOException& e) {
            if (e.code() != EAGAIN && e.code() != EWOULDBLOCK) {
                throw;
            }
            rc = 0;
        }
        if (rc > 0) {
            sent += rc;
            // Progress restarts the count, so the limit of 120 waits, about 6 seconds at most,
            // applies to a stall and not to the whole frame.
            waits = 0;
            continue;
        }
        if (rc < 0 && rc != -1 && rc != -2 && rc != MBEDTLS_ERR_SSL_WANT_WRITE && rc != MBEDTLS_ERR_SSL_WANT_READ) {
            throw Poco::IOException("frame send failed", rc);
        }
        if (++waits > kWriteWaits) {
            throw Poco::TimeoutException("frame send timed out");
        }
        mSocket.poll(Poco::Timespan(0, kWriteWaitMs * 1000), Poco::Net::Socket::SELECT_WRITE);
    }
    return length;
}
