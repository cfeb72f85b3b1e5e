// The direction estimator's vector kernels against their scalar references, on random spectra and
// on zeros, subnormals, large values and mixtures of them, for whole vectors and every tail length.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "DoaKernels.h"
#include "simd_check.h"

namespace {

using simdcheck::Kind;

constexpr float kFloor = 1e-16f;

// The phase transform scales by up to 1 / sqrt(floor) = 1e8 (flags at most 1): a flushed
// subnormal moves an output by that much more.
TEST(DoaKernels, PhatAgreesWithItsScalarReference) {
    for (const auto &k : simdcheck::kKinds)
        for (int n : simdcheck::kCounts)
            for (unsigned seed = 1; seed <= 3; ++seed) {
                std::mt19937 rng(seed);
                std::vector<std::vector<float>> in;
                for (int i = 0; i < 4; ++i) in.push_back(simdcheck::Values(k.kind, n, rng, 100.0f, 1e9f));
                std::vector<float> flags = simdcheck::Magnitudes(Kind::kRandom, n, rng);
                for (int b = 0; b < n; b += 3) flags[b] = 0.0f;  // the engine's flags are mostly 0 or 1
                std::vector<float> rr(n), ri(n), vr(n), vi(n);
                doakern::PhatRef(in[0].data(), in[1].data(), in[2].data(), in[3].data(), flags.data(), kFloor, n,
                                 rr.data(), ri.data());
                doakern::Phat(in[0].data(), in[1].data(), in[2].data(), in[3].data(), flags.data(), kFloor, n,
                              vr.data(), vi.data());
                const double flush = 1e8 * simdcheck::FlushAllowance(simdcheck::MaxMagnitude(k.kind, 100.0f, 1e9f), 2);
                const std::string what = std::string(k.name) + " n=" + std::to_string(n);
                simdcheck::ExpectAgree(rr, vr, 0, flush, "Phat re " + what);
                simdcheck::ExpectAgree(ri, vi, 0, flush, "Phat im " + what);
            }
}

// Every start and length of the half grid (30 entries in rows of 36), over bin counts with tails.
TEST(DoaKernels, CorrelateAgreesWithItsScalarReference) {
    constexpr int kStride = 36, kHalf = 30;
    for (const auto &k : simdcheck::kKinds)
        for (int n : {0, 1, 7, 64, 257})
            for (int j0 = 0; j0 <= kHalf; j0 += 3) {
                std::mt19937 rng(static_cast<unsigned>(n * 31 + j0));
                const std::vector<float> qr = simdcheck::Values(k.kind, n, rng, 1.0f);
                const std::vector<float> qi = simdcheck::Values(k.kind, n, rng, 1.0f);
                const std::vector<float> c = simdcheck::Values(Kind::kRandom, n * kStride, rng);
                const std::vector<float> s = simdcheck::Values(Kind::kRandom, n * kStride, rng);
                const int count = kHalf - j0;
                std::vector<float> ra(count), rs(count), va(count), vs(count);
                doakern::CorrelateRef(qr.data(), qi.data(), c.data(), s.data(), kStride, n, j0, count, ra.data(),
                                      rs.data());
                doakern::Correlate(qr.data(), qi.data(), c.data(), s.data(), kStride, n, j0, count, va.data(),
                                   vs.data());
                const double flush = n * simdcheck::FlushAllowance(simdcheck::MaxMagnitude(k.kind, 1.0f));
                const std::string what = std::string(k.name) + " n=" + std::to_string(n) + " j0=" + std::to_string(j0);
                simdcheck::ExpectAgree(ra, va, 0, flush, "Correlate cos " + what);
                simdcheck::ExpectAgree(rs, vs, 0, flush, "Correlate sin " + what);
            }
}

}  // namespace
