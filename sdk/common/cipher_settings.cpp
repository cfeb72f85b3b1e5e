/*
 * Supplies the AES IV and the key table from the configuration, checking each on every call and
 * falling back to a built-in value when it is malformed. The IV is used as raw text, while the
 * table is decoded from hexadecimal. The only state kept is one flag per setting, which limits its
 * error message to one per process.
 */
#include "cipher_settings.h"

#include <atomic>

#include "logger.h"
#include "rzt_config.h"

namespace CipherSettings {

namespace {

constexpr const char* TAG = "AesCipher";
constexpr const char* DEFAULT_IV = "5e1b7f30d2964ca7";
constexpr const char* DEFAULT_KEY_TABLE = "3a7c19e4b2580df6914be73c05a8d26f";

std::atomic<bool> ivReported{false};
std::atomic<bool> tableReported{false};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Two digits make one byte: "7F" gives 7 * 16 + 15 = 127. A bad digit part way leaves the bytes
// decoded so far in the output, so the output counts only when true is returned.
bool decodeHex(const std::string& text, std::string& bytes) {
    if (text.size() != 2 * KEY_TABLE_SIZE) {
        return false;
    }
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int high = hexDigit(text[i]);
        int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes.push_back(static_cast<char>(high << 4 | low));
    }
    return true;
}

}  // namespace

std::string aesIv() {
    std::string iv = RztConfig::getInstance().getString(SECTION, IV_KEY, DEFAULT_IV);
    if (iv.size() == IV_SIZE) {
        return iv;
    }
    // exchange returns the previous value, so only one of several threads arriving together logs.
    if (!ivReported.exchange(true)) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__,
                               "aes_iv must be 16 characters, the built-in value is used.");
    }
    return DEFAULT_IV;
}

std::string aesKeyTable() {
    std::string table;
    if (decodeHex(RztConfig::getInstance().getString(SECTION, KEY_TABLE_KEY, DEFAULT_KEY_TABLE), table)) {
        return table;
    }
    if (!tableReported.exchange(true)) {
        xelu::Logger::printLog(true, xelu::Logger::LEVEL_ERROR, TAG, __LINE__,
                               "aes_key_table must be 32 hexadecimal digits, the built-in value is used.");
    }
    // Decoding clears the bytes a failed attempt may have left.
    decodeHex(DEFAULT_KEY_TABLE, table);
    return table;
}

}  // namespace CipherSettings
