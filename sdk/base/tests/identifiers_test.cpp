/*
 * Checks the generators of stream, wake and session ids, the wake info JSON and the volume level
 * against exact strings and numbers. The id functions keep state for the whole process: a counter
 * per stream type, the last wake id, the global unique id, the application id provider and the
 * channel ids in ServerConfig. Tests therefore set the unique id they rely on and use channel
 * numbers of their own (71, 72, 73). Where an id contains the current time, the clock is read
 * before and after the call and the time field must lie between the two readings.
 */
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clocks.h"
#include "identifiers.h"
#include "server_config.h"

namespace {

// Empty text passes as well, so a caller has to know the length of what it hands in.
bool isLowerHex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

// The session-id time field for a wall-clock moment, computed here from the epoch's calendar date.
long long sidSecondsAt(int64_t wallMillis) { return (wallMillis - 1285862400000LL) / 1000; }

// The expected numbers start at 1, so nothing else in the process may have asked for ids of these
// types before this test runs.
TEST(StreamIdTest, CountersArePerTypeAndWrapIn16Bits) {
    EXPECT_EQ("audio-1", newStreamId("audio"));
    EXPECT_EQ("audio-2", newStreamId("audio"));
    EXPECT_EQ("text-1", newStreamId("text"));
    EXPECT_EQ("audio-3", newStreamId("audio"));

    std::string last;
    // After 65535 calls the counter stands at the largest 16-bit value. The next id is 0, not 1,
    // so 0 appears only after a wrap.
    for (int i = 0; i < 65535; ++i) {
        last = newStreamId("sync");
    }
    EXPECT_EQ("sync-65535", last);
    EXPECT_EQ("sync-0", newStreamId("sync"));
    EXPECT_EQ("sync-1", newStreamId("sync"));
}

// "audio-10" is type code 01 followed by 10 as 000a. Four hex digits are a minimum width: 65536
// takes five and gives 0110000. An unknown type such as cmd contributes no type code, which leaves
// 0003, and a number that is absent or unreadable counts as 0.
TEST(StreamIdTest, CodesJoinTheTypeCodeAndTheNumberInHex) {
    const struct {
        const char* streamId;
        const char* code;
    } cases[] = {
        {"audio-10", "01000a"}, {"image-1", "020001"}, {"video-2", "030002"}, {"text-15", "04000f"},
        {"event-1", "050001"},  {"sync-1", "060001"},  {"cmd-3", "0003"},     {"audio-65536", "0110000"},
        {"12", "000c"},         {"audio", "010000"},   {"", "0000"},          {"audio-x", "010000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.code, streamIdCode(c.streamId)) << c.streamId;
    }
    // The type lookup is case-sensitive: the capital A is enough to make the type unknown.
    EXPECT_EQ("", dataTypeCode("Audio"));
}

TEST(WakeIdTest, TimeFollowedByTheLast24DigitsOfItsMd5) {
    // md5("1234") = 81dc9bdb52d04dc20036dbd8313ed055
    EXPECT_EQ("123452d04dc20036dbd8313ed055", newWakeId(1234));
    // Read twice because reading must not use the id up; only clearWakeId() or a newer id changes
    // the answer.
    EXPECT_EQ("123452d04dc20036dbd8313ed055", getWakeId());
    EXPECT_EQ("123452d04dc20036dbd8313ed055", getWakeId());
    clearWakeId();
    EXPECT_EQ("", getWakeId());
    const std::string next = newWakeId(1700000000123LL);
    EXPECT_EQ(13u + 24u, next.size());
    EXPECT_EQ("1700000000123", next.substr(0, 13));
    EXPECT_EQ(next, getWakeId());
}

// A 32-character sid made by make, its time field checked against the wall clock around the call.
std::string madeNow(const std::function<std::string()>& make) {
    // The second may change while make runs, so the time field is held to a range instead of one
    // exact value.
    const int64_t before = systemTimeMillis(0);
    const std::string sid = make();
    const int64_t after = systemTimeMillis(0);
    EXPECT_EQ(32u, sid.size()) << sid;
    // The time field is the eight hex digits at positions 18 to 25.
    const long long seconds = strtoll(sid.substr(18, 8).c_str(), nullptr, 16);
    EXPECT_GE(seconds, sidSecondsAt(before)) << sid;
    EXPECT_LE(seconds, sidSecondsAt(after)) << sid;
    return sid;
}

// The 32 characters are prefix (3), application id (8), "@aa" (3), four hex digits of the unique
// id's number, time (8), random (4) and two more digits of that number. For 0x12345678 the middle
// bytes 3456 go in front of the time and the lowest byte 78 goes last.
TEST(SessionIdTest, RandomSidLaysOutItsParts) {
    // "u" + 305419896, that is 0x12345678
    const std::string sid = madeNow([] { return makeRandomSid("ab12cd34", "iat", "u305419896"); });
    EXPECT_EQ("iatab12cd34@aa3456", sid.substr(0, 18));
    EXPECT_TRUE(isLowerHex(sid.substr(26, 4))) << sid;
    EXPECT_EQ("78", sid.substr(30, 2));

    const std::string defaults = makeRandomSid("", "", "");
    EXPECT_EQ("sub00000000@aa0000", defaults.substr(0, 18));
    EXPECT_EQ("00", defaults.substr(30, 2));
}

// The set merges equal draws, so a single difference among the four is enough and one chance
// repeat does not fail the test.
TEST(SessionIdTest, RandomPartsOfSidsMadeTogetherDiffer) {
    std::set<std::string> randomParts;
    for (int i = 0; i < 4; ++i) {
        randomParts.insert(makeRandomSid("ab12cd34", "iat", "u1").substr(26, 4));
    }
    // Equal draws four times in a row would be a generator seeded with the same second each time.
    EXPECT_GT(randomParts.size(), 1u);
}

// Counted from 0, the characters 12 to 15 of the first unique id are 1234. This form has the
// six-digit stream code after the time, where the random form has its random part and last byte.
TEST(SessionIdTest, UidSidTakesUniqueIdCharactersTwelveToFifteen) {
    setGlobalUniqueId("2000000000ab1234cdef00000000000000");
    const std::string sid = madeNow([] { return makeUidSid("", "", "audio-1"); });
    EXPECT_EQ("sub00000000@aa1234", sid.substr(0, 18));
    EXPECT_EQ("010001", sid.substr(26));

    // A unique id shorter than the service's form gives zeros, never a failure.
    setGlobalUniqueId("2000000000a");
    EXPECT_EQ("sub00000000@aa0000", makeUidSid("", "", "audio-1").substr(0, 18));
}

// The "stale" start value shows that the out parameter is written even though no sid can be made.
TEST(SessionIdTest, ChidSidOfAnEmptyStreamIsInvalidAndStillFillsTheChannelId) {
    ServerConfig::getInstance().setChid(71, "abcdefghijklmnopqr0000ff00", systemTimeMillis(4));
    std::string chid = "stale";
    EXPECT_EQ("invalid-sid", makeChidSid("", 71, chid));
    EXPECT_EQ("abcdefghijklmnopqr0000ff00", chid);
}

TEST(SessionIdTest, ChidSidAdvancesTheChannelTimeByTheSecondsSinceItWasStored) {
    // Storing the channel id as if five seconds ago makes the advance visible: 0xff00 has to
    // become at least 0xff05.
    const int64_t stored = systemTimeMillis(4) - 5000;
    ServerConfig::getInstance().setChid(72, "abcdefghijklmnopqr0000ff00", stored);
    std::string chid;
    const int64_t before = systemTimeMillis(4);
    const std::string sid = makeChidSid("audio-10", 72, chid);
    const int64_t after = systemTimeMillis(4);
    EXPECT_EQ("abcdefghijklmnopqr0000ff00", chid);
    ASSERT_EQ(32u, sid.size()) << sid;
    // The first 18 characters of the channel id are carried over unchanged; its last eight are the
    // hex time that gets advanced.
    EXPECT_EQ("abcdefghijklmnopqr", sid.substr(0, 18));
    const long long stamp = strtoll(sid.substr(18, 8).c_str(), nullptr, 16);
    EXPECT_GE(stamp, 0xff00 + (before - stored) / 1000);
    EXPECT_LE(stamp, 0xff00 + (after - stored) / 1000);
    EXPECT_EQ("01000a", sid.substr(26));
}

// Channel 73 has no stored id, so chid must come back empty and the sid is built from "scs", the
// provider's application id and characters 12 to 15 of the unique id.
TEST(SessionIdTest, ChidSidWithoutChannelIdUsesTheParametersApplicationId) {
    setGlobalUniqueId("2000000000ab1234cdef00000000000000");
    setAppIdProvider([] { return std::string("5f0e1d2c"); });
    std::string chid = "stale";
    const std::string sid = makeChidSid("text-2", 73, chid);
    EXPECT_EQ("", chid);
    EXPECT_EQ("scs5f0e1d2c@aa1234", sid.substr(0, 18));
    EXPECT_EQ("040002", sid.substr(26));

    // Removing the provider brings the zeros back, and it also keeps the lambda from serving later
    // tests.
    setAppIdProvider(nullptr);
    EXPECT_EQ("scs00000000@aa1234", makeChidSid("text-2", 73, chid).substr(0, 18));
}

// Exactly five members: the beam passed in, and four integers at -1 for what is not known.
TEST(WakeInfoTest, OnlyTheBeamIsKnown) {
    const Json::Value info = makeWakeInfo(2);
    EXPECT_EQ(5u, info.size());
    EXPECT_EQ(2, info["beam"].asInt());
    for (const char* member : {"power", "angle", "channel", "CMScore"}) {
        ASSERT_TRUE(info[member].isInt()) << member;
        EXPECT_EQ(-1, info[member].asInt()) << member;
    }
}

// count samples alternating +a and -a (mean 0), as little-endian bytes.
std::string square(int amplitude, int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        const int16_t value = static_cast<int16_t>(i % 2 == 0 ? amplitude : -amplitude);
        // The low byte goes first; masking the promoted int also gives the right two bytes for
        // negative samples.
        bytes += static_cast<char>(value & 0xFF);
        bytes += static_cast<char>((value >> 8) & 0xFF);
    }
    return bytes;
}

int level(const std::string& bytes) { return calcVolumeLevel(bytes.data(), static_cast<int>(bytes.size())); }

// The level comes from the mean square around the average, so the cases cover input too short or
// silent to have energy, both sides of two level bounds, and a shifted signal.
TEST(VolumeLevelTest, LevelsFollowTheEnergyAboutTheMean) {
    EXPECT_EQ(0, calcVolumeLevel(nullptr, 100));
    EXPECT_EQ(0, level(square(32767, 1)));          // 2 bytes
    EXPECT_EQ(0, level(std::string(640, '\0')));    // silence
    EXPECT_EQ(0, level(std::string(640, '\x40')));  // a constant 0x4040: all mean, no energy
    EXPECT_EQ(30, level(square(32767, 320)));       // full-scale square

    // Energy of a square of amplitude a is (a * a) >> 9: 410 gives 328, the last energy of level 0,
    // 411 gives 329; 11991 gives 280828 and 11992 gives 280875, either side of level 27's bound.
    const struct {
        int amplitude;
        int level;
    } cases[] = {{410, 0}, {411, 1}, {3000, 16}, {5000, 21}, {11991, 27}, {11992, 30}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.level, level(square(c.amplitude, 320))) << c.amplitude;
    }

    // A DC offset is removed before the energy is taken; an odd last byte is ignored.
    std::string offset = square(411, 320);
    // Each sample is rebuilt from unsigned bytes, since a sign-extended low byte would overwrite
    // the high one. The shift turns 411 and -411 into 1411 and 589; with the mean left in, the
    // energy would be 2283 instead of 329.
    for (size_t i = 0; i < offset.size(); i += 2) {
        const auto low = static_cast<uint8_t>(offset[i]);
        const auto high = static_cast<uint8_t>(offset[i + 1]);
        const int16_t value =
            static_cast<int16_t>(static_cast<int16_t>(static_cast<uint16_t>(low | (high << 8))) + 1000);
        offset[i] = static_cast<char>(value & 0xFF);
        offset[i + 1] = static_cast<char>((value >> 8) & 0xFF);
    }
    EXPECT_EQ(1, level(offset));
    EXPECT_EQ(1, level(offset + '\x7f'));
}

}  // namespace
