// Frame encoding, CRC-8 and the reassembling parser, driven directly without the service
// threads. Built against both the board and the host build of the module.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame_helpers.h"
#include "protocol_proc_unit.h"
#include "queue_simple.h"

using namespace frame_test;

namespace {

#ifdef CORVANE_PROTOCOL_HOST
// Exercises frame building and stream parsing by calling the module's functions on the test's own
// thread. The encoding tests post a message, pull the finished frame off the send queue and
// compare it with bytes built independently by the helpers. The parsing tests copy chunks into the
// service's read buffer, call the parser once per chunk and compare what the callbacks recorded.
// Those callbacks have no user pointer for a test object, so results go into file-level globals
// that the parser fixture clears before a test. The table test resets them again for each row.
constexpr bool kLogsStartFlagError = false;
#else
// Both builds count a run of stray bytes as an error and call the error handler, but only the
// board build prints a line for it. The log checks in the table test depend on this difference.
constexpr bool kLogsStartFlagError = true;
#endif
const std::string kErrorLine = "[ERROR] framing error ";

struct Delivered {
    uint32_t handle;
    uint8_t version;
    uint8_t opcode;
    uint8_t modId;
    uint8_t msgId;
    // Kept apart from body because an empty vector cannot tell a null data pointer from a non-null
    // one with length 0.
    bool dataNull;
    Bytes body;
};

std::vector<Delivered> g_delivered;
int g_errCalls = 0;
void* g_errService = nullptr;

// Copies the body while the callback runs, so later checks do not depend on how long the parser
// keeps m.data valid.
int record_frame(business_msg_t m) {
    Delivered d{m.handle, m.version, m.opcode, m.modId, m.msgId, m.data == nullptr, {}};
    if (m.data != nullptr) {
        d.body.assign(m.data, m.data + m.length);
    }
    g_delivered.push_back(d);
    return 0;
}

#ifdef CORVANE_PROTOCOL_HOST
// The host build's error callback takes no argument, so g_errService stays null there and only the
// board build can check it.
void record_error() { ++g_errCalls; }
#else
void record_error(void* service) {
    ++g_errCalls;
    g_errService = service;
}
#endif

// Reports a complete write. Nothing drains the queue here except the tests; the posting functions
// need this pointer because they refuse a service whose sendMsg is null.
int accept_all(const uint8_t*, int len) { return len; }

class PROTOCOL_SUITE(Parser) : public ::testing::Test {
protected:
    void SetUp() override {
        g_delivered.clear();
        g_errCalls = 0;
        g_errService = nullptr;
        // A new record per call also gives a new parser: no partial frame and no error count
        // carries over from the previous test or table row.
        svc = std::make_unique<protocol_service_t>();
        svc->businessProcCb = record_frame;
        svc->errProc = record_error;
    }

    // Plays the part of one read: bytes first, then their count, then the parse. The copy is
    // unchecked, so a chunk must fit in read_buf.
    int feed(const Bytes& chunk) {
        memcpy(svc->protocolServiceHandle.read_buf, chunk.data(), chunk.size());
        svc->protocolServiceHandle.rb_length = static_cast<int>(chunk.size());
        return parse_message(svc.get());
    }

    std::unique_ptr<protocol_service_t> svc;
};

// Expected (modId, msgId, body, opcode, handle) of a frame built by frame().
struct Want {
    uint8_t modId;
    uint8_t msgId;
    Bytes body;
    // The defaults describe a frame built without naming an opcode or handle, so most rows give
    // only ids and body.
    uint8_t opcode = 1;
    uint32_t handle = 0;
};

void expect_delivered(const std::vector<Want>& want) {
    // The size check comes first because the loop indexes g_delivered by want's positions. A
    // failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(g_delivered.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const Delivered& d = g_delivered[i];
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(d.modId, want[i].modId);
        EXPECT_EQ(d.msgId, want[i].msgId);
        EXPECT_EQ(d.opcode, want[i].opcode);
        EXPECT_EQ(d.handle, want[i].handle);
        EXPECT_EQ(d.version, 1);
        EXPECT_EQ(d.body, want[i].body);
        // An empty body must reach the handler as a null pointer, and any other body as a non-null
        // one.
        EXPECT_EQ(d.dataNull, want[i].body.empty());
    }
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

// Half-open range: from is included and to is not, so neighbouring slices that share a cut neither
// repeat nor lose a byte. The caller keeps to within b.size().
Bytes slice(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

}  // namespace

TEST(PROTOCOL_SUITE(Crc8), CheckValueAndBitwiseReference) {
    const char* check = "123456789";
    EXPECT_EQ(crc8_atm(reinterpret_cast<const uint8_t*>(check), 9), 0xF4);
    // Zero length must return the initial value 0 without touching the pointer.
    EXPECT_EQ(crc8_atm(nullptr, 0), 0);
    // Every length around the 8-byte fold, at every alignment.
    const Bytes data = pattern(96, 3);
    for (size_t off = 0; off < 8; ++off) {
        // The end of the run stays at or below byte 80 of the 96 available; at offset 7 the
        // longest run is 73 bytes.
        for (size_t n = 0; n + off <= 80; ++n) {
            ASSERT_EQ(crc8_atm(data.data() + off, static_cast<unsigned>(n)), reference_crc8(data.data() + off, n))
                << "offset " << off << " length " << n;
        }
    }
}

class PROTOCOL_SUITE(Encode) : public ::testing::Test {
protected:
    void SetUp() override {
        svc = std::make_unique<protocol_service_t>();
        svc->sendMsg = accept_all;
        svc->protocolServiceHandle.send_queue = queue_create();
    }
    void TearDown() override { queue_destroy_complete(svc->protocolServiceHandle.send_queue, nullptr); }

    // Takes over the queued block, copies it out and frees it. The length field at offset 10
    // counts everything after the 14-byte header, so a length of 3 gives a 17-byte frame. An empty
    // queue fails an EXPECT and returns no bytes, since ASSERT cannot be used in a function that
    // returns a value.
    Bytes take() {
        void* item = nullptr;
        EXPECT_EQ(queue_get(svc->protocolServiceHandle.send_queue, &item), Q_OK);
        if (item == nullptr) {
            return {};
        }
        const uint8_t* f = static_cast<const uint8_t*>(item);
        uint32_t length;
        // The field is not aligned for a 32-bit load, hence memcpy. It is read in the machine's
        // own byte order, which matches the low-byte-first bytes on the wire only on a
        // little-endian machine.
        memcpy(&length, f + 10, 4);
        Bytes out(f, f + length + 14);
        free(item);
        return out;
    }

    std::unique_ptr<protocol_service_t> svc;
};

TEST_F(PROTOCOL_SUITE(Encode), EmptyRequestIsTheSeventeenKnownBytes) {
    // Four start flag bytes, a zero handle, version and opcode both 1, length 3 with its low byte
    // first, then ids 1 and 1 and the CRC. The length 3 is two id bytes plus one CRC byte.
    const Bytes expected = {0x00, 0x55, 0xAA, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x01,
                            0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x01, 0x27};
    ASSERT_EQ(send_request_message(1, 1, nullptr, 0, svc.get()), 0);
    EXPECT_EQ(take(), expected);
    // A body pointer with no size is an empty body too.
    const char ignored[] = "x";
    ASSERT_EQ(send_request_message(1, 1, ignored, 0, svc.get()), 0);
    EXPECT_EQ(take(), expected);
}

TEST_F(PROTOCOL_SUITE(Encode), EachWrapperSetsItsOpcode) {
    const std::string json = "{\"errcode\": 0, \"ok\": 1}";  // 23 characters
    ASSERT_EQ(json.size(), 23u);
    struct Case {
        int (*post)(uint8_t, uint8_t, const void*, int, protocol_service_t*);
        uint8_t opcode;
    };
    const Case cases[] = {{send_request_message, OPCODE_REQUEST},
                          {send_response_message, OPCODE_RESPONSE},
                          {send_indication_message, OPCODE_INDICATION},
                          {send_notification_message, OPCODE_NOTIFICATION}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.opcode));
        // The size passed includes the terminating NUL, as text_body does: 23 + 1 body bytes plus
        // 17 of framing make the 41 checked below.
        ASSERT_EQ(c.post(3, 1, json.c_str(), static_cast<int>(json.size() + 1), svc.get()), 0);
        const Bytes f = take();
        EXPECT_EQ(f.size(), 41u);
        EXPECT_EQ(f, frame(3, 1, text_body(json), c.opcode));
    }
}

TEST_F(PROTOCOL_SUITE(Encode), RefusedWithoutServiceAndWholeFramesOnly) {
    svc->sendMsg = nullptr;
    EXPECT_EQ(send_notification_message(1, 2, nullptr, 0, svc.get()), -1);
    EXPECT_EQ(send_request_message(1, 1, nullptr, 0, nullptr), -1);
    EXPECT_EQ(queue_elements(svc->protocolServiceHandle.send_queue), 0);

    // send_message takes prebuilt frames whatever the service state, but only whole ones.
    const Bytes f = frame(2, 1, text_body("{\"beam\": 1}"), OPCODE_NOTIFICATION);
    EXPECT_EQ(send_message(f.data(), static_cast<int>(f.size()), svc.get()), 0);
    EXPECT_EQ(take(), f);
    EXPECT_EQ(send_message(f.data(), static_cast<int>(f.size() - 1), svc.get()), -1);
    // Ten bytes end just before the length field, so this must be refused without reading a length
    // at all.
    EXPECT_EQ(send_message(f.data(), 10, svc.get()), -1);
    EXPECT_EQ(send_message(nullptr, 17, svc.get()), -1);
    EXPECT_EQ(queue_elements(svc->protocolServiceHandle.send_queue), 0);
}

TEST_F(PROTOCOL_SUITE(Parser), EncodedFramesParseBack) {
    svc->sendMsg = accept_all;
    svc->protocolServiceHandle.send_queue = queue_create();
    // The frames come to 16384 + 17 = 16401 and 3 + 17 = 20 bytes, so the stream is 16421 bytes
    // long and is cut without regard to where the second frame starts.
    const Bytes audio = pattern(16384, 9);
    ASSERT_EQ(send_notification_message(1, 6, audio.data(), static_cast<int>(audio.size()), svc.get()), 0);
    ASSERT_EQ(send_response_message(1, 7, "{}", 3, svc.get()), 0);

    Bytes stream;
    void* item = nullptr;
    while (queue_get(svc->protocolServiceHandle.send_queue, &item) == Q_OK) {
        const uint8_t* f = static_cast<const uint8_t*>(item);
        uint32_t length;
        memcpy(&length, f + 10, 4);
        stream.insert(stream.end(), f, f + length + 14);
        free(item);
    }
    // This fixture has no TearDown for a queue, so the test destroys the one it made, after the
    // loop above has emptied it.
    queue_destroy(svc->protocolServiceHandle.send_queue);

    for (size_t at = 0; at < stream.size(); at += PROTOCOL_READ_BUF_SIZE) {
        // This result means the parser used up its input without an error. It is expected for the
        // chunk that completes the last frame too, not just for partial ones.
        ASSERT_EQ(feed(slice(stream, at, std::min(stream.size(), at + PROTOCOL_READ_BUF_SIZE))),
                  PARSE_DATA_DEFICIENCIES);
    }
    expect_delivered({{1, 6, audio, OPCODE_NOTIFICATION}, {1, 7, text_body("{}"), OPCODE_RESPONSE}});
    EXPECT_EQ(g_errCalls, 0);
}

namespace {

struct ParseCase {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<int> results;  // one per chunk
    std::vector<Want> delivered;
    // Handler calls are counted per feed, not per error: a chunk holding several bad frames calls
    // the handler once.
    int errCalls;
    size_t startFlagLogs;                           // runs of stray bytes: logged on the board, not on the host
    // Defaults to errCalls, which must therefore be declared earlier. A row sets it only when one
    // chunk holds more than one framing error.
    size_t errors = static_cast<size_t>(errCalls);  // framing errors, each logged with the running count
};

// A chunk's expected result is its first error. In the row "each bad frame is an error of its
// own", the first chunk has a CRC error and a length error, and the garbage after each belongs to
// the resynchronising, so it adds none. The second chunk starts with garbage and adds one: 3
// errors, 2 handler calls, 1 stray-byte log. After any error the search resumes inside the
// rejected bytes, which is how an enclosed frame still gets delivered.
std::vector<ParseCase> parse_cases() {
    const Bytes a = frame(1, 1, {});
    const Bytes b = frame(1, 9, text_body("{\"led\": 4}"));
    const Bytes c = frame(3, 1, pattern(40, 1), OPCODE_RESPONSE, 7);
    Bytes bad = frame(1, 5, text_body("{\"beam\": 2}"));
    // Flipping bits in the CRC alone guarantees a mismatch while flag, length and ids stay valid.
    bad.back() ^= 0x5A;
    const Bytes garbage = {0x12, 0x34, 0x56};
    // A frame whose CRC fails although it carries a whole frame in its body.
    Bytes wrapper = cat({header(static_cast<uint32_t>(a.size() + 3)), {1, 2}, a});
    wrapper.push_back(static_cast<uint8_t>(reference_crc8(wrapper.data(), wrapper.size()) ^ 1));
    // Every byte of the version request but its CRC: a frame cut short.
    const Bytes cut = slice(frame(3, 1, {}), 0, 16);
    const Want wa{1, 1, {}};
    const Want wb{1, 9, text_body("{\"led\": 4}")};
    const Want wc{3, 1, pattern(40, 1), OPCODE_RESPONSE, 7};
    const int DD = PARSE_DATA_DEFICIENCIES;

    return {
        {"empty body", {a}, {DD}, {wa}, 0, 0},
        {"two frames in one chunk", {cat({a, b})}, {DD}, {wa, wb}, 0, 0},
        {"split inside flag, length and body",
         {slice(c, 0, 2), slice(c, 2, 12), slice(c, 12, 25), slice(c, 25, c.size())},
         {DD, DD, DD, DD},
         {wc},
         0,
         0},
        {"garbage before a frame", {cat({garbage, b})}, {PARSE_START_FLAG_ERROR}, {wb}, 1, 1},
        {"fourteen stray bytes on their own", {pattern(14, 4), b}, {PARSE_START_FLAG_ERROR, DD}, {wb}, 1, 1},
        {"garbage before part of a header",
         {cat({garbage, slice(c, 0, 13)}), slice(c, 13, c.size())},
         {PARSE_START_FLAG_ERROR, DD},
         {wc},
         1,
         1},
        {"bad CRC followed by good frames", {cat({bad, b}), c}, {PARSE_CHECKSUM_ERROR, DD}, {wb, wc}, 1, 0},
        {"length above the limit", {cat({header(102401), b}), c}, {PARSE_LENGTH_ERROR, DD}, {wb, wc}, 1, 0},
        {"length at the limit waits for its payload", {cat({header(102400), pattern(100, 2)})}, {DD}, {}, 0, 0},
        {"length 2 leaves no room for ids and CRC", {cat({header(2), a}), b}, {PARSE_LENGTH_ERROR, DD}, {wa, wb}, 1, 0},
        {"length 0", {cat({header(0), a}), b}, {PARSE_LENGTH_ERROR, DD}, {wa, wb}, 1, 0},
        {"length 1", {header(1), b}, {PARSE_LENGTH_ERROR, DD}, {wb}, 1, 0},
        // Its CRC byte is left over behind the frame inside.
        {"a frame inside one that fails its CRC",
         {wrapper, b},
         {PARSE_CHECKSUM_ERROR, PARSE_START_FLAG_ERROR},
         {wa, wb},
         2,
         1},
        {"each bad frame is an error of its own",
         {cat({bad, garbage, header(1), garbage, b}), cat({garbage, c})},
         {PARSE_CHECKSUM_ERROR, PARSE_START_FLAG_ERROR},
         {wb, wc},
         2,
         1,
         3},
        {"a frame cut short takes the next frame's first byte for its CRC",
         {cat({cut, a}), b},
         {PARSE_CHECKSUM_ERROR, DD},
         {wa, wb},
         1,
         0},
        {"an over-long length holds back what follows until its length is there",
         {cat({header(40), pattern(10, 3), a}), b},
         {DD, PARSE_CHECKSUM_ERROR},
         {wa, wb},
         1,
         0},
    };
}

}  // namespace

TEST_F(PROTOCOL_SUITE(Parser), Table) {
    for (const ParseCase& pc : parse_cases()) {
        SCOPED_TRACE(pc.name);
        // Runs again for every row, so error numbering restarts at 1 and the globals hold this
        // row's results only.
        SetUp();
        testing::internal::CaptureStdout();
        std::vector<int> results;
        for (const Bytes& chunk : pc.chunks) {
            results.push_back(feed(chunk));
        }
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(results, pc.results);
        expect_delivered(pc.delivered);
        EXPECT_EQ(g_errCalls, pc.errCalls);
#ifndef CORVANE_PROTOCOL_HOST
        if (pc.errCalls > 0) {
            EXPECT_EQ(g_errService, svc.get());
        }
#endif
        EXPECT_EQ(svc->parser.error_count, pc.errors);
        const std::string flagText = ": package start flag error, resynchronising;  Line:";
        EXPECT_EQ(count_of(log, flagText), kLogsStartFlagError ? pc.startFlagLogs : 0u) << log;
        // One line per error, numbered in order, in the board's log format.
        const size_t lines = pc.errors - (kLogsStartFlagError ? 0 : pc.startFlagLogs);
        ASSERT_EQ(count_of(log, kErrorLine), lines) << log;
        size_t at = 0;
        for (size_t n = 1; n <= pc.errors; ++n) {
            const std::string prefix = kErrorLine + std::to_string(n) + ": ";
            const size_t found = log.find(prefix, at);
            if (found == std::string::npos) {
                // The number was still used up, so the host's log may have gaps. The line count
                // asserted above keeps this skip from hiding any other missing line.
                continue;  // a run of stray bytes on the host
            }
            const std::string line = log.substr(found, log.find('\n', found) - found);
            EXPECT_TRUE(found == 0 || log[found - 1] == '\n') << log;
            EXPECT_NE(line.find(", resynchronising;  Line:"), std::string::npos) << line;
            const std::string tail = ", File:protocol_proc_unit.cpp";
            ASSERT_GT(line.size(), tail.size());
            EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
            // Moving the search start forward makes a line that appears before its predecessor
            // count as missing, which enforces the order.
            at = found + 1;
        }
    }
}

// The largest frame, incomplete by one byte, followed by a whole read: the reassembly buffer
// must take both.
TEST_F(PROTOCOL_SUITE(Parser), LargestFrameFollowedByAFullRead) {
    // The payload limit covers the two ids and the CRC as well, which leaves PROTOCOL_MAX_PAYLOAD
    // - 3 for the body.
    const Bytes big_body = pattern(PROTOCOL_MAX_PAYLOAD - 3, 5);
    const Bytes big = frame(1, 6, big_body, OPCODE_NOTIFICATION);
    ASSERT_EQ(big.size(), static_cast<size_t>(PROTOCOL_MAX_PAYLOAD + 14));
    std::vector<Want> want = {{1, 6, big_body, OPCODE_NOTIFICATION}};
    Bytes stream = big;
    for (uint8_t i = 0; stream.size() < big.size() + 3 * PROTOCOL_READ_BUF_SIZE; ++i) {
        const Bytes body = text_body("{\"beam\": " + std::to_string(i) + "}");
        stream = cat({stream, frame(1, 8, body)});
        want.push_back({1, 8, body});
    }

    std::vector<size_t> cuts;
    for (size_t at = 0; at < big.size() - 1; at += PROTOCOL_READ_BUF_SIZE) {
        cuts.push_back(at);
    }
    // Restarting the cuts at the big frame's last byte makes the next read bring that byte
    // together with the start of the small frames, while everything before it is already buffered.
    for (size_t at = big.size() - 1; at < stream.size(); at += PROTOCOL_READ_BUF_SIZE) {
        cuts.push_back(at);
    }
    // Serves as the end of the last chunk, because the loop below feeds the span between each pair
    // of neighbouring cuts.
    cuts.push_back(stream.size());
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        ASSERT_EQ(feed(slice(stream, cuts[i], cuts[i + 1])), PARSE_DATA_DEFICIENCIES) << "chunk " << i;
    }
    expect_delivered(want);
    EXPECT_EQ(g_errCalls, 0);
}

TEST_F(PROTOCOL_SUITE(Parser), OversizedChunksAndMissingHandlerAreRefused) {
    for (int size : {PROTOCOL_READ_BUF_SIZE + 1, PROTOCOL_MAX_PAYLOAD + 1, -1}) {
        SCOPED_TRACE(size);
        // Only the count is set, with no bytes behind it, so the size has to be rejected before
        // anything is copied. The good frame fed afterwards shows that a refused chunk leaves
        // nothing in the reassembly buffer.
        svc->protocolServiceHandle.rb_length = size;
        EXPECT_EQ(parse_message(svc.get()), -12);
    }
    EXPECT_EQ(g_errCalls, 0);
    EXPECT_EQ(feed(frame(1, 1, {})), PARSE_DATA_DEFICIENCIES);
    expect_delivered({{1, 1, {}}});

    svc->businessProcCb = nullptr;
    EXPECT_EQ(feed(frame(1, 1, {})), -1);
    EXPECT_EQ(parse_message(nullptr), -1);
    EXPECT_EQ(g_errCalls, 0);
}

TEST_F(PROTOCOL_SUITE(Parser), CleanDropsAPartialFrameAndKeepsTheErrorCount) {
    const Bytes b = frame(1, 9, text_body("{\"led\": 4}"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(feed(header(0)), PARSE_LENGTH_ERROR);
    // 20 of the frame's 28 bytes: header, ids and four body bytes. Without the clean, the next
    // frame's bytes would be taken as the rest of this body.
    EXPECT_EQ(feed(slice(b, 0, 20)), PARSE_DATA_DEFICIENCIES);
    EXPECT_EQ(clean_protocol_data(svc.get()), 0);
    EXPECT_EQ(feed(frame(1, 1, {})), PARSE_DATA_DEFICIENCIES);
    expect_delivered({{1, 1, {}}});
    // The count runs on over the new stream.
    EXPECT_EQ(feed(header(2)), PARSE_LENGTH_ERROR);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(svc->parser.error_count, 2u);
    EXPECT_NE(log.find(kErrorLine + "2: payload length error len = 2, resynchronising"), std::string::npos) << log;
}
