// Test-side frame encoder and CRC written straight from the frame format, independent of the
// module's table-driven code, so the module's output can be checked against it; and the suite
// names of the tests that run against both builds of the module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Test names carry the build so that both executables register distinct ctest names.
#ifdef CORVANE_PROTOCOL_HOST
#define PROTOCOL_SUITE(name) ProtocolHost##name
#else
#define PROTOCOL_SUITE(name) Protocol##name
#endif

namespace frame_test {

using Bytes = std::vector<uint8_t>;

// Bit at a time: XOR the byte in, then shift out eight bits, XOR 0x07 whenever a 1 falls out.
inline uint8_t reference_crc8(const uint8_t* data, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            const bool top = (crc & 0x80) != 0;
            crc = static_cast<uint8_t>(crc << 1);
            if (top) {
                crc ^= 0x07;
            }
        }
    }
    return crc;
}

inline void put_le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// A header announcing `length` bytes after it.
inline Bytes header(uint32_t length, uint8_t opcode = 1, uint32_t handle = 0) {
    Bytes b;
    put_le32(b, 0xFFAA5500u);
    put_le32(b, handle);
    b.push_back(1);
    b.push_back(opcode);
    put_le32(b, length);
    return b;
}

inline Bytes frame(uint8_t modId, uint8_t msgId, const Bytes& body, uint8_t opcode = 1, uint32_t handle = 0) {
    Bytes b = header(static_cast<uint32_t>(body.size() + 3), opcode, handle);
    b.push_back(modId);
    b.push_back(msgId);
    b.insert(b.end(), body.begin(), body.end());
    b.push_back(reference_crc8(b.data(), b.size()));
    return b;
}

inline Bytes text_body(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

inline Bytes pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(x >> 24);
    }
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace frame_test
