/*
 * Builds the ids from clocks, counters, random numbers and MD5 digests, and rates the loudness of
 * PCM blocks. The changing values live in one process-wide IdState, where each has its own mutex;
 * no function here holds two of them at once. makeChidSid continues the session's channel id when
 * there is one and otherwise falls back to makeUidSid, which draws on the global unique id. Both
 * end the sid with the stream's code, so streams of one session stay distinguishable.
 */
#include "identifiers.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "clocks.h"
#include "digest.h"
#include "network_info.h"
#include "server_config.h"
#include "string_util.h"

namespace {

const char* const kUniqueIdPrefix = "2";
const char* const kDefaultAppId = "00000000";
const char* const kDefaultSub = "sub";
const char* const kChidSidSub = "scs";
const char* const kInvalidSid = "invalid-sid";
// makeChidSid reads a channel id as 18 characters to keep, followed by 8 hex digits of time.
constexpr size_t kChidHeadLength = 18;
constexpr size_t kChidTimeLength = 8;

// Energy bounds of levels 0 to 27; above the last the level is 30.
const int64_t kVolumeBounds[] = {328,   420,   542,   693,    894,    1145,   1475,   1889,  2432,  3117,
                                 4010,  5141,  6611,  8477,   10899,  13981,  17967,  23053, 29619, 38013,
                                 48827, 62653, 80490, 103293, 132685, 170365, 218727, 280829};
constexpr int kLoudestLevel = 30;

struct IdState {
    std::mutex uniqueIdLock;
    std::string uniqueId;  // guarded by uniqueIdLock
    std::mutex wakeIdLock;
    std::string wakeId;  // guarded by wakeIdLock
    std::mutex streamLock;
    std::map<std::string, uint16_t> streamCounters;  // guarded by streamLock
    std::mutex randomLock;
    std::mt19937 random;  // guarded by randomLock; seeded once per process
    std::mutex appIdLock;
    std::function<std::string()> appIdProvider;  // guarded by appIdLock

    IdState() {
        std::random_device device;
        std::seed_seq seed{device(), device(), static_cast<unsigned>(systemTimeNanos(1))};
        random.seed(seed);
    }
};

// Created on first use, which C++ makes thread-safe, and never deleted, so threads still running
// while the process exits can go on using it.
IdState& ids() {
    static IdState* const instance = new IdState();
    return *instance;
}

// Up to length characters from pos; empty past the end (texts shorter than the service's forms stay safe).
std::string slice(const std::string& text, size_t pos, size_t length) {
    // The test is needed because substr throws when pos lies beyond the end.
    return pos < text.size() ? text.substr(pos, length) : std::string();
}

// Zeros go on the right: "ab" padded to 4 gives "ab00". Longer text is returned uncut.
std::string padded(std::string text, size_t length) {
    if (text.size() < length) {
        text.append(length - text.size(), '0');
    }
    return text;
}

std::string orDefault(const std::string& text, const char* fallback) { return text.empty() ? fallback : text; }

// One day after the epoch, 86400 seconds give "00015180". A clock set before the epoch gives a
// negative count, which prints as 16 digits; the cut to 8 keeps the field's width.
std::string sidTimeField() {
    const long long seconds = (systemTimeMillis(0) - kSidEpochMillis) / 1000;
    char text[24];
    snprintf(text, sizeof(text), "%08llx", static_cast<unsigned long long>(seconds));
    return std::string(text).substr(0, 8);
}

}  // namespace

void setGlobalUniqueId(const std::string& id) {
    IdState& state = ids();
    std::lock_guard<std::mutex> lock(state.uniqueIdLock);
    state.uniqueId = id;
}

std::string getGlobalUniqueId() {
    IdState& state = ids();
    std::lock_guard<std::mutex> lock(state.uniqueIdLock);
    // The lock stays held while the id is computed, so concurrent first callers get the same
    // stored value, and a setGlobalUniqueId cannot be overwritten by a computation already under
    // way.
    if (state.uniqueId.empty()) {
        const char* mac = getHardwareMac();
        if (mac == nullptr) {
            return std::string();
        }
        state.uniqueId = kUniqueIdPrefix + md5Hex(mac, strlen(mac), true);
    }
    return state.uniqueId;
}

std::string newWakeId(int64_t time) {
    const std::string decimal = std::to_string(static_cast<long long>(time));
    // The MD5 text has 32 digits and substr(8) drops the first 8. The id depends on the time
    // alone: equal times give equal ids.
    const std::string id = decimal + md5Hex(decimal.data(), decimal.size(), true).substr(8);
    IdState& state = ids();
    std::lock_guard<std::mutex> lock(state.wakeIdLock);
    state.wakeId = id;
    return id;
}

std::string getWakeId() {
    IdState& state = ids();
    std::lock_guard<std::mutex> lock(state.wakeIdLock);
    return state.wakeId;
}

void clearWakeId() {
    IdState& state = ids();
    std::lock_guard<std::mutex> lock(state.wakeIdLock);
    state.wakeId.clear();
}

std::string newStreamId(const std::string& dataType) {
    IdState& state = ids();
    std::lock_guard<std::mutex> lock(state.streamLock);
    const auto found = state.streamCounters.find(dataType);
    // The sum is an int, so the cast makes it wrap: 65535 + 1 becomes 0. Counters are kept by type
    // only, hence shared by all sessions.
    const uint16_t number = found == state.streamCounters.end() ? 1 : static_cast<uint16_t>(found->second + 1);
    state.streamCounters[dataType] = number;
    return dataType + "-" + std::to_string(number);
}

std::string dataTypeCode(const std::string& dataType) {
    static const std::map<std::string, std::string> kCodes = {{"audio", "01"}, {"image", "02"}, {"video", "03"},
                                                              {"text", "04"},  {"event", "05"}, {"sync", "06"}};
    const auto found = kCodes.find(dataType);
    return found == kCodes.end() ? std::string() : found->second;
}

std::string streamIdCode(const std::string& streamId) {
    const size_t dash = streamId.find('-');
    const std::string type = dash == std::string::npos ? streamId : streamId.substr(0, dash);
    const std::string number = dash == std::string::npos ? streamId : streamId.substr(dash + 1);
    // Text that does not start with a number counts as 0, so "audio" without a dash gives
    // "010000". An unknown type adds no digits, leaving just the number's four.
    const long value = strtol(number.c_str(), nullptr, 10);
    return dataTypeCode(type) + StringUtil::formatNumber(static_cast<unsigned long>(value), "%04lx");
}

std::string makeRandomSid(const std::string& appId, const std::string& sub, const std::string& numericId) {
    unsigned random;
    {
        IdState& state = ids();
        std::lock_guard<std::mutex> lock(state.randomLock);
        // The generator changes its state on every draw, hence the lock. The remainder is at most
        // 65535 and fits the four hex digits it gets below.
        random = state.random() % 65536;
    }
    // The first character is skipped and the rest read as decimal: "d305419896" gives 305419896,
    // so n is "12345678". The sid then carries "3456" after "@aa" and "78" at its end, around the
    // time and the random number.
    const long numeric = numericId.empty() ? 0 : strtol(numericId.c_str() + 1, nullptr, 10);
    const std::string n = numericId.empty() ? std::string("00000000")
                                            : StringUtil::formatNumber(static_cast<unsigned long>(numeric), "%08lx");
    return orDefault(sub, kDefaultSub) + orDefault(appId, kDefaultAppId) + "@aa" + n.substr(2, 4) + sidTimeField() +
           StringUtil::formatNumber(random, "%04lx") + n.substr(6, 2);
}

std::string makeUidSid(const std::string& appId, const std::string& sub, const std::string& streamId) {
    const std::string uniqueId = getGlobalUniqueId();
    // The two slices together pick characters 12 to 15 of the unique id, counted from 0. A
    // 14-character id ending in "mn" leaves "mn", padded to "mn00"; one of 12 characters or fewer
    // gives "0000".
    const std::string u = uniqueId.empty() ? std::string("00000000") : slice(uniqueId, 10, 8);
    return orDefault(sub, kDefaultSub) + orDefault(appId, kDefaultAppId) + "@aa" + padded(slice(u, 2, 4), 4) +
           sidTimeField() + streamIdCode(streamId);
}

void setAppIdProvider(std::function<std::string()> provider) {
    IdState& state = ids();
    std::lock_guard<std::mutex> lock(state.appIdLock);
    state.appIdProvider = std::move(provider);
}

std::string makeChidSid(const std::string& streamId, int32_t sessionNo, std::string& chid) {
    ServerConfig& config = ServerConfig::getInstance();
    // Written before the stream id is checked, so the caller gets the channel id even with
    // "invalid-sid".
    chid = config.getChid(sessionNo);
    if (streamId.empty()) {
        return kInvalidSid;
    }
    if (!chid.empty()) {
        // Moves the channel id's time forward by the seconds since it was stored: "00015180" after
        // 90 seconds becomes "000151da". This needs getChidTime to come from the same clock 4. The
        // 32-bit sum wraps, so the field stays at 8 digits, and whatever followed it in the
        // channel id is replaced by the stream's code.
        const unsigned long stamp = strtoul(slice(chid, kChidHeadLength, kChidTimeLength).c_str(), nullptr, 16);
        const int64_t elapsed = (systemTimeMillis(4) - config.getChidTime(sessionNo)) / 1000;
        const uint32_t sum = static_cast<uint32_t>(stamp + static_cast<unsigned long>(elapsed));
        return slice(chid, 0, kChidHeadLength) + StringUtil::formatNumber(sum, "%08lx") + streamIdCode(streamId);
    }
    std::function<std::string()> provider;
    {
        IdState& state = ids();
        std::lock_guard<std::mutex> lock(state.appIdLock);
        // Copied under the lock but called after it is released, so a provider may take locks of
        // its own or call setAppIdProvider without a deadlock.
        provider = state.appIdProvider;
    }
    return makeUidSid(provider ? provider() : std::string(), kChidSidSub, streamId);
}

Json::Value makeWakeInfo(int beam) {
    Json::Value info(Json::objectValue);
    info["power"] = -1;
    info["beam"] = beam;
    info["angle"] = -1;
    info["channel"] = -1;
    info["CMScore"] = -1;
    return info;
}

int calcVolumeLevel(const char* pcm, int length) {
    if (pcm == nullptr || length <= 2) {
        return 0;
    }
    // An odd last byte is ignored: 5 bytes hold 2 samples.
    const int count = length / 2;
    const auto* bytes = reinterpret_cast<const unsigned char*>(pcm);
    // Joining the bytes by hand works for any alignment and host byte order; the cast restores the
    // sign, so FF FF is -1.
    auto sample = [bytes](int i) { return static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); };
    int64_t sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += sample(i);
    }
    // Subtracting the mean removes a constant offset, which would otherwise count as loudness in a
    // silent block.
    const int64_t mean = sum / count;
    int64_t energy = 0;
    for (int i = 0; i < count; ++i) {
        const int64_t centred = sample(i) - mean;
        // Each square is divided by 512 before it is added, so deviations below 23 count as 0.
        // Samples 1000 and -1000 have mean 0 and give 1953 each; the average, 1953, is above 1889
        // but not above 2432, hence level 8.
        energy += (centred * centred) >> 9;
    }
    energy /= count;
    int level = 0;
    // Bounds are inclusive and must stay ascending, as the first one that fits decides: 328 is
    // level 0, 329 level 1. Levels 28 and 29 are never returned.
    for (int64_t bound : kVolumeBounds) {
        if (energy <= bound) {
            return level;
        }
        ++level;
    }
    return kLoudestLevel;
}
