// Opus framing over libopus, and Ogg-Opus input over libogg: see opus_framing.h.
#include "opus_framing.h"

#include <cstring>
#include <new>

#include <ogg/ogg.h>
#include <opus/opus.h>

#include "codec_codes.h"

namespace xelu {

namespace {
// Turns PCM arriving in chunks of any size into length-prefixed Opus packets and back, and also
// decodes an Ogg-Opus stream. Each context carries the unfinished frame from one call to the next,
// so the chunks of a stream must pass in order through the same context. Encoding completes the
// held frame, codes whole frames straight from the input and holds the tail. Decoding follows the
// context's ogg flag, either through the length prefixes or through libogg's pages and packets,
// where the first header creates the decoder. When a frame fails midway, *outLength tells the
// bytes finished before it.
constexpr int PENDING_BYTES = 2560;
constexpr int PACKET_SCRATCH = 640;
constexpr int PREFIX_BYTES = 2;
// The decoder waits for more than this many bytes before it looks at a frame.
constexpr int DECODE_MIN_INPUT = 5;
// One 20 ms frame at the highest rate libopus decodes.
constexpr int MAX_FRAME_SAMPLES = 48000 / 50;
// 20 ms at 16 kHz (320 samples of 2 bytes); stands in an Ogg context until a stream header gives
// the real rate.
constexpr int OGG_DEFAULT_FRAME_BYTES = 640;

// Type 2 falls to 16 kHz here; the decoder branches off to Ogg before asking, so that applies to
// an encoder.
int rateFor(int16_t type) {
    switch (type) {
    case 0: return 8000;
    case 3: return 24000;
    default: return 16000;
    }
}
}  // namespace

// Between calls pendingBytes is below frameBytes, except after a frame failed to encode: then it
// equals frameBytes and the whole frame waits in pending. The largest frame, 960 bytes at 24 kHz,
// fits the area.
struct OpusEncoderContext {
    OpusEncoder* encoder = nullptr;
    int frameBytes = 0;
    char pending[PENDING_BYTES];
    int pendingBytes = 0;
};

// Serves both inputs. Framed input uses decoder and pending; Ogg input uses the libogg state and
// the stream flags, and its decoder stays null until a header is accepted.
struct OpusDecoderContext {
    OpusDecoder* decoder = nullptr;
    int frameBytes = 0;
    // The current frame's 2-byte length, then its bytes.
    unsigned char pending[PENDING_BYTES];
    // Counts the two prefix bytes too, so a complete 40-byte packet stands at 42.
    int pendingBytes = 0;
    bool ogg = false;
    ogg_sync_state sync;
    ogg_page page;
    ogg_packet packet;
    ogg_stream_state stream;
    int64_t granule = 0;
    // 0 until a header is accepted, 1 after it, 2 after the comment packet, then one more for each
    // decoded packet.
    int64_t packetCount = 0;
    // Serial number of the stream whose header was accepted last; packets from pages with another
    // serial are skipped.
    int serial = -1;
    bool streamOpen = false;
    bool commentSeen = false;
    bool endOfStream = false;
    // libogg's stream state is set up with the first page's serial, so until then it must not be
    // cleared or reset.
    bool streamInitialised = false;
};

namespace {

// Codes one frame of frameBytes and appends it after its length, high byte first. At 16000 bit/s a
// 20 ms packet has 40 bytes: 0x00 0x28 is written, then the packet, and *written grows by 42. On
// failure neither out nor *written changes.
int encodeFrame(OpusEncoderContext* c, const char* pcm, char* out, int capacity, int* written) {
    opus_int16 samples[MAX_FRAME_SAMPLES];
    // Copied into an opus_int16 array because pcm may start at any byte address.
    std::memcpy(samples, pcm, c->frameBytes);
    unsigned char packet[PACKET_SCRATCH];
    int n = opus_encode(c->encoder, samples, c->frameBytes / 2, packet, PACKET_SCRATCH);
    if (n < 0) {
        return codec::ERROR_INVALID_DATA;
    }
    if (*written + n + PREFIX_BYTES > capacity) {
        return codec::ERROR_NO_ENOUGH_BUFFER;
    }
    out[*written] = static_cast<char>((n >> 8) & 0xFF);
    out[*written + 1] = static_cast<char>(n & 0xFF);
    std::memcpy(out + *written + PREFIX_BYTES, packet, n);
    *written += n + PREFIX_BYTES;
    return codec::OK;
}

}  // namespace

// *context is set on success alone; each failure frees what was allocated and leaves the caller's
// pointer as it was.
int opusEncoderCreate(OpusEncoderContext** context, int16_t type) {
    if (context == nullptr) {
        return codec::ERROR_NULL_HANDLE;
    }
    auto* c = new (std::nothrow) OpusEncoderContext;
    if (c == nullptr) {
        return codec::ERROR_NO_ENOUGH_BUFFER;
    }
    int rate = rateFor(type);
    int error = OPUS_OK;
    c->encoder = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
    if (c->encoder == nullptr || error != OPUS_OK) {
        delete c;
        return codec::ERROR_CREATE_HANDLE;
    }
    opus_encoder_ctl(c->encoder, OPUS_SET_COMPLEXITY(7));
    opus_encoder_ctl(c->encoder, OPUS_SET_BANDWIDTH(OPUS_AUTO));
    // Constant bit rate: the packet size follows from the bit rate, not from the sound.
    opus_encoder_ctl(c->encoder, OPUS_SET_VBR(0));
    opus_encoder_ctl(c->encoder, OPUS_SET_VBR_CONSTRAINT(0));
    // 50 frames a second, 2 bytes a sample: 8 kHz gives 320 bytes, 16 kHz 640, 24 kHz 960.
    c->frameBytes = rate / 50 * 2;
    *context = c;
    return codec::OK;
}

// With 640-byte frames, 100 bytes pending and 1500 new ones, 540 complete the held frame, the next
// 640 are coded straight from pcm and 320 are left pending. An empty call is valid too: it retries
// a whole frame held back by an earlier failure.
int opusEncode(OpusEncoderContext* c, const char* pcm, int length, char* out, int* outLength, int16_t bitRate) {
    if (c == nullptr || c->encoder == nullptr) {
        return codec::ERROR_NO_CONTEXT;
    }
    if (outLength == nullptr || (length > 0 && pcm == nullptr) || length < 0) {
        return codec::ERROR_INVALID_PARAM;
    }
    int capacity = *outLength;
    if (opus_encoder_ctl(c->encoder, OPUS_SET_BITRATE(static_cast<opus_int32>(bitRate))) != OPUS_OK) {
        return codec::ERROR_INVALID_PARAM;
    }
    // Still short of a frame: the bytes are added to those held and nothing is written.
    if (c->pendingBytes + length < c->frameBytes) {
        std::memcpy(c->pending + c->pendingBytes, pcm, length);
        c->pendingBytes += length;
        *outLength = 0;
        return codec::OK;
    }
    int written = 0;
    if (c->pendingBytes > 0) {
        // Zero when a whole frame is waiting from a failed call; it is then coded again before any
        // new input.
        int take = c->frameBytes - c->pendingBytes;
        std::memcpy(c->pending + c->pendingBytes, pcm, take);
        // Set before encoding, so that if the frame fails it stays whole for the next call.
        c->pendingBytes = c->frameBytes;
        int ret = encodeFrame(c, c->pending, out, capacity, &written);
        if (ret != codec::OK) {
            *outLength = written;
            return ret;
        }
        c->pendingBytes = 0;
        pcm += take;
        length -= take;
    }
    while (length >= c->frameBytes) {
        int ret = encodeFrame(c, pcm, out, capacity, &written);
        if (ret != codec::OK) {
            // The frame that did not fit waits for the next call; the rest of this input is dropped.
            std::memcpy(c->pending, pcm, c->frameBytes);
            c->pendingBytes = c->frameBytes;
            *outLength = written;
            return ret;
        }
        pcm += c->frameBytes;
        length -= c->frameBytes;
    }
    // Less than one frame is left and the held frame has been coded, so the tail starts at the
    // first byte of pending.
    std::memcpy(c->pending, pcm, length);
    c->pendingBytes = length;
    *outLength = written;
    return codec::OK;
}

// PCM still pending is discarded, not coded as a short frame.
int opusEncoderDestroy(OpusEncoderContext* c) {
    if (c == nullptr || c->encoder == nullptr) {
        delete c;
        return codec::ERROR_NO_CONTEXT;
    }
    opus_encoder_destroy(c->encoder);
    delete c;
    return codec::OK;
}

int opusEncoderFrameBytes(const OpusEncoderContext* c) { return c != nullptr ? c->frameBytes : 0; }

// Subtracted from opusEncoderFrameBytes this gives the bytes that would complete the held frame;
// the result is 0 when a failed frame is waiting.
int opusEncoderPendingBytes(const OpusEncoderContext* c) { return c != nullptr ? c->pendingBytes : 0; }

int opusDecoderCreate(OpusDecoderContext** context, int16_t type) {
    if (context == nullptr) {
        return codec::ERROR_NULL_HANDLE;
    }
    auto* c = new (std::nothrow) OpusDecoderContext;
    if (c == nullptr) {
        return codec::ERROR_NO_ENOUGH_BUFFER;
    }
    // The rate is not known yet, so no decoder is made; decodeOgg creates it from the stream's
    // header.
    if (type == OPUS_TYPE_OGG) {
        c->ogg = true;
        c->frameBytes = OGG_DEFAULT_FRAME_BYTES;
        ogg_sync_init(&c->sync);
        *context = c;
        return codec::OK;
    }
    int rate = rateFor(type);
    int error = OPUS_OK;
    c->decoder = opus_decoder_create(rate, 1, &error);
    if (c->decoder == nullptr || error != OPUS_OK) {
        delete c;
        return codec::ERROR_CREATE_HANDLE;
    }
    c->frameBytes = rate / 50 * 2;
    *context = c;
    return codec::OK;
}

namespace {

// Runs prefix by prefix: completes the two length bytes, then the packet they announce, decodes it
// and starts over. Whatever is incomplete when the input runs out stays in pending and is
// continued by the next call, so a frame may be split at any byte, even inside its prefix.
int decodeFramed(OpusDecoderContext* c, const char* input, int length, char* out, int* outLength) {
    const auto* data = reinterpret_cast<const unsigned char*>(input);
    int capacity = *outLength;
    // Too little to look at: five bytes or fewer in total are stored unread.
    if (c->pendingBytes + length <= DECODE_MIN_INPUT) {
        std::memcpy(c->pending + c->pendingBytes, data, length);
        c->pendingBytes += length;
        *outLength = 0;
        return codec::OK;
    }
    int produced = 0;
    for (;;) {
        // Takes from the input just what the prefix lacks; a prefix stored by an earlier call is
        // left alone.
        while (c->pendingBytes < PREFIX_BYTES && length > 0) {
            c->pending[c->pendingBytes++] = *data++;
            --length;
        }
        if (c->pendingBytes < PREFIX_BYTES) {
            break;
        }
        int packetLength = (c->pending[0] << 8) | c->pending[1];
        // A length no Opus packet can have is refused before a byte of it is copied.
        if (packetLength == 0 || packetLength > codec::OPUS_MAX_PACKET) {
            *outLength = produced;
            return codec::ERROR_INVALID_DATA;
        }
        // Bytes of the packet not yet held. For a length of 40 with 12 bytes pending (the prefix
        // and 10 of the packet) that is 40 - 12 + 2 = 30. It is 0 for a complete packet held back
        // by a full output, which then goes on without new input.
        int missing = packetLength - c->pendingBytes + PREFIX_BYTES;
        if (missing < 0) {
            *outLength = produced;
            return codec::ERROR_INVALID_DATA;
        }
        if (length < missing) {
            break;
        }
        std::memcpy(c->pending + c->pendingBytes, data, missing);
        data += missing;
        length -= missing;
        c->pendingBytes += missing;
        // Checked before decoding, so a frame that does not fit is decoded once, by the next call.
        if (produced + c->frameBytes > capacity) {
            *outLength = produced;
            return codec::ERROR_NO_ENOUGH_BUFFER;
        }
        opus_int16 samples[MAX_FRAME_SAMPLES];
        // frameBytes / 2 is the room in samples: a packet lasting longer than 20 ms does not fit
        // and comes back as an error. n counts samples, hence n * 2 bytes below.
        int n = opus_decode(c->decoder, c->pending + PREFIX_BYTES, packetLength, samples, c->frameBytes / 2, 0);
        // Cleared before the result is checked, so a packet that cannot be decoded is not tried
        // again.
        c->pendingBytes = 0;
        if (n <= 0) {
            *outLength = produced;
            return codec::ERROR_INVALID_DATA;
        }
        std::memcpy(out + produced, samples, n * 2);
        produced += n * 2;
        if (length <= DECODE_MIN_INPUT) {
            break;
        }
    }
    // The loop ends with either a packet that is still incomplete, at most 1276 bytes with its
    // prefix, or up to five unread bytes, so what is left fits the area while these limits hold.
    if (c->pendingBytes + length > PENDING_BYTES) {
        *outLength = produced;
        return codec::ERROR_NO_ENOUGH_BUFFER;
    }
    std::memcpy(c->pending + c->pendingBytes, data, length);
    c->pendingBytes += length;
    *outLength = produced;
    return codec::OK;
}

uint16_t readLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Ogg-Opus headers are little-endian, unlike the big-endian frame prefix: 80 BB 00 00 reads as
// 48000. Each byte is widened before its shift so that the top one cannot run into an int's sign
// bit.
uint32_t readLe32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The identification header of an Ogg-Opus stream; gives its input sample rate.
bool parseOpusHead(const unsigned char* p, long n, uint32_t* inputRate) {
    // Byte 18, the mapping family, is read below, so at least 19 bytes are needed.
    if (n <= 18 || std::memcmp(p, "OpusHead", 8) != 0) {
        return false;
    }
    int version = p[8];
    int channels = p[9];
    if (version >= 16 || channels == 0) {
        return false;
    }
    *inputRate = readLe32(p + 12);
    (void)readLe16(p + 10);  // pre-skip
    int family = p[18];
    long end = 19;
    // Family 0 carries no mapping table: the header ends after 19 bytes and describes mono or
    // stereo.
    if (family == 0) {
        if (channels > 2) {
            return false;
        }
    } else {
        // Other families add a stream count, a coupled count and one byte per channel: six
        // channels need 27 bytes.
        if (n < 21 + channels) {
            return false;
        }
        int streams = p[19];
        int coupled = p[20];
        if (streams == 0 || coupled > streams || streams + coupled > 255) {
            return false;
        }
        for (int i = 0; i < channels; ++i) {
            int m = p[21 + i];
            if (m != 255 && m > streams + coupled) {
                return false;
            }
        }
        end = 21 + channels;
    }
    // Up to version 1 the header must end exactly where its fields do; later versions may append
    // more.
    return version > 1 || n == end;
}

// The header and comment packets must each end their page.
bool endsPage(OpusDecoderContext* c) {
    // Peeking with a null packet takes nothing out; a non-zero answer means another packet, or a
    // gap, follows.
    if (ogg_stream_packetpeek(&c->stream, nullptr) != 0) {
        return false;
    }
    // Byte 26 of a page header counts the segments and their sizes start at byte 27. A last size
    // of 255 means the packet goes on in the next page; with three segments that is byte 29.
    int segments = c->page.header[26];
    return segments == 0 || c->page.header[27 + segments - 1] != 255;
}

// Input goes into libogg's buffer, whole pages come out of it, and each page yields packets:
// header, comment, then audio. Page and packet boundaries need not match the chunks, since libogg
// keeps the incomplete parts between calls.
int decodeOgg(OpusDecoderContext* c, const char* data, int length, char* out, int* outLength) {
    int capacity = *outLength;
    *outLength = 0;
    if (length > 0) {
        char* buffer = ogg_sync_buffer(&c->sync, length);
        if (buffer == nullptr) {
            return codec::ERROR_NO_ENOUGH_BUFFER;
        }
        std::memcpy(buffer, data, length);
        ogg_sync_wrote(&c->sync, length);
    }
    int produced = 0;
    while (ogg_sync_pageout(&c->sync, &c->page) == 1) {
        int pageSerial = ogg_page_serialno(&c->page);
        if (!c->streamInitialised) {
            ogg_stream_init(&c->stream, pageSerial);
            c->streamInitialised = true;
        } else if (c->stream.serialno != pageSerial) {
            // Another logical stream's page: the reset drops the partial packet of the previous
            // one and makes pagein accept the new serial.
            ogg_stream_reset_serialno(&c->stream, pageSerial);
        }
        ogg_stream_pagein(&c->stream, &c->page);
        c->granule = ogg_page_granulepos(&c->page);
        while (ogg_stream_packetout(&c->stream, &c->packet) == 1) {
            const ogg_packet& p = c->packet;
            bool isHead = p.b_o_s && p.bytes > 7 && std::memcmp(p.packet, "OpusHead", 8) == 0;
            // A header counts when no stream is open or when the open one is past its comment
            // packet, which lets streams follow one another in the same input.
            if (isHead && (!c->streamOpen || c->commentSeen)) {
                if (c->packetCount > 0 && c->serial == pageSerial) {
                    *outLength = produced;
                    return codec::ERROR_OGG_STREAM;
                }
                uint32_t rate = 0;
                if (!parseOpusHead(p.packet, p.bytes, &rate)) {
                    *outLength = produced;
                    return codec::ERROR_OGG_HEADER;
                }
                // A following stream reuses the decoder, so the output keeps the rate of the first
                // header.
                if (c->decoder == nullptr) {
                    int error = OPUS_OK;
                    OpusDecoder* decoder = opus_decoder_create(static_cast<opus_int32>(rate), 1, &error);
                    if (decoder == nullptr || error != OPUS_OK) {
                        *outLength = produced;
                        return codec::ERROR_CREATE_HANDLE;
                    }
                    c->decoder = decoder;
                    // A 48 kHz header gives 1920 bytes, 960 samples, which exactly fills the
                    // samples array below.
                    c->frameBytes = static_cast<int>(rate) / 50 * 2;
                }
                c->serial = pageSerial;
                c->streamOpen = true;
                c->commentSeen = false;
                c->endOfStream = false;
                // Stays 0 until the page check has passed, so a header refused there does not
                // count as seen.
                c->packetCount = 0;
                if (!endsPage(c)) {
                    *outLength = produced;
                    return codec::ERROR_OGG_STREAM;
                }
                c->packetCount = 1;
                continue;
            }
            if (!c->streamOpen || c->serial != pageSerial) {
                // The packets of this page belong to no accepted stream; they are drained so that
                // none is left for the next page.
                while (ogg_stream_packetout(&c->stream, &c->packet) == 1) {
                }
                break;
            }
            // The second packet holds comments, not audio, and is passed over without decoding.
            if (!c->commentSeen) {
                c->commentSeen = true;
                if (!endsPage(c)) {
                    *outLength = produced;
                    return codec::ERROR_OGG_STREAM;
                }
                c->packetCount = 2;
                continue;
            }
            // The last packet still carries audio, so it is decoded first; the stream is closed
            // after its page.
            if (p.e_o_s) {
                c->endOfStream = true;
            }
            opus_int16 samples[MAX_FRAME_SAMPLES];
            int n = opus_decode(c->decoder, p.packet, static_cast<opus_int32>(p.bytes), samples, c->frameBytes / 2, 0);
            if (n < 0) {
                *outLength = produced;
                return codec::ERROR_OGG_STREAM;
            }
            if (produced + n * 2 > capacity) {
                *outLength = produced;
                return codec::ERROR_NO_ENOUGH_BUFFER;
            }
            std::memcpy(out + produced, samples, n * 2);
            produced += n * 2;
            ++c->packetCount;
        }
        if (c->endOfStream) {
            // Packets after the end are skipped until a new header opens a stream.
            c->streamOpen = false;
        }
    }
    // No header accepted so far. Once one has been, a call that yields no audio returns OK with a
    // length of 0.
    if (c->packetCount == 0) {
        return codec::NEED_MORE_INPUT;
    }
    *outLength = produced;
    return codec::OK;
}

}  // namespace

int opusDecode(OpusDecoderContext* c, const char* data, int length, char* out, int* outLength) {
    // A missing decoder is normal for Ogg input, where the header has yet to arrive.
    if (c == nullptr || (!c->ogg && c->decoder == nullptr)) {
        return codec::ERROR_NO_CONTEXT;
    }
    if (outLength == nullptr || (length > 0 && data == nullptr) || length < 0) {
        return codec::ERROR_INVALID_PARAM;
    }
    return c->ogg ? decodeOgg(c, data, length, out, outLength) : decodeFramed(c, data, length, out, outLength);
}

int opusDecoderDestroy(OpusDecoderContext* c) {
    if (c == nullptr) {
        return codec::ERROR_NO_CONTEXT;
    }
    if (c->ogg) {
        // A context destroyed before its first page has no stream state to clear, whereas the sync
        // state exists from creation.
        if (c->streamInitialised) {
            ogg_stream_clear(&c->stream);
        }
        ogg_sync_clear(&c->sync);
    }
    // An Ogg context that saw no header has no decoder and is still destroyed with OK.
    if (c->decoder != nullptr) {
        opus_decoder_destroy(c->decoder);
    } else if (!c->ogg) {
        delete c;
        return codec::ERROR_NO_CONTEXT;
    }
    delete c;
    return codec::OK;
}

// For Ogg input this may change once the first header has been read, so a value fetched before
// decoding may be out of date.
int opusDecoderFrameBytes(const OpusDecoderContext* c) { return c != nullptr ? c->frameBytes : 0; }

}  // namespace xelu
