/* Reads the model files that ref_vpr_shuffle.py and ref_vpr_shuffle_fix.py write for the ShuffleNet
 * dump programs: 32-bit integers, and arrays placed in one byte block at a fixed skew from 4-byte
 * alignment, as the resource loader may place them. A short read ends the program with 3, a block too
 * small for the arrays with 4. */
#ifndef IVW_VPR_TESTS_SHUFFLE_DUMP_READER_H
#define IVW_VPR_TESTS_SHUFFLE_DUMP_READER_H

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

namespace ivw_test {

// A block for the arrays of the open file f, which it leaves at its start: the file's bytes and room
// for each array's alignment and skew (every array follows at least one 4-byte count, so twice the
// file's size is ample). Sized to the file: zeroing a fixed large block cost a sanitized run most of
// its time.
inline std::vector<char> BlockFor(FILE* f) {
    long size = 0;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    rewind(f);
    return std::vector<char>(static_cast<size_t>(size > 0 ? size : 0) * 2 + 4096);
}

class ShuffleDumpReader {
public:
    ShuffleDumpReader(FILE* f, std::vector<char>& block, size_t skew) : f_(f), block_(block), skew_(skew) {}

    int i() {
        int32_t v = 0;
        if (fread(&v, 4, 1, f_) != 1) exit(3);
        return v;
    }

    // n elements of width bytes each.
    template <class T>
    T* array(size_t n, size_t width) {
        off_ = (off_ + 3) / 4 * 4 + skew_;  // deliberately misaligned
        if (off_ + n * width > block_.size()) exit(4);
        if (n > 0 && fread(&block_[off_], width, n, f_) != n) exit(3);
        T* out = reinterpret_cast<T*>(&block_[off_]);
        off_ += n * width;
        return out;
    }

    // A window's kernel, padding and stride (rows, then columns each).
    template <class Layer>
    void window(Layer& y) {
        y.nKernelRow = i();
        y.nKernelCol = i();
        y.nPadRow = i();
        y.nPadCol = i();
        y.nStrideRow = i();
        y.nStrideCol = i();
    }

    // A layer record's shape: its window, channels, shortcut flag and weight count (returned), the
    // weights laid out as one row per output channel.
    template <class Layer>
    int layer_shape(Layer& y) {
        window(y);
        y.nInChannel = i();
        y.nOutChannel = i();
        y.bShortcutSource = static_cast<uint8_t>(i());
        const int nw = i();
        y.nWeightRow = y.nOutChannel;
        y.nWeightCol = nw / y.nOutChannel;
        return nw;
    }

private:
    FILE* f_;
    std::vector<char>& block_;
    size_t skew_;
    size_t off_ = 0;
};

}  // namespace ivw_test

#endif
