// Reads a compressed resource block the way the loaders do and prints what it found, for
// ref_res_layout.py to check against the generator that wrote it:
//   res_block_driver <file>   "0" when refused, else "<unpacked length> <md5 of the unpacked bytes>
//                             <V3 header length> <V3 payload length> <V3 flag> <V3 magic> <decrypt_data md5>"
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "md5.h"
#include "res_format.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> aligned(bytes.size() / 4 + 1);
    memcpy(aligned.data(), bytes.data(), bytes.size());
    char* out = nullptr;
    unsigned n = MySnappy::IvwUnzip(aligned.data(), static_cast<unsigned>(bytes.size()), &out);
    if (n == 0) {
        printf("0\n");
        delete[] out;
        return 0;
    }
    IVW::Res_Header_V3 h;
    if (!IVW::read_res_header_v3(out, n, h)) {
        printf("%u %s short\n", n, STDMD5::MD5(out, n).hexdigest().c_str());
        delete[] out;
        return 0;
    }
    std::string digest = STDMD5::MD5(out, n).hexdigest();
    decrypt_data(out + h.header_len, n - h.header_len);
    printf("%u %s %u %llu %.8s %.16s %s\n", n, digest.c_str(), h.header_len,
           static_cast<unsigned long long>(h.payload_len), h.flag, h.magic,
           STDMD5::MD5(out + h.header_len, n - h.header_len).hexdigest().c_str());
    delete[] out;
    return 0;
}
