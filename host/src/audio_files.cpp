/* Appending streamed audio blocks from the board to files. */
#include <stdio.h>

#include "micbridge.h"
#include "status_lines.h"

using namespace micbridge;

namespace {

constexpr unsigned kRawBlockBytes = 16384;     /* 512 frames of 8 channels of 32-bit samples */
constexpr unsigned kDenoisedBlockBytes = 1024; /* 512 samples of 16 bits */

int append_block(const char* path, const void* data, unsigned len) {
    if (!board_up(kNotBooted)) return MICBRIDGE_ERR_NOT_BOOTED;
    if (path == nullptr || data == nullptr) return MICBRIDGE_ERR_OTHER;
    save_file(path, data, len);
    return MICBRIDGE_OK;
}

}  // namespace

extern "C" {

void save_file(const char* path, const void* data, unsigned len) {
    FILE* f = path ? fopen(path, "ab+") : nullptr;
    if (f == nullptr) {
        say("无法打开文件，请确任文件路径是否则正确");
        return;
    }
    if (data != nullptr) fwrite(data, 1, len, f);
    fclose(f);
}

int get_original_sound(const char* path, const void* data) { return append_block(path, data, kRawBlockBytes); }

int get_denoised_sound(const char* path, const void* data) { return append_block(path, data, kDenoisedBlockBytes); }

}  // extern "C"
