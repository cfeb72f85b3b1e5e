// The texts by which the SDK names things towards the cloud service and in its session logs: the
// device's unique id, the current wake-up's id, data-stream ids and their codes, client session ids
// ("sid"), plus the wake information and the volume level of audio blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <json/value.h>

// Seconds of the session-id time field count from 2010-10-01 00:00:00 UTC+8.
constexpr int64_t kSidEpochMillis = 1285862400000LL;

// The unique id: set by the application, or "2" + the lowercase MD5 of the hardware MAC (33
// characters); empty, and nothing stored, when no MAC can be read. Setting "" recomputes it next time.
void setGlobalUniqueId(const std::string& id);
std::string getGlobalUniqueId();

// The decimal time followed by the last 24 digits of its lowercase MD5; becomes the current wake id.
std::string newWakeId(int64_t time);
std::string getWakeId();
void clearWakeId();

// "type-n", n counting per type from 1 in 16 bits (audio-65535 is followed by audio-0).
std::string newStreamId(const std::string& dataType);
// "01" audio, "02" image, "03" video, "04" text, "05" event, "06" sync; empty for anything else.
std::string dataTypeCode(const std::string& dataType);
// dataTypeCode of the text before the first "-" and the number after it as "%04x" ("audio-10" gives
// "01000a"); without "-" the whole text is both.
std::string streamIdCode(const std::string& streamId);

// Session ids: service tag (default "sub"), application id (default "00000000"), "@aa", then parts
// that make them unique.
std::string makeRandomSid(const std::string& appId, const std::string& sub, const std::string& numericId);
std::string makeUidSid(const std::string& appId, const std::string& sub, const std::string& streamId);
// From the session's channel id (also written to chid); "invalid-sid" for an empty stream id; a
// unique-id sid with the application id of the global parameters when the session has no channel id.
std::string makeChidSid(const std::string& streamId, int32_t sessionNo, std::string& chid);
// Where makeChidSid reads the application id of the global parameters from; set by the parameter
// manager (an empty function gives the empty text).
void setAppIdProvider(std::function<std::string()> provider);

// {"power": -1, "beam": beam, "angle": -1, "channel": -1, "CMScore": -1}
Json::Value makeWakeInfo(int beam);
// 0-27 or 30 for a block of 16-bit little-endian PCM from its energy about the mean; 0 for null data
// or 2 bytes or fewer.
int calcVolumeLevel(const char* pcm, int length);
