// Ogg-Opus input: the test writes a stream with libogg (header page, comment page, audio pages) and the
// decoder must give exactly what libopus gives for its packets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <ogg/ogg.h>
#include <opus/opus.h>

#include "codec_codes.h"
#include "codec_signal.h"
#include "opus_codec.h"
#include "opus_framing.h"

namespace xelu {
namespace {

// libogg keeps a page's header and body in separate buffers that belong to the stream, so both are
// copied at once, header first, before the next libogg call can change them.
void appendPage(std::vector<char>& file, const ogg_page& page) {
    file.insert(file.end(), page.header, page.header + page.header_len);
    file.insert(file.end(), page.body, page.body + page.body_len);
}

struct OggFixture {
    std::vector<char> file;
    // Length of the header page alone, used to cut the file inside it.
    size_t firstPageBytes = 0;
    // Every sample libopus decodes, from the first on: a decoder that dropped some at the start
    // would not match.
    std::vector<char> expectedPcm;
};

// Builds the file and its reference together: each frame is encoded, decoded at once by libopus
// for expectedPcm, and queued as an Ogg packet. rate must be one that libopus supports.
OggFixture writeOggOpus(int rate, int frames) {
    OggFixture fx;
    ogg_stream_state os;
    ogg_stream_init(&os, 0x5eed);
    unsigned char head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1, 0x38, 0x01};
    // Sample rate, low byte first: 16000 is 0x3E80 and becomes 0x80, 0x3E, 0, 0.
    head[12] = rate & 0xFF;
    head[13] = (rate >> 8) & 0xFF;
    head[14] = (rate >> 16) & 0xFF;
    head[15] = (rate >> 24) & 0xFF;
    ogg_packet p{};
    p.packet = head;
    p.bytes = sizeof(head);
    p.b_o_s = 1;
    ogg_stream_packetin(&os, &p);
    ogg_page page;
    // Flushing forces the header onto a page of its own, as Ogg-Opus requires, instead of waiting
    // for more packets to fill the page; 0 means nothing is left.
    while (ogg_stream_flush(&os, &page) != 0) {
        appendPage(fx.file, page);
    }
    fx.firstPageBytes = fx.file.size();
    unsigned char tags[] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 4, 0, 0, 0, 't', 'e', 's', 't', 0, 0, 0, 0};
    p = ogg_packet{};
    p.packet = tags;
    p.bytes = sizeof(tags);
    p.packetno = 1;
    ogg_stream_packetin(&os, &p);
    while (ogg_stream_flush(&os, &page) != 0) {
        appendPage(fx.file, page);
    }

    int err = 0;
    OpusEncoder* enc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
    OpusDecoder* dec = opus_decoder_create(rate, 1, &err);
    int frameSamples = rate / 50;
    auto pcm = codec_test::makePcm(frameSamples * frames, rate);
    for (int f = 0; f < frames; ++f) {
        std::vector<opus_int16> in(frameSamples);
        std::memcpy(in.data(), pcm.data() + f * frameSamples * 2, frameSamples * 2);
        unsigned char buf[1275];
        int n = opus_encode(enc, in.data(), frameSamples, buf, sizeof(buf));
        std::vector<opus_int16> out(frameSamples);
        EXPECT_EQ(frameSamples, opus_decode(dec, buf, n, out.data(), frameSamples, 0));
        fx.expectedPcm.insert(fx.expectedPcm.end(), reinterpret_cast<char*>(out.data()),
                              reinterpret_cast<char*>(out.data()) + frameSamples * 2);
        p = ogg_packet{};
        p.packet = buf;
        // libogg copies the bytes in ogg_stream_packetin, so buf may go out of scope before the
        // page is written.
        p.bytes = n;
        p.packetno = 2 + f;
        // Ogg-Opus counts positions at 48 kHz whatever the input rate, so 20 ms are 960 and the
        // third frame ends at 2880.
        p.granulepos = static_cast<ogg_int64_t>(f + 1) * 960;
        p.e_o_s = f == frames - 1;
        ogg_stream_packetin(&os, &p);
        // A few packets per page.
        if (f % 4 == 3 || f == frames - 1) {
            while (ogg_stream_flush(&os, &page) != 0) {
                appendPage(fx.file, page);
            }
        }
    }
    opus_encoder_destroy(enc);
    opus_decoder_destroy(dec);
    ogg_stream_clear(&os);
    return fx;
}

TEST(OggOpusTest, PartOfTheFirstPageNeedsMoreInput) {
    auto fx = writeOggOpus(16000, 4);
    android::StrongRef<OpusCodec> c(new OpusCodec);
    ASSERT_EQ(0, c->createDecoder(OPUS_TYPE_OGG));
    std::vector<char> out(64000);
    int n = static_cast<int>(out.size());
    // Three bytes of the header page are missing, so no page can be completed yet.
    EXPECT_EQ(codec::NEED_MORE_INPUT,
              c->decode(fx.file.data(), static_cast<int>(fx.firstPageBytes - 3), out.data(), &n));
    EXPECT_EQ(0, n);
    // The rest completes the stream: the buffered part was kept.
    n = static_cast<int>(out.size());
    size_t rest = fx.file.size() - (fx.firstPageBytes - 3);
    ASSERT_EQ(0, c->decode(fx.file.data() + fx.firstPageBytes - 3, static_cast<int>(rest), out.data(), &n));
    out.resize(n);
    EXPECT_EQ(fx.expectedPcm, out);
}

TEST(OggOpusTest, FileGivesThePcmOfItsPacketsInAnyChunking) {
    for (int rate : {16000, 48000}) {
        auto fx = writeOggOpus(rate, 11);
        // One byte at a time splits page headers and packets everywhere; 1 << 20 exceeds the file
        // and passes it in one call.
        for (int chunk : {1, 7, 100, 1 << 20}) {
            android::StrongRef<OpusCodec> c(new OpusCodec);
            // The type is the same for both rates, so the decoder has to take the rate from the
            // stream.
            ASSERT_EQ(0, c->createDecoder(OPUS_TYPE_OGG));
            std::vector<char> all;
            for (size_t at = 0; at < fx.file.size(); at += chunk) {
                int len = static_cast<int>(std::min<size_t>(chunk, fx.file.size() - at));
                std::vector<char> out(200000);
                int n = static_cast<int>(out.size());
                int ret = c->decode(fx.file.data() + at, len, out.data(), &n);
                ASSERT_TRUE(ret == 0 || ret == codec::NEED_MORE_INPUT) << ret;
                // Output counts with either result, so n bytes are collected even when more input
                // is asked for.
                all.insert(all.end(), out.begin(), out.begin() + n);
            }
            EXPECT_EQ(fx.expectedPcm, all) << "rate " << rate << " chunk " << chunk;
        }
    }
}

TEST(OggOpusTest, OutputCapacityBoundsTheOggPath) {
    auto fx = writeOggOpus(16000, 8);
    android::StrongRef<OpusCodec> c(new OpusCodec);
    ASSERT_EQ(0, c->createDecoder(OPUS_TYPE_OGG));
    // Room for one frame of 640 bytes but not for two (1280): the first is delivered whole, along
    // with the error.
    std::vector<char> out(1000);
    int n = static_cast<int>(out.size());
    EXPECT_EQ(codec::ERROR_NO_ENOUGH_BUFFER,
              c->decode(fx.file.data(), static_cast<int>(fx.file.size()), out.data(), &n));
    EXPECT_EQ(640, n);
}

}  // namespace
}  // namespace xelu
