// Whole-file helpers: the wake-word adapter keeps its resource files with these.
#include "global.h"

#include "board_log.h"

#include <stdio.h>

namespace {

constexpr unsigned int kReadPiece = 1024;

// The mode decides what happens to existing content. A null buf is accepted when len is 0, and the
// file is then still created, or emptied under "wb+".
int WriteFile(const char* fileName, const void* buf, unsigned int len, const char* mode) {
    if (fileName == nullptr || (buf == nullptr && len > 0)) {
        BOARD_LOG_ERROR("save file argument is NULL");
        return -1;
    }
    FILE* f = fopen(fileName, mode);
    if (f == nullptr) {
        BOARD_LOG_ERROR("open file %s fail", fileName);
        return -1;
    }
    size_t n = (len > 0) ? fwrite(buf, 1, len, f) : 0;
    // Buffered bytes may reach the file only at fclose, so a full disk can first show here; its
    // result counts as much as the fwrite count.
    int closed = fclose(f);
    if (n != len || closed != 0) {
        BOARD_LOG_ERROR("write file %s fail", fileName);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" int save_file(const char* fileName, const void* buf, unsigned int len) {
    return WriteFile(fileName, buf, len, "ab+");
}

// Opening with "wb+" empties the file before the first byte is written, so a failed write loses
// the old content. update_ivw_instances therefore writes a temporary file and renames it.
extern "C" int save_file_new(const char* fileName, const void* buf, unsigned int len) {
    return WriteFile(fileName, buf, len, "wb+");
}

extern "C" int read_file(const char* fileName, void* buf, unsigned int bufSize) {
    if (fileName == nullptr) {
        BOARD_LOG_ERROR("read file name is NULL");
        return -1;
    }
    if (buf == nullptr) {
        BOARD_LOG_ERROR("read buf is NULL");
        return -1;
    }
    FILE* f = fopen(fileName, "rb");
    if (f == nullptr) {
        BOARD_LOG_ERROR("open file %s fail", fileName);
        return -1;
    }
    unsigned char* p = static_cast<unsigned char*>(buf);
    unsigned int total = 0;
    for (;;) {
        // total never exceeds bufSize, so the subtraction cannot wrap. With bufSize 2500 the
        // pieces are 1024, 1024 and 452, then 0 leads to the end-of-file check.
        unsigned int want = bufSize - total < kReadPiece ? bufSize - total : kReadPiece;
        if (want == 0) {
            // The buffer is full: the file must end here, or it does not fit.
            if (fgetc(f) != EOF) {
                BOARD_LOG_ERROR("file %s is larger than the buffer of %u bytes", fileName, bufSize);
                fclose(f);
                return -1;
            }
            break;
        }
        size_t n = fread(p + total, 1, want, f);
        total += static_cast<unsigned int>(n);
        if (n < want) break;
    }
    fclose(f);
    return static_cast<int>(total);
}

// Unlike read_file, a file longer than bytes is cut without an error, and *readed stays untouched
// on failure.
extern "C" int read_bin_file(const char* file, void* data, unsigned int bytes, unsigned int* readed) {
    if (file == nullptr || (data == nullptr && bytes > 0)) {
        BOARD_LOG_ERROR("read file argument is NULL");
        return -1;
    }
    FILE* f = fopen(file, "rb");
    if (f == nullptr) {
        BOARD_LOG_ERROR("open file %s fail", file);
        return -1;
    }
    size_t n = (bytes > 0) ? fread(data, 1, bytes, f) : 0;
    fclose(f);
    if (readed != nullptr) *readed = static_cast<unsigned int>(n);
    return 0;
}

int _get_file_size(const char* file, unsigned int& size) {
    size = 0;
    if (file == nullptr) return 0;
    FILE* f = fopen(file, "r");
    if (f == nullptr) return -1;
    // A failed seek gives the same -1 as a failed ftell, so one check after closing covers both.
    long end = (fseek(f, 0, SEEK_END) == 0) ? ftell(f) : -1;
    fclose(f);
    if (end < 0) return -1;
    size = static_cast<unsigned int>(end);
    return 0;
}

// Failures become 0 here, so an empty file and one that cannot be opened look alike;
// _get_file_size tells them apart.
extern "C" unsigned int get_file_size(const char* file) {
    unsigned int size = 0;
    if (_get_file_size(file, size) != 0) return 0;
    return size;
}
