// Request dumps for the log: the login key, passwords and the encryption key are taken out of a JSON
// body before it is written anywhere (the log's obscured form is a reversible mask, not a protection).
#pragma once

#include <string>

namespace xelu {

// The JSON text with every member named "key", "pwd", "password" or "encrypt_key" removed, at any
// depth; a text that is not JSON is replaced by "<N bytes>".
std::string redactSecrets(const std::string& body);

}  // namespace xelu
