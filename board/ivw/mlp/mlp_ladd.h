/* Log-domain addition in fixed point: log(e^a + e^b) of two values in 1/1024 natural-log units,
 * the larger value plus a tabled correction. LAdd_CNN serves the int8 CNN softmax, LAdd_DNN the int8
 * DNN softmax. No state; callable from any thread. The tables are written by
 * tools/gen_ivw_ladd_tables. */
#ifndef IVW_MLP_LADD_H
#define IVW_MLP_LADD_H

namespace IVW {

extern const int g_fLaddTab_CNN[384];
extern const int g_fLaddTab_DNN[16];

/* The index is compared unsigned: a difference that wraps past 32 bits (the softmax sums start at
 * 0x88000000) adds no correction. */
inline int LAdd_CNN(int a, int b) {
    const int hi = a >= b ? a : b;
    const int lo = a >= b ? b : a;
    const int i = static_cast<int>(static_cast<unsigned>(hi) - static_cast<unsigned>(lo)) >> 3;
    return static_cast<unsigned>(i) < 384u ? hi + g_fLaddTab_CNN[i] : hi;
}

inline int LAdd_DNN(int a, int b) {
    const int hi = a >= b ? a : b;
    const int lo = a >= b ? b : a;
    const int i = static_cast<int>(static_cast<unsigned>(hi) - static_cast<unsigned>(lo)) >> 6;
    return static_cast<unsigned>(i) <= 15u ? hi + g_fLaddTab_DNN[i] : hi;
}

}  // namespace IVW

#endif
