// Opus framing: 16-bit mono PCM cut into 20 ms frames, each Opus packet written after a 2-byte
// big-endian length; the decoder also reads an Ogg-Opus byte stream (type 2).
#pragma once

#include <cstdint>

namespace xelu {

struct OpusEncoderContext;
struct OpusDecoderContext;

constexpr int16_t OPUS_TYPE_OGG = 2;

// type 0 is 8 kHz, 3 is 24 kHz, any other 16 kHz.
int opusEncoderCreate(OpusEncoderContext** context, int16_t type);
// bitRate in bit/s is set on every call; *outLength holds the capacity on entry, the bytes written on return.
int opusEncode(OpusEncoderContext* context, const char* pcm, int length, char* out, int* outLength, int16_t bitRate);
int opusEncoderDestroy(OpusEncoderContext* context);
int opusEncoderFrameBytes(const OpusEncoderContext* context);
int opusEncoderPendingBytes(const OpusEncoderContext* context);

// type as for the encoder, or OPUS_TYPE_OGG for an Ogg-Opus stream (rate from its header).
int opusDecoderCreate(OpusDecoderContext** context, int16_t type);
int opusDecode(OpusDecoderContext* context, const char* data, int length, char* out, int* outLength);
int opusDecoderDestroy(OpusDecoderContext* context);
int opusDecoderFrameBytes(const OpusDecoderContext* context);

}  // namespace xelu
