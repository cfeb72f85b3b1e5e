// The echo canceller's four-lane vector kernels against their scalar references, on random
// packed spectra and on zeros, subnormals, large values and mixtures of them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ivECCommonCal.h"
#include "simd_check.h"

namespace {

using simdcheck::Kind;
using Arrays = std::vector<std::vector<float>>;

Arrays Inputs(Kind kind, int n, int count, unsigned seed) {
    std::mt19937 rng(seed);
    Arrays a;
    for (int i = 0; i < count; ++i) a.push_back(simdcheck::Values(kind, n, rng, 1000.0f));
    return a;
}

void ExpectSame(const Arrays &ref, const Arrays &vec, double flush, const std::string &what) {
    for (size_t i = 0; i < ref.size(); ++i)
        simdcheck::ExpectAgree(ref[i], vec[i], 0, flush, what + " output " + std::to_string(i));
}

TEST(AecKernels, VectorFormsAgreeWithTheirScalarReferences) {
    // Packed spectra of 0, 1, 4 and 64 groups of four bins (DC and Nyquist pairs around them).
    for (const auto &k : simdcheck::kKinds)
        for (int groups : {0, 1, 4, 64})
            for (unsigned seed = 1; seed <= 3; ++seed) {
                const int np = 8 * groups + 4, bins = 4 * groups + 2;
                const std::string what = std::string(k.name) + " groups=" + std::to_string(groups);
                const double flush1 = simdcheck::FlushAllowance(simdcheck::MaxMagnitude(k.kind, 1000.0f), 1);
                const double flush2 = simdcheck::FlushAllowance(simdcheck::MaxMagnitude(k.kind, 1000.0f), 2);
                {
                    Arrays r = Inputs(k.kind, np, 1, seed), v = r;
                    r.emplace_back(bins);
                    v.emplace_back(bins);
                    power_spectrum_aec_Neon4_ser_Scalar(r[0].data(), r[1].data(), bins);
                    power_spectrum_aec_Neon4_ser(v[0].data(), v[1].data(), bins);
                    ExpectSame({r[1]}, {v[1]}, flush1, "power " + what);
                }
                {
                    Arrays a = Inputs(k.kind, 4 * groups, 2, seed);
                    std::vector<float> r1(4), v1(4), r2(4), v2(4);
                    mdf_inner_prod_aec_Neon4_Scalar(a[0].data(), r1.data(), groups);
                    mdf_inner_prod_aec_Neon4(a[0].data(), v1.data(), groups);
                    mdf_inner_prod_aec2_Neon4_Scalar(a[0].data(), a[1].data(), r2.data(), groups);
                    mdf_inner_prod_aec2_Neon4(a[0].data(), a[1].data(), v2.data(), groups);
                    ExpectSame({r1, r2}, {v1, v2}, flush1, "inner products " + what);
                }
                {
                    Arrays r = Inputs(k.kind, np, 3, seed), v = r;
                    spectral_mac_groups_Neon4_Scalar(r[0].data(), r[1].data(), r[2].data(), 2, np - 2);
                    spectral_mac_groups_Neon4(v[0].data(), v[1].data(), v[2].data(), 2, np - 2);
                    ExpectSame({r[2]}, {v[2]}, flush1, "mac " + what);
                }
                for (float p : {0.0f, 0.25f, 1.0f}) {
                    Arrays r = Inputs(k.kind, np, 3, seed), v = r;
                    spectral_conj_mac_groups_Neon4_Scalar(r[0].data(), r[1].data(), r[2].data(), p, 2, np - 2);
                    spectral_conj_mac_groups_Neon4(v[0].data(), v[1].data(), v[2].data(), p, 2, np - 2);
                    ExpectSame({r[2]}, {v[2]}, flush2, "conj mac p=" + std::to_string(p) + " " + what);
                }
            }
}

// The residual against the echo and its energy, for every microphone count with a lane path and
// hops of one vector up to the engine's 256 samples; rows of twice the hop, as in the canceller.
TEST(AecKernels, ResidualEnergyAgreesWithItsScalarReference) {
    for (const auto &k : simdcheck::kKinds)
        for (int mics : {1, 2, 4, 6, 8})
            for (int f : {4, 12, 256})
                for (unsigned seed = 1; seed <= 3; ++seed) {
                    const int stride = 2 * f;
                    const Arrays in = Inputs(k.kind, mics * stride, 3, seed);  // microphones, echo, rows
                    Arrays r{in[2], std::vector<float>(mics * f), std::vector<float>(mics * f),
                             std::vector<float>(mics)};
                    Arrays v = r;
                    ec_residual_energy_Neon4_Scalar(in[0].data(), in[1].data() + f, r[0].data(), stride, mics, f,
                                                    r[1].data(), r[2].data(), r[3].data());
                    ec_residual_energy_Neon4(in[0].data(), in[1].data() + f, v[0].data(), stride, mics, f, v[1].data(),
                                             v[2].data(), v[3].data());
                    const std::string what =
                        std::string(k.name) + " mics=" + std::to_string(mics) + " f=" + std::to_string(f);
                    ExpectSame(r, v, f * simdcheck::FlushAllowance(simdcheck::MaxMagnitude(k.kind, 1000.0f), 1),
                               "residual " + what);
                }
}

// The per-entry steps of the hop's output: far-end power, step weights, and the error spectrum's
// clipping and weighting, over the engine's 258 entries and shorter runs with tails. Powers and
// magnitudes are non-negative; the step weight divides by E * far power, E at least 1e-10 and the
// far power 1 or more, so a flushed subnormal moves a weight by up to 1e10 times its size.
TEST(AecKernels, OutputStepsAgreeWithTheirScalarReferences) {
    for (const auto &k : simdcheck::kKinds)
        for (int b : {2, 7, 10, 15, 258})
            for (unsigned seed = 1; seed <= 3; ++seed) {
                const int np = 2 * b;
                std::mt19937 rng(seed);
                std::vector<float> err = simdcheck::Magnitudes(k.kind, b, rng, 1000.0f);
                std::vector<float> echo = simdcheck::Magnitudes(k.kind, b, rng, 1000.0f);
                std::vector<float> far = simdcheck::Magnitudes(k.kind, b, rng, 1000.0f);
                for (float &v : far) v += 1.0f;
                for (int e = 0; e < b; e += 5) err[e] = 1e-7f;  // the small-error floor
                const std::string what = std::string(k.name) + " b=" + std::to_string(b);
                const double mag = simdcheck::MaxMagnitude(k.kind, 1000.0f);
                {
                    std::vector<float> r = far, v = far;
                    ec_far_power_Neon4_Scalar(r.data(), err.data(), 0.35f / 12, b);
                    ec_far_power_Neon4(v.data(), err.data(), 0.35f / 12, b);
                    ExpectSame({r}, {v}, simdcheck::FlushAllowance(mag, 1), "far power " + what);
                }
                for (float leak : {0.0f, 0.3f, 1.0f}) {
                    std::vector<float> r(b), v(b);
                    ec_step_weight_Neon4_Scalar(err.data(), echo.data(), far.data(), leak, 0.2f, b, r.data());
                    ec_step_weight_Neon4(err.data(), echo.data(), far.data(), leak, 0.2f, b, v.data());
                    ExpectSame({r}, {v}, 1e10 * simdcheck::FlushAllowance(mag, 1), "step weight " + what);
                }
                if ((b - 2) % 4 == 0) {  // packed spectra: DC, groups of four bins, Nyquist
                    std::vector<float> avg = simdcheck::Magnitudes(k.kind, b, rng, 10.0f);
                    for (int e = 0; e < b; e += 3) avg[e] = 0.0f;  // entries far above their average: clipped
                    const std::vector<float> spec = simdcheck::Values(k.kind, np, rng, 1000.0f);
                    Arrays r{std::vector<float>(b), avg, spec, std::vector<float>(np)}, v = r;
                    ec_clip_weight_Neon4_Scalar(err.data(), r[0].data(), r[1].data(), r[2].data(), r[3].data(),
                                                far.data(), b, np);
                    ec_clip_weight_Neon4(err.data(), v[0].data(), v[1].data(), v[2].data(), v[3].data(), far.data(), b,
                                         np);
                    ExpectSame(r, v, simdcheck::FlushAllowance(mag, 2), "clip and weight " + what);
                }
            }
}

}  // namespace
