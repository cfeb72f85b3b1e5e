// The AES core against FIPS-197's example vectors, the modes against SP 800-38A's examples, and
// the coder's blob and error codes. Random data against an independent AES is in ref_crypto.py.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "aesenc.h"

namespace {

// The tests work at three levels: single blocks through the key schedules, whole messages through
// run_mode, and self-describing blobs through the coder object. Expected values are written as hex
// text and turned into Bytes for comparison. At the mode level the order is fixed: settings, key
// schedule, Init, any number of Updates, then Final. The coder tests share the process-wide
// CFG_AES settings, so a test that changes a key has to put it back.
typedef std::vector<unsigned char> Bytes;

// Takes two digits per byte and drops an odd last digit, so "0a1" gives the single byte 0x0a.
// std::stoul throws if a pair does not start with a hex digit.
Bytes hex(const std::string& h) {
    Bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(Aes, Fips197Vectors) {
    const struct {
        const char* key;
        const char* cipher;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const auto& c : cases) {
        // The cipher works in place on block, so plain is kept untouched for the comparison after
        // decryption.
        Bytes key = hex(c.key), plain = hex("00112233445566778899aabbccddeeff"), block = plain;
        IVW::AES_ALG_INFO info;
        ASSERT_EQ(AES_EncKeySchedule(key.data(), key.size(), &info), 0);
        IVW::AES_Encrypt(&info, block.data());
        EXPECT_EQ(block, hex(c.cipher)) << key.size() * 8 << "-bit key";
        // Decryption needs its own schedule, and info is reused for it. The block still holds the
        // ciphertext from above, so the two halves together form a round trip.
        ASSERT_EQ(AES_DecKeySchedule(key.data(), key.size(), &info), 0);
        IVW::AES_Decrypt(&info, block.data());
        EXPECT_EQ(block, plain) << key.size() * 8 << "-bit key";
    }
}

// When code is not 0, out is empty, so callers check the code first.
struct ModeRun {
    int code;
    Bytes out;
};

// Runs a mode over data, fed in pieces of `piece` bytes, through Init, Update and Final.
ModeRun run_mode(bool encrypt, uint32_t mode, uint32_t pad, const Bytes& key, const Bytes& iv, const Bytes& data,
                 size_t piece) {
    IVW::AES_ALG_INFO info;
    // An empty iv is passed as null, which is how the ECB cases run without one.
    AES_SetAlgInfo(mode, pad, iv.empty() ? nullptr : iv.data(), &info);
    int r =
        encrypt ? AES_EncKeySchedule(key.data(), key.size(), &info) : AES_DecKeySchedule(key.data(), key.size(), &info);
    // A refused key ends the run before Init, so no mode function sees an info without a valid
    // schedule.
    if (r != 0) return {r, {}};
    encrypt ? AES_EncInit(&info) : AES_DecInit(&info);
    // The output can outgrow the input: with PKCS padding 16 bytes become 32, and 20 also become
    // 32. The 32 spare bytes leave room for that.
    Bytes out(data.size() + 32);
    uint32_t total = 0, n = 0;
    for (size_t at = 0; at < data.size(); at += piece) {
        // The last piece may be shorter: 64 bytes in pieces of 7 make nine full pieces and one of
        // 1 byte.
        uint32_t len = static_cast<uint32_t>(std::min(piece, data.size() - at));
        r = encrypt ? AES_EncUpdate(&info, data.data() + at, len, out.data() + total, &n)
                    : AES_DecUpdate(&info, data.data() + at, len, out.data() + total, &n);
        if (r != 0) return {r, {}};
        // n is the output of this one call and can be 0 while a partial block is being held. The
        // running total places the next write directly after the last.
        total += n;
    }
    r = encrypt ? AES_EncFinal(&info, out.data() + total, &n) : AES_DecFinal(&info, out.data() + total, &n);
    if (r != 0) return {r, {}};
    // Cuts off the spare room, so that comparing out also checks the length.
    out.resize(total + n);
    return {0, out};
}

TEST(Aes, Sp80038aExamples) {
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain =
        hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const struct {
        uint32_t mode;
        const char* name;
        const char* cipher;
    } cases[] = {
        {IVW::AES_MODE_ECB, "ECB",
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
        {IVW::AES_MODE_CBC, "CBC",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {IVW::AES_MODE_OFB, "OFB",
         "3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825"
         "9740051e9c5fecf64344f7a82260edcc304c6528f659c77866a510d9c1d6ae5e"},
        {IVW::AES_MODE_CFB, "CFB128",
         "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
         "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    };
    for (const auto& c : cases) {
        // The result must not depend on how the input is cut. 64 passes everything at once, 16
        // matches the block size, 7 makes pieces straddle blocks, and 1 fills each block byte by
        // byte.
        for (size_t piece : {size_t(64), size_t(16), size_t(7), size_t(1)}) {
            ModeRun e = run_mode(true, c.mode, IVW::AES_PAD_NONE, key, iv, plain, piece);
            ASSERT_EQ(e.code, 0) << c.name;
            EXPECT_EQ(e.out, hex(c.cipher)) << c.name << " in pieces of " << piece;
            ModeRun d = run_mode(false, c.mode, IVW::AES_PAD_NONE, key, iv, hex(c.cipher), piece);
            ASSERT_EQ(d.code, 0) << c.name;
            EXPECT_EQ(d.out, plain) << c.name << " decrypted in pieces of " << piece;
        }
    }
}

TEST(Aes, ModeLayerRefusals) {
    const Bytes key(16, 7), iv;
    // Bad PKCS padding in the last block: 0, above 16, or unequal padding bytes.
    for (unsigned char last : {0, 17, 3}) {
        Bytes block(16, 0x02);
        // With 3 as the last byte the block ends in 2, 2, 3, where valid padding would need three
        // bytes of 3.
        block[15] = last;
        // Encrypting without padding carries the chosen bytes through unchanged, so the padded
        // decryption below finds them where its padding should be.
        ModeRun e = run_mode(true, IVW::AES_MODE_ECB, IVW::AES_PAD_NONE, key, iv, block, 16);
        ASSERT_EQ(e.code, 0);
        EXPECT_EQ(run_mode(false, IVW::AES_MODE_ECB, IVW::AES_PAD_PKCS, key, iv, e.out, 16).code, WAES_ERROR_PADDING)
            << "last byte " << int(last);
    }
    // 20 bytes are one block and 4 bytes over, and ciphertext must come in whole blocks.
    EXPECT_EQ(run_mode(false, IVW::AES_MODE_CBC, IVW::AES_PAD_PKCS, key, iv, Bytes(20, 1), 20).code,
              WAES_ERROR_CIPHER_LENGTH);
    // Without padding nothing can fill up the 4 bytes left after the first block, so encryption
    // fails as well, but with its own code.
    EXPECT_EQ(run_mode(true, IVW::AES_MODE_CBC, IVW::AES_PAD_NONE, key, iv, Bytes(20, 1), 20).code,
              WAES_ERROR_PARTIAL_BLOCK);
    EXPECT_EQ(run_mode(true, 5, IVW::AES_PAD_PKCS, key, iv, Bytes(20, 1), 20).code, WAES_ERROR_INVALID_MODE);
    EXPECT_EQ(run_mode(true, IVW::AES_MODE_ECB, 3, key, iv, Bytes(20, 1), 20).code, WAES_ERROR_INVALID_MODE);
    // AES keys are 16, 24 or 32 bytes long, so a key of 20 has no schedule.
    EXPECT_EQ(run_mode(true, IVW::AES_MODE_ECB, IVW::AES_PAD_PKCS, Bytes(20, 1), iv, Bytes(20, 1), 20).code,
              WAES_ERROR_KEY_LENGTH);

    // The same buffer as input and output: refused once a whole block is due, buffered before.
    IVW::AES_ALG_INFO info;
    AES_SetAlgInfo(IVW::AES_MODE_ECB, IVW::AES_PAD_PKCS, nullptr, &info);
    AES_EncKeySchedule(key.data(), 16, &info);
    AES_EncInit(&info);
    unsigned char buf[32] = {0};
    // A value no call here would produce, so the check for 0 below shows that Update really wrote
    // n.
    uint32_t n = 99;
    EXPECT_EQ(AES_EncUpdate(&info, buf, 10, buf, &n), 0);
    EXPECT_EQ(n, 0u);
    // The 10 bytes held from the first call and these 10 make 20, which completes a block and
    // forces output into the buffer being read.
    EXPECT_EQ(AES_EncUpdate(&info, buf, 10, buf, &n), WAES_ERROR_INVALID_MODE);
}

// Puts the word together from the low byte up, so it reads the same on any host: 0x2c, 0x01, 0, 0
// gives 44 + 256 = 300. Going through unsigned char keeps bytes above 127 from being
// sign-extended.
uint32_t length_word(const std::vector<char>& blob) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(blob.data());
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

TEST(AesCoder, BlobsAndCodes) {
    AesEncDecInst* coder = nullptr;
    ASSERT_EQ(wAesCreateInst(&coder), 0);
    // A blob is a 4-byte length word plus the padded ciphertext, and the word counts itself. 15
    // bytes pad to 16 and give 20, while 16 bytes gain a full padding block and give 32 + 4 = 36.
    const struct {
        int len;
        int blob;
    } sizes[] = {{1, 20}, {15, 20}, {16, 36}, {17, 36}, {100, 116}};
    for (const auto& s : sizes) {
        std::string text(s.len, 'q');
        // Produces arbitrary byte values, starting with a zero, so the coder has to go by the
        // length and not by a terminator.
        for (int i = 0; i < s.len; ++i) text[i] = static_cast<char>(i * 37);
        int bound = 0;
        // A null output asks only for the buffer size. The answer may be larger than the real
        // blob, hence the check for at least s.blob.
        ASSERT_EQ(coder->aes_encode(text.data(), s.len, nullptr, &bound), 0);
        EXPECT_GE(bound, s.blob);
        std::vector<char> blob(bound, 0);
        int n = 0;
        ASSERT_EQ(coder->aes_encode(text.data(), s.len, blob.data(), &n), 0);
        EXPECT_EQ(n, s.blob) << s.len << " bytes";
        EXPECT_EQ(length_word(blob), static_cast<uint32_t>(s.blob));
        int plainBound = 0;
        // Decoding takes no input length and relies on the length word in the blob. The null
        // output again asks for a size first.
        ASSERT_EQ(coder->aes_decode(blob.data(), nullptr, &plainBound), 0);
        std::vector<char> plain(plainBound);
        ASSERT_EQ(coder->aes_decode(blob.data(), plain.data(), &n), 0);
        EXPECT_EQ(std::string(plain.data(), n), text);
    }

    int n = 0;
    char out[64];
    EXPECT_EQ(coder->aes_encode(nullptr, 4, out, &n), WAES_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(coder->aes_encode("abc", 0, out, &n), WAES_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(coder->aes_decode(nullptr, out, &n), WAES_ERROR_INVALID_PARA_VALUE);
    // A length word below 4 would make the ciphertext length negative.
    for (unsigned char l : {0, 1, 3}) {
        const char blob[8] = {static_cast<char>(l), 0, 0, 0, 1, 2, 3, 4};
        EXPECT_EQ(coder->aes_decode(blob, out, &n), WAES_ERROR_INVALID_PARA_VALUE) << int(l);
    }
    // A ciphertext of 20 bytes is not whole blocks.
    char odd[24] = {24, 0, 0, 0};
    EXPECT_EQ(coder->aes_decode(odd, out, &n), WAES_ERROR_CIPHER_LENGTH);
    EXPECT_EQ(wAesDestroyInst(coder), 0);
    EXPECT_EQ(wAesDestroyInst(nullptr), 0);
}

TEST(AesCoder, XorTwiceRestores) {
    IVW::AesEncDec coder;
    std::string text = "keyword text, longer than the key";
    std::string buf = text;
    // XOR with the same bytes undoes itself, so the second call below acts as the decoder.
    coder.xor_encode(&buf[0], static_cast<int>(buf.size()));
    EXPECT_NE(buf, text);
    coder.xor_encode(&buf[0], static_cast<int>(buf.size()));
    EXPECT_EQ(buf, text);
    // Null data and zero length are both accepted and leave the text as it was.
    coder.xor_encode(nullptr, 5);
    coder.xor_encode(&buf[0], 0);
    EXPECT_EQ(buf, text);
}

// The key texts are settings: another key gives another ciphertext of the same text.
TEST(AesCoder, KeyTextIsASetting) {
    IVW::AesEncDec coder;
    std::vector<char> a(64), b(64);
    int n = 0;
    ASSERT_EQ(coder.aes_encode("same text", 9, a.data(), &n), 0);
    CFG_AES& cfg = CFG_AES::get_inst();
    std::string saved = cfg.waes_param_aes_key;
    ASSERT_TRUE(cfg.set_para_value("waes_param_aes_key", "another_key_0123"));
    ASSERT_EQ(coder.aes_encode("same text", 9, b.data(), &n), 0);
    // Restored before the comparison, so that a failed expectation cannot leave the other key
    // behind for later tests.
    cfg.waes_param_aes_key = saved;
    // Nine bytes pad to 16, so both blobs are 20 bytes with equal length words, and n fits either
    // one. The difference has to come from the ciphertext.
    EXPECT_NE(std::string(a.data(), n), std::string(b.data(), n));
}

}  // namespace
