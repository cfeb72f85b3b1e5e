// Writes the seed corpus of fuzz_protocol_parser: streams of whole frames, frames cut and mixed with
// stray bytes, bad CRCs and lengths out of range, each behind the two bytes that choose the reads.
// usage: fuzz_protocol_seeds <directory>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol_proc_unit.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lowest byte first, whatever the host's byte order: 200 becomes C8 00 00 00.
void put_le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// Writes 14 bytes. The length is taken as given and need not agree with what follows, which is how
// the malformed streams are made.
Bytes header(uint32_t length, uint8_t opcode = OPCODE_REQUEST) {
    Bytes b;
    put_le32(b, PROTOCOL_START_FLAG);
    put_le32(b, 0);
    b.push_back(PROTOCOL_VERSION);
    b.push_back(opcode);
    put_le32(b, length);
    return b;
}

Bytes frame(uint8_t modId, uint8_t msgId, const std::string& body, uint8_t opcode = OPCODE_REQUEST) {
    Bytes b = header(static_cast<uint32_t>(body.size() + PROTOCOL_LENGTH_OVERHEAD), opcode);
    b.push_back(modId);
    b.push_back(msgId);
    b.insert(b.end(), body.begin(), body.end());
    // The CRC covers everything from the start flag to the end of the body, so it is appended
    // last.
    b.push_back(crc8_atm(b.data(), static_cast<unsigned>(b.size())));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const Bytes version = frame(3, 1, "");
    // The terminator is added by hand, since a std::string built from a literal leaves it out of
    // its size.
    const Bytes beam = frame(1, 5, std::string("{\"beam\":2,\"led\":4}") + '\0');
    const Bytes audio = frame(1, 6, std::string(600, 'a'), OPCODE_NOTIFICATION);
    Bytes badCrc = beam;
    // XOR with a non-zero value always changes the byte, so this CRC cannot match.
    badCrc.back() ^= 0x5A;
    // Has 00 55 AA in the middle, the first three bytes of a little-endian 0xFFAA5500, and then
    // breaks off with 33.
    const Bytes stray = {0x31, 0x32, 0x00, 0x55, 0xAA, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B};
    // The last stream announces 200 bytes, but the two frames behind it hold only 17 and 36, so
    // the input ends before that length is reached.
    const std::vector<Bytes> streams = {
        cat({version, beam, audio}),
        cat({badCrc, version}),
        cat({header(0), version, header(2), beam}),
        cat({header(PROTOCOL_MAX_PAYLOAD + 1), audio}),
        cat({stray, version, stray}),
        cat({Bytes(version.begin(), version.begin() + 10), beam}),
        cat({header(200), version, beam}),
    };
    int n = 0;
    for (const Bytes& s : streams) {
        // Seven streams with two choices each give 14 files, seed0 to seed13.
        for (uint8_t choice : {0x00, 0x5C}) {
            const std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++);
            FILE* f = std::fopen(path.c_str(), "wb");
            if (f == nullptr) {
                std::perror(path.c_str());
                return 1;
            }
            // n has already been incremented, so seed0 carries 1 here. The second byte differs in
            // every file, which gives each its own sequence of read sizes.
            const uint8_t prefix[2] = {choice, static_cast<uint8_t>(n)};
            std::fwrite(prefix, 1, 2, f);
            std::fwrite(s.data(), 1, s.size(), f);
            std::fclose(f);
        }
    }
    return 0;
}
