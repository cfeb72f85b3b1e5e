// The SDK's client WebSocket: the client opening handshake over an HTTP(S) client session, then the
// session's stream socket (plain, or a SecureStreamSocket for "wss") kept for frames that the up
// connection composes and writes itself, and for the raw byte stream that its frame reader parses.
//
// Threading: none of its own; the random generator that masks frames is not locked, so one thread at
// a time composes on one object (the up connection holds its socket mutex around every use).
#pragma once

#include <string>

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>
#include <Poco/Random.h>

class ClientWebSocket {
public:
    // The largest frame header: 2 bytes, 8 of extended length, 4 of masking key.
    static constexpr int MAX_HEADER_LENGTH = 14;
    static constexpr int FRAME_BINARY = 0x82;

    // Sends the upgrade request on the session and checks the "101" answer; throws
    // Poco::Net::WebSocketException otherwise. The session's socket and the bytes it had read beyond
    // the answer move into this object; the session may go.
    ClientWebSocket(Poco::Net::HTTPClientSession& session, Poco::Net::HTTPRequest& request,
                    Poco::Net::HTTPResponse& response);
    // Over a socket whose handshake ran elsewhere; pending bytes are handed out first.
    ClientWebSocket(const Poco::Net::StreamSocket& socket, bool mustMask, const std::string& pending = std::string());

    // One complete frame at the start of a buffer of length + 14 bytes; frameLength is its real length.
    Poco::Buffer<char> composeFrame(const char* data, int length, int flags, int& frameLength);
    // Raw bytes, no framing: the stream socket's sendBytes.
    int sendBytesDirectly(const char* data, int length, int flags);
    // Raw bytes, no unmasking: first those that came with the handshake answer, then the socket's.
    int recvBytesDirectly(void* buffer, int length, int flags);
    // Composes one frame and writes all of it, waiting while a non-blocking socket cannot take more;
    // returns length, or throws: a partly written frame is never reported as sent.
    int sendFrame(const void* data, int length, int flags = FRAME_BINARY);

    Poco::Net::StreamSocket& socket() { return mSocket; }
    // Bytes that came with the handshake answer and were not handed out yet.
    bool hasPendingBytes() const { return mPendingOffset < mPending.size(); }
    void close() { mSocket.close(); }

    // Sec-WebSocket-Accept for a key.
    static std::string computeAccept(const std::string& key);

private:
    Poco::Net::StreamSocket mSocket;
    bool mMustMask = true;
    Poco::Random mRandom{256};
    std::string mPending;
    std::size_t mPendingOffset = 0;
};
