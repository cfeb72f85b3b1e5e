// MD5 as hexadecimal text and standard Base64 (RFC 4648, "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <string>

// 32 hexadecimal digits, high nibble first; lowercase when asked, uppercase otherwise.
std::string md5Hex(const void* bytes, size_t length, bool lowercase);
// "0"-"9" and "a"-"f" ("A"-"F"); the low four bits of nibble are used.
char hexDigit(int nibble, bool lowercase);
std::string base64Encode(const unsigned char* bytes, unsigned length);
