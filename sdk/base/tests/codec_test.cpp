/*
 * Tests the compression, masking, digest and base64 helpers, mostly against a second
 * implementation or published vectors, so that an encoder and decoder sharing the same mistake
 * can't pass by agreeing with each other. sampleText makes repeatable input, and reference reads
 * packed data with plain zlib. The masking tests build on the same pieces: they strip the mask by
 * hand and give the rest to reference or to Poco's decoder. The tests share no state.
 */
#include <zlib.h>

#include <random>
#include <sstream>
#include <string>

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <gtest/gtest.h>

#include "compression.h"
#include "digest.h"
#include "obscure.h"

namespace {

// Compressible but not trivial: runs of words with random choices.
std::string sampleText(size_t size, unsigned seed) {
    // Holds two bytes outside printable text as well, so the input isn't plain ASCII. The standard
    // fixes mt19937's output, so a given size and seed yield the same text on each run.
    static const char* const words[] = {"voice ", "array ", "beam ", "wake ", "noise ", "echo ", "\x01\xff", "\n"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < size) {
        text += words[random() % 8];
    }
    // The loop stops at or past size, as whole words are appended; this cuts the excess to give
    // exactly size bytes. For size 0 the loop never runs.
    text.resize(size);
    return text;
}

// Inflates packed and returns the text, or a marker when the stream isn't complete. sampleText
// never produces a '<', so the marker can't equal its output.
std::string reference(bool gzip, const std::string& packed) {
    // zlib's own streaming inflate in one call, as the independent reader of what compressData wrote.
    z_stream stream{};
    // In zlib's window bits, 15 accepts the zlib wrapping only, and 31 (15 + 16) the gzip wrapping
    // only, so data in the wrong wrapping fails here.
    inflateInit2(&stream, gzip ? 31 : 15);
    // With Z_FINISH in a single call, the whole output must fit. This is 1048576 bytes, while the
    // largest input in these tests is 100000; longer input would come back as the marker.
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = inflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : std::string("<not a whole stream>");
}

TEST(Compression, RoundTripsAtTheStepBoundariesInBothWrappings) {
    for (bool gzip : {false, true}) {
        // The sizes lie just below, at and above 16384, then at twice that and well beyond. Size 0
        // must still give a whole stream that unpacks to nothing.
        for (size_t size : {0u, 1u, 16383u, 16384u, 16385u, 32768u, 100000u}) {
            SCOPED_TRACE(testing::Message() << (gzip ? "gzip " : "zlib ") << size);
            const std::string input = sampleText(size, static_cast<unsigned>(size));
            // Text already in the output shows that compressData appends. It is erased again
            // below, because the readers need the stream to start at byte 0.
            std::string packed = "prefix";
            compressData(input.data(), static_cast<int>(input.size()), packed, gzip, -1);
            ASSERT_EQ(packed.compare(0, 6, "prefix"), 0);
            packed.erase(0, 6);
            if (gzip) {
                ASSERT_GE(packed.size(), 2u);
                // These are the two bytes that open each gzip stream.
                EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b");
            }
            EXPECT_EQ(reference(gzip, packed), input);
            std::string unpacked;
            EXPECT_TRUE(decompressData(packed.data(), static_cast<int>(packed.size()), unpacked, gzip));
            EXPECT_EQ(unpacked, input);
        }
    }
}

TEST(Compression, ReadsWhatOneShotCompress2Wrote) {
    const std::string input = sampleText(100000, 7);
    // compress2 reads packedSize as the room available and overwrites it with the bytes used,
    // hence the resize afterwards; without it the stream would be followed by leftover zeros.
    uLongf packedSize = compressBound(input.size());
    std::string packed(packedSize, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&packed[0]), &packedSize, reinterpret_cast<const Bytef*>(input.data()),
                        input.size(), Z_DEFAULT_COMPRESSION),
              Z_OK);
    packed.resize(packedSize);
    std::string unpacked;
    EXPECT_TRUE(decompressData(packed.data(), static_cast<int>(packed.size()), unpacked, false));
    EXPECT_EQ(unpacked, input);
}

TEST(Compression, WrongWrappingTruncationAndDamageAreReportedAsFailure) {
    const std::string input = sampleText(100000, 3);
    std::string zlibData, gzipData;
    compressData(input.data(), static_cast<int>(input.size()), zlibData, false, -1);
    compressData(input.data(), static_cast<int>(input.size()), gzipData, true, -1);

    std::string out;
    // The wrong wrapping is noticed in the header, before any data is inflated, so out stays
    // empty.
    EXPECT_FALSE(decompressData(zlibData.data(), static_cast<int>(zlibData.size()), out, true));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(decompressData(gzipData.data(), static_cast<int>(gzipData.size()), out, false));
    EXPECT_EQ(out, "");

    // Cut in half: what came before the cut is appended, and the result says it is not all.
    out.clear();
    EXPECT_FALSE(decompressData(gzipData.data(), static_cast<int>(gzipData.size() / 2), out, true));
    EXPECT_GT(out.size(), 0u);
    EXPECT_LT(out.size(), input.size());
    EXPECT_EQ(out, input.substr(0, out.size()));

    // Only the trailer missing: every byte inflates, yet the stream did not end.
    out.clear();
    // A zlib stream ends in a 4-byte Adler-32 checksum, and that is exactly what is cut off here.
    EXPECT_FALSE(decompressData(zlibData.data(), static_cast<int>(zlibData.size() - 4), out, false));

    // XOR with a nonzero value is certain to change both bytes. The damage has to show either as
    // invalid deflate data or as a mismatch with the gzip trailer.
    std::string damaged = gzipData;
    damaged[damaged.size() / 2] ^= 0x55;
    damaged[damaged.size() / 2 + 1] ^= 0x55;
    out.clear();
    EXPECT_FALSE(decompressData(damaged.data(), static_cast<int>(damaged.size()), out, true));

    // Garbage, nothing, and unusable arguments.
    const std::string garbage = "not compressed at all";
    // Cleared once for all the calls that follow: none of them may append anything, compressData
    // with a null pointer or a negative length included.
    out.clear();
    EXPECT_FALSE(decompressData(garbage.data(), static_cast<int>(garbage.size()), out, false));
    EXPECT_FALSE(decompressData(garbage.data(), 0, out, false));
    EXPECT_FALSE(decompressData(garbage.data(), -1, out, false));
    EXPECT_FALSE(decompressData(nullptr, 5, out, true));
    compressData(nullptr, 5, out, false, -1);
    compressData(garbage.data(), -1, out, false, -1);
    EXPECT_EQ(out, "");
}

TEST(Obscure, MaskingIsItsOwnInverseAndCombinesWithDeflate) {
    std::string text = "local cache \x00\xff text";
    const std::string original = text;
    xorBytes(text, kObscureMask);
    EXPECT_NE(text, original);
    xorBytes(text, kObscureMask | 0x300);  // only the low byte counts
    EXPECT_EQ(text, original);

    const std::string input = sampleText(40000, 9);
    std::string packed;
    deflateAndXor(input.data(), static_cast<int>(input.size()), kObscureMask, packed);
    std::string unmasked = packed;
    xorBytes(unmasked, kObscureMask);
    // With the mask taken off, the bytes are an ordinary zlib-wrapped stream.
    EXPECT_EQ(reference(false, unmasked), input);

    std::string out;
    EXPECT_TRUE(xorAndInflate(packed, static_cast<int>(packed.size()), kObscureMask, out));
    EXPECT_EQ(out, input);
    EXPECT_EQ(packed, unmasked);  // the caller's text is left unmasked
    // A length beyond the text stops at its end.
    std::string masked = unmasked;
    // xorAndInflate unmasked packed in place, so the mask has to be put on again before a second
    // run.
    xorBytes(masked, kObscureMask);
    out.clear();
    EXPECT_TRUE(xorAndInflate(masked, static_cast<int>(masked.size()) + 100, kObscureMask, out));
    EXPECT_EQ(out, input);
}

TEST(Obscure, EnlogTextDecodesBackThroughAnotherBase64Reader) {
    const std::string text = "POST /reg appid=abc123";
    // Undoes the encoding from the outside in: base64 first, then the mask.
    std::istringstream encoded(makeEnlogText(text));
    Poco::Base64Decoder decoder(encoded);
    // Stream buffer iterators take each decoded byte as it is, whereas formatted reading would
    // skip whitespace.
    std::string decoded((std::istreambuf_iterator<char>(decoder)), std::istreambuf_iterator<char>());
    xorBytes(decoded, kObscureMask);
    EXPECT_EQ(decoded, text);
}

TEST(Digest, Md5AgainstTheRfc1321Vectors) {
    struct Case {
        const char* text;
        const char* digest;
    };
    // The last two inputs have 62 and 80 bytes. MD5 adds at least 9 bytes of padding and length,
    // so both need a second 64-byte block (62 + 9 = 71).
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(md5Hex(c.text, strlen(c.text), true), c.digest);
        std::string upper = c.digest;
        for (char& ch : upper) {
            // toupper is undefined for negative values other than EOF, hence the cast to unsigned
            // char first.
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        }
        EXPECT_EQ(md5Hex(c.text, strlen(c.text), false), upper);
    }
    // 9 and 10 are the two sides of the step from digits to letters.
    EXPECT_EQ(hexDigit(9, true), '9');
    EXPECT_EQ(hexDigit(10, true), 'a');
    EXPECT_EQ(hexDigit(15, false), 'F');
}

TEST(Digest, Base64PaddingAndAgreementWithAnotherEncoder) {
    struct Case {
        std::string bytes;
        const char* encoded;
    };
    // The lengths run through each padding: one byte left over gives "==", two give "=", none
    // gives no padding. The last case splits into the 6-bit values 62, 63, 62, 63 and so covers
    // '+' and '/'.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(
            base64Encode(reinterpret_cast<const unsigned char*>(c.bytes.data()), static_cast<unsigned>(c.bytes.size())),
            c.encoded);
    }
    std::mt19937 random(5);
    // Steps of 7 change the remainder modulo 3 each time (1, 8, 15 leave 1, 2, 0), so all three
    // paddings come up at growing lengths.
    for (unsigned length = 1; length < 200; length += 7) {
        std::string bytes(length, '\0');
        for (char& b : bytes) {
            b = static_cast<char>(random());
        }
        std::ostringstream expected;
        Poco::Base64Encoder encoder(expected);
        // Poco breaks long output into lines by default; 0 turns that off, as base64Encode writes
        // a single line.
        encoder.rdbuf()->setLineLength(0);
        encoder << bytes;
        // Closing writes out the last incomplete group with its padding. Without it, expected
        // would lack its tail.
        encoder.close();
        EXPECT_EQ(base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), length), expected.str());
    }
}

}  // namespace
