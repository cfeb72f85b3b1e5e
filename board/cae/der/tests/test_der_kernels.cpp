// The dereverberation's vector kernels against their scalar references: one- and two-hop lane
// layouts, with and without the a priori error given, on random and edge inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "DerKernels.h"
#include "simd_check.h"

namespace {

using simdcheck::Kind;
constexpr int kL = derkern::kLanes;
// Products of four factors stay finite with large values up to this.
constexpr float kLarge = 1e8f;

// One full set of operands for the kernels. Every array is drawn from a generator seeded in the
// constructor, always in the same order, so two objects built with the same arguments hold
// identical values. The tests give one to the scalar reference and the other to the vector form,
// because an update overwrites part of its operands.
struct Data {
    std::vector<float> gr, gi, yr, yi, kr, ki, priorR, priorI, xr, xi, invDen, maxCoef, dr, di;

    Data(Kind kind, int n, int width, unsigned seed) {
        std::mt19937 rng(seed);
        // With n = 0 the observations and gains still get one row of `width` values, so their
        // pointers refer to real storage, while gr and gi are empty. A kernel that touched a
        // coefficient here would be reading outside its array.
        const int lanes = std::max(n * width, width);
        gr = simdcheck::Values(kind, n * kL, rng, 1.0f, kLarge);
        gi = simdcheck::Values(kind, n * kL, rng, 1.0f, kLarge);
        yr = simdcheck::Values(kind, lanes, rng, 100.0f, kLarge);
        yi = simdcheck::Values(kind, lanes, rng, 100.0f, kLarge);
        kr = simdcheck::Values(kind, lanes, rng, 1e-3f, kLarge);
        ki = simdcheck::Values(kind, lanes, rng, 1e-3f, kLarge);
        priorR = simdcheck::Values(kind, kL, rng, 100.0f, kLarge);
        priorI = simdcheck::Values(kind, kL, rng, 100.0f, kLarge);
        xr = simdcheck::Values(kind, kL, rng, 100.0f, kLarge);
        xi = simdcheck::Values(kind, kL, rng, 100.0f, kLarge);
        invDen = simdcheck::Magnitudes(kind, kL, rng, 1e-2f, kLarge);
        maxCoef = simdcheck::Magnitudes(kind, kL, rng, 1.0f, kLarge);
        dr.assign(kL, 0.0f);
        di.assign(kL, 0.0f);
    }
    // Builds the argument record positionally, so the order must follow the fields of
    // derkern::Group. The record holds pointers into this object's vectors, which must outlive it
    // and must not be resized meanwhile. With `prior` false both a priori error pointers are null
    // and the kernel has to form the error itself from the prediction.
    derkern::Group Group(int n, int width, bool prior, float ramp) {
        return {gr.data(),
                gi.data(),
                yr.data(),
                yi.data(),
                kr.data(),
                ki.data(),
                n,
                width,
                prior ? priorR.data() : nullptr,
                prior ? priorI.data() : nullptr,
                xr.data(),
                xi.data(),
                invDen.data(),
                ramp,
                maxCoef.data(),
                dr.data(),
                di.data()};
    }
};

TEST(DerKernels, VectorFormsAgreeWithTheirScalarReferences) {
    // 0..9 coefficients (odd counts included), one-hop (4) and two-hop (8) observation layouts.
    for (const auto &k : simdcheck::kKinds)
        for (int n : {0, 1, 2, 5, 9})
            for (int width : {4, 8})
                for (unsigned seed = 1; seed <= 3; ++seed) {
                    const std::string what = std::string(k.name) + " n=" + std::to_string(n) +
                                             " width=" + std::to_string(width) + " seed=" + std::to_string(seed);
                    // Products of up to four factors (gain, error, observation, coefficient) meet a
                    // flushed subnormal.
                    const double flush = simdcheck::FlushAllowance(simdcheck::MaxMagnitude(k.kind, 100.0f, kLarge), 4);

                    Data a(k.kind, n, width, seed), b(k.kind, n, width, seed);
                    {
                        // Observe has three outputs of one value per lane. Placing them one after
                        // another in a single buffer lets one comparison cover all three.
                        std::vector<float> r(3 * kL), v(3 * kL);
                        derkern::ObserveRef(a.xr.data(), a.xi.data(), a.priorR[0], r.data(), r.data() + kL,
                                            r.data() + 2 * kL);
                        derkern::Observe(a.xr.data(), a.xi.data(), a.priorR[0], v.data(), v.data() + kL,
                                         v.data() + 2 * kL);
                        simdcheck::ExpectAgree(r, v, 0, flush, "Observe " + what);
                    }
                    std::vector<float> zr(kL), zi(kL), vr(kL), vi(kL);
                    derkern::PredictRef(a.gr.data(), a.gi.data(), a.yr.data(), a.yi.data(), n, width, zr.data(),
                                        zi.data());
                    derkern::Predict(b.gr.data(), b.gi.data(), b.yr.data(), b.yi.data(), n, width, vr.data(),
                                     vi.data());
                    simdcheck::ExpectAgree(zr, vr, 0, flush, "Predict re " + what);
                    simdcheck::ExpectAgree(zi, vi, 0, flush, "Predict im " + what);

                    for (bool prior : {false, true})
                        for (float ramp : {0.0f, 0.5f, 1.0f}) {
                            // A new pair for each combination, since Update changes the
                            // coefficients and the running maximum in place and writes d. Reusing
                            // the objects would feed one case's results into the next, and a
                            // single early difference would show up in all later cases.
                            Data r(k.kind, n, width, seed), v(k.kind, n, width, seed);
                            derkern::UpdateRef(r.Group(n, width, prior, ramp));
                            derkern::Update(v.Group(n, width, prior, ramp));
                            const std::string w =
                                what + (prior ? " prior" : " predicted") + " ramp=" + std::to_string(ramp);
                            simdcheck::ExpectAgree(r.gr, v.gr, 0, flush, "G re " + w);
                            simdcheck::ExpectAgree(r.gi, v.gi, 0, flush, "G im " + w);
                            simdcheck::ExpectAgree(r.maxCoef, v.maxCoef, 0, flush, "max|G|^2 " + w);
                            simdcheck::ExpectAgree(r.dr, v.dr, 0, flush, "d re " + w);
                            simdcheck::ExpectAgree(r.di, v.di, 0, flush, "d im " + w);
                        }
                }
}

// The RLS gain and the inverse-correlation downdate over odd and even coefficient counts.
TEST(DerKernels, GainAndDowndateAgreeWithTheirScalarReferences) {
    for (const auto &k : simdcheck::kKinds)
        for (int n : {0, 1, 2, 5, 8})
            for (int width : {4, 8})
                for (unsigned seed = 1; seed <= 3; ++seed) {
                    const std::string what =
                        std::string(k.name) + " n=" + std::to_string(n) + " width=" + std::to_string(width);
                    // Gain: P (values up to `large`) times y times y again in q.
                    const double flush = simdcheck::FlushAllowance(simdcheck::MaxMagnitude(k.kind, 100.0f, kLarge), 3);
                    std::mt19937 rng(seed);
                    const int lanes = std::max(n * width, width);
                    // P is stored as 2x2 blocks per coefficient pair: three real rows of four
                    // lanes (both diagonals and the off-diagonal) and one imaginary row. That
                    // makes 6n and 2n floats for even n. An odd count needs one more block: n = 5
                    // takes three blocks, 36 real and 12 imaginary floats, within the 42 and 14
                    // allocated here.
                    const std::vector<float> sr = simdcheck::Values(k.kind, 6 * n + 12, rng, 10.0f, kLarge);
                    const std::vector<float> si = simdcheck::Values(k.kind, 2 * n + 4, rng, 10.0f, kLarge);
                    const std::vector<float> yr = simdcheck::Values(k.kind, lanes, rng, 100.0f, kLarge);
                    const std::vector<float> yi = simdcheck::Values(k.kind, lanes, rng, 100.0f, kLarge);
                    const std::vector<float> isd = simdcheck::Magnitudes(k.kind, kL, rng, 0.1f, kLarge);

                    // Both gain buffers start from the same value, 7, so an element written by
                    // only one of the two forms shows up as a difference. With n = 0 there are no
                    // coefficients, and the spare row has to come out alike in both.
                    std::vector<float> rkr(lanes, 7.0f), rki(lanes, 7.0f), vkr = rkr, vki = rki;
                    std::vector<float> rq(kL), rqi(kL), vq(kL), vqi(kL);
                    derkern::GainRef(sr.data(), si.data(), yr.data(), yi.data(), rkr.data(), rki.data(), n, width,
                                     rq.data(), rqi.data());
                    derkern::Gain(sr.data(), si.data(), yr.data(), yi.data(), vkr.data(), vki.data(), n, width,
                                  vq.data(), vqi.data());
                    simdcheck::ExpectAgree(rkr, vkr, 0, flush, "K re " + what);
                    simdcheck::ExpectAgree(rki, vki, 0, flush, "K im " + what);
                    simdcheck::ExpectAgree(rq, vq, 0, flush, "q re " + what);
                    simdcheck::ExpectAgree(rqi, vqi, 0, flush, "q im " + what);

                    for (bool scaled : {false, true}) {
                        // The downdate works on P in place, so both forms, and both settings of
                        // `scaled`, start again from the untouched sr and si. The vector u has one
                        // value per coefficient and lane (n * kL) even when the observation rows
                        // are eight wide.
                        std::vector<float> rsr = sr, rsi = si, vsr = sr, vsi = si;
                        std::vector<float> rur(n * kL), rui(n * kL), vur(n * kL), vui(n * kL);
                        derkern::DowndateRef(rsr.data(), rsi.data(), yr.data(), yi.data(), isd.data(), rur.data(),
                                             rui.data(), n, width, scaled, 1.0025039f);
                        derkern::Downdate(vsr.data(), vsi.data(), yr.data(), yi.data(), isd.data(), vur.data(),
                                          vui.data(), n, width, scaled, 1.0025039f);
                        const std::string w = what + (scaled ? " scaled" : "");
                        simdcheck::ExpectAgree(rur, vur, 0, flush, "u re " + w);
                        simdcheck::ExpectAgree(rui, vui, 0, flush, "u im " + w);
                        simdcheck::ExpectAgree(rsr, vsr, 0, flush, "P " + w);
                        simdcheck::ExpectAgree(rsi, vsi, 0, flush, "P im " + w);
                    }
                }
}

// The output limit's scalar lanes: an output louder than its input comes back to the input's level
// in the vector form too, lanes left as they were beside it.
TEST(DerKernels, LouderLanesAreLimitedLikeTheReference) {
    // The gain is zero, so the coefficients stay as set and the output is x - ramp * z with ramp =
    // -1, that is x + z. Lane 1 gives (1, 1) + (2, 0) = (3, 1), power 10 against the input's 2,
    // and lane 3 gives (-2.5, 1.5), power 8.5 against 0.5; both must be limited. With ramp = +1
    // lane 1 would give (-1, 1), just as loud as its input, and would not exercise the limit.
    std::vector<float> gr(kL, 0.0f), gi(kL, 0.0f), y(kL, 0.0f), k(kL, 0.0f);
    std::vector<float> yr = {0.0f, 2.0f, 0.0f, -3.0f}, yi = {0.0f, 0.0f, 0.0f, 1.0f};
    std::vector<float> xr = {1.0f, 1.0f, 2.0f, 0.5f}, xi = {0.0f, 1.0f, 0.0f, 0.5f};
    std::vector<float> inv(kL, 1.0f), prior = {0.0f, 1.0f, 0.0f, 1.0f}, zero(kL, 0.0f);
    gr = {0.0f, 1.0f, 0.0f, 1.0f};  // the second and fourth lanes predict something loud
    for (auto update : {derkern::UpdateRef, derkern::Update}) {
        std::vector<float> g_r = gr, g_i = gi, mx(kL, 0.0f), dr(kL), di(kL);
        update({g_r.data(), g_i.data(), yr.data(), yi.data(), k.data(), k.data(), 1, kL, prior.data(), zero.data(),
                xr.data(), xi.data(), inv.data(), -1.0f, mx.data(), dr.data(), di.data()});
        for (int l = 0; l < kL; ++l) {
            const float px = xr[l] * xr[l] + xi[l] * xi[l], pd = dr[l] * dr[l] + di[l] * di[l];
            // Scaling back to the input's level goes through rounded float arithmetic, so the
            // power may end slightly above the input's. The relative term covers that and the
            // absolute one covers very small inputs.
            EXPECT_LE(pd, px * (1.0f + 1e-6f) + 1e-6f) << "lane " << l;
        }
        EXPECT_EQ(dr[0], 1.0f);  // nothing predicted: the input passes
        EXPECT_EQ(dr[2], 2.0f);
    }
}

// The running largest |G|^2 over the coefficients, per lane: its start kept bit for bit (-0 too)
// unless beaten, the largest power taken, a NaN start or a NaN power sticking, infinity kept; with
// the prediction NaN from a NaN coefficient or from infinite observations alone, and with numbers
// only (the PC's vector form takes the maximum of the powers as floats, and again as bits when the
// prediction is NaN).
TEST(DerKernels, LargestPowerFollowsTheScalarRule) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float sub = std::numeric_limits<float>::denorm_min();
    struct Case {
        float start[kL];
        float coef[3][kL];  // real parts of three coefficients (imaginary 0): powers are their squares
        float y;            // every observation
    };
    // The gain is zero, so the powers are the squares of the listed values. In the first case lane
    // 0 keeps -0 because +0 does not beat it, and lane 2 stays NaN although 25 follows the NaN. In
    // the second, lane 0 goes from 4 to 9, lane 2 keeps 100, and lane 3 becomes infinite since
    // 1e30 squared overflows a float. In the last, the infinite observations spoil the prediction
    // only: lane 0 must still give 9 and lane 2 must give 25.
    const Case cases[] = {
        {{-0.0f, nan, 1.0f, inf}, {{0.0f, 2.0f, 2.0f, 1.0f}, {0.0f, 3.0f, nan, 3.0f}, {0.0f, 1.0f, 5.0f, 2.0f}}, 1.0f},
        {{4.0f, 0.0f, 100.0f, 0.0f},
         {{1.0f, nan, 1.0f, 1e30f}, {3.0f, 2.0f, 2.0f, 1.0f}, {1.0f, nan, 3.0f, 0.0f}},
         1.0f},
        {{-0.0f, nan, -4.0f, sub},
         {{0.0f, 2.0f, 1.0f, 1e-10f}, {0.0f, 0.0f, -3.0f, 0.0f}, {-0.0f, 1.0f, 1.0f, 2e-10f}},
         1.0f},
        {{-0.0f, -nan, 9.0f, inf},
         {{0.0f, 2.0f, 2.0f, 1e20f}, {1e20f, -1.0f, nan, 2e20f}, {0.0f, 7.0f, 5.0f, 0.0f}},
         1.0f},
        {{1.0f, nan, 0.0f, 2.0f}, {{0.0f, 2.0f, 2.0f, 1.0f}, {3.0f, 1.0f, 0.5f, -3.0f}, {0.0f, 1.0f, 5.0f, 2.0f}}, inf},
    };
    for (const Case &c : cases) {
        std::vector<float> gr0(3 * kL), zero(3 * kL, 0.0f), y(3 * kL, c.y), x(kL, 1.0f), inv(kL, 1.0f);
        // Coefficients are stored lane by lane within each coefficient: element kL * k + l is
        // coefficient k of lane l.
        for (int k = 0; k < 3; ++k)
            for (int l = 0; l < kL; ++l) gr0[kL * k + l] = c.coef[k][l];
        std::vector<float> mx[2];
        int i = 0;
        // The reference runs first and fills mx[0], the vector form fills mx[1]. Each gets its own
        // copy of the coefficients and its own start values, because both are overwritten by the
        // call.
        for (auto update : {derkern::UpdateRef, derkern::Update}) {
            std::vector<float> gr = gr0, gi = zero, dr(kL), di(kL);
            mx[i].assign(c.start, c.start + kL);
            update({gr.data(), gi.data(), y.data(), y.data(), zero.data(), zero.data(), 3, kL, zero.data(), zero.data(),
                    x.data(), x.data(), inv.data(), 0.0f, mx[i].data(), dr.data(), di.data()});
            ++i;
        }
        for (int l = 0; l < kL; ++l) {
            const float r = mx[0][l], v = mx[1][l];
            // NaN compares unequal to itself, so it is enough that both forms give one; its sign
            // and payload are not compared. For numbers the sign bit is checked separately because
            // -0 == 0 holds, and a start of -0 replaced by +0 would pass the plain comparison.
            if (std::isnan(r) || std::isnan(v)) {
                EXPECT_TRUE(std::isnan(r) && std::isnan(v)) << "lane " << l << " ref " << r << " vec " << v;
            } else {
                EXPECT_EQ(std::signbit(r), std::signbit(v)) << "lane " << l;
                EXPECT_EQ(r, v) << "lane " << l;
            }
        }
    }
}

}  // namespace
