// The two values that obscure packet payloads: the AES IV text and the 16-byte table that per-stream
// keys are built from. Both must match the service's; they come from rzt.cfg section "xelu" ("aes_iv":
// 16 characters; "aes_key_table": 32 hexadecimal digits), with the service's values as defaults.
// Neither value is ever logged. They only obscure the payload: the link is protected by verified TLS.
#pragma once

#include <string>

namespace CipherSettings {

constexpr const char* SECTION = "xelu";
constexpr const char* IV_KEY = "aes_iv";
constexpr const char* KEY_TABLE_KEY = "aes_key_table";
constexpr size_t IV_SIZE = 16;
constexpr size_t KEY_TABLE_SIZE = 16;

// The 16 IV bytes; the default when the setting is absent or malformed (logged once, without the value).
std::string aesIv();
// The 16 key-table bytes, likewise.
std::string aesKeyTable();

}  // namespace CipherSettings
