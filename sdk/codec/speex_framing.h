// Speex framing: 16-bit mono PCM cut into 20 ms frames, each encoded frame written as one length byte
// and the libspeex bits; the unfinished frame waits in the context for the next call.
#pragma once

#include <cstdint>

namespace xelu {

struct SpeexFrameContext;

// type 0 is the narrowband mode (8 kHz), any other the wideband mode (16 kHz).
int speexEncoderCreate(SpeexFrameContext** context, int16_t type);
// quality is set on every call; *outLength holds the capacity on entry and the bytes written on return.
int speexEncode(SpeexFrameContext* context, const char* pcm, int length, char* out, int* outLength, int16_t quality);
int speexEncoderDestroy(SpeexFrameContext* context);

int speexDecoderCreate(SpeexFrameContext** context, int16_t type);
int speexDecode(SpeexFrameContext* context, const char* data, int length, char* out, int* outLength);
int speexDecoderDestroy(SpeexFrameContext* context);

// PCM bytes of one frame (for tests and callers sizing their areas).
int speexFrameBytes(const SpeexFrameContext* context);
// Bytes waiting in the context for the next call.
int speexPendingBytes(const SpeexFrameContext* context);

}  // namespace xelu
