// Opus over the SDK's framing (2-byte big-endian length per 20 ms frame); the decoder also takes an
// Ogg-Opus stream (type 2). encode's param is the bit rate in bit/s.
#pragma once

#include "audio_codec.h"
#include "opus_framing.h"

namespace xelu {

class OpusCodec : public AudioCodec {
public:
    OpusCodec() = default;

    int createEncoder(int type) override;
    int encode(const char* pcm, int length, char* out, int* outLength, int param) override;
    int destroyEncoder() override;
    int createDecoder(int type) override;
    int decode(const char* data, int length, char* out, int* outLength) override;
    int destroyDecoder() override;

protected:
    ~OpusCodec() override;

private:
    OpusEncoderContext* mEncoder = nullptr;
    OpusDecoderContext* mDecoder = nullptr;
};

}  // namespace xelu
