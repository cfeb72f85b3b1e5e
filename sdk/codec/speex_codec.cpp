// SpeexCodec: a thin object over the speex framing functions.
#include "speex_codec.h"

#include <cstdint>

#include "codec_codes.h"

namespace xelu {

// Holds one context per direction, both of the same type but created by different functions, and
// forwards each call to the speex framing. A create while a context exists returns OK and leaves
// it and the recorded type unchanged; a new type needs a destroy first. Without a context, encode
// and decode pass a null pointer, which the framing answers with ERROR_NO_CONTEXT.
SpeexCodec::~SpeexCodec() {
    destroyEncoder();
    destroyDecoder();
}

int SpeexCodec::createEncoder(int type) {
    if (mEncoder != nullptr) {
        return codec::OK;
    }
    mEncoderType = static_cast<int16_t>(type);
    return speexEncoderCreate(&mEncoder, static_cast<int16_t>(type));
}

int SpeexCodec::encode(const char* pcm, int length, char* out, int* outLength, int param) {
    return speexEncode(mEncoder, pcm, length, out, outLength, static_cast<int16_t>(param));
}

int SpeexCodec::destroyEncoder() {
    if (mEncoder == nullptr) {
        return codec::ERROR_NO_CONTEXT;
    }
    int ret = speexEncoderDestroy(mEncoder);
    mEncoder = nullptr;
    return ret;
}

int SpeexCodec::createDecoder(int type) {
    if (mDecoder != nullptr) {
        return codec::OK;
    }
    mDecoderType = static_cast<int16_t>(type);
    return speexDecoderCreate(&mDecoder, static_cast<int16_t>(type));
}

int SpeexCodec::decode(const char* data, int length, char* out, int* outLength) {
    return speexDecode(mDecoder, data, length, out, outLength);
}

int SpeexCodec::destroyDecoder() {
    if (mDecoder == nullptr) {
        return codec::ERROR_NO_CONTEXT;
    }
    int ret = speexDecoderDestroy(mDecoder);
    // Reset so that the destructor's own call does not free it again.
    mDecoder = nullptr;
    return ret;
}

}  // namespace xelu
