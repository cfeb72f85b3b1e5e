/* The float CNN speaker model (kind 1): which frames each 128-frame window takes (first window,
 * dropped remainder, 127 frames plus one pad, padding numbers and the ones below the ring), the mean
 * over windows, one window against a double-precision loop reference (ReLU before batch norm, max
 * then mean pooling, projection), start refusals and the keyword contract. */
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cfg_vpr.h"
#include "fcnn_fixture.h"
#include "ivector_cnn.h"
#include "vpr_codes.h"

namespace {

// Two layers (1 -> 2 -> 4 channels, 3 x 3), projection of 4 x 32 x 10 values to 6.
struct CnnNet {
    CnnNet() : res(new IVW::CnnFloatModel(IVW::kCnnVectorFloat)) {
        IVW::CnnVectorRes<float>& n = res->res[0];
        const int chans[3] = {1, 2, 4};
        for (int l = 0; l < 2; ++l) {
            // Kernel, pad and stride are not set here, so the defaults of CnnVectorLayer apply.
            IVW::CnnVectorLayer& y = n.layer[l];
            y.nInChannel = chans[l];
            y.nOutChannel = chans[l + 1];
            y.pWeight = keep(y.nInChannel * y.nOutChannel * 9, 0.4f, 1.0f + l);
            y.pBias = keep(y.nOutChannel, 0.3f, 2.0f + l);
            y.pBnBeta = keep(y.nOutChannel, 0.2f, 3.0f + l);
            y.pBnGamma = keep(y.nOutChannel, 0.5f, 4.0f + l, 1.0f);
            y.pBnMean = keep(y.nOutChannel, 0.3f, 5.0f + l);
            // Offset 1 and amplitude 0.4 keep the variance between 0.6 and 1.4, positive under the
            // square root of the reference.
            y.pBnVar = keep(y.nOutChannel, 0.4f, 6.0f + l, 1.0f);
        }
        n.nLayerNum = 2;
        n.nDim = n.nFcRow = 6;
        // Two 2 x 2 poolings take 128 x 40 down to 64 x 20 and then 32 x 10, for 4 channels: 1280
        // values.
        n.nFcCol = 4 * 32 * 10;
        n.pFcWeight = keep(6 * n.nFcCol, 0.1f, 7.0f);
        n.pFcBias = keep(6, 0.1f, 8.0f);
        n.pMean = keep(40, 0.2f, 9.0f);
        n.pVar = keep(40, 0.3f, 10.0f, 1.0f);
        res->nKeywordNum = 1;
        res->pKeyword[0] = name;
    }
    // The store owns the array, and later calls do not move it. A different phase per array keeps
    // a mixed-up pointer from going unnoticed.
    float* keep(size_t n, float amp, float phase, float offset = 0.0f) {
        store.emplace_back(n);
        for (size_t i = 0; i < n; ++i) store.back()[i] = offset + amp * static_cast<float>(sin(1.3 * i + phase));
        return store.back().data();
    }
    std::unique_ptr<IVW::CnnFloatModel> res;
    std::deque<std::vector<float> > store;
    char name[3] = "kw";
};

// Frame t holds t + j / 64 in value j (kind 1 stores Q14 integers as floats).
struct Frames {
    Frames(int n, int from = 0) : fea(40) {
        // Set on the shared instance before the first push, and not put back afterwards.
        CFG_VPR::get_inst().wvpr_param_nIvectorType = 1;
        for (int t = from; t < from + n; ++t) push(t);
    }
    void push(int t) {
        int32_t fr[40];
        for (int j = 0; j < 40; ++j) fr[j] = static_cast<int32_t>((t + j / 64.0) * 16384.0);
        float ff[40];
        // The bits are copied, not the values converted: frame 3, value 32 is 3.5 * 16384 = 57344,
        // and the float array carries that integer's bit pattern.
        memcpy(ff, fr, sizeof ff);
        fea.push(ff);
    }
    IVW::VprLPCC fea;
};

// The window as the frame numbers in its rows.
std::vector<int> rows(const IVW::Cnn_iVector& m) {
    std::vector<int> r;
    // Value 0 of a row is t + 0 / 64, the frame number itself. This works because window() still
    // holds the values before mean and scale are applied.
    for (int f = 0; f < 128; ++f) r.push_back(static_cast<int>(lround(m.window()[f * 40])));
    return r;
}

// Expects 128 x 40 values with mean and scale already applied, and keeps every intermediate array
// in channel, row, column order, the order in which the projection reads its columns.
std::vector<double> reference_window(const IVW::CnnVectorRes<float>& n, const std::vector<double>& in) {
    std::vector<double> x = in;
    int H = 128, W = 40;
    for (int l = 0; l < n.nLayerNum; ++l) {
        const IVW::CnnVectorLayer& y = n.layer[l];
        std::vector<double> o(static_cast<size_t>(y.nOutChannel) * H * W);
        for (int oc = 0; oc < y.nOutChannel; ++oc)
            for (int r = 0; r < H; ++r)
                for (int c = 0; c < W; ++c) {
                    double s = y.pBias[oc];
                    for (int ic = 0; ic < y.nInChannel; ++ic)
                        for (int ky = 0; ky < 3; ++ky)
                            for (int kx = 0; kx < 3; ++kx) {
                                const int sy = r + ky - 1, sx = c + kx - 1;
                                // Neighbours outside the map count as zero, which is a zero pad of
                                // one and keeps H and W unchanged through the convolution.
                                if (sy < 0 || sy >= H || sx < 0 || sx >= W) continue;
                                s += y.pWeight[((oc * y.nInChannel + ic) * 3 + ky) * 3 + kx] *
                                     x[(static_cast<size_t>(ic) * H + sy) * W + sx];
                            }
                    // The clamp comes before the mean is subtracted, so a sum of -2 becomes 0 and
                    // the normalized value can still be negative.
                    s = std::max(s, 0.0);
                    o[(static_cast<size_t>(oc) * H + r) * W + c] =
                        y.pBnBeta[oc] + (s - y.pBnMean[oc]) / sqrt(y.pBnVar[oc] + 1e-5) * y.pBnGamma[oc];
                }
        const int h = H / 2, w = W / 2;
        x.assign(static_cast<size_t>(y.nOutChannel) * h * w, 0.0);
        for (int oc = 0; oc < y.nOutChannel; ++oc)
            for (int r = 0; r < h; ++r)
                for (int c = 0; c < w; ++c) {
                    const double* p = &o[(static_cast<size_t>(oc) * H + 2 * r) * W + 2 * c];
                    const double v[4] = {p[0], p[1], p[W], p[W + 1]};
                    // Values 1, 2, 3 and 6 give 6 in the first layer but 3 in the last, where the
                    // mean is taken.
                    x[(static_cast<size_t>(oc) * h + r) * w + c] =
                        l == n.nLayerNum - 1 ? (v[0] + v[1] + v[2] + v[3]) / 4
                                             : std::max(std::max(v[0], v[1]), std::max(v[2], v[3]));
                }
        H = h;
        W = w;
    }
    std::vector<double> out(n.nDim);
    for (int j = 0; j < n.nDim; ++j) {
        double s = n.pFcBias[j];
        for (int k = 0; k < n.nFcCol; ++k) s += n.pFcWeight[static_cast<size_t>(j) * n.nFcCol + k] * x[k];
        out[j] = s;
    }
    return out;
}

int start(IVW::Cnn_iVector& m, IVW::CnnFloatModel* res) {
    IVW_VPR_SET list[] = {fcnn_test::entry("IVW_VPR_MLP", res)};
    return m.start(list, 1);
}

// The presets 7 and 9 reveal an output or index that flush leaves unwritten. EXPECT is used
// because the ASSERT macros need a function that returns void.
std::vector<float> embed(IVW::Cnn_iVector& m, const IVW::VprLPCC& fea, int b, int e) {
    std::vector<float> out(6, 7.0f);
    int index = 9;
    EXPECT_EQ(0, m.flush(&fea, "kw", 2, b, e, index, out.data()));
    EXPECT_EQ(0, index);
    return out;
}

}  // namespace

TEST(Kind1, WindowsTakeTheirFrames) {
    CnnNet net;
    CFG_VPR cfg;
    IVW::Cnn_iVector m(&cfg);
    ASSERT_EQ(0, start(m, net.res.get()));
    Frames f(400);
    std::vector<int> want;
    // 100 frames from 200: the frames, then 28 pads (200 + k) mod 128 = 72 + k.
    int pos = 200;
    // buildInput advances pos itself, so one call makes one window and the next call continues
    // from there.
    m.buildInput(&f.fea, pos, 200, 300);
    for (int t = 200; t < 300; ++t) want.push_back(t);
    for (int k = 0; k < 28; ++k) want.push_back(72 + k);
    EXPECT_EQ(want, rows(m));
    EXPECT_EQ(300, pos);
    // 138 frames: 128, then the last 127 and one pad (s + 0) mod 128 with s = end - 127.
    pos = 10;
    m.buildInput(&f.fea, pos, 10, 148);
    EXPECT_EQ(138, pos);
    // Ten frames are left. Instead of padding them, the window reaches back over frames already
    // used, starting at 148 - 127 = 21.
    m.buildInput(&f.fea, pos, 10, 148);
    want.clear();
    for (int t = 21; t < 148; ++t) want.push_back(t);
    want.push_back(21);
    EXPECT_EQ(want, rows(m));
    // 130 frames: one window; the last two are dropped.
    pos = 0;
    m.buildInput(&f.fea, pos, 0, 130);
    // pos lands on 130 and not 128: the two dropped frames count as consumed, so no second window
    // follows.
    EXPECT_EQ(130, pos);
}

TEST(Kind1, PaddingBelowTheRingTakesTheSpansFrames) {
    CnnNet net;
    CFG_VPR cfg;
    IVW::Cnn_iVector m(&cfg);
    ASSERT_EQ(0, start(m, net.res.get()));
    // 600 frames pushed less the 88 that have gone leaves 512 in the ring.
    Frames f(600);  // the ring keeps 88..599
    ASSERT_EQ(88, f.fea.get_fb_begin());
    int pos = 560;
    m.buildInput(&f.fea, pos, 560, 600);  // pads (560 + k) mod 128 = 48 + k: below the ring
    // Pads numbered 48..87 and 0..7 fall below the ring and take the span's frame at the same place modulo
    // the span; 88..127 are in the ring and stay.
    std::vector<int> want;
    for (int t = 560; t < 600; ++t) want.push_back(t);
    for (int k = 0; k < 88; ++k) {
        const int n = (48 + k) % 128;
        // Adding 40 before the second remainder is needed because C++ gives a negative remainder
        // here: for n = 48, -512 % 40 is -32, which becomes 8, so the pad takes frame 568.
        want.push_back(n < 88 ? 560 + ((n - 560) % 40 + 40) % 40 : n);
    }
    const std::vector<int> got = rows(m);
    for (int k = 0; k < 128; ++k) EXPECT_EQ(want[k], got[k]) << k;
}

TEST(Kind1, EmbeddingIsTheMeanOfItsWindows) {
    CnnNet net;
    CFG_VPR cfg;
    IVW::Cnn_iVector m(&cfg);
    ASSERT_EQ(0, start(m, net.res.get()));
    EXPECT_EQ(6, m.get_dim());
    Frames f(400);
    // c starts at 173 because the last window of 0..300 does: 300 - 127. Both also take the same
    // pad, frame 173 mod 128 = 45, so the two windows are identical.
    const std::vector<float> a = embed(m, f.fea, 0, 128), b = embed(m, f.fea, 128, 256), c = embed(m, f.fea, 173, 300);
    const std::vector<float> three = embed(m, f.fea, 0, 300), two = embed(m, f.fea, 0, 138),
                             one = embed(m, f.fea, 0, 130);
    // The second window of 0..138 is likewise the span from 138 - 127 = 11.
    const std::vector<float> tail = embed(m, f.fea, 11, 138);
    for (int j = 0; j < 6; ++j) {
        EXPECT_NEAR((a[j] + b[j] + c[j]) / 3, three[j], 1e-5) << j;
        EXPECT_NEAR((a[j] + tail[j]) / 2, two[j], 1e-5) << j;
        // Exact equality holds since 130 frames make a single window; the sums above go through a
        // division and need a tolerance.
        EXPECT_EQ(a[j], one[j]) << j;
    }
    // One window against the loop reference.
    std::vector<double> in(128 * 40);
    const IVW::CnnVectorRes<float>& n = net.res->res[0];
    for (int t = 0; t < 128; ++t)
        for (int j = 0; j < 40; ++j) in[t * 40 + j] = ((t + j / 64.0) - n.pMean[j]) * n.pVar[j];
    const std::vector<double> ref = reference_window(n, in);
    // The tolerance is relative, with a floor of 1e-4 for references smaller than 1, as single
    // precision is compared with double.
    for (int j = 0; j < 6; ++j) EXPECT_NEAR(ref[j], a[j], 1e-4 * std::max(1.0, fabs(ref[j]))) << j;
    std::vector<float> out(6, 7.0f);
    int index = 0;
    // An empty span is an error with its own code, not a zero vector.
    EXPECT_EQ(IVW::kVprNoFrames, m.flush(&f.fea, "kw", 2, 50, 50, index, out.data()));
}

TEST(Kind1, StartAndKeywords) {
    struct Case {
        const char* what;
        void (*spoil)(IVW::CnnVectorRes<float>&);
        int ret;
    } cases[] = {
        {"valid", [](IVW::CnnVectorRes<float>&) {}, 0},
        {"channel chain", [](IVW::CnnVectorRes<float>& n) { n.layer[1].nInChannel = 3; }, IVW::kVprNoResource},
        {"projection width", [](IVW::CnnVectorRes<float>& n) { n.nFcCol = 100; }, IVW::kVprNoResource},
        {"kernel without matching pad", [](IVW::CnnVectorRes<float>& n) { n.layer[0].nPadRow = 0; },
         IVW::kVprNoResource},
        {"nine layers", [](IVW::CnnVectorRes<float>& n) { n.nLayerNum = 9; }, IVW::kVprNoResource},
        {"no batch norm", [](IVW::CnnVectorRes<float>& n) { n.layer[0].pBnVar = nullptr; }, IVW::kVprNoResource},
    };
    // A fresh network per case means a refusal comes from that one change, and the valid case
    // shows that the unchanged network is accepted.
    for (const Case& c : cases) {
        CnnNet net;
        c.spoil(net.res->res[0]);
        CFG_VPR cfg;
        IVW::Cnn_iVector m(&cfg);
        EXPECT_EQ(c.ret, start(m, net.res.get())) << c.what;
    }
    // Two networks named alike; the keyword text names them three times: copies stop at two.
    CnnNet net;
    // The copy shares the arrays of the first network. Only the projection bias is then replaced,
    // which is enough to tell the two embeddings apart.
    net.res->res[1] = net.res->res[0];
    net.res->res[1].pFcBias = net.keep(6, 0.5f, 1.0f);
    net.res->pKeyword[1] = net.res->pKeyword[0];
    net.res->nKeywordNum = 2;
    fcnn_test::Keywords kw({"kw", "kw", "kw"});
    IVW_VPR_SET list[] = {fcnn_test::entry("IVW_VPR_MLP", net.res.get()), fcnn_test::entry("IVW_KEYWORD", &kw.net),
                          fcnn_test::entry("IVW_KEYWORD", nullptr)};
    CFG_VPR cfg;
    IVW::Cnn_iVector m(&cfg);
    const IVW::PldaRes* plda = nullptr;
    // Before start there is no PLDA resource to hand out; the same call after start has to give
    // one.
    m.get_plda_res(&plda, 0);
    EXPECT_EQ(nullptr, plda);
    ASSERT_EQ(0, m.start(list, 3));
    Frames f(200);
    std::vector<float> first(6, 7.0f), every(6, 7.0f), none(6, 7.0f);
    int index = 9;
    EXPECT_EQ(0, m.flush(&f.fea, "kw", 2, 0, 100, index, first.data()));
    EXPECT_EQ(0, index);
    // The word "undefine" selects no single name: the index moves from 0 to 1 and the vector
    // differs from that of network 0.
    EXPECT_EQ(0, m.flush(&f.fea, "undefine", 8, 0, 100, index, every.data()));
    EXPECT_EQ(1, index);
    EXPECT_NE(first, every);
    m.get_plda_res(&plda, 0);
    EXPECT_NE(nullptr, plda);
    // An unknown keyword is not an error: the call returns 0, sets the index to -1 and leaves the
    // output as it was, so a caller has to look at the index.
    EXPECT_EQ(0, m.flush(&f.fea, "nobody", 6, 0, 100, index, none.data()));
    EXPECT_EQ(-1, index);
    EXPECT_EQ(std::vector<float>(6, 7.0f), none);
    EXPECT_EQ(0, m.stop());
    ASSERT_EQ(0, m.start(list, 2));  // fewer than three entries: no keyword entries
    EXPECT_EQ(0, m.flush(&f.fea, nullptr, 0, 0, 100, index, none.data()));
    EXPECT_EQ(1, index);
    // Here the index is 1 although nothing was written, so an index of 0 or more does not by
    // itself prove that the output was filled.
    EXPECT_EQ(std::vector<float>(6, 7.0f), none);
}
