// 128-point real DFT (split radix in the published layout of Ooura's rdft) for the
// reference delay estimator. Only this length is needed, so the tables are fixed.
#include "fftw_webrtc.h"

// rdft_w[0..31]: butterfly twiddles cos/sin(pi*j/64) in bit-reversed pair order;
// rdft_w[32..63]: the real-split factors, 0.5*cos and 0.5*sin of pi*j/64.
const float rdft_w[64] = {
    1.0f,         0.0f,          0.707106769f, 0.707106769f, 0.923879504f,  0.382683426f,  0.382683426f,  0.923879504f,
    0.980785251f, 0.195090324f,  0.555570245f, 0.831469595f, 0.831469595f,  0.555570245f,  0.195090324f,  0.980785251f,
    0.99518472f,  0.0980171412f, 0.634393275f, 0.773010433f, 0.881921291f,  0.471396744f,  0.290284663f,  0.956940353f,
    0.956940353f, 0.290284663f,  0.471396744f, 0.881921291f, 0.773010433f,  0.634393275f,  0.0980171412f, 0.99518472f,
    0.707106769f, 0.499397725f,  0.49759236f,  0.494588256f, 0.490392625f,  0.485015631f,  0.478470176f,  0.470772028f,
    0.461939752f, 0.451994658f,  0.440960646f, 0.4288643f,   0.415734798f,  0.401603758f,  0.386505216f,  0.37047556f,
    0.353553385f, 0.335779488f,  0.317196637f, 0.297849655f, 0.277785122f,  0.257051378f,  0.235698372f,  0.213777542f,
    0.191341713f, 0.168444932f,  0.145142332f, 0.121490091f, 0.0975451618f, 0.0733652338f, 0.0490085706f, 0.024533838f,
};

// Entry pair t (t = 1..7) serves the radix-4 groups with k1 = 2t: w^3 built from
// wk1 = rdft_w[4t..4t+1], wk2 = rdft_w[2t..2t+1] (first half of the group) and from
// wk1 = rdft_w[4t+2..4t+3] (second half). Pair 0 is the untwiddled group.
const float rdft_wk3ri_first[16] = {
    1.0f,         0.0f,         0.382683426f, 0.923879504f, 0.831469595f, 0.555570185f, -0.195090324f, 0.980785191f,
    0.956940353f, 0.290284663f, 0.098017171f, 0.99518472f,  0.634393334f, 0.773010492f, -0.471396714f, 0.881921172f,
};
const float rdft_wk3ri_second[16] = {
    1.0f,          0.0f,          -0.923879504f, -0.382683426f, -0.980785191f, 0.195090324f,
    -0.555570185f, -0.831469595f, -0.881921172f, 0.471396714f,  -0.773010492f, -0.634393334f,
    -0.99518472f,  -0.098017171f, -0.290284663f, -0.956940353f,
};

namespace {

constexpr int kPoints = 128;
constexpr int kSplitFactors = 32;
// Start offsets of the bit-reversal swaps for 128 floats (64 complex values).
constexpr int kBitReverseBase[4] = {0, 64, 32, 96};

inline void SwapPair(float *a, int x, int y) {
    const float re = a[x], im = a[x + 1];
    a[x] = a[y];
    a[x + 1] = a[y + 1];
    a[y] = re;
    a[y + 1] = im;
}

void BitReverse128(float *a) {
    constexpr int m = 4;
    constexpr int m2 = 2 * m;
    for (int k = 0; k < m; ++k) {
        for (int j = 0; j < k; ++j) {
            int j1 = 2 * j + kBitReverseBase[k];
            int k1 = 2 * k + kBitReverseBase[j];
            SwapPair(a, j1, k1);
            j1 += m2;
            k1 += 2 * m2;
            SwapPair(a, j1, k1);
            j1 += m2;
            k1 -= m2;
            SwapPair(a, j1, k1);
            j1 += m2;
            k1 += 2 * m2;
            SwapPair(a, j1, k1);
        }
        const int j1 = 2 * k + m2 + kBitReverseBase[k];
        SwapPair(a, j1, j1 + m2);
    }
}

// One radix-4 butterfly on the complex values at a+j, a+j1, a+j2, a+j3 (float offsets),
// leaving x0 = sum, x1..x3 the three differences before twiddling.
struct Radix4 {
    float x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
    Radix4(const float *a, int j, int j1, int j2, int j3) {
        x0r = a[j] + a[j1];
        x0i = a[j + 1] + a[j1 + 1];
        x1r = a[j] - a[j1];
        x1i = a[j + 1] - a[j1 + 1];
        x2r = a[j2] + a[j3];
        x2i = a[j2 + 1] + a[j3 + 1];
        x3r = a[j2] - a[j3];
        x3i = a[j2 + 1] - a[j3 + 1];
    }
};

inline void Twiddle(float *a, int at, float xr, float xi, float wr, float wi) {
    a[at] = wr * xr - wi * xi;
    a[at + 1] = wr * xi + wi * xr;
}

// Radix-4 group without twiddles.
void Plain(float *a, int j, int l) {
    const int j1 = j + l, j2 = j1 + l, j3 = j2 + l;
    const Radix4 x(a, j, j1, j2, j3);
    a[j] = x.x0r + x.x2r;
    a[j + 1] = x.x0i + x.x2i;
    a[j2] = x.x0r - x.x2r;
    a[j2 + 1] = x.x0i - x.x2i;
    a[j1] = x.x1r - x.x3i;
    a[j1 + 1] = x.x1i + x.x3r;
    a[j3] = x.x1r + x.x3i;
    a[j3 + 1] = x.x1i - x.x3r;
}

// Radix-4 group at the eighth-turn twiddle (w = e^{i pi/4}).
void EighthTurn(float *a, int j, int l) {
    const float wk1r = rdft_w[2];
    const int j1 = j + l, j2 = j1 + l, j3 = j2 + l;
    const Radix4 x(a, j, j1, j2, j3);
    a[j] = x.x0r + x.x2r;
    a[j + 1] = x.x0i + x.x2i;
    a[j2] = x.x2i - x.x0i;
    a[j2 + 1] = x.x0r - x.x2r;
    float yr = x.x1r - x.x3i, yi = x.x1i + x.x3r;
    a[j1] = wk1r * (yr - yi);
    a[j1 + 1] = wk1r * (yr + yi);
    yr = x.x3i + x.x1r;
    yi = x.x3r - x.x1i;
    a[j3] = wk1r * (yi - yr);
    a[j3 + 1] = wk1r * (yi + yr);
}

// Twiddled radix-4 group t: first half (w^2 = wk2) or second half (w^2 = i*wk2).
void Twiddled(float *a, int j, int l, int t, bool second) {
    const int k1 = 2 * t, k2 = 2 * k1;
    const float wk2r = rdft_w[k1], wk2i = rdft_w[k1 + 1];
    const float wk1r = second ? rdft_w[k2 + 2] : rdft_w[k2];
    const float wk1i = second ? rdft_w[k2 + 3] : rdft_w[k2 + 1];
    const float *wk3 = second ? rdft_wk3ri_second : rdft_wk3ri_first;
    const float wk3r = wk3[2 * t], wk3i = wk3[2 * t + 1];
    const int j1 = j + l, j2 = j1 + l, j3 = j2 + l;
    const Radix4 x(a, j, j1, j2, j3);
    a[j] = x.x0r + x.x2r;
    a[j + 1] = x.x0i + x.x2i;
    const float dr = x.x0r - x.x2r, di = x.x0i - x.x2i;
    if (second) {
        Twiddle(a, j2, dr, di, -wk2i, wk2r);
    } else {
        Twiddle(a, j2, dr, di, wk2r, wk2i);
    }
    Twiddle(a, j1, x.x1r - x.x3i, x.x1i + x.x3r, wk1r, wk1i);
    Twiddle(a, j3, x.x1r + x.x3i, x.x1i - x.x3r, wk3r, wk3i);
}

// First stage: radix-4 groups of four adjacent complex values.
void FirstStage(float *a) {
    Plain(a, 0, 2);
    EighthTurn(a, 8, 2);
    for (int j = 16, t = 1; j < kPoints; j += 16, ++t) {
        Twiddled(a, j, 2, t, false);
        Twiddled(a, j + 8, 2, t, true);
    }
}

// Middle stage with groups of l floats.
void MiddleStage(float *a, int l) {
    const int m = l << 2;
    for (int j = 0; j < l; j += 2) Plain(a, j, l);
    for (int j = m; j < l + m; j += 2) EighthTurn(a, j, l);
    for (int k = 2 * m, t = 1; k < kPoints; k += 2 * m, ++t) {
        for (int j = k; j < l + k; j += 2) Twiddled(a, j, l, t, false);
        for (int j = k + m; j < l + k + m; j += 2) Twiddled(a, j, l, t, true);
    }
}

// Turns the complex transform of the 64 sample pairs into the real spectrum.
void RealSplit(float *a) {
    const float *c = rdft_w + kSplitFactors;
    const int m = kPoints >> 1;
    const int ks = 2 * kSplitFactors / m;
    int kk = 0;
    for (int j = 2; j < m; j += 2) {
        const int k = kPoints - j;
        kk += ks;
        const float wkr = 0.5f - c[kSplitFactors - kk];
        const float wki = c[kk];
        const float xr = a[j] - a[k];
        const float xi = a[j + 1] + a[k + 1];
        const float yr = wkr * xr - wki * xi;
        const float yi = wkr * xi + wki * xr;
        a[j] -= yr;
        a[j + 1] -= yi;
        a[k] += yr;
        a[k + 1] -= yi;
    }
}

}  // namespace

void aec_rdft_forward_128(float *a) {
    BitReverse128(a);
    FirstStage(a);
    MiddleStage(a, 8);
    for (int j = 0; j < 32; j += 2) Plain(a, j, 32);
    RealSplit(a);
    const float xi = a[0] - a[1];
    a[0] += a[1];
    a[1] = xi;
}
