// The SDK's audio codec interface: upload audio is encoded and synthesis audio decoded through it.
// Contract: one thread at a time per object. Each context keeps the unfinished frame between calls, so a
// context serves one stream at a time. encode/decode take the output capacity in *outLength and return
// there the bytes written; every operation returns 0 or a code of codec_codes.h.
#pragma once

#include "ref_base.h"

namespace xelu {

class AudioCodec : public android::RefBase {
public:
    virtual int createEncoder(int type) = 0;
    virtual int encode(const char* pcm, int length, char* out, int* outLength, int param) = 0;
    virtual int destroyEncoder() = 0;
    virtual int createDecoder(int type) = 0;
    virtual int decode(const char* data, int length, char* out, int* outLength) = 0;
    virtual int destroyDecoder() = 0;

    int encoderType() const { return mEncoderType; }
    int decoderType() const { return mDecoderType; }

protected:
    AudioCodec() = default;
    ~AudioCodec() override = default;

    int mEncoderType = 0;
    int mDecoderType = 0;
};

}  // namespace xelu
