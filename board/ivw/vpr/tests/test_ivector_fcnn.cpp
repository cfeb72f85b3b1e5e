// The float fully-convolutional speaker model (kind 2): the embedding against a direct double
// reference written here (six layers: widths 20, 10, 5, 2, then 1), every frame of a 300-frame span
// used and spans cut at 384 frames, the gender head and its text, the PLDA record, start checks.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fcnn_fixture.h"
#include "ivector_fcnn.h"
#include "vpr_codes.h"

namespace {

// Builds small random speaker networks, runs the models on synthetic frames and compares the
// embeddings, indices and texts with values worked out here. FloatNet owns the weights and lends
// raw pointers to the resource a model binds at start, so it has to outlive the model's use of
// them. Features supplies the frames, and reference() recomputes an embedding in double precision
// for the same span. The cross test also takes activation peaks from reference() to quantise the
// same network for kind 3. The kind setting is a process-wide singleton, so it has to be set
// before frames are pushed.
struct FloatNet {
    std::unique_ptr<IVW::FullyCnnFloatModel> res{new IVW::FullyCnnFloatModel(IVW::kFullyCnnVectorFloat)};
    std::vector<std::unique_ptr<std::vector<float>>> store;
    std::string name = "kw";
    // Each vector sits behind its own unique_ptr, so the returned pointer stays valid when store
    // grows and when later arrays are kept.
    float* keep(std::vector<float> v) {
        store.emplace_back(new std::vector<float>(std::move(v)));
        return store.back()->data();
    }
    // The generator is taken by reference and advances with each draw. The network for a given
    // seed therefore depends on the order of the calls, and a draw added in the middle changes the
    // values after it.
    std::vector<float> rnd(size_t n, float scale, std::mt19937& g) {
        std::normal_distribution<float> d(0.0f, scale);
        std::vector<float> v(n);
        for (auto& x : v) x = d(g);
        return v;
    }
    // Six layers: 3 x 3 convolutions of 1 -> 4 -> 8 -> 8 -> 8 -> 8 channels, the last layer 16 rows of 8.
    FloatNet(unsigned seed, int classes = 0) {
        std::mt19937 g(seed);
        IVW::CnnVectorRes<float>& m = res->res[0];
        const int chans[6] = {1, 4, 8, 8, 8, 8};
        m.nLayerNum = 6;
        m.pMean = keep(rnd(40, 0.1f, g));
        m.pVar = keep(std::vector<float>(40, 1.5f));
        for (int l = 0; l < 6; ++l) {
            IVW::CnnVectorLayer& y = m.layer[l];
            const bool last = l == 5;
            y.nInChannel = chans[l];
            y.nOutChannel = last ? 8 : chans[l + 1];
            y.nWeightRow = last ? 8 : y.nOutChannel;
            // The last layer is declared as 8 rows of 16 but read as 16 rows of 8, two consecutive
            // rows per output. Both views cover the same 128 weights.
            y.nWeightCol = last ? 16 : y.nInChannel * 9;
            y.pWeight = keep(rnd(static_cast<size_t>(y.nWeightRow) * y.nWeightCol, 0.4f, g));
            y.pBias = keep(rnd(y.nOutChannel, 0.1f, g));
            y.pBnBeta = keep(rnd(y.nOutChannel, 0.1f, g));
            std::vector<float> gamma = rnd(y.nOutChannel, 0.2f, g);
            // Gammas are centred on 1 with a spread of 0.2, so normalisation scales the channels
            // mildly and does not wipe them out.
            for (auto& v : gamma) v = 1.0f + v;
            y.pBnGamma = keep(gamma);
            y.pBnMean = keep(rnd(y.nOutChannel, 0.1f, g));
            y.pBnVar = keep(std::vector<float>(y.nOutChannel, 1.0f));
        }
        m.nDim = 8;
        // A single value is enough because the test compares the pointer handed out with the PLDA
        // record and does not use the matrix.
        m.pP = keep({1.0f});
        if (classes > 0) {
            // Zero weights make the class scores equal to the biases whatever the input is. The
            // bias array has two entries, so a non-zero classes value must not exceed 2.
            m.pFcWeight = keep(std::vector<float>(classes * 32, 0.0f));
            m.pFcBias = keep({0.3f, -0.6f});
        }
        res->nKeywordNum = 1;
        // The resource points into this object's name member, so a FloatNet must stay where it was
        // built: moving a short string can leave the pointer dangling.
        res->pKeyword[0] = const_cast<char*>(name.c_str());
        res->fThreshold[0] = 0.25f;
    }
};

// The model's input: 32-bit Q14 frames, which the front-end turns into floats for kind 2.
struct Features {
    explicit Features(int frames) : fea(40) {
        CFG_VPR::get_inst().wvpr_param_nIvectorType = 2;
        for (int t = 0; t < frames; ++t) {
            int32_t f[40];
            // 16384 is 1.0 in Q14. For t = 1, j = 0 the value is 16384 * sin(0.37) = 5924 after
            // truncation. The t * j term makes the frequency differ from bin to bin.
            for (int j = 0; j < 40; ++j) f[j] = static_cast<int32_t>(16384.0 * sin(0.37 * t + 0.91 * j + 0.01 * t * j));
            float ff[40];
            // The integers' bit patterns travel inside a float buffer. A numeric conversion would
            // change the bits that push receives.
            memcpy(ff, f, sizeof ff);
            fea.push(ff);
        }
    }
    IVW::VprLPCC fea;
};

// The network in double precision, straight from the definitions.
std::vector<double> reference(const IVW::CnnVectorRes<float>& m, const IVW::VprLPCC& fea, int begin, int frames,
                              std::vector<double>* maxima = nullptr) {
    int H = frames, W = 40, C = 1;
    std::vector<double> x(static_cast<size_t>(H) * W);
    for (int t = 0; t < H; ++t)
        for (int j = 0; j < W; ++j) x[t * W + j] = (fea.get_fb_at(begin + t)[j] - m.pMean[j]) * m.pVar[j];
    if (maxima != nullptr) {
        maxima->clear();
        double a = 0;
        for (double v : x) a = std::max(a, fabs(v));
        maxima->push_back(a);
    }
    for (int l = 0; l < 5; ++l) {
        const IVW::CnnVectorLayer& y = m.layer[l];
        const int OC = y.nOutChannel;
        std::vector<double> o(static_cast<size_t>(OC) * H * W);
        for (int q = 0; q < OC; ++q)
            for (int r = 0; r < H; ++r)
                for (int c = 0; c < W; ++c) {
                    double s = y.pBias[q];
                    for (int i = 0; i < C; ++i)
                        for (int ky = 0; ky < 3; ++ky)
                            for (int kx = 0; kx < 3; ++kx) {
                                const int rr = r + ky - 1, cc = c + kx - 1;
                                // Neighbours outside the map count as zero, which is a padding of
                                // one on each side and keeps H and W unchanged through the
                                // convolution.
                                if (rr < 0 || rr >= H || cc < 0 || cc >= W) continue;
                                s += y.pWeight[((q * C + i) * 3 + ky) * 3 + kx] * x[(i * H + rr) * W + cc];
                            }
                    // Normalisation comes after the ReLU, so outputs may be negative again and the
                    // peaks have to be taken on absolute values.
                    o[(q * H + r) * W + c] = y.pBnBeta[q] + (std::max(s, 0.0) - y.pBnMean[q]) * y.pBnGamma[q];
                }
        if (maxima != nullptr) {
            double a = 0;
            for (double v : o) a = std::max(a, fabs(v));
            maxima->push_back(a);
        }
        const bool avg = l == 4;
        // Integer division drops an odd last column, as when width 5 becomes 2. Time is halved
        // only after the fifth layer, so 30 frames leave 15 and a single frame would leave none.
        const int nh = avg ? H / 2 : H, nw = W / 2;
        std::vector<double> p(static_cast<size_t>(OC) * nh * nw);
        for (int q = 0; q < OC; ++q)
            for (int r = 0; r < nh; ++r)
                for (int c = 0; c < nw; ++c) {
                    auto v = [&](int rr, int cc) { return o[(q * H + rr) * W + cc]; };
                    p[(q * nh + r) * nw + c] =
                        avg ? (v(2 * r, 2 * c) + v(2 * r, 2 * c + 1) + v(2 * r + 1, 2 * c) + v(2 * r + 1, 2 * c + 1)) /
                                  4
                            : std::max(v(r, 2 * c), v(r, 2 * c + 1));
                }
        x.swap(p);
        H = nh;
        W = nw;
        C = OC;
    }
    // The indexing below, x[k * H + t], has no width term and is right only when the width has
    // come down to 1.
    EXPECT_EQ(1, W);  // widths 20, 10, 5, 2, then 1
    const IVW::CnnVectorLayer& y = m.layer[5];
    std::vector<double> out(8, 0.0);
    for (int p = 0; p < 8; ++p) {
        // Each output has two weight rows that share a bias and normalisation. Both go through the
        // ReLU separately and are then averaged over the frames, hence the division by 2 * H.
        // Adding the rows before the ReLU would give another result.
        for (int t = 0; t < H; ++t)
            for (int u = 0; u < 2; ++u) {
                double s = y.pBias[p];
                for (int k = 0; k < 8; ++k) s += y.pWeight[(2 * p + u) * 8 + k] * x[k * H + t];
                out[p] += y.pBnBeta[p] + (std::max(s, 0.0) - y.pBnMean[p]) * y.pBnGamma[p];
            }
        out[p] /= 2 * H;
    }
    return out;
}

struct Kind2 : ::testing::Test {
    Kind2() : model(&cfg) {}
    // cfg is declared before model because the model is constructed with its address. Members are
    // destroyed in reverse order, so cfg also outlives the model.
    CFG_VPR cfg;
    IVW::FulllyCnn_iVector model;
};

TEST_F(Kind2, EmbeddingAgainstReferenceAndSpans) {
    FloatNet net(5);
    fcnn_test::Keywords kw({"kw"});
    IVW_VPR_SET list[] = {fcnn_test::entry("IVW_VPR_MLP", net.res.get()), fcnn_test::entry("IVW_KEYWORD", &kw.net),
                          fcnn_test::entry("IVW_KEYWORD", &kw.net)};
    ASSERT_EQ(0, model.start(list, 3));
    EXPECT_EQ(8, model.get_dim());
    const IVW::PldaRes* plda = nullptr;
    model.get_plda_res(&plda, 0);
    EXPECT_EQ(nullptr, plda);  // nothing computed yet

    Features f(420);
    std::vector<float> e(8);
    int index = -1;
    // The span is half open: frames 3 to 32, which is 30 frames and 15 after the average pooling.
    ASSERT_EQ(0, model.flush(&f.fea, "kw", 2, 3, 33, index, e.data()));
    EXPECT_EQ(0, index);
    EXPECT_EQ(15, model.frames());
    const std::vector<double> ref = reference(net.res->res[0], f.fea, 3, 30);
    // The tolerance grows with the size of the value, and the 1 inside it keeps it from vanishing
    // for components near zero.
    for (int p = 0; p < 8; ++p) EXPECT_NEAR(ref[p], e[p], 1e-4 * (1 + fabs(ref[p]))) << p;
    // Index 3 is past the model's single keyword, yet the record of the network just run is
    // expected back.
    model.get_plda_res(&plda, 3);
    ASSERT_NE(nullptr, plda);
    EXPECT_EQ(net.res->res[0].pP, plda->P);

    // Every frame of a 300-frame span counts; spans are cut at the buffers' 384 frames.
    std::vector<float> e300(8), e299(8), e400(8), e384(8);
    ASSERT_EQ(0, model.flush(&f.fea, "undefine", 8, 0, 300, index, e300.data()));
    EXPECT_EQ(150, model.frames());
    // 298 frames pool to 149 instead of 150, so the mean has to change. If the span were cut below
    // 298 frames, both results would be equal.
    ASSERT_EQ(0, model.flush(&f.fea, "kw", 2, 0, 298, index, e299.data()));
    EXPECT_NE(e299, e300);
    // The 420 requested frames were really pushed, so matching the 384-frame result shows the cut
    // and not a shortage of input.
    ASSERT_EQ(0, model.flush(&f.fea, "kw", 2, 0, 420, index, e400.data()));
    ASSERT_EQ(0, model.flush(&f.fea, "kw", 2, 0, 384, index, e384.data()));
    EXPECT_EQ(e384, e400);
    EXPECT_EQ(IVW::kVprNoFrames, model.flush(&f.fea, "kw", 2, 5, 5, index, e.data()));
    // One frame is a non-empty span, but 1 / 2 is 0 after pooling, so it is refused like the empty
    // one.
    EXPECT_EQ(IVW::kVprNoFrames, model.flush(&f.fea, "kw", 2, 5, 6, index, e.data()));

    // No gender resource: the text holds the values of construction.
    char text[120];
    model.get_age_gender_rlt(text, sizeof text);
    EXPECT_STREQ(",{\"gender\":[{\"female\":\"0.0000\",\"male\":\"0.0000\"}]}", text);
}

// Gender scores 0.3 and -0.6 (zero weights, biases 0.3 and -0.6): indices 11 and 10.
TEST_F(Kind2, GenderHead) {
    FloatNet gender(6, 2);
    IVW_VPR_SET list[] = {fcnn_test::entry("IVW_GENDER_MLP", gender.res.get())};
    ASSERT_EQ(0, model.start(list, 1));
    EXPECT_EQ(0, model.get_dim());
    Features f(40);
    int index = 9;
    // With no speaker network bound, a null keyword and a null output are accepted, and index
    // keeps the 9 it came in with.
    ASSERT_EQ(0, model.flush(&f.fea, nullptr, 0, 0, 40, index, nullptr));
    EXPECT_EQ(9, index);
    // The score plus 11 is truncated to an index: 0.3 gives 11 with weight 2.7183, and -0.6 gives
    // 10.4, so 10 with weight 1. Dividing by their sum, 3.7183, gives 0.7311 and 0.2689.
    EXPECT_NEAR(2.7183f / 3.7183f, model.female(), 1e-6);
    EXPECT_NEAR(1.0f / 3.7183f, model.male(), 1e-6);
    char text[120];
    model.get_age_gender_rlt(text, sizeof text);
    EXPECT_STREQ(",{\"gender\":[{\"female\":\"0.7311\",\"male\":\"0.2689\"}]}", text);
}

TEST_F(Kind2, StartRefusals) {
    FloatNet bad_last(7);
    bad_last.res->res[0].layer[5].nWeightCol = 12;  // not two rows per output
    FloatNet bad_chain(8);
    // Layer 1 delivers 8 channels, so a layer 2 that expects 3 breaks the chain.
    bad_chain.res->res[0].layer[2].nInChannel = 3;
    FloatNet no_head(9);  // gender resource without a classifier
    IVW::FullyCnnFixModel other(IVW::kFullyCnnVectorFix);
    const struct {
        const char* what;
        IVW_VPR_SET set;
    } cases[] = {
        {"nothing", fcnn_test::entry("IVW_KEYWORD", nullptr)},
        {"null speaker", fcnn_test::entry("IVW_VPR_MLP", nullptr)},
        {"null gender", fcnn_test::entry("IVW_GENDER_MLP", nullptr)},
        {"last layer", fcnn_test::entry("IVW_VPR_MLP", bad_last.res.get())},
        {"channel chain", fcnn_test::entry("IVW_VPR_MLP", bad_chain.res.get())},
        {"head without classifier", fcnn_test::entry("IVW_GENDER_MLP", no_head.res.get())},
        {"int8 model", fcnn_test::entry("IVW_VPR_MLP", &other)},
    };
    // One model object goes through the whole table, so each start also follows an earlier
    // refusal.
    for (const auto& c : cases) EXPECT_EQ(IVW::kVprNoResource, model.start(&c.set, 1)) << c.what;
}

// One random float network run by both models: kind 2 as it is, kind 3 after quantising it from
// its own activation ranges (self-calibrated on the span). The two embeddings point the same way.
TEST(VprFcnnCross, Kind3BesideKind2) {
    FloatNet net(21);
    IVW::CnnVectorRes<float>& fm = net.res->res[0];
    // Kind 3's last layer has one weight row per output: make kind 2's row pairs equal.
    for (int p = 0; p < 8; ++p)
        for (int k = 0; k < 8; ++k) fm.layer[5].pWeight[(2 * p + 1) * 8 + k] = fm.layer[5].pWeight[2 * p * 8 + k];
    Features f2(80);
    std::vector<double> maxima;
    // This call gives both the expected embedding and the activation peaks from which the
    // fixed-point exponents are chosen.
    const std::vector<double> ref = reference(fm, f2.fea, 0, 80, &maxima);

    // Quantise.
    fcnn_test::Resource q;
    q.names = {"kw"};
    q.res->nKeywordNum = 1;
    q.res->pKeyword[0] = const_cast<char*>(q.names[0].c_str());
    IVW::FullyCnnVectorFixRes& m = q.res->res[0];
    m.nLayerNum = 6;
    m.nDim = 8;
    // Gives the largest exponent e for which maxv * 2^e stays within the limit. For a peak of 3
    // and a limit of 127, log2(42.3) is 5.4, so e is 5: 3 * 32 = 96 fits, while 3 * 64 = 192 would
    // not. The floor of 1e-9 avoids a division by zero for an all-zero array.
    auto exp_for = [](double maxv, double limit) {
        return static_cast<int>(floor(log2(limit / std::max(maxv, 1e-9))));
    };
    const int q0 = exp_for(maxima[0], 8000.0);
    std::vector<int32_t> mean(40), scale(40);
    for (int j = 0; j < 40; ++j) {
        // The mean shares the Q14 scale of the input frames, so the two can be subtracted
        // directly. The scale carries exponent q0 - 1; with q0 = 12, a pVar of 1.5 would become
        // 1.5 * 2048 = 3072.
        mean[j] = static_cast<int32_t>(lround(fm.pMean[j] * 16384.0));
        scale[j] = static_cast<int32_t>(lround(fm.pVar[j] * pow(2.0, q0 - 1)));
    }
    m.pMean = q.store.keep(mean);
    m.pVar = q.store.keep(scale);
    int qa = q0;  // exponent of the current layer's input
    for (int l = 0; l < 6; ++l) {
        const IVW::CnnVectorLayer& y = fm.layer[l];
        IVW::FullyCnnVectorFixLayer& z = m.layer[l];
        const bool last = l == 5;
        z.nInChannel = y.nInChannel;
        z.nOutChannel = last ? 8 : y.nOutChannel;
        z.nKernelRow = z.nKernelCol = last ? 1 : 3;
        z.nPadRow = z.nPadCol = last ? 0 : 1;
        z.nWeightRow = last ? 8 : y.nOutChannel;
        z.nWeightCol = last ? 8 : y.nInChannel * 9;
        const int n = z.nWeightRow * z.nWeightCol;
        double wmax = 0;
        for (int i = 0; i < y.nWeightRow * y.nWeightCol; ++i)
            wmax = std::max(wmax, fabs(static_cast<double>(y.pWeight[i])));
        // The first layer stores its weights as short and may use up to 1000, while the others
        // must fit a signed char. With inputs up to 8000, nine products of 8000 * 1000 add up to
        // 72,000,000, which fits 32 bits.
        const int qw = exp_for(wmax, l == 0 ? 1000.0 : 127.0);
        std::vector<double> wq(n);
        // For the last layer only the even rows are taken. Nothing is lost, because the row pairs
        // were made equal above.
        for (int o = 0; o < z.nWeightRow; ++o)
            for (int k = 0; k < z.nWeightCol; ++k)
                wq[o * z.nWeightCol + k] = lround(y.pWeight[(last ? 2 * o : o) * z.nWeightCol + k] * pow(2.0, qw));
        if (l == 0) {
            // The first layer's weights are interleaved in groups of four output channels. Output
            // 5, tap 2 has p = 1 and c = 1, so it moves from wq[47] to packed[45]. The output
            // count must be a multiple of 4, as the 4 here is.
            std::vector<short> packed(n);
            for (int p = 0; p < z.nOutChannel / 4; ++p)
                for (int k = 0; k < 9; ++k)
                    for (int c = 0; c < 4; ++c)
                        packed[(p * 9 + k) * 4 + c] = static_cast<short>(wq[(p * 4 + c) * 9 + k]);
            z.pWeight = q.store.keep(packed);
        } else {
            std::vector<signed char> plain(wq.begin(), wq.end());
            z.pWeight = q.store.keep(plain);
            // The middle 3 x 3 layers also need their transformed kernels. The last layer is 1 x 1
            // and has none.
            if (!last)
                IVW::ResLoader_IvwCnnVector::conv3x3s1_winograd23_transform_kernel_int8_neon(
                    plain.data(), z.winogradKernel, z.nInChannel, z.nOutChannel);
        }
        // Weights at 2^qw times inputs at 2^qa give sums at 2^(qw + qa), so the bias must be
        // rounded at that same exponent to be added to them.
        const int e = qw + qa;  // the sums' exponent, kept by the bias
        m.biasQ[l] = {e, e};
        m.weightQ[l].nQ2 = qa;  // read by the previous layer as its requantisation target
        std::vector<int32_t> bias(z.nOutChannel);
        std::vector<float> beta(z.nOutChannel), gamma(z.nOutChannel);
        // The last layer maps to 2^10 units of the embedding through its fixed 2^-11.
        const double up = last ? pow(2.0, 21) : pow(2.0, e);
        for (int o = 0; o < z.nOutChannel; ++o) {
            bias[o] = static_cast<int32_t>(lround(y.pBias[o] * pow(2.0, e)));
            // The mean is folded into beta, since beta + (v - mean) * gamma equals gamma * v +
            // (beta - mean * gamma). The constant part then needs the scale of the layer's result.
            beta[o] = static_cast<float>((y.pBnBeta[o] - y.pBnMean[o] * y.pBnGamma[o]) * up);
            // In the earlier layers sums and results share exponent e, so gamma stays as it is. In
            // the last layer, 2^(21 - e) carries sums from exponent e to 21, matching beta.
            gamma[o] = static_cast<float>(last ? y.pBnGamma[o] * pow(2.0, 21 - e) : y.pBnGamma[o]);
        }
        z.pBias = q.store.keep(bias);
        z.pBnBeta = q.store.keep(beta);
        z.pBnGamma = q.store.keep(gamma);
        // Moves on to the exponent of the next layer's input, taken from this layer's peak. It has
        // to come last, since the bias and weight exponents above still use the old value.
        if (!last) qa = exp_for(maxima[l + 1], 127.0);
    }
    CFG_VPR cfg2, cfg3;
    IVW::FulllyCnn_iVector kind2(&cfg2);
    IVW::FulllyCnnFix_iVector kind3(&cfg3);
    IVW_VPR_SET l2[] = {fcnn_test::entry("IVW_VPR_MLP", net.res.get())};
    IVW_VPR_SET l3[] = {fcnn_test::entry("IVW_VPR_MLP", q.res.get())};
    ASSERT_EQ(0, kind2.start(l2, 1));
    ASSERT_EQ(0, kind3.start(l3, 1));
    Features f3(0);
    // The constructor of f3 has just set the kind to 2, so the switch to 3 must follow it and come
    // before the first push.
    CFG_VPR::get_inst().wvpr_param_nIvectorType = 3;
    for (int t = 0; t < 80; ++t) {
        int32_t fr[40];
        for (int j = 0; j < 40; ++j) fr[j] = static_cast<int32_t>(16384.0 * sin(0.37 * t + 0.91 * j + 0.01 * t * j));
        float ff[40];
        memcpy(ff, fr, sizeof ff);
        f3.fea.push(ff);
    }
    std::vector<float> e2(8), e3(8);
    int index = 0;
    ASSERT_EQ(0, kind2.flush(&f2.fea, "kw", 2, 0, 80, index, e2.data()));
    ASSERT_EQ(0, kind3.flush(&f3.fea, "kw", 2, 0, 80, index, e3.data()));
    double dot = 0, n2 = 0, n3 = 0;
    for (int i = 0; i < 8; ++i) {
        // The cosine ignores the length of both vectors, so a different overall scale in the
        // fixed-point embedding does not count as an error.
        dot += e2[i] * e3[i];
        n2 += e2[i] * e2[i];
        n3 += e3[i] * e3[i];
        // Checking kind 2 against the reference as well shows which side is off when the cosine
        // fails.
        EXPECT_NEAR(ref[i], e2[i], 1e-3 * (1 + fabs(ref[i])));
    }
    const double cosine = dot / sqrt(n2 * n3);
    RecordProperty("cosine", std::to_string(cosine));
    EXPECT_GT(cosine, 0.99) << e2[0] << " " << e3[0] << " " << e2[1] << " " << e3[1];
}

// The speaker-model contract for kinds 3 and 2, as a table: a named keyword needs no keyword
// record in these kinds, "undefine" and no keyword give index K - 1, a stop refreshes the settings
// and unbinds the speaker resource (a flush then computes nothing and answers 0), a restart works.
TEST(VprSpeakerModelContract, FullyConvolutionalKinds) {
    // index is the value flush must store, and computed tells whether it must write the output.
    struct Step {
        const char* what;
        const char* keyword;
        int index;
        bool computed;
    } steps[] = {
        {"known keyword", "world", 1, true},
        {"unknown keyword", "nobody", -1, false},
        {"every keyword", "undefine", 1, true},
        {"no keyword", nullptr, 1, true},
        {"keyword without a record", "hello", 0, true},
    };
    FloatNet fnet(31);
    fnet.res->res[1] = fnet.res->res[0];
    // Replaces one bias pointer in the second network, while the first keeps its own array. The
    // two keywords then share their other weights but give different embeddings.
    fnet.res->res[1].layer[5].pBias = fnet.keep({0.5f, -0.5f, 0.25f, 0.1f, 0.0f, 0.3f, -0.2f, 0.2f});
    fnet.res->nKeywordNum = 2;
    std::string names[2] = {"hello", "world"};
    fnet.res->pKeyword[0] = const_cast<char*>(names[0].c_str());
    fnet.res->pKeyword[1] = const_cast<char*>(names[1].c_str());
    fnet.res->fThreshold[1] = 0.4f;
    auto qnet = fcnn_test::make_resource({"hello", "world"}, 6, {4, 8, 8, 8, 8}, 8, 0, 32);
    for (int kind : {2, 3}) {
        CFG_VPR cfg;
        std::unique_ptr<IVW::IVectorBase> model;
        void* res = nullptr;
        if (kind == 2) {
            model.reset(new IVW::FulllyCnn_iVector(&cfg));
            res = fnet.res.get();
        } else {
            model.reset(new IVW::FulllyCnnFix_iVector(&cfg));
            res = qnet->res.get();
        }
        CFG_VPR::get_inst().wvpr_param_nIvectorType = kind;
        IVW::VprLPCC fea(40);
        for (int t = 0; t < 50; ++t) {
            int32_t fr[40];
            for (int j = 0; j < 40; ++j)
                fr[j] = static_cast<int32_t>((kind == 2 ? 16384.0 : 900.0) * sin(0.3 * t + 0.7 * j));
            float ff[40];
            memcpy(ff, fr, sizeof ff);
            fea.push(ff);
        }
        fcnn_test::Keywords kw({"world"});
        // Only "world" has a record, so "undefine" settles on it. The null third entry matters:
        // the kind 3 tests show that a list of two fills no keyword record, and "undefine" would
        // then compute nothing.
        IVW_VPR_SET list[] = {fcnn_test::entry("IVW_VPR_MLP", res), fcnn_test::entry("IVW_KEYWORD", &kw.net),
                              fcnn_test::entry("IVW_MLP", nullptr)};
        // The second round starts the same object again after a stop and has to meet the same
        // expectations.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(0, model->start(list, 3)) << kind;
            EXPECT_EQ(8, model->get_dim());
            std::vector<float> world;
            for (const Step& st : steps) {
                // The sevens mark an untouched output, so a flush that wrote nothing can be told
                // from one that computed.
                std::vector<float> out(8, 7.0f);
                int index = 99;
                const int len = st.keyword ? static_cast<int>(strlen(st.keyword)) : 0;
                EXPECT_EQ(0, model->flush(&fea, st.keyword, len, 0, 50, index, out.data())) << kind << st.what;
                EXPECT_EQ(st.index, index) << kind << " " << st.what;
                EXPECT_EQ(st.computed, out != std::vector<float>(8, 7.0f)) << kind << " " << st.what;
                // The first step with index 1 sets the standard for this round, and later steps
                // that select the same keyword must reproduce it exactly.
                if (index == 1 && world.empty()) world = out;
                if (index == 1) {
                    EXPECT_EQ(world, out) << kind << " " << st.what;
                }
                if (index == 0) {
                    EXPECT_NE(world, out) << kind << " " << st.what;
                }
                EXPECT_EQ(0, model->reset());
            }
            const char* name = nullptr;
            float thr = 0;
            EXPECT_EQ(0, model->get_keyword_info(1, &name, thr));
            EXPECT_STREQ("world", name);
            // Index 2 is the first past the two keywords.
            EXPECT_EQ(WVPR_ERROR_INVALID_PARA, model->get_keyword_info(2, &name, thr));
            const IVW::PldaRes* plda = nullptr;
            model->get_plda_res(&plda, 1);
            EXPECT_EQ(kind == 2, plda != nullptr) << kind;  // kind 3 has no PLDA record
            EXPECT_EQ(0, model->push(nullptr));
            // The shared setting changes while the model is running, and the model's own cfg must
            // show 3 after the stop. It goes back to 0 below so that it does not leak into the
            // next round.
            CFG_VPR::get_inst().wvpr_param_nPaddingFrame = 3;
            EXPECT_EQ(0, model->stop());
            EXPECT_EQ(3, cfg.wvpr_param_nPaddingFrame);
            CFG_VPR::get_inst().wvpr_param_nPaddingFrame = 0;
            EXPECT_EQ(0, model->get_dim());
            std::vector<float> out(8, 7.0f);
            int index = 5;
            EXPECT_EQ(0, model->flush(&fea, "world", 5, 0, 50, index, out.data()));
            EXPECT_EQ(5, index);
            EXPECT_EQ(std::vector<float>(8, 7.0f), out);
        }
    }
}

}  // namespace
