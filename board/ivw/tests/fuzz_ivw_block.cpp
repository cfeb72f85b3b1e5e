// libFuzzer target over the resource block reader: any bytes given as a compressed block must be
// refused or unpacked within the bytes given and the unpacked-length cap, into the heap buffer or
// a fixed target; what unpacks is then read through the shared headers and the substitutions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "res_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Blocks start on 4-byte boundaries; the copy is exactly the input, so ASan sees any overread.
    std::vector<uint32_t> aligned((size + 3) / 4);
    if (size != 0) memcpy(aligned.data(), data, size);
    const void* block = size != 0 ? static_cast<const void*>(aligned.data()) : static_cast<const void*>(data);

    char* out = nullptr;
    unsigned n = MySnappy::IvwUnzip(block, static_cast<unsigned>(size), &out, 1u << 20);
    if (n != 0) {
        IVW::Res_Outer_Header outer;
        IVW::Res_Header_V3 v3;
        if (IVW::read_outer_header(out, n, outer) && IVW::read_res_header_v3(out + 84, n - 84, v3)) {
            volatile uint64_t sink = v3.payload_len + static_cast<unsigned char>(outer.type[0]);
            (void)sink;
        }
        decrypt_data(out, n);
        IVW::mlp_decrypt_data(out, n);
        En_decrpter::decrypt_data(out, n);
    }
    delete[] out;

    std::vector<char> target(4096);
    char* dst = target.data();
    unsigned m = MySnappyEsr::UnzipWfst(block, static_cast<unsigned>(size), &dst, static_cast<unsigned>(target.size()));
    if (m > target.size()) __builtin_trap();
    return 0;
}
