// The fuzzer's cipher settings: fixed values in place of the configuration file, which the fuzzer does
// not build.
#include "cipher_settings.h"

namespace CipherSettings {

std::string aesIv() { return "5e1b7f30d2964ca7"; }

std::string aesKeyTable() {
    return std::string("\x3a\x7c\x19\xe4\xb2\x58\x0d\xf6\x91\x4b\xe7\x3c\x05\xa8\xd2\x6f", KEY_TABLE_SIZE);
}

}  // namespace CipherSettings
