// Speex framing over libspeex: see speex_framing.h.
#include "speex_framing.h"

#include <cstring>
#include <new>

#include <speex/speex.h>

#include "codec_codes.h"

namespace xelu {

namespace {
// Cuts a PCM stream into Speex frames, each written after a one-byte length, and turns such a byte
// stream back into PCM. Encoder and decoder share one context type, whose frame area holds what a
// call could not finish: raw PCM on one side, a length byte and coded bytes on the other. A
// context must therefore stay with the direction it was created for and get its chunks in order.
constexpr int FRAME_AREA_BYTES = 1280;
constexpr int SCRATCH_BYTES = 200;
// The decoder waits for more than this many bytes before it looks at a frame.
constexpr int DECODE_MIN_INPUT = 6;
constexpr int MAX_FRAME_SAMPLES = FRAME_AREA_BYTES / 2;
}  // namespace

struct SpeexFrameContext {
    SpeexBits bits;
    void* state = nullptr;
    int frameBytes = 0;
    // Encoder: pending PCM from the first byte. Decoder: the current frame's length byte, then its bytes.
    char frame[FRAME_AREA_BYTES];
    // Bytes held in frame. An encoder stays below frameBytes unless a frame was refused, when the
    // two are equal; a decoder counts the length byte too.
    int pending = 0;
};

namespace {

// Type 0 is narrowband, 8 kHz with 160 samples a frame; any other type is wideband, 16 kHz with
// 320.
const SpeexMode* modeFor(int16_t type) { return type != 0 ? &speex_wb_mode : &speex_nb_mode; }

// Encodes one whole frame of PCM and appends it with its length byte; 10117 when it does not fit.
int encodeFrame(SpeexFrameContext* c, const char* pcm, char* out, int capacity, int* written) {
    spx_int16_t samples[MAX_FRAME_SAMPLES];
    std::memcpy(samples, pcm, c->frameBytes);
    // Empties the bit buffer first, or the previous frame's bits would be written out again.
    speex_bits_reset(&c->bits);
    speex_encode_int(c->state, samples, &c->bits);
    char scratch[SCRATCH_BYTES];
    int n = speex_bits_write(&c->bits, scratch, SCRATCH_BYTES);
    if (*written + n + 1 > capacity) {
        return codec::ERROR_NO_ENOUGH_BUFFER;
    }
    // The decoder reads this byte as signed, so a length must not pass 127. Wideband at quality
    // 10, 42.2 kbit/s, makes 106 bytes a frame.
    out[*written] = static_cast<char>(n);
    std::memcpy(out + *written + 1, scratch, n);
    *written += n + 1;
    return codec::OK;
}

}  // namespace

int speexEncoderCreate(SpeexFrameContext** context, int16_t type) {
    if (context == nullptr) {
        return codec::ERROR_NULL_HANDLE;
    }
    auto* c = new (std::nothrow) SpeexFrameContext;
    if (c == nullptr) {
        return codec::ERROR_NO_ENOUGH_BUFFER;
    }
    c->state = speex_encoder_init(modeFor(type));
    if (c->state == nullptr) {
        delete c;
        return codec::ERROR_CREATE_HANDLE;
    }
    speex_bits_init(&c->bits);
    int frameSamples = 0;
    int ret = speex_encoder_ctl(c->state, SPEEX_GET_FRAME_SIZE, &frameSamples);
    // More than 640 samples would overrun the sample arrays and the frame area, so such a mode is
    // refused here.
    if (ret != 0 || frameSamples <= 0 || frameSamples > MAX_FRAME_SAMPLES) {
        speex_encoder_destroy(c->state);
        speex_bits_destroy(&c->bits);
        delete c;
        return ret != 0 ? ret : codec::ERROR_CREATE_HANDLE;
    }
    c->frameBytes = frameSamples * 2;
    *context = c;
    return codec::OK;
}

// With 320-byte frames, 120 bytes pending and 700 new ones, 200 complete the held frame, 320 are
// coded straight from pcm and 180 stay pending.
int speexEncode(SpeexFrameContext* c, const char* pcm, int length, char* out, int* outLength, int16_t quality) {
    if (c == nullptr || c->state == nullptr) {
        return codec::ERROR_NO_CONTEXT;
    }
    if (outLength == nullptr || (length > 0 && pcm == nullptr) || length < 0) {
        return codec::ERROR_INVALID_PARAM;
    }
    int capacity = *outLength;
    // The library reads the setting through an int pointer, so the 16-bit value is widened first.
    int q = quality;
    if (speex_encoder_ctl(c->state, SPEEX_SET_QUALITY, &q) != 0) {
        return codec::ERROR_INVALID_PARAM;
    }
    if (c->pending + length < c->frameBytes) {
        std::memcpy(c->frame + c->pending, pcm, length);
        c->pending += length;
        *outLength = 0;
        return codec::OK;
    }
    int written = 0;
    if (c->pending > 0) {
        // Zero if a refused frame is waiting whole; it is then coded before any new input.
        int take = c->frameBytes - c->pending;
        std::memcpy(c->frame + c->pending, pcm, take);
        // Marked whole before encoding, so that a refusal leaves it ready for the next call.
        c->pending = c->frameBytes;
        int ret = encodeFrame(c, c->frame, out, capacity, &written);
        if (ret != codec::OK) {
            *outLength = written;
            return ret;
        }
        c->pending = 0;
        pcm += take;
        length -= take;
    }
    while (length >= c->frameBytes) {
        int ret = encodeFrame(c, pcm, out, capacity, &written);
        if (ret != codec::OK) {
            // The frame that did not fit waits for the next call; the rest of this input is dropped.
            std::memcpy(c->frame, pcm, c->frameBytes);
            c->pending = c->frameBytes;
            *outLength = written;
            return ret;
        }
        pcm += c->frameBytes;
        length -= c->frameBytes;
    }
    // The held frame is done by now, so the remainder, shorter than a frame, starts the area
    // afresh.
    std::memcpy(c->frame, pcm, length);
    c->pending = length;
    *outLength = written;
    return codec::OK;
}

// Held PCM that never filled a frame is dropped.
int speexEncoderDestroy(SpeexFrameContext* c) {
    if (c == nullptr || c->state == nullptr) {
        delete c;
        return codec::ERROR_NO_CONTEXT;
    }
    speex_encoder_destroy(c->state);
    speex_bits_destroy(&c->bits);
    delete c;
    return codec::OK;
}

// The bit buffer is set up after the state, so a failed state init has just the context to free,
// while the later failure releases all three.
int speexDecoderCreate(SpeexFrameContext** context, int16_t type) {
    if (context == nullptr) {
        return codec::ERROR_NULL_HANDLE;
    }
    auto* c = new (std::nothrow) SpeexFrameContext;
    if (c == nullptr) {
        return codec::ERROR_NO_ENOUGH_BUFFER;
    }
    c->state = speex_decoder_init(modeFor(type));
    if (c->state == nullptr) {
        delete c;
        return codec::ERROR_CREATE_HANDLE;
    }
    speex_bits_init(&c->bits);
    int frameSamples = 0;
    if (speex_decoder_ctl(c->state, SPEEX_GET_FRAME_SIZE, &frameSamples) != 0 || frameSamples <= 0 ||
        frameSamples > MAX_FRAME_SAMPLES) {
        speex_decoder_destroy(c->state);
        speex_bits_destroy(&c->bits);
        delete c;
        return codec::ERROR_INVALID_PARAM;
    }
    c->frameBytes = frameSamples * 2;
    *context = c;
    return codec::OK;
}

// Reads the length byte, gathers that many bytes, decodes them to one frame of PCM and repeats. A
// frame cut off by the end of the input waits in the context, and the next call continues it at
// the byte where it stopped.
int speexDecode(SpeexFrameContext* c, const char* data, int length, char* out, int* outLength) {
    if (c == nullptr || c->state == nullptr) {
        return codec::ERROR_NO_CONTEXT;
    }
    if (outLength == nullptr || (length > 0 && data == nullptr) || length < 0) {
        return codec::ERROR_INVALID_PARAM;
    }
    int capacity = *outLength;
    // Six bytes or fewer in total are stored without being examined.
    if (c->pending + length <= DECODE_MIN_INPUT) {
        std::memcpy(c->frame + c->pending, data, length);
        c->pending += length;
        *outLength = 0;
        return codec::OK;
    }
    int produced = 0;
    for (;;) {
        // A length byte kept from an earlier call is not read again.
        if (c->pending == 0) {
            if (length == 0) {
                break;
            }
            c->frame[0] = *data++;
            --length;
            c->pending = 1;
        }
        // Read as signed, so 0x80 and above turn negative and are refused below: a frame has at
        // most 127 bytes.
        int frameLength = static_cast<signed char>(c->frame[0]);
        // For a length of 20 with 8 bytes held (the length byte and 7 more) this is 20 - 8 + 1 =
        // 13. It is 0 when a complete frame waits for output room.
        int missing = frameLength - c->pending + 1;
        if (frameLength <= 0 || missing < 0) {
            *outLength = produced;
            return codec::ERROR_INVALID_DATA;
        }
        if (length < missing) {
            break;
        }
        std::memcpy(c->frame + c->pending, data, missing);
        data += missing;
        length -= missing;
        c->pending += missing;
        // Checked before decoding, so a frame that does not fit is decoded once, by the next call.
        if (produced + c->frameBytes > capacity) {
            *outLength = produced;
            return codec::ERROR_NO_ENOUGH_BUFFER;
        }
        // Starts after the length byte, which is not part of the Speex data.
        speex_bits_read_from(&c->bits, c->frame + 1, frameLength);
        spx_int16_t samples[MAX_FRAME_SAMPLES];
        if (speex_decode_int(c->state, &c->bits, samples) != 0) {
            // The frame is dropped, so the next call does not meet it again.
            c->pending = 0;
            *outLength = produced;
            return codec::ERROR_INVALID_DATA;
        }
        std::memcpy(out + produced, samples, c->frameBytes);
        produced += c->frameBytes;
        c->pending = 0;
        if (length <= DECODE_MIN_INPUT) {
            break;
        }
    }
    // Holds either a frame still incomplete, at most 127 bytes with its length byte, or up to six
    // unread bytes, well within the area.
    std::memcpy(c->frame + c->pending, data, length);
    c->pending += length;
    *outLength = produced;
    return codec::OK;
}

int speexDecoderDestroy(SpeexFrameContext* c) {
    if (c == nullptr || c->state == nullptr) {
        delete c;
        return codec::ERROR_NO_CONTEXT;
    }
    speex_decoder_destroy(c->state);
    speex_bits_destroy(&c->bits);
    delete c;
    return codec::OK;
}

int speexFrameBytes(const SpeexFrameContext* c) { return c != nullptr ? c->frameBytes : 0; }

// For a decoder the count includes the length byte; for an encoder it is PCM bytes.
int speexPendingBytes(const SpeexFrameContext* c) { return c != nullptr ? c->pending : 0; }

}  // namespace xelu
