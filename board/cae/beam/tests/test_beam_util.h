// Helpers shared by the beamforming tests: plane-wave spectra on the six-microphone circle
// and a small complex determinant.
#pragma once

#include <cmath>
#include <complex>
#include <vector>

namespace beamtest {

using cd = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;
constexpr int kMics = 6;
constexpr int kBins = 257;
constexpr double kRadius = 0.035;
constexpr double kSound = 343.0;

// Phase of a plane wave from azimuth_deg at mic m relative to the array centre, as the
// 512-point STFT at 16 kHz sees it in bin k.
inline cd Steering(int k, int m, double azimuth_deg) {
    const double w = 2.0 * kPi * k * 16000.0 / 512.0;
    const double a = azimuth_deg * kPi / 180.0 - m * kPi / 3.0;
    return std::polar(1.0, w * kRadius * std::cos(a) / kSound);
}

// Six microphone spectra (mic, bin) of a plane wave with centre spectrum s[k].
inline void PlaneWaveSpectra(const std::vector<cd> &s, double azimuth_deg, std::vector<float> *re,
                             std::vector<float> *im) {
    re->assign(kMics * kBins, 0.0f);
    im->assign(kMics * kBins, 0.0f);
    for (int m = 0; m < kMics; ++m) {
        for (int k = 0; k < kBins; ++k) {
            const cd x = s[k] * Steering(k, m, azimuth_deg);
            (*re)[m * kBins + k] = static_cast<float>(x.real());
            (*im)[m * kBins + k] = static_cast<float>(x.imag());
        }
    }
}

// Determinant of an n x n complex matrix (row-major) by elimination with partial pivoting.
inline cd Determinant(std::vector<cd> a, int n) {
    cd det = 1.0;
    for (int c = 0; c < n; ++c) {
        int p = c;
        for (int r = c + 1; r < n; ++r)
            if (std::abs(a[r * n + c]) > std::abs(a[p * n + c])) p = r;
        if (std::abs(a[p * n + c]) == 0.0) return 0.0;
        if (p != c) {
            for (int j = 0; j < n; ++j) std::swap(a[p * n + j], a[c * n + j]);
            det = -det;
        }
        det *= a[c * n + c];
        for (int r = c + 1; r < n; ++r) {
            const cd f = a[r * n + c] / a[c * n + c];
            for (int j = c; j < n; ++j) a[r * n + j] -= f * a[c * n + j];
        }
    }
    return det;
}

}  // namespace beamtest
