// Speex and Opus framing: frame cutting and pending remainder, capacity, bad length prefixes, split input,
// and bit-exactness against direct libspeex/libopus calls on the same packets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <opus/opus.h>
#include <speex/speex.h>

#include "codec_codes.h"
#include "codec_signal.h"
#include "opus_codec.h"
#include "speex_codec.h"

namespace xelu {
namespace {

using codec_test::makePcm;

// Feeds the whole of pcm in one call and returns the packets it completed; a tail shorter than a
// frame stays in c, so repeated calls continue the same stream. param is the Speex quality or the
// Opus bit rate, depending on the codec behind c. The check is EXPECT because ASSERT cannot be
// used in a function that returns a value.
std::vector<char> encodeAll(AudioCodec* c, const std::vector<char>& pcm, int param) {
    std::vector<char> out(pcm.size() + 4096);
    int n = static_cast<int>(out.size());
    EXPECT_EQ(codec::OK, c->encode(pcm.data(), static_cast<int>(pcm.size()), out.data(), &n, param));
    out.resize(n);
    return out;
}

// Decodes into a fixed area of 512000 bytes, room for 800 wideband frames of 640 bytes. The result
// must be OK even when the input is empty or stops inside a packet, which the split tests below
// rely on.
std::vector<char> decodeAll(AudioCodec* c, const char* data, int length) {
    std::vector<char> out(512000);
    int n = static_cast<int>(out.size());
    EXPECT_EQ(codec::OK, c->decode(data, length, out.data(), &n));
    out.resize(n);
    return out;
}

// Splits our Speex framing into its packets.
std::vector<std::vector<char>> speexPackets(const std::vector<char>& s) {
    std::vector<std::vector<char>> packets;
    size_t i = 0;
    while (i < s.size()) {
        // Read as unsigned so that a length of 128 or more does not turn negative where char is
        // signed. A byte of 0x46 gives 70 and moves i on by 71.
        int n = static_cast<unsigned char>(s[i]);
        packets.emplace_back(s.begin() + i + 1, s.begin() + i + 1 + n);
        i += 1 + n;
    }
    // Holds only if the last packet ends exactly at the end of the stream; the input must be made
    // of whole packets.
    EXPECT_EQ(i, s.size());
    return packets;
}

std::vector<std::vector<unsigned char>> opusPackets(const std::vector<char>& s) {
    std::vector<std::vector<unsigned char>> packets;
    size_t i = 0;
    while (i + 2 <= s.size()) {
        // Big-endian length: 0x00 0x3C gives 60, so the next prefix starts 62 bytes further on.
        int n = (static_cast<unsigned char>(s[i]) << 8) | static_cast<unsigned char>(s[i + 1]);
        packets.emplace_back(s.begin() + i + 2, s.begin() + i + 2 + n);
        i += 2 + n;
    }
    // A lone trailing byte ends the loop above and shows up here as a mismatch.
    EXPECT_EQ(i, s.size());
    return packets;
}

// A wideband frame is 320 samples, or 640 bytes. The first call brings 100 bytes and yields
// nothing, the second brings the missing 540 and yields one packet.
TEST(SpeexCodecTest, PendingRemainderCompletesTheFirstWidebandFrame) {
    android::StrongRef<SpeexCodec> c(new SpeexCodec);
    ASSERT_EQ(0, c->createEncoder(1));
    auto pcm = makePcm(320, 16000);
    char out[1024];
    int n = sizeof(out);
    ASSERT_EQ(0, c->encode(pcm.data(), 100, out, &n, 10));
    EXPECT_EQ(0, n);
    // n is both capacity and result, so it is restored before the next call; the first call left 0
    // in it, which would now mean an area without room.
    n = sizeof(out);
    ASSERT_EQ(0, c->encode(pcm.data() + 100, 540, out, &n, 10));
    ASSERT_GT(n, 1);
    EXPECT_EQ(n, 1 + static_cast<unsigned char>(out[0])) << "exactly one frame: its length byte and payload";
    // A second whole frame now comes out alone: nothing was left pending.
    n = sizeof(out);
    ASSERT_EQ(0, c->encode(pcm.data(), 640, out, &n, 10));
    EXPECT_EQ(n, 1 + static_cast<unsigned char>(out[0]));
}

// At 16 kHz a 20 ms frame is 640 bytes, so 1300 bytes make two frames and leave 1300 - 1280 = 20.
TEST(OpusCodecTest, TwoFramesFrom1300BytesAndTwentyKept) {
    android::StrongRef<OpusCodec> c(new OpusCodec);
    ASSERT_EQ(0, c->createEncoder(1));
    auto pcm = makePcm(650, 16000);
    char out[2048];
    int n = sizeof(out);
    ASSERT_EQ(0, c->encode(pcm.data(), 1300, out, &n, 24000));
    auto packets = opusPackets(std::vector<char>(out, out + n));
    ASSERT_EQ(2u, packets.size());
    // 20 kept: 620 more complete a third frame exactly.
    n = sizeof(out);
    // 20 + 619 = 639 bytes, one short of a frame. Half a sample is still missing, so the remainder
    // has to be kept by bytes, not by samples.
    ASSERT_EQ(0, c->encode(pcm.data(), 619, out, &n, 24000));
    EXPECT_EQ(0, n);
    n = sizeof(out);
    ASSERT_EQ(0, c->encode(pcm.data(), 1, out, &n, 24000));
    EXPECT_EQ(1u, opusPackets(std::vector<char>(out, out + n)).size());
}

// A capacity error still uses up the PCM passed in: the frame stays in the context, so a caller
// must retry with more room and not send the same samples again.
TEST(AudioCodecTest, OutputSmallerThanOneFrameGives10117AndNothing) {
    android::StrongRef<AudioCodec> codecs[] = {new SpeexCodec, new OpusCodec};
    // Matched to codecs by index: quality 10 for Speex, 24000 bit/s for Opus.
    int params[] = {10, 24000};
    for (int k = 0; k < 2; ++k) {
        AudioCodec* c = codecs[k].get();
        ASSERT_EQ(0, c->createEncoder(1));
        auto pcm = makePcm(320, 16000);
        char out[8];
        int n = sizeof(out);
        EXPECT_EQ(codec::ERROR_NO_ENOUGH_BUFFER, c->encode(pcm.data(), 640, out, &n, params[k])) << k;
        EXPECT_EQ(0, n) << k;
        // The frame that did not fit is encoded by the next call.
        char big[1024];
        n = sizeof(big);
        // Length 0 adds no PCM, so the output can only come from the frame already waiting.
        EXPECT_EQ(0, c->encode(pcm.data(), 0, big, &n, params[k])) << k;
        EXPECT_GT(n, 0) << k << ": the kept frame comes out of the next call";
    }
}

TEST(AudioCodecTest, CreateTwiceKeepsTheFirstContextAndType) {
    android::StrongRef<SpeexCodec> s(new SpeexCodec);
    ASSERT_EQ(0, s->createEncoder(1));
    // Returns success yet leaves the first encoder in place, type included, so the narrowband mode
    // asked for here is ignored.
    ASSERT_EQ(0, s->createEncoder(0));
    EXPECT_EQ(1, s->encoderType());
    auto pcm = makePcm(320, 16000);
    char out[512];
    int n = sizeof(out);
    // 320 bytes would be a whole narrowband frame (160 samples) but are only half a wideband one,
    // so empty output proves which mode is active.
    ASSERT_EQ(0, s->encode(pcm.data(), 320, out, &n, 10));
    EXPECT_EQ(0, n) << "still the wideband frame of 640 bytes";
    EXPECT_EQ(0, s->destroyEncoder());
    EXPECT_EQ(codec::ERROR_NO_CONTEXT, s->destroyEncoder());
    n = sizeof(out);
    EXPECT_EQ(codec::ERROR_NO_CONTEXT, s->encode(pcm.data(), 320, out, &n, 10));
}

// Bad length prefixes from the service: each ends in 10109, the frames before it are delivered, and the
// bad prefix stays pending so later input fails the same way (nothing is read or written past a buffer).
struct BadPrefixCase {
    const char* name;
    // Chooses the codec and with it the prefix width: two bytes for Opus, one for Speex.
    bool opus;
    // The bad length followed by a few filler bytes, appended right after the good packets.
    std::vector<unsigned char> prefix;
};

TEST(AudioCodecTest, BadLengthPrefixGives10109AfterTheGoodFrames) {
    // 0x04FC is 1276, one above the 1275 bytes an Opus frame can have at most. The Speex byte 0xFF
    // is 255 unsigned or -1 signed and must be refused in either reading.
    const BadPrefixCase cases[] = {
        {"opus length 0", true, {0x00, 0x00, 1, 2, 3, 4}},    {"opus length 0xFFFF", true, {0xFF, 0xFF, 1, 2, 3, 4}},
        {"opus length 1276", true, {0x04, 0xFC, 1, 2, 3, 4}}, {"speex length 0", false, {0x00, 1, 2, 3, 4, 5, 6}},
        {"speex length -1", false, {0xFF, 1, 2, 3, 4, 5, 6}},
    };
    for (const auto& tc : cases) {
        android::StrongRef<AudioCodec> c(tc.opus ? static_cast<AudioCodec*>(new OpusCodec)
                                                 : static_cast<AudioCodec*>(new SpeexCodec));
        ASSERT_EQ(0, c->createEncoder(1));
        ASSERT_EQ(0, c->createDecoder(1));
        // 640 samples are two wideband frames, hence the 1280 bytes of PCM expected below.
        auto pcm = makePcm(640, 16000);
        auto good = encodeAll(c.get(), pcm, tc.opus ? 24000 : 10);
        std::vector<char> stream(good);
        stream.insert(stream.end(), tc.prefix.begin(), tc.prefix.end());
        // Plenty of bytes after the prefix: a decoder trusting it would copy them past its pending area.
        stream.insert(stream.end(), 70000, '\x55');
        std::vector<char> out(512000, 0);
        int n = static_cast<int>(out.size());
        EXPECT_EQ(codec::ERROR_INVALID_DATA, c->decode(stream.data(), static_cast<int>(stream.size()), out.data(), &n))
            << tc.name;
        EXPECT_EQ(1280, n) << tc.name << ": the two good frames are delivered";
        n = static_cast<int>(out.size());
        // Even valid packets fail now, as they queue up behind the bad prefix, which is met first
        // again.
        EXPECT_EQ(codec::ERROR_INVALID_DATA, c->decode(good.data(), static_cast<int>(good.size()), out.data(), &n))
            << tc.name << ": the bad prefix stays";
        EXPECT_EQ(0, n) << tc.name;
    }
}

TEST(SpeexCodecTest, SplitAtEveryByteDecodesLikeWhole) {
    android::StrongRef<SpeexCodec> c(new SpeexCodec);
    ASSERT_EQ(0, c->createEncoder(1));
    auto stream = encodeAll(c.get(), makePcm(320 * 6, 16000), 10);
    android::StrongRef<SpeexCodec> whole(new SpeexCodec);
    ASSERT_EQ(0, whole->createDecoder(1));
    auto expected = decodeAll(whole.get(), stream.data(), static_cast<int>(stream.size()));
    ASSERT_EQ(640u * 6, expected.size());
    // Both ends are included: cut 0 gives the first call nothing, cut == size gives the second
    // call nothing. In between, the cut falls right after a length byte or inside a payload.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        // A new decoder for each cut, since Speex predicts from earlier frames and leftover state
        // would change the output.
        android::StrongRef<SpeexCodec> d(new SpeexCodec);
        ASSERT_EQ(0, d->createDecoder(1));
        auto a = decodeAll(d.get(), stream.data(), static_cast<int>(cut));
        auto b = decodeAll(d.get(), stream.data() + cut, static_cast<int>(stream.size() - cut));
        a.insert(a.end(), b.begin(), b.end());
        ASSERT_EQ(expected, a) << "cut at " << cut;
    }
}

// The length has two bytes here, so some cuts separate its high byte from its low byte and the
// decoder must wait before it can know the packet size.
TEST(OpusCodecTest, SplitAtEveryByteDecodesLikeWhole) {
    android::StrongRef<OpusCodec> c(new OpusCodec);
    ASSERT_EQ(0, c->createEncoder(1));
    auto stream = encodeAll(c.get(), makePcm(320 * 5, 16000), 24000);
    android::StrongRef<OpusCodec> whole(new OpusCodec);
    ASSERT_EQ(0, whole->createDecoder(1));
    auto expected = decodeAll(whole.get(), stream.data(), static_cast<int>(stream.size()));
    ASSERT_EQ(640u * 5, expected.size());
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        android::StrongRef<OpusCodec> d(new OpusCodec);
        ASSERT_EQ(0, d->createDecoder(1));
        auto a = decodeAll(d.get(), stream.data(), static_cast<int>(cut));
        auto b = decodeAll(d.get(), stream.data() + cut, static_cast<int>(stream.size() - cut));
        a.insert(a.end(), b.begin(), b.end());
        ASSERT_EQ(expected, a) << "cut at " << cut;
    }
}

// Our framing carries exactly what libspeex makes of the same PCM, and decodes exactly as libspeex does.
TEST(SpeexCodecTest, BitExactWithDirectLibspeex) {
    for (int type : {0, 1}) {
        const SpeexMode* mode = type != 0 ? &speex_wb_mode : &speex_nb_mode;
        int frameSamples = type != 0 ? 320 : 160;
        auto pcm = makePcm(frameSamples * 25, type != 0 ? 16000 : 8000);
        android::StrongRef<SpeexCodec> c(new SpeexCodec);
        ASSERT_EQ(0, c->createEncoder(type));
        ASSERT_EQ(0, c->createDecoder(type));
        // In uneven pieces, so the pending remainder is used.
        std::vector<char> stream;
        for (size_t at = 0; at < pcm.size();) {
            // 333 is odd and divides no frame size, so pieces end inside samples. In wideband the
            // first piece yields nothing and the second makes 666 bytes, one packet with 26 left;
            // after 48 pieces 624 bytes wait, and the final 16 complete frame 25.
            size_t piece = std::min<size_t>(pcm.size() - at, 333);
            std::vector<char> part(pcm.begin() + at, pcm.begin() + at + piece);
            auto e = encodeAll(c.get(), part, 8);
            stream.insert(stream.end(), e.begin(), e.end());
            at += piece;
        }
        auto packets = speexPackets(stream);
        ASSERT_EQ(25u, packets.size());

        void* enc = speex_encoder_init(mode);
        void* dec = speex_decoder_init(mode);
        SpeexBits bits;
        speex_bits_init(&bits);
        // Must equal the quality given to encodeAll above, otherwise the packets differ.
        int q = 8;
        speex_encoder_ctl(enc, SPEEX_SET_QUALITY, &q);
        std::vector<char> direct;
        for (int f = 0; f < 25; ++f) {
            std::vector<spx_int16_t> in(frameSamples);
            std::memcpy(in.data(), pcm.data() + f * frameSamples * 2, frameSamples * 2);
            // Empties the bit buffer, which still holds the packet read for the previous frame;
            // otherwise the new frame would be appended to it.
            speex_bits_reset(&bits);
            speex_encode_int(enc, in.data(), &bits);
            char buf[200];
            int n = speex_bits_write(&bits, buf, sizeof(buf));
            ASSERT_EQ(std::vector<char>(buf, buf + n), packets[f]) << "type " << type << " frame " << f;
            speex_bits_read_from(&bits, packets[f].data(), static_cast<int>(packets[f].size()));
            std::vector<spx_int16_t> outFrame(frameSamples);
            ASSERT_EQ(0, speex_decode_int(dec, &bits, outFrame.data()));
            direct.insert(direct.end(), reinterpret_cast<char*>(outFrame.data()),
                          reinterpret_cast<char*>(outFrame.data()) + frameSamples * 2);
        }
        speex_bits_destroy(&bits);
        speex_encoder_destroy(enc);
        speex_decoder_destroy(dec);
        // The decoder in c has seen no data yet, so it starts from the same state as dec did.
        EXPECT_EQ(direct, decodeAll(c.get(), stream.data(), static_cast<int>(stream.size()))) << "type " << type;
    }
}

TEST(OpusCodecTest, BitExactWithDirectLibopus) {
    struct Row {
        int type;
        int rate;
        int bitRate;
    };
    // Type 0 runs at 8 kHz, 1 at 16 kHz and 3 at 24 kHz, giving frames of 160, 320 and 480
    // samples.
    for (Row row : {Row{0, 8000, 16000}, Row{1, 16000, 24000}, Row{3, 24000, 24000}}) {
        int frameSamples = row.rate / 50;
        auto pcm = makePcm(frameSamples * 20, row.rate);
        android::StrongRef<OpusCodec> c(new OpusCodec);
        ASSERT_EQ(0, c->createEncoder(row.type));
        ASSERT_EQ(0, c->createDecoder(row.type));
        std::vector<char> stream;
        for (size_t at = 0; at < pcm.size();) {
            // At 16 kHz the first 777 bytes give one packet and leave 137; the fifth piece brings
            // the total to 3885 and yields two packets at once (six frames are 3840 bytes).
            size_t piece = std::min<size_t>(pcm.size() - at, 777);
            auto e = encodeAll(c.get(), std::vector<char>(pcm.begin() + at, pcm.begin() + at + piece), row.bitRate);
            stream.insert(stream.end(), e.begin(), e.end());
            at += piece;
        }
        auto packets = opusPackets(stream);
        ASSERT_EQ(20u, packets.size());

        int err = 0;
        OpusEncoder* enc = opus_encoder_create(row.rate, 1, OPUS_APPLICATION_VOIP, &err);
        OpusDecoder* dec = opus_decoder_create(row.rate, 1, &err);
        // These settings have to match what OpusCodec uses, because they influence the encoded
        // bytes; a change there must be made here too. With VBR off the packet size is fixed:
        // 16000 bit/s gives 16000 / 50 / 8 = 40 bytes per frame.
        opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(7));
        opus_encoder_ctl(enc, OPUS_SET_BANDWIDTH(OPUS_AUTO));
        opus_encoder_ctl(enc, OPUS_SET_VBR(0));
        opus_encoder_ctl(enc, OPUS_SET_VBR_CONSTRAINT(0));
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(row.bitRate));
        std::vector<char> direct;
        for (int f = 0; f < 20; ++f) {
            std::vector<opus_int16> in(frameSamples);
            std::memcpy(in.data(), pcm.data() + f * frameSamples * 2, frameSamples * 2);
            unsigned char buf[640];
            int n = opus_encode(enc, in.data(), frameSamples, buf, sizeof(buf));
            ASSERT_EQ(std::vector<unsigned char>(buf, buf + n), packets[f]) << "rate " << row.rate << " frame " << f;
            std::vector<opus_int16> outFrame(frameSamples);
            // The 0 turns off in-band error correction, so the packet decodes as its own frame;
            // the return value counts samples, not bytes.
            ASSERT_EQ(frameSamples, opus_decode(dec, packets[f].data(), static_cast<int>(packets[f].size()),
                                                outFrame.data(), frameSamples, 0));
            direct.insert(direct.end(), reinterpret_cast<char*>(outFrame.data()),
                          reinterpret_cast<char*>(outFrame.data()) + frameSamples * 2);
        }
        opus_encoder_destroy(enc);
        opus_decoder_destroy(dec);
        EXPECT_EQ(direct, decodeAll(c.get(), stream.data(), static_cast<int>(stream.size()))) << "rate " << row.rate;
    }
}

}  // namespace
}  // namespace xelu
