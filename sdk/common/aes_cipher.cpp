/*
 * Encrypts and decrypts byte buffers with AES in CBC or ECB mode through mbedtls, and makes keys
 * for it. A cipher object is bound to one key and direction at construction; a rejected key is
 * remembered and makes later operations return empty strings. Encryption adds PKCS#7 padding,
 * while decryption returns it with the text, to be removed by a separate function. Keys come
 * either from a number mixed with a table or from one random generator shared by the whole process
 * under a mutex.
 */
#include "aes_cipher.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <cstring>
#include <mutex>

#include "cipher_settings.h"
#include "logger.h"

namespace {

constexpr const char* TAG = "AesCipher";
constexpr const char KEY_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
static_assert(sizeof(KEY_ALPHABET) - 1 == 64, "random keys draw 6 bits per character");
constexpr size_t RANDOM_KEY_SIZE = 16;

void logError(int line, const char* format, int a = 0, int b = 0) {
    xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, line, format, a, b);
}

// The process's generator of random keys, seeded once; guards itself.
class KeyGenerator {
public:
    // The function-local static is built once, on first use, even if several threads arrive
    // together.
    static KeyGenerator& instance() {
        static KeyGenerator generator;
        return generator;
    }

    // 0 or the mbedtls result.
    int fill(unsigned char* out, size_t size) {
        std::lock_guard<std::mutex> lock(mutex);
        // A failed seeding is final: later requests return that same error.
        if (seedResult != 0) {
            return seedResult;
        }
        return mbedtls_ctr_drbg_random(&drbg, out, size);
    }

private:
    KeyGenerator() {
        static const unsigned char personalisation[] = "xelukey";
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        seedResult =
            mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, personalisation, sizeof(personalisation) - 1);
    }

    std::mutex mutex;
    mbedtls_entropy_context entropy;  // guarded by mutex
    mbedtls_ctr_drbg_context drbg;    // guarded by mutex
    int seedResult;
};

}  // namespace

AesCipher::AesCipher(const std::string& key, int32_t direction, int32_t mode)
    : key(key), keyStatus(0), direction(direction), mode(mode) {
    std::string ivText = CipherSettings::aesIv();
    // aesIv() must give at least BLOCK_SIZE bytes, as exactly that many are copied.
    memcpy(iv, ivText.data(), BLOCK_SIZE);
    mbedtls_aes_init(&aesContext);
    // Checked here: mbedtls takes the size in bits as an unsigned int, which a huge key would wrap.
    if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
        keyStatus = MBEDTLS_ERR_AES_INVALID_KEY_LENGTH;
    } else {
        const auto* bytes = reinterpret_cast<const unsigned char*>(key.data());
        unsigned int bits = static_cast<unsigned int>(key.size() * 8);
        // Decryption in CBC and ECB needs its own key schedule, so the direction is fixed here and
        // checked again in encrypt and decrypt.
        keyStatus = direction == ENCRYPT ? mbedtls_aes_setkey_enc(&aesContext, bytes, bits)
                                         : mbedtls_aes_setkey_dec(&aesContext, bytes, bits);
    }
    if (keyStatus != 0) {
        logError(__LINE__, "invalid key length, must be 16, 24 or 32 bytes.");
    }
}

AesCipher::~AesCipher() { mbedtls_aes_free(&aesContext); }

int AesCipher::crypt(int mbedtlsMode, const uint8_t* in, uint8_t* out, size_t length) {
    if (mode == MODE_CBC) {
        unsigned char workingIv[BLOCK_SIZE];
        // mbedtls overwrites the IV it is given while it works; the copy keeps iv unchanged, so
        // each call starts from the same value.
        memcpy(workingIv, iv, BLOCK_SIZE);
        return mbedtls_aes_crypt_cbc(&aesContext, mbedtlsMode, length, workingIv, in, out);
    }
    if (mode == MODE_ECB) {
        // length must be a multiple of the block size, or the last step would run past the
        // buffers; encrypt ensures this by padding and decrypt by its check.
        for (size_t offset = 0; offset < length; offset += BLOCK_SIZE) {
            int ret = mbedtls_aes_crypt_ecb(&aesContext, mbedtlsMode, in + offset, out + offset);
            if (ret != 0) {
                return ret;
            }
        }
        return 0;
    }
    return MBEDTLS_ERR_AES_BAD_INPUT_DATA;
}

std::string AesCipher::encrypt(const uint8_t* plainText, uint32_t textLen) {
    if (direction != ENCRYPT) {
        logError(__LINE__, "call a non-encrypt cipher's encrypt method.");
        return std::string();
    }
    if (keyStatus != 0) {
        return std::string();
    }
    if (plainText == nullptr || textLen == 0) {
        logError(__LINE__, "plainText is NULL, or textLen is 0.");
        return std::string();
    }
    // From 1 to 16 bytes, never 0: a text of 20 bytes gets 12, and one of 16 gets a full extra
    // block, so the last byte is always a padding count.
    size_t padding = BLOCK_SIZE - textLen % BLOCK_SIZE;
    size_t length = static_cast<size_t>(textLen) + padding;
    // Padded and encrypted in place in the one buffer handed back (mbedtls allows in == out).
    std::string out(length, static_cast<char>(padding));
    memcpy(&out[0], plainText, textLen);
    auto* bytes = reinterpret_cast<uint8_t*>(&out[0]);
    int ret = crypt(MBEDTLS_AES_ENCRYPT, bytes, bytes, length);
    if (ret != 0) {
        logError(__LINE__, "aes_encrypt, mode=%d, ret=%d.", mode, ret);
        return std::string();
    }
    return out;
}

std::string AesCipher::decrypt(const uint8_t* cipherText, uint32_t textLen) {
    if (direction != DECRYPT) {
        logError(__LINE__, "call a non-decrypt cipher's decrypt method.");
        return std::string();
    }
    if (keyStatus != 0) {
        return std::string();
    }
    if (cipherText == nullptr || textLen == 0) {
        logError(__LINE__, "cipherText is NULL, or textLen is 0.");
        return std::string();
    }
    if (textLen % BLOCK_SIZE != 0) {
        logError(__LINE__, "cipher text length must be multiple of 16.");
        return std::string();
    }
    std::string out(textLen, '\0');
    int ret = crypt(MBEDTLS_AES_DECRYPT, cipherText, reinterpret_cast<uint8_t*>(&out[0]), textLen);
    if (ret != 0) {
        logError(__LINE__, "aes_decrypt, mode=%d, ret=%d.", mode, ret);
        return std::string();
    }
    return out;
}

std::string buildAesKey(int32_t keyIndex) {
    const std::string text = std::to_string(keyIndex);
    const std::string table = CipherSettings::aesKeyTable();
    std::string key(CipherSettings::KEY_TABLE_SIZE, '\0');
    for (size_t i = 0; i < key.size(); ++i) {
        // The characters of the decimal number repeat along the table: for index 123, key[0] uses
        // '1', key[2] uses '3' and key[3] uses '1' again. A negative index brings its minus sign
        // into the cycle.
        key[i] = static_cast<char>(text[i % text.size()] ^ table[i]);
    }
    return key;
}

std::string makeRandomKey() {
    unsigned char random[RANDOM_KEY_SIZE];
    int ret = KeyGenerator::instance().fill(random, sizeof(random));
    if (ret != 0) {
        logError(__LINE__, "random key, error=%d.", ret);
        return std::string();
    }
    std::string key;
    for (unsigned char r : random) {
        // The low six bits pick the character. 256 is a multiple of 64, so no character is
        // favoured; a byte of 200 gives 8, which is 'I'. The 16 characters have the length of an
        // AES-128 key.
        key.push_back(KEY_ALPHABET[r & 63]);
    }
    return key;
}

std::string stripPkcs7Padding(const std::string& text) {
    const size_t length = text.size();
    if (length == 0 || length % 16 != 0) {
        return text;
    }
    const unsigned char n = static_cast<unsigned char>(text[length - 1]);
    // Such a value cannot be a padding count, so the text is returned as it came.
    if (n == 0 || n > 16) {
        return text;
    }
    // The last n bytes must all equal n: 16 bytes ending in 3, 3, 3 shrink to 13, while an ending
    // of 3, 2, 3 leaves the text whole.
    for (size_t i = length - n; i < length; ++i) {
        if (static_cast<unsigned char>(text[i]) != n) {
            return text;
        }
    }
    return text.substr(0, length - n);
}
