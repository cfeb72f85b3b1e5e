// Prints the engine's MD5, AES and GBK table results for ref_crypto.py to check against Python.
//   crypto_driver md5      lines "<len> <digest in one call> <digest in one-byte updates>", len 0-200
//   crypto_driver aes      reads lines "enc|dec <mode> <pad> <keyhex> <ivhex> <datahex>", answers hex or "error <code>"
//   crypto_driver gbk      lines "G <gbk> <unicode>" for every GBK code, "U <unicode> <gbk>" for every code point
#include <stdio.h>
#include <string.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "aes_def.h"
#include "gbk_unicode.h"
#include "md5.h"

namespace {

// A lone "-" stands for no bytes, as an empty field would shift the ones after it when the line is
// split at spaces. An odd last digit is dropped, and stoul throws on text that is not hex.
std::vector<unsigned char> unhex(const std::string& h) {
    std::vector<unsigned char> out;
    if (h == "-") return out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

std::string tohex(const unsigned char* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    // Empty output becomes "-", the same form that unhex reads.
    return s.empty() ? "-" : s;
}

int md5() {
    for (unsigned len = 0; len <= 200; ++len) {
        std::vector<char> data(len);
        // A fixed pattern the checking side can rebuild: the first bytes are 3, 10 and 17.
        for (unsigned i = 0; i < len; ++i) data[i] = static_cast<char>((i * 7 + 3) & 0xFF);
        STDMD5::MD5 once(data.data(), len);
        STDMD5::MD5 bytes;
        // Feeding single bytes exercises the buffering across MD5's 64-byte blocks, so both
        // digests on a line should agree.
        for (unsigned i = 0; i < len; ++i) bytes.update(&data[i], 1);
        printf("%u %s %s\n", len, once.hexdigest().c_str(), bytes.finalize().hexdigest().c_str());
    }
    return 0;
}

int aes() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string dir, keyhex, ivhex, datahex;
        uint32_t mode, pad;
        in >> dir >> mode >> pad >> keyhex >> ivhex >> datahex;
        std::vector<unsigned char> key = unhex(keyhex), iv = unhex(ivhex), data = unhex(datahex);
        bool enc = dir == "enc";
        IVW::AES_ALG_INFO info;
        AES_SetAlgInfo(mode, pad, iv.data(), &info);
        int r =
            enc ? AES_EncKeySchedule(key.data(), key.size(), &info) : AES_DecKeySchedule(key.data(), key.size(), &info);
        // Room for two extra 16-byte blocks, as padding can make the result longer than the input.
        std::vector<unsigned char> out(data.size() + 32);
        uint32_t n1 = 0, n2 = 0;
        // Key schedule, init, update and final must run in this order; the first nonzero code
        // skips the remaining steps and is printed.
        if (r == 0) {
            enc ? AES_EncInit(&info) : AES_DecInit(&info);
            r = enc ? AES_EncUpdate(&info, data.data(), data.size(), out.data(), &n1)
                    : AES_DecUpdate(&info, data.data(), data.size(), out.data(), &n1);
        }
        // The final step writes behind the n1 bytes already produced, so the result is n1 + n2
        // bytes long.
        if (r == 0) r = enc ? AES_EncFinal(&info, out.data() + n1, &n2) : AES_DecFinal(&info, out.data() + n1, &n2);
        if (r != 0)
            printf("error %d\n", r);
        else
            printf("%s\n", tohex(out.data(), n1 + n2).c_str());
    }
    return 0;
}

int gbk() {
    // The counter is wider than 16 bits; an unsigned short would wrap after 0xFFFF and the loop
    // would not end.
    for (unsigned c = 1; c <= 0xFFFF; ++c) {
        unsigned short u = GB2Unicode(static_cast<unsigned short>(c));
        // A result of 0 is taken as no mapping and left out, which is why code 0 itself is not
        // tried.
        if (u != 0) printf("G %04X %04X\n", c, u);
    }
    for (unsigned u = 1; u <= 0xFFFF; ++u) {
        unsigned short g = Unicode2GB(static_cast<unsigned short>(u));
        if (g != 0) printf("U %04X %04X\n", u, g);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "md5") return md5();
    if (cmd == "aes") return aes();
    if (cmd == "gbk") return gbk();
    // Reached for a missing or unknown command; exit code 2 keeps it apart from a completed run,
    // which returns 0.
    fprintf(stderr, "usage: crypto_driver md5|aes|gbk\n");
    return 2;
}
