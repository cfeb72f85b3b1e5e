// AES and RSA ciphers: padding and lengths, reference ciphertexts computed with another AES
// implementation (python3-cryptography), the failure lines, the per-stream keys and random keys, and
// RSA under a key pair the test makes, decrypted with its private half.
#include <gtest/gtest.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "aes_cipher.h"
#include "capture_sink.h"
#include "logger.h"
#include "rsa_cipher.h"
#include "rzt_config.h"

namespace {

// Turns two digits into one byte, so "0a1" gives the single byte 0x0a: the loop stops before an
// unpaired last digit. Text that is not hexadecimal makes std::stoi throw, which fails the test.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a signed byte of 0x80 or above would shift to a negative index
    // into digits.
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Gives each test its own log sink, with the net log level at INFO while the test runs and OFF
// afterwards. Tests read the sink through texts() when only the wording counts, and through
// sink.lines() when level or tag matter too.
class CipherTest : public ::testing::Test {
protected:
    void SetUp() override { xelu::Logger::setNetLogLevel(xelu::Logger::LEVEL_INFO); }
    void TearDown() override { xelu::Logger::setNetLogLevel(xelu::Logger::LEVEL_OFF); }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& line : sink.lines()) {
            out.push_back(line.text);
        }
        return out;
    }
    CaptureSink sink;
};

// Encrypts and decrypts with separate objects, since a cipher works in one direction only, and
// looks at the padding before it is stripped.
TEST_F(CipherTest, PaddingGrowsEveryPlaintextToTheNextWholeBlock) {
    const std::string key = buildAesKey(1);
    struct Case {
        size_t plain;
        size_t cipher;
    };
    for (int mode : {AesCipher::MODE_CBC, AesCipher::MODE_ECB}) {
        // The 16-byte row is the edge case: a plaintext that already fills its block still gets a
        // whole block of padding, so that the last byte can always be read as a padding length.
        for (Case c : {Case{1, 16}, Case{15, 16}, Case{16, 32}, Case{17, 32}, Case{100, 112}}) {
            const std::string plain(c.plain, 'x');
            AesCipher enc(key, AesCipher::ENCRYPT, mode);
            AesCipher dec(key, AesCipher::DECRYPT, mode);
            const std::string cipherText = enc.encrypt(bytesOf(plain), static_cast<uint32_t>(plain.size()));
            ASSERT_EQ(cipherText.size(), c.cipher) << "mode " << mode << ", " << c.plain << " bytes";
            const std::string padded = dec.decrypt(bytesOf(cipherText), static_cast<uint32_t>(cipherText.size()));
            ASSERT_EQ(padded.size(), c.cipher);
            // decrypt() leaves the padding in place, so it can be checked here: 100 bytes grow to
            // 112 with 12 bytes of value 12, and 16 grow to 32 with 16 bytes of value 16.
            // stripPkcs7Padding() is the caller's separate step.
            const size_t p = c.cipher - c.plain;
            EXPECT_EQ(padded.substr(c.plain), std::string(p, static_cast<char>(p)));
            EXPECT_EQ(stripPkcs7Padding(padded), plain);
        }
    }
    EXPECT_TRUE(texts().empty());
}

TEST_F(CipherTest, CbcMatchesAnIndependentImplementationAndRestartsFromTheIvOnEveryCall) {
    // python3-cryptography: AES-128-CBC, IV "5e1b7f30d2964ca7", PKCS#7.
    struct Case {
        int32_t keyIndex;
        std::string plain;
        std::string cipherHex;
    };
    // The first text has 15 bytes and fits one block with a single padding byte. The second has
    // exactly 16, so its ciphertext is two blocks long, the second holding only padding. The
    // negative index also covers a key text with a minus sign.
    const Case cases[] = {
        {10, "hello, cloud!!!", "f54de09aa097660f114acb5ca9931a22"},
        {-3, fromHex("000102030405060708090a0b0c0d0e0f"),
         "65972ac7bafa62de8ccca0cabe206dc19f17fdc50c69ed729e9145b525cd4814"},
    };
    for (const Case& c : cases) {
        AesCipher enc(buildAesKey(c.keyIndex), AesCipher::ENCRYPT, AesCipher::MODE_CBC);
        const std::string first = enc.encrypt(bytesOf(c.plain), static_cast<uint32_t>(c.plain.size()));
        EXPECT_EQ(toHex(first), c.cipherHex) << "key index " << c.keyIndex;
        // The same object encrypts again. If the chaining value of the first call were carried
        // over, this ciphertext would differ from the first.
        EXPECT_EQ(enc.encrypt(bytesOf(c.plain), static_cast<uint32_t>(c.plain.size())), first);
        AesCipher dec(buildAesKey(c.keyIndex), AesCipher::DECRYPT, AesCipher::MODE_CBC);
        EXPECT_EQ(stripPkcs7Padding(dec.decrypt(bytesOf(first), static_cast<uint32_t>(first.size()))), c.plain);
    }
}

TEST_F(CipherTest, EcbEncryptsEachBlockOnItsOwn) {
    // FIPS-197 appendix C.1: AES-128.
    const std::string key = fromHex("000102030405060708090a0b0c0d0e0f");
    const std::string block = fromHex("00112233445566778899aabbccddeeff");
    AesCipher enc(key, AesCipher::ENCRYPT, AesCipher::MODE_ECB);
    // Two equal blocks make the mode visible: ECB gives equal ciphertext blocks, whereas CBC would
    // mix the first into the second. The output is 48 bytes because 32 bytes of plaintext are
    // already whole blocks and gain a third one as padding.
    const std::string twice = block + block;
    const std::string out = enc.encrypt(bytesOf(twice), 32);
    ASSERT_EQ(out.size(), 48u);
    EXPECT_EQ(toHex(out.substr(0, 16)), "69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(out.substr(16, 16), out.substr(0, 16));
}

TEST_F(CipherTest, TheIvComesFromTheConfigurationAndIsNeverLogged) {
    // The configuration is loaded before the cipher is built. Key and plaintext are those of the
    // CBC reference test, so the different ciphertext below comes from the configured IV alone.
    ASSERT_TRUE(RztConfig::getInstance().loadFromText("[xelu]\naes_iv=0123456789abcdef\n"));
    const std::string plain = "hello, cloud!!!";
    AesCipher enc(buildAesKey(10), AesCipher::ENCRYPT, AesCipher::MODE_CBC);
    EXPECT_EQ(toHex(enc.encrypt(bytesOf(plain), 15)), "419def5cc016a9724cf8b25d049e7bc3");
    // The 20-byte key makes the cipher log an error, so the loop below has at least one line to
    // search. It looks for both the configured IV and the default one.
    AesCipher bad(std::string(20, 'k'), AesCipher::ENCRYPT, AesCipher::MODE_CBC);
    for (const auto& text : texts()) {
        EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos) << text;
        EXPECT_EQ(text.find("5e1b7f30d2964ca7"), std::string::npos) << text;
    }
}

TEST_F(CipherTest, MalformedSettingsFallBackToTheDefaultsWithOneLineThatHidesTheValues) {
    ASSERT_TRUE(RztConfig::getInstance().loadFromText("[xelu]\naes_iv=short-iv\naes_key_table=zz0011\n"));
    const std::string plain = "hello, cloud!!!";
    // Three ciphers and three keys are built so that the counts of 1 below show that each
    // complaint is logged once and not per use. The ciphertext is the reference value for the
    // defaults, which proves that both bad settings were replaced.
    for (int i = 0; i < 3; ++i) {
        AesCipher enc(buildAesKey(10), AesCipher::ENCRYPT, AesCipher::MODE_CBC);
        EXPECT_EQ(toHex(enc.encrypt(bytesOf(plain), 15)), "f54de09aa097660f114acb5ca9931a22");
    }
    const auto lines = texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "aes_iv must be 16 characters, the built-in value is used."), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "aes_key_table must be 32 hexadecimal digits, the built-in value is used."),
              1);
    // The complaints may name the setting but must not quote what was configured.
    for (const auto& text : lines) {
        EXPECT_EQ(text.find("short-iv"), std::string::npos);
        EXPECT_EQ(text.find("zz0011"), std::string::npos);
    }
}

TEST_F(CipherTest, ABadKeyLogsOnceThenEveryCallIsSilentlyEmpty) {
    AesCipher enc(std::string(20, 'k'), AesCipher::ENCRYPT, AesCipher::MODE_CBC);
    AesCipher dec(std::string(20, 'k'), AesCipher::DECRYPT, AesCipher::MODE_CBC);
    EXPECT_NE(enc.getKeyStatus(), 0);
    const std::string block(16, 'a');
    EXPECT_EQ(enc.encrypt(bytesOf(block), 16), "");
    EXPECT_EQ(dec.decrypt(bytesOf(block), 16), "");
    // One line for each of the two ciphers, logged at construction. The encrypt and decrypt calls
    // above add none, which is why the key status has to be checked separately.
    const std::vector<std::string> expected(2, "invalid key length, must be 16, 24 or 32 bytes.");
    EXPECT_EQ(texts(), expected);
    for (size_t size : {16u, 24u, 32u}) {
        EXPECT_EQ(AesCipher(std::string(size, 'k'), AesCipher::ENCRYPT, AesCipher::MODE_CBC).getKeyStatus(), 0);
    }
}

TEST_F(CipherTest, MisuseAndBadInputLogTheirLineAndGiveNothing) {
    const std::string key = buildAesKey(5);
    AesCipher enc(key, AesCipher::ENCRYPT, AesCipher::MODE_CBC);
    AesCipher dec(key, AesCipher::DECRYPT, AesCipher::MODE_CBC);
    // One buffer serves all rows, and the length passed with it selects the case. The two
    // wrong-direction rows pass 16, a valid length, so the direction is the only thing wrong with
    // them.
    const std::string seventeen(17, 'a');
    struct Case {
        std::string result;
        const char* line;
    };
    // The calls run while this table is initialised. A braced list is evaluated from left to
    // right, so the log lines arrive in row order and can be compared by index below.
    const Case cases[] = {
        {enc.decrypt(bytesOf(seventeen), 16), "call a non-decrypt cipher's decrypt method."},
        {dec.encrypt(bytesOf(seventeen), 16), "call a non-encrypt cipher's encrypt method."},
        {enc.encrypt(nullptr, 16), "plainText is NULL, or textLen is 0."},
        {enc.encrypt(bytesOf(seventeen), 0), "plainText is NULL, or textLen is 0."},
        {dec.decrypt(nullptr, 16), "cipherText is NULL, or textLen is 0."},
        {dec.decrypt(bytesOf(seventeen), 17), "cipher text length must be multiple of 16."},
    };
    const auto lines = sink.lines();
    ASSERT_EQ(lines.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(cases[i].result, "");
        EXPECT_EQ(lines[i].text, cases[i].line);
        EXPECT_EQ(lines[i].level, "E");
        EXPECT_EQ(lines[i].tag, "AesCipher");
    }
}

TEST(Pkcs7, StripRemovesOnlyWellFormedPadding) {
    struct Case {
        std::string input;
        size_t keep;
    };
    const std::string body(30, 'b');
    // Padding counts as well formed when the last byte n is 1 to 16, the last n bytes all equal n
    // and the input is whole blocks; otherwise the input comes back unchanged. Ending in 3, 2
    // fails because the last two bytes differ, while ending in 1, 1 loses just one byte. Seventeen
    // bytes of value 1 are not whole blocks, 0x11 is 17 and too large, and zero is no length.
    // Sixteen bytes of value 16 strip to nothing.
    const Case cases[] = {
        {body + "\x02\x02", 30},
        {body + "\x03\x02", 32},
        {body + "\x01\x01", 31},
        {std::string(17, '\x01'), 17},
        {std::string(), 0},
        {body + "\x11\x11", 32},
        {body + std::string(1, '\0') + std::string(1, '\0'), 32},
        {std::string(16, '\x10'), 0},
        {std::string(15, 'c') + "\x10", 16},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stripPkcs7Padding(c.input), c.input.substr(0, c.keep)) << toHex(c.input);
    }
}

TEST(AesKeys, StreamKeysRepeatTheIndexTextOverTheTable) {
    const std::string k10 = buildAesKey(10);
    const std::string k7 = buildAesKey(7);
    ASSERT_EQ(k10.size(), 16u);
    // The table cancels out: key(10) ^ key(7) == "1010..." ^ "7777...".
    for (size_t i = 0; i < 16; ++i) {
        // For even i this expects '1' ^ '7', which is 6, and for odd i '0' ^ '7', which is 7. The
        // check therefore holds for whatever table is in use; the fixed value below pins the
        // default one.
        EXPECT_EQ(static_cast<char>(k10[i] ^ k7[i]), static_cast<char>("10"[i % 2] ^ '7')) << i;
    }
    EXPECT_EQ(toHex(k10), "0b4c28d483683cc6a07bd60c3498e35f");
    // The minus sign belongs to the index text, so -3 and 3 give different keys. The ten-digit
    // index further down shows that a longer text still yields 16 bytes.
    EXPECT_EQ(buildAesKey(-3).size(), 16u);
    EXPECT_NE(buildAesKey(-3), buildAesKey(3));
    EXPECT_EQ(buildAesKey(1234567890).size(), 16u);
}

TEST(AesKeys, RandomKeysDifferWithinOneSecondAndUseTheAlphabet) {
    std::set<std::string> keys;
    // The keys are drawn back to back, so a generator seeded anew from a clock in whole seconds
    // would repeat itself and leave fewer than 50 entries in the set.
    for (int i = 0; i < 50; ++i) {
        const std::string key = makeRandomKey();
        ASSERT_EQ(key.size(), 16u);
        for (char c : key) {
            // The cast is needed because isalnum() is undefined for negative values, which a plain
            // char may hold.
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << key;
        }
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 50u);
}

// A 1024-bit key pair made for the test.
class RsaKeyPair {
public:
    RsaKeyPair() {
        mbedtls_pk_init(&pk);
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        static const unsigned char pers[] = "rsatest";
        // The chain stops at the first failure and leaves ok false, so a test must check ok before
        // using the pair. The order is fixed: key generation needs the seeded generator, and
        // mbedtls_pk_rsa() needs the context that mbedtls_pk_setup() has made an RSA one.
        ok = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, pers, sizeof(pers) - 1) == 0 &&
             mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) == 0 &&
             mbedtls_rsa_gen_key(mbedtls_pk_rsa(pk), mbedtls_ctr_drbg_random, &drbg, 1024, 65537) == 0;
        // Zero-filled so that publicPem is a valid empty string if an earlier step failed and
        // nothing was written.
        unsigned char pem[2048] = {0};
        ok = ok && mbedtls_pk_write_pubkey_pem(&pk, pem, sizeof(pem)) == 0;
        publicPem = reinterpret_cast<const char*>(pem);
    }
    ~RsaKeyPair() {
        mbedtls_pk_free(&pk);
        mbedtls_ctr_drbg_free(&drbg);
        mbedtls_entropy_free(&entropy);
    }
    std::string decrypt(const std::string& in) {
        unsigned char out[256];
        size_t len = 0;
        if (mbedtls_pk_decrypt(&pk, bytesOf(in), in.size(), out, &len, sizeof(out), mbedtls_ctr_drbg_random, &drbg) !=
            0) {
            // A marker text instead of an empty string, so that a failed decryption shows up
            // plainly when the test compares it with the key.
            return "<decrypt failed>";
        }
        return std::string(reinterpret_cast<const char*>(out), len);
    }

    bool ok = false;
    std::string publicPem;

private:
    mbedtls_pk_context pk;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
};

TEST_F(CipherTest, RsaEncryptsForThePrivateHalfWithRandomPadding) {
    RsaKeyPair pair;
    ASSERT_TRUE(pair.ok);
    RsaCipher rsa(pair.publicPem);
    ASSERT_TRUE(rsa.isLoaded());
    const std::string key = makeRandomKey();
    const std::string first = rsa.encrypt(key);
    const std::string second = rsa.encrypt(key);
    ASSERT_EQ(first.size(), 128u);
    // PKCS#1 v1.5 encryption padding holds random bytes, so the same key encrypts to two different
    // ciphertexts. Equal ones would mean that the generator is not feeding the padding.
    EXPECT_NE(first, second);
    EXPECT_EQ(pair.decrypt(first), key);
    EXPECT_EQ(pair.decrypt(second), key);
    // PKCS#1 v1.5 leaves room for 117 bytes under a 1024-bit key.
    EXPECT_EQ(rsa.encrypt(std::string(118, 'x')), "");
    // The two successful calls log nothing, so the one line comes from the refused 118-byte text.
    const auto lines = texts();
    ASSERT_EQ(lines.size(), 1u);
    // rfind() with position 0 tests for a prefix. The prefix ends in a minus sign because mbedtls
    // error codes are negative; the exact code is left open.
    EXPECT_EQ(lines[0].rfind("encrypt, error=-", 0), 0u) << lines[0];
}

TEST_F(CipherTest, AMalformedPublicKeyLogsOnceAndEncryptsNothing) {
    // One text has the PEM frame around a body that is not base64, the other is empty. Both must
    // end in the same unloaded state.
    for (const std::string& text :
         {std::string("-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n"), std::string()}) {
        RsaCipher rsa(text);
        EXPECT_FALSE(rsa.isLoaded());
        EXPECT_EQ(rsa.encrypt("0123456789abcdef"), "");
        EXPECT_EQ(rsa.encrypt("again"), "");
    }
    const auto lines = sink.lines();
    // Two ciphers with one line each: the four encrypt() calls return before reaching mbedtls and
    // log nothing.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.tag, "RsaCipher");
        EXPECT_EQ(line.text.rfind("parse public key, error=-", 0), 0u) << line.text;
    }
}

}  // namespace
