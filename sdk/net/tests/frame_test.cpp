// The client frame composer and the incremental frame reader, over a plain loopback TCP pair.
#include <cstring>
#include <string>
#include <vector>

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include "client_websocket.h"
#include "ws_frame_helper.h"

namespace {

// The bytes start 7, 138, 13 and repeat only after 256, because 131 is odd. Payload bytes that are
// shifted, swapped or lost therefore show up in a comparison.
std::string pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        data[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    }
    return data;
}

// The payload of a composed masked frame, unmasked with the key as it stands in the frame.
std::string unmask(const char* frame, int headerLength, int length) {
    // The masking key is the last four bytes of the header, whatever the header's length: at
    // offset 2 in a 6-byte header and at offset 10 in a 14-byte one.
    const unsigned char* key = reinterpret_cast<const unsigned char*>(frame) + headerLength - 4;
    std::string out(static_cast<std::size_t>(length), '\0');
    for (int i = 0; i < length; ++i) {
        // The key index counts from the start of the payload, not of the frame, and wraps after
        // four bytes. XOR is its own inverse, so the same step masks and unmasks.
        out[i] = static_cast<char>(frame[headerLength + i] ^ key[i % 4]);
    }
    return out;
}

TEST(ComposeFrame, HeaderLengthsAndMasking) {
    struct Case {
        int length;
        int headerLength;
        unsigned char lengthCode;
    };
    // The lengths sit on both sides of each change of header form. Up to 125 the length fits the
    // second byte (2 + 4 key bytes = 6), up to 65535 it takes two more bytes (8), and beyond that
    // eight more (14).
    const Case cases[] = {{0, 6, 0}, {1, 6, 1}, {125, 6, 125}, {126, 8, 126}, {65535, 8, 126}, {65536, 14, 127}};
    ClientWebSocket socket(Poco::Net::StreamSocket(), true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string data = pattern(static_cast<std::size_t>(c.length));
        // Starting at -1 makes a length that composeFrame failed to set stand out, since no frame
        // has it.
        int frameLength = -1;
        Poco::Buffer<char> frame = socket.composeFrame(data.data(), c.length, 0, frameLength);
        // The buffer has room for the longest header, 14 bytes, whatever header is used. A 1-byte
        // payload gives a buffer of 15 but a frame of 7, so a sender must go by frameLength and
        // not by the buffer's size.
        EXPECT_EQ(frame.size(), static_cast<std::size_t>(c.length) + 14);
        ASSERT_EQ(frameLength, c.headerLength + c.length);
        const auto* bytes = reinterpret_cast<const unsigned char*>(frame.begin());
        EXPECT_EQ(bytes[0], 0x82);
        // The top bit marks the frame as masked, and the low seven bits hold the length or the
        // code 126 or 127.
        EXPECT_EQ(bytes[1], 0x80 | c.lengthCode);
        uint64_t announced = c.lengthCode;
        if (c.lengthCode == 126) {
            // Extended lengths are sent high byte first, so 65535 arrives as FF FF.
            announced = (bytes[2] << 8) | bytes[3];
        } else if (c.lengthCode == 127) {
            // The code 127 is only a marker, so the sum restarts from zero. For 65536 the eight
            // bytes are 00 00 00 00 00 01 00 00.
            announced = 0;
            for (int i = 0; i < 8; ++i) {
                announced = (announced << 8) | bytes[2 + i];
            }
        }
        EXPECT_EQ(announced, static_cast<uint64_t>(c.length));
        EXPECT_EQ(unmask(frame.begin(), c.headerLength, c.length), data);
    }
}

TEST(ComposeFrame, FlagsGiveTheFirstByte) {
    ClientWebSocket socket(Poco::Net::StreamSocket(), true);
    // Flags of 0 stand for the default first byte 0x82, other values are used as given, and only
    // the low byte counts: 0x188 becomes 0x88.
    const struct {
        int flags;
        unsigned char first;
    } cases[] = {{0, 0x82}, {0x82, 0x82}, {0x81, 0x81}, {0x188, 0x88}};
    for (const auto& c : cases) {
        int frameLength = 0;
        Poco::Buffer<char> frame = socket.composeFrame("x", 1, c.flags, frameLength);
        EXPECT_EQ(static_cast<unsigned char>(frame[0]), c.first) << c.flags;
    }
}

// A connected loopback TCP pair; the reading end non-blocking, so that a read without data returns.
class FramePipe : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The writer
        // then asks the listener for the real address.
        listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0));
        listener.listen();
        writer.connect(listener.address());
        reader = std::make_unique<ClientWebSocket>(listener.acceptConnection(), false);
        // The tests read on purpose when nothing has arrived, and a blocking socket would hang
        // there.
        reader->socket().setBlocking(false);
        // Without this, TCP might hold back small pieces to join them, and the tests send pieces
        // as small as one byte.
        writer.setNoDelay(true);
    }

    // Sends bytes and waits until the reading end holds all of them.
    void deliver(const std::string& bytes) {
        // Bytes left unread from earlier deliveries count too, so the target is taken before
        // sending. Taken afterwards, it could count the new bytes twice.
        const int target = reader->socket().available() + static_cast<int>(bytes.size());
        ASSERT_EQ(writer.sendBytes(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
        // At most 500 turns of up to 10 ms each, about five seconds. The poll returns at once
        // while older bytes are still unread, so the byte count decides and not the poll.
        for (int i = 0; i < 500 && reader->socket().available() < target; ++i) {
            reader->socket().poll(Poco::Timespan(0, 10000), Poco::Net::Socket::SELECT_READ);
        }
        // A fatal assertion leaves only this function; the calling test goes on and fails at its
        // own reads.
        ASSERT_GE(reader->socket().available(), target);
    }
    // A positive result is progress, 0 is the end of the stream, and a negative one means that
    // nothing more has arrived yet.
    int32_t readInto(WSFrameHelper& helper) { return helper.read(*reader); }

    Poco::Net::ServerSocket listener;
    Poco::Net::StreamSocket writer;
    std::unique_ptr<ClientWebSocket> reader;
};

// Taking ints lets values such as 0x82 stand in braces without a narrowing error. Appending byte
// by byte keeps zero bytes in the string.
std::string header(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes) {
        out += static_cast<char>(b);
    }
    return out;
}

TEST_F(FramePipe, ExtendedLengthArrivingInPieces) {
    std::vector<char> buffer(1000);
    // The helper gets a bare pointer and a capacity, so the buffer is declared first and outlives
    // it.
    WSFrameHelper helper(buffer.data(), static_cast<int32_t>(buffer.size()));
    const std::string payload = pattern(300);
    EXPECT_LT(readInto(helper), 0);  // nothing there yet
    deliver(header({0x82, 126}));
    EXPECT_LT(readInto(helper), 0);  // the fixed two came; the extended length did not
    EXPECT_EQ(helper.getPayloadLength(), -1);
    deliver(header({0x01}));
    // One of the two length bytes is taken and must be remembered between calls. The payload
    // length stays -1 until the second one completes it.
    EXPECT_EQ(readInto(helper), 1);
    EXPECT_EQ(helper.getPayloadLength(), -1);
    deliver(header({0x2C}));         // 0x012C = 300
    EXPECT_LT(readInto(helper), 0);  // header complete, payload not there: the payload read finds nothing
    EXPECT_EQ(helper.getPayloadLength(), 300);
    EXPECT_FALSE(helper.isComplete());
    deliver(payload.substr(0, 100));
    EXPECT_EQ(readInto(helper), 100);
    deliver(payload.substr(100));
    EXPECT_EQ(readInto(helper), 200);
    ASSERT_TRUE(helper.isComplete());
    EXPECT_EQ(std::string(helper.getPayload(0), 300), payload);
}

TEST_F(FramePipe, MaskedPayloadIsUnmaskedOnlyWhenComplete) {
    std::vector<char> buffer(64);
    WSFrameHelper helper(buffer.data(), static_cast<int32_t>(buffer.size()));
    const std::string payload = "abcdefghij";
    const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    std::string masked = payload;
    for (std::size_t i = 0; i < masked.size(); ++i) {
        // The fifth byte uses key[0] again. The second delivery starts at byte 4, so it happens to
        // start on a key boundary as well.
        masked[i] = static_cast<char>(masked[i] ^ key[i % 4]);
    }
    deliver(header({0x82, 0x80 | 10, 0x11, 0x22, 0x33, 0x44}) + masked.substr(0, 4));
    // One call takes the header, the key and what there is of the payload, which stays as it came.
    EXPECT_EQ(readInto(helper), 4);
    ASSERT_EQ(helper.getPayloadLength(), 10);
    EXPECT_FALSE(helper.isComplete());
    EXPECT_EQ(std::string(helper.getPayload(0), 4), masked.substr(0, 4));
    deliver(masked.substr(4));
    EXPECT_EQ(readInto(helper), 6);
    ASSERT_TRUE(helper.isComplete());
    EXPECT_EQ(std::string(helper.getPayload(0), 10), payload);
}

TEST_F(FramePipe, TooLongFramesAreRefusedBeforeThePayload) {
    // Each header announces more than the capacity: 0x0927C0 is 600000 against 512000, 0x012C is
    // 300 against 100, and the last is a single byte over. No payload is sent, so the header alone
    // must cause the refusal. The cases share one connection, so a header byte left unread would
    // spoil the next case.
    const struct {
        std::string head;
        int capacity;
        const char* text;
    } cases[] = {
        {header({0x82, 127, 0, 0, 0, 0, 0, 0x09, 0x27, 0xC0}), 512000, "Insufficient buffer for payload size 600000"},
        {header({0x82, 126, 0x01, 0x2C}), 100, "Insufficient buffer for payload size 300"},
        {header({0x82, 100}), 99, "Insufficient buffer for payload size 100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> buffer(static_cast<std::size_t>(c.capacity));
        WSFrameHelper helper(buffer.data(), c.capacity);
        deliver(c.head);
        try {
            // The header may take several reads, so the loop goes on while there is progress.
            // Ending without an exception is the failure.
            while (readInto(helper) > 0) {
            }
            ADD_FAILURE() << "no exception";
        } catch (const Poco::Net::WebSocketException& e) {
            EXPECT_EQ(e.message(), c.text);
            EXPECT_EQ(e.code(), Poco::Net::WebSocket::WS_ERR_PAYLOAD_TOO_BIG);
        }
    }
}

TEST_F(FramePipe, PeerClosingMidFrameReadsAsEndOfStream) {
    std::vector<char> buffer(64);
    WSFrameHelper helper(buffer.data(), 64);
    // Five of the twenty announced bytes arrive, so the frame is still open when the peer closes.
    deliver(header({0x82, 20}) + "short");
    EXPECT_GT(readInto(helper), 0);
    writer.close();
    // The close may take a moment to arrive, and until then reads give a negative result. The loop
    // therefore waits for exactly 0, and the starting value 1 only lets it begin.
    int32_t rc = 1;
    for (int i = 0; i < 500 && rc != 0; ++i) {
        reader->socket().poll(Poco::Timespan(0, 10000), Poco::Net::Socket::SELECT_READ);
        rc = readInto(helper);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(helper.isComplete());
}

TEST(ClientWebSocketPending, BytesBeforeTheSocketComeFirst) {
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket writer(listener.address());
    // The header and "ab" are handed over with the connection, as bytes already read from it, and
    // only "c" comes through the socket. Reading the socket first would take "c" for the start of
    // a header.
    ClientWebSocket reader(listener.acceptConnection(), true, header({0x82, 3}) + "ab");
    writer.sendBytes("c", 1);
    std::vector<char> buffer(8);
    WSFrameHelper helper(buffer.data(), 8);
    // This socket is left blocking, so a read waits for "c" instead of returning a negative
    // result.
    while (!helper.isComplete()) {
        ASSERT_GT(helper.read(reader), 0);
    }
    EXPECT_EQ(std::string(helper.getPayload(0), 3), "abc");
}

}  // namespace
