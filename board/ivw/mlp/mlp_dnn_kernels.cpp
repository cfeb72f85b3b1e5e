// Fixed-point DNN kernels; see mlp_dnn_kernels.h. Wrapping sums go through uint32 so that they wrap
// as the board's 32-bit lanes do instead of overflowing.
#include "mlp_dnn_kernels.h"

#include <stddef.h>

#include "mlp_ladd.h"

namespace IVW {

namespace {

// Runs the layers of a fully connected network in integer arithmetic, holding no state between
// calls. The dense path goes from a product over eight frame rows, through matrix_add_vec, which
// moves the sums to the bias scale, to a table-driven sigmoid and a log-softmax. The sparse path
// stores frames interleaved and takes its input rows from index lists that walk_list decodes.
// Where a sum wraps, saturates or clamps is part of the result, so these steps cannot be swapped
// or merged.
const int kRows = 8;
const int kSoftmaxStart = static_cast<int>(0x88000000u);  // far below any log value: LAdd adds nothing to it

// v >> n for n >= 0, v << -n otherwise; shift counts from a model file are kept inside 0..31.
int shift_right(int v, int n) {
    if (n >= 0) return v >> (n > 31 ? 31 : n);
    const int l = -n > 31 ? 31 : -n;
    return static_cast<int>(static_cast<uint32_t>(v) << l);
}

int sat_add32(int a, int b) {
    const int64_t s = static_cast<int64_t>(a) + b;
    return s > 2147483647 ? 2147483647 : s < -2147483647 - 1 ? -2147483647 - 1 : static_cast<int>(s);
}

short sat_add16(short a, short b) { return saturate16(a + b); }

// Adds 16 in Q(q), then rescales to 1/256 steps to get the table index. With q = 10, s = 8 and x =
// 0: 16384 >> 2 = 4096, the entry is 2^29, and dividing by 2^22 gives 128.
int sigmoid_one(int x, int q, int s) {
    const int i = shift_right(static_cast<int>(static_cast<uint32_t>(x) + (1u << ((q + 4) & 31))), q - 8);
    // 2^8 does not fit the activation byte: a saturated neuron stays at the byte's top.
    const int top = (1 << s) > 255 ? 255 : 1 << s;
    if (i >= 8192) return top;
    if (i <= 0) return 0;
    return static_cast<int>(static_cast<float>(g_sigmod[i]) / static_cast<float>(1 << (30 - s)) + 0.5f);
}

}  // namespace

void matrix_mul_tmatrix(const short* x, const short* w, int* y, int K, int N) {
    for (int f = 0; f < kRows; ++f)
        for (int n = 0; n < N; ++n) {
            uint32_t acc = 0;
            const short* xr = x + static_cast<size_t>(f) * K;
            const short* wr = w + static_cast<size_t>(n) * K;
            // One product fits an int even at -32768 * -32768 = 2^30; it is the sum that can wrap,
            // as two of those already reach 2^31.
            for (int k = 0; k < K; ++k) acc += static_cast<uint32_t>(static_cast<int>(xr[k]) * wr[k]);
            y[static_cast<size_t>(f) * N + n] = static_cast<int>(acc);
        }
}

void matrix_mul_tmatrix(const unsigned char* x, const signed char* w, int* y, int K, int N) {
    // Only whole groups of eight inputs are summed, but rows stay K apart: K = 20 uses 16 inputs
    // and still steps by 20.
    const int K8 = K / 8 * 8;
    for (int f = 0; f < kRows; ++f)
        for (int n = 0; n < N; ++n) {
            uint32_t acc = 0;
            const unsigned char* xr = x + static_cast<size_t>(f) * K;
            const signed char* wr = w + static_cast<size_t>(n) * K;
            for (int k = 0; k < K8; ++k) acc += static_cast<uint32_t>(static_cast<int>(xr[k]) * wr[k]);
            const int s = static_cast<int>(acc);
            // The clamp comes after the full sum, so a partial sum may leave the 16-bit range and
            // return without loss.
            y[static_cast<size_t>(f) * N + n] = s > 32767 ? 32767 : s < -32768 ? -32768 : s;
        }
}

void matrix_add_vec(const int* x, const short* b, int x_q, int b_q, int* y, int rows, int cols) {
    // With x_q = 14 and b_q = 10, a sum of 16384 becomes 1024 before the bias is added.
    const int d = x_q - b_q;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const size_t i = static_cast<size_t>(r) * cols + c;
            y[i] = static_cast<int>(static_cast<uint32_t>(shift_right(x[i], d)) + static_cast<uint32_t>(b[c]));
        }
}

void sigmoid_int(const int* x, unsigned char* y, int q, int s, int rows, int cols) {
    const size_t n = static_cast<size_t>(rows) * cols;
    for (size_t i = 0; i < n; ++i) y[i] = static_cast<unsigned char>(sigmoid_one(x[i], q, s));
}

void sigmoid_int_sparse(const int* x, short* y, int q, int s, int n) {
    // Subtracting half the range centres the output: at s = 8 an input of 0 gives 128 - 128 = 0.
    for (int i = 0; i < n; ++i) y[i] = static_cast<short>(sigmoid_one(x[i], q, s) - (1 << (s - 1)));
}

namespace {
void softmax_strided(const int* x, int step, int q, int* y, int n) {
    int m = 0;  // never below 0: all-negative outputs are normalised against 0
    for (int i = 0; i < n; ++i) {
        const int t = shift_right(x[static_cast<size_t>(i) * step], q - 10);
        if (t > m) m = t;
    }
    int S = kSoftmaxStart;
    for (int i = 0; i < n; ++i) S = LAdd_DNN(S, shift_right(x[static_cast<size_t>(i) * step], q - 10) - m);
    // Values are in Q10 up to here; the last shift by 2 brings them to 1/256 units, rounding down.
    for (int i = 0; i < n; ++i) y[i] = ((shift_right(x[static_cast<size_t>(i) * step], q - 10) - m) - S) >> 2;
}
}  // namespace

void vec_softmax_int(const int* x, int q, int* y, int n) { softmax_strided(x, 1, q, y, n); }

void vec_softmax_int_sparse_fix(const int* x, int q, int* y, int n) { softmax_strided(x, 8, q, y, n); }

namespace {
// Walks one neuron's list: calls add(lane, row, weight index) per entry; returns the list's end.
template <class Add>
const unsigned char* walk_list(const unsigned char* index, const unsigned char* end, int rows, int& wi, Add add) {
    int row = 0;
    while (index + 4 <= end) {
        // Only the first byte of a group is tested; the end group uses up no weights, and a 255
        // elsewhere is an ordinary step.
        if (index[0] == 255) return index + 4;
        for (int e = 0; e < 4; ++e) {
            row += index[e];
            if (row >= rows) return end;  // a list that leaves the input ends the model's lists
            add(e, row, wi++);
        }
        index += 4;
    }
    return end;
}
}  // namespace

void matrix_mul_tmatrix_sparse(const short* x, const short* w, const unsigned char* index,
                               const unsigned char* index_end, int* y, int rows, int N) {
    int wi = 0;
    for (int n = 0; n < N; ++n) {
        int lane[4][kRows] = {};
        index = walk_list(index, index_end, rows, wi, [&](int e, int row, int k) {
            // Each position in a group has its own saturating lane. Saturation depends on order,
            // so neither the lanes nor their pairwise merge below can be rearranged.
            for (int f = 0; f < kRows; ++f) lane[e][f] = sat_add32(lane[e][f], static_cast<int>(x[8 * row + f]) * w[k]);
        });
        for (int f = 0; f < kRows; ++f)
            y[8 * n + f] = sat_add32(sat_add32(lane[0][f], lane[1][f]), sat_add32(lane[2][f], lane[3][f]));
    }
}

void matrix_mul_tmatrix_sparse(const short* x, const signed char* w, const unsigned char* index,
                               const unsigned char* index_end, short* y, int rows, int N) {
    int wi = 0;
    for (int n = 0; n < N; ++n) {
        short lane[4][kRows] = {};
        index = walk_list(index, index_end, rows, wi, [&](int e, int row, int k) {
            // Here lanes wrap at 16 bits and only the merge saturates: 300 * 127 = 38100 is kept
            // as -27436.
            for (int f = 0; f < kRows; ++f)
                lane[e][f] = static_cast<short>(static_cast<uint16_t>(lane[e][f]) +
                                                static_cast<uint16_t>(static_cast<int>(x[8 * row + f]) * w[k]));
        });
        for (int f = 0; f < kRows; ++f)
            y[8 * n + f] = sat_add16(sat_add16(lane[0][f], lane[1][f]), sat_add16(lane[2][f], lane[3][f]));
    }
}

}  // namespace IVW
