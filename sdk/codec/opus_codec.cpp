// OpusCodec: a thin object over the opus framing functions.
#include "opus_codec.h"

#include <cstdint>

#include "codec_codes.h"

namespace xelu {

// Keeps at most one encoder and one decoder context and passes each call on to the framing
// functions; the two directions share no state. A create with a context already in place returns
// OK and changes neither that context nor the recorded type, so switching type takes a destroy
// first.
OpusCodec::~OpusCodec() {
    destroyEncoder();
    destroyDecoder();
}

int OpusCodec::createEncoder(int type) {
    if (mEncoder != nullptr) {
        return codec::OK;
    }
    mEncoderType = static_cast<int16_t>(type);
    return opusEncoderCreate(&mEncoder, static_cast<int16_t>(type));
}

int OpusCodec::encode(const char* pcm, int length, char* out, int* outLength, int param) {
    return opusEncode(mEncoder, pcm, length, out, outLength, static_cast<int16_t>(param));
}

int OpusCodec::destroyEncoder() {
    if (mEncoder == nullptr) {
        return codec::ERROR_NO_CONTEXT;
    }
    int ret = opusEncoderDestroy(mEncoder);
    // Cleared so that a later destroy, the destructor's included, does not free the context twice.
    mEncoder = nullptr;
    return ret;
}

int OpusCodec::createDecoder(int type) {
    if (mDecoder != nullptr) {
        return codec::OK;
    }
    mDecoderType = static_cast<int16_t>(type);
    return opusDecoderCreate(&mDecoder, static_cast<int16_t>(type));
}

int OpusCodec::decode(const char* data, int length, char* out, int* outLength) {
    return opusDecode(mDecoder, data, length, out, outLength);
}

int OpusCodec::destroyDecoder() {
    if (mDecoder == nullptr) {
        return codec::ERROR_NO_CONTEXT;
    }
    int ret = opusDecoderDestroy(mDecoder);
    mDecoder = nullptr;
    return ret;
}

}  // namespace xelu
