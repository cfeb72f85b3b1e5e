// Runs the int8 kernels on random cases (fixed seed) and prints each case for ref_int8_kernels.py:
// a line "case <name> <params...>", then "<array name> <values...>" lines for the inputs and the
// output. Values are wide enough that the int16 accumulators saturate in many places.
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include "int8_kernels.h"

namespace {

std::mt19937 g_rng(7);

template <class T>
std::vector<T> rnd(size_t n, int lo, int hi) {
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<T> v(n);
    for (T& x : v) x = static_cast<T>(d(g_rng));
    return v;
}

template <class T>
void put(const char* name, const std::vector<T>& v) {
    printf("%s", name);
    for (const T& x : v) printf(" %d", static_cast<int>(x));
    printf("\n");
}

IVW::CnnLayerFix rec(int in, int out, int sw = 1, int sh = 1, int group = 1) {
    IVW::CnnLayerFix l;
    l.in_ch = in;
    l.out_ch = out;
    l.stride_w = static_cast<uint8_t>(sw);
    l.stride_h = static_cast<uint8_t>(sh);
    l.group = group;
    return l;
}

}  // namespace

int main() {
    for (int k = 0; k < 3; ++k) {
        // 2x2 stride 2: channel-major planes of e rows x d, f*g positions.
        const int ni = 3 + k, no = 2 * (k + 1), d = 8, e = 4, f = d / 2, g = e / 2;
        auto in = rnd<int8_t>(static_cast<size_t>(ni) * d * e, -128, 127);
        auto w = rnd<int8_t>(static_cast<size_t>(no) * ni * 4, -128, 127);
        std::vector<int16_t> out(static_cast<size_t>(no) * f * g);
        IVW::matrix_mul_tmatrix_fix_2x2(in.data(), w.data(), out.data(), d, e, f, g, rec(ni, no));
        printf("case 2x2 %d %d %d %d\n", ni, no, d, e);
        put("in", in), put("w", w), put("out", out);
    }
    for (int k = 0; k < 3; ++k) {
        // Grouped pointwise, position-major.
        const int groups = k + 1, co = 8 * (1 + k % 2), no = groups * co, S = 5;
        auto in = rnd<int8_t>(static_cast<size_t>(S) * no, -128, 127);
        auto w = rnd<int8_t>(static_cast<size_t>(groups) * co * co, -128, 127);
        std::vector<int16_t> out(static_cast<size_t>(S) * no);
        IVW::matrix_mul_tmatrix_group_fix(in.data(), w.data(), rec(no, no, 1, 1, groups), S, 1, S, 1, out.data());
        printf("case group %d %d %d\n", groups, co, S);
        put("in", in), put("w", w), put("out", out);
    }
    {
        // Channel-major pointwise into int16 and position-major into int32 (with a tail of outputs).
        const int ni = 24, no = 5, d = 3, e = 2;
        auto in = rnd<int8_t>(static_cast<size_t>(ni) * d * e, -128, 127);
        auto w = rnd<int8_t>(static_cast<size_t>(no) * ni, -128, 127);
        std::vector<int16_t> out(static_cast<size_t>(no) * d * e);
        IVW::matrix_mul_tmatrix_fix_1x1(in.data(), w.data(), out.data(), d, e, d, e, rec(ni, no));
        printf("case 1x1_16 %d %d %d\n", ni, no, d * e);
        put("in", in), put("w", w), put("out", out);
        const int no2 = 11;
        auto w2 = rnd<int8_t>(static_cast<size_t>(no2) * ni, -128, 127);
        std::vector<int32_t> o2(static_cast<size_t>(no2) * d * e);
        IVW::matrix_mul_tmatrix_fix_1x1(in.data(), w2.data(), o2.data(), d, e, d, e, rec(ni, no2));
        printf("case 1x1_32 %d %d %d\n", ni, no2, d * e);
        put("in", in), put("w", w2), put("out", o2);
    }
    {
        // Output layer: 8 positions, panels of 8.
        const int K = 20, N = 16;
        auto in = rnd<int8_t>(static_cast<size_t>(8) * K, -128, 127);
        auto w = rnd<int8_t>(static_cast<size_t>(K) * N, -128, 127);
        std::vector<int16_t> out(static_cast<size_t>(8) * N);
        IVW::matrix_mul_tmatrix_fix_1x1_out(in.data(), w.data(), out.data(), 4, 2, 4, 2, K, N);
        printf("case 1x1_out %d %d\n", K, N);
        put("in", in), put("w", w), put("out", out);
    }
    for (int k = 0; k < 2; ++k) {
        // 3x3 depthwise int16, strides 1 and 2, 11 channels (a group of 8 and a tail of 3).
        const int Nc = 11, d = 7, e = 6, s = k + 1, f = (d - 3) / s + 1, g = (e - 3) / s + 1;
        auto in = rnd<int8_t>(static_cast<size_t>(e) * d * Nc, -128, 127);
        auto w = rnd<int8_t>(static_cast<size_t>(9) * Nc, -128, 127);
        std::vector<int16_t> out(static_cast<size_t>(g) * f * Nc);
        IVW::matrix_mul_tmatrix_depwise_fix(in.data(), w.data(), rec(Nc, Nc, s, s), d, e, f, g, out.data());
        printf("case depwise16 %d %d %d %d\n", Nc, d, e, s);
        put("in", in), put("w", w), put("out", out);
    }
    {
        // Requantisers over wide values, with shifts of both signs.
        const int Nc = 8, S = 16;
        auto in32 = rnd<int32_t>(static_cast<size_t>(Nc) * S, -4000000, 4000000);
        auto in16 = rnd<int16_t>(static_cast<size_t>(Nc) * S, -32768, 32767);
        auto bias = rnd<int32_t>(static_cast<size_t>(Nc) * 2, -5000, 5000);
        std::vector<int8_t> o1(in32.size()), o2(in16.size()), o3(in16.size()), o4(in16.size());
        IVW::add_bias_fix_intIn_charOut(in32.data(), bias.data(), o1.data(), 9, 6, 37, Nc, S);
        IVW::add_bias_fix_short(in16.data(), bias.data(), o2.data(), -1, 5, 3, Nc, S, 1.0f);
        IVW::add_bias_fix_shortIn_charOut(in16.data(), bias.data(), o3.data(), 5, 9, S, Nc);
        IVW::add_bias_fix_shortIn_charOut_noTrans(in16.data(), bias.data(), o4.data(), -3, 7, Nc, S);
        printf("case requant %d %d\n", Nc, S);
        put("in32", in32), put("in16", in16), put("bias", bias);
        put("intIn_charOut", o1), put("short", o2), put("shortIn_charOut", o3), put("noTrans", o4);
    }
    return 0;
}
