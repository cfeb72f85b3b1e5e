// Speex over the SDK's framing (1-byte length per 20 ms frame). encode's param is the quality.
#pragma once

#include "audio_codec.h"
#include "speex_framing.h"

namespace xelu {

class SpeexCodec : public AudioCodec {
public:
    SpeexCodec() = default;

    int createEncoder(int type) override;
    int encode(const char* pcm, int length, char* out, int* outLength, int param) override;
    int destroyEncoder() override;
    int createDecoder(int type) override;
    int decode(const char* data, int length, char* out, int* outLength) override;
    int destroyDecoder() override;

protected:
    ~SpeexCodec() override;

private:
    SpeexFrameContext* mEncoder = nullptr;
    SpeexFrameContext* mDecoder = nullptr;
};

}  // namespace xelu
