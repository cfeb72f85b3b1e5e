// Result codes of the audio codecs and their framing layer.
#pragma once

namespace xelu {
namespace codec {

constexpr int OK = 0;
constexpr int NEED_MORE_INPUT = -1;         // Ogg-Opus: no stream header yet, input stays buffered
constexpr int ERROR_INVALID_PARAM = 10106;  // quality / bit rate refused, decoder frame-size query failed
constexpr int ERROR_INVALID_DATA = 10109;   // undecodable frame or length prefix
constexpr int ERROR_NO_CONTEXT = 10111;
constexpr int ERROR_NULL_HANDLE = 10112;
constexpr int ERROR_NO_ENOUGH_BUFFER = 10117;  // output full, pending area full, or out of memory
constexpr int ERROR_CREATE_HANDLE = 10129;
constexpr int ERROR_OGG_HEADER = 11910;
constexpr int ERROR_OGG_STREAM = 11911;

// The largest packet one Opus frame can carry; a longer length prefix is not ours.
constexpr int OPUS_MAX_PACKET = 1275;

}  // namespace codec
}  // namespace xelu
