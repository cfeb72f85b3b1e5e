// Deflate and inflate over zlib in zlib or gzip wrapping, alone or with the SDK's obscuring mask.
// Input is walked in 16 KiB steps with one 16 KiB output buffer; only the output text grows.
#pragma once

#include <string>

// Appends the deflated bytes (gzip wrapping when gzip is set, zlib wrapping otherwise; level as zlib
// takes it, -1 the default). Appends nothing when zlib cannot start or the arguments are unusable.
void compressData(const char* data, int length, std::string& out, bool gzip, int level);
// Appends what inflates from the bytes (only gzip wrapping when gzip is set, only zlib wrapping
// otherwise). True only when the whole stream was there: for truncated or corrupt input the bytes
// inflated before the damage are still appended, and the result is false.
bool decompressData(const char* data, int length, std::string& out, bool gzip);

// compressData in zlib wrapping at the default level into out, then the whole of out XOR-ed with mask.
void deflateAndXor(const char* data, int length, int mask, std::string& out);
// Unmasks text in place, then decompressData of its first length bytes in zlib wrapping into out.
bool xorAndInflate(std::string& text, int length, int mask, std::string& out);
