// Shared helpers of the echo canceller's tests: a built record with its configuration,
// hop drivers and the packed "rirrrriiiiri" spectrum computed independently in double.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "ivEC_Neon.h"

namespace aec_test {

constexpr int kMics = 6;
constexpr int kN = 512;
constexpr int kF = 256;
constexpr int kNp = 516;
constexpr int kB = 258;

// One canceller record built from its own configuration; released on destruction.
class Canceller {
public:
    explicit Canceller(int level = 5, int fft = kN, int mics = kMics, std::string coef = "") {
        config.aec_level = level;
        config.aec_fft_size = fft;
        config.aec_coef = std::move(coef);
        std::memset(&ec, 0, sizeof(ec));
        result = ECInit_Neon(&ec, mics, 1, &config);
        if (result == kEcOk) {
            ref_hop.assign(ec.frame_len + 1, 0.0f);
            out.assign(2 * mics * ec.fft_len + mics, 0.0f);
        }
    }
    ~Canceller() { ECUninitialize_Neon(&ec); }
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;

    // One hop: reference samples ref[0..F) and interleaved microphone samples.
    void Hop(const float* ref, const float* mic) {
        std::copy(ref, ref + ec.frame_len, ref_hop.begin() + 1);
        ECRunRef_Neon(&ec, ref_hop.data(), &hand_over);
        ECRunStep_Neon(&ec, mic, out.data(), &hand_over);
    }
    void HopConstant(float ref_value, float mic_value) {
        std::vector<float> ref(ec.frame_len, ref_value);
        std::vector<float> mic(static_cast<size_t>(ec.mic_num) * ec.frame_len, mic_value);
        Hop(ref.data(), mic.data());
    }
    size_t FilterFloats() const { return static_cast<size_t>(ec.mic_num) * ec.filter_len; }
    bool FilterIsZero(const float* w) const {
        for (size_t i = 0; i < FilterFloats(); ++i) {
            if (w[i] != 0.0f) return false;
        }
        return true;
    }

    AEC_Config config;
    tagEC_Neon ec;
    int result = -1;
    ECRefHandOver hand_over{};
    std::vector<float> ref_hop;
    std::vector<float> out;
};

// Packed spectrum of the real DFT X of 2*half samples, from X_0..X_half.
inline std::vector<float> Pack(const std::vector<std::complex<double>>& x, int half) {
    std::vector<float> p(2 * half + 4, 0.0f);
    p[0] = static_cast<float>(x[0].real());
    p[1] = static_cast<float>(x[0].imag());
    const int quarter = half / 2;
    for (int g = 0; g < quarter / 4; ++g) {
        for (int l = 0; l < 4; ++l) {
            const int first = 4 * g + 1 + l;         // bins 1..half/2
            const int second = quarter + 4 * g + l;  // bins half/2..half-1
            p[2 + 8 * g + l] = static_cast<float>(x[first].real());
            p[6 + 8 * g + l] = static_cast<float>(x[first].imag());
            p[half + 2 + 8 * g + l] = static_cast<float>(x[second].real());
            p[half + 6 + 8 * g + l] = static_cast<float>(x[second].imag());
        }
    }
    p[2 * half + 2] = static_cast<float>(x[half].real());
    p[2 * half + 3] = static_cast<float>(x[half].imag());
    return p;
}

// Direct DFT in double of n real samples, bins 0..n/2.
inline std::vector<std::complex<double>> Dft(const std::vector<double>& s) {
    const int n = static_cast<int>(s.size());
    std::vector<std::complex<double>> w(n);
    for (int t = 0; t < n; ++t) w[t] = std::polar(1.0, -2.0 * M_PI * t / n);
    std::vector<std::complex<double>> x(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) {
        std::complex<double> acc = 0.0;
        for (int t = 0; t < n; ++t) acc += s[t] * w[(static_cast<long>(k) * t) % n];
        x[k] = acc;
    }
    return x;
}

}  // namespace aec_test
