// Suppression network: the stage stays off without a complete model, incomplete models are refused,
// channels keep separate memories, and the masks are applied to the right bins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "MlpFsmn.h"
#include "test_nn_util.h"

namespace {

// Config is declared before net because net is built with its address: members are constructed in
// declaration order and destroyed in reverse, so the settings outlive the network that points at
// them.
struct Net {
    MLP_Config config;
    MlpAES2MicTV net;
    // The fields are filled in before Initialize, which is the step that acts on them. The check
    // is EXPECT and not ASSERT because a fatal gtest assertion returns from the function, which a
    // constructor cannot do.
    explicit Net(int channels = 4, const std::string& model = "", const NNKernels& kernels = NNEngineKernels())
        : net(&config, kernels) {
        config.aes_freq_dim = 512;
        config.aes_model = model;
        EXPECT_EQ(0, net.Initialize(channels));
    }
    // Callers pass temporaries such as GoodModel(), gone once the statement ends, while Run is
    // called long afterwards. Loading must therefore not leave the network depending on the
    // caller's bytes.
    int Load(const nntest::Blob& b) {
        return net.LoadModel(reinterpret_cast<const char*>(b.data()), static_cast<unsigned>(b.size()));
    }
    // The features go to the start of pInput, which is slot 0, whatever the channel; the channel
    // number selects the memory. The output is returned as a copy because the next Forward reuses
    // pOutput.
    std::vector<float> Run(int channel, const std::vector<float>& features) {
        std::memcpy(net.pState->pInput, features.data(), sizeof(float) * features.size());
        EXPECT_EQ(0, net.Forward(channel));
        return std::vector<float>(net.pState->pOutput, net.pState->pOutput + net.pState->nOutLen);
    }
};

// One slot's worth of input. The batch tests copy nInLen floats out of such a vector, so this size
// and the network's input length have to change together.
std::vector<float> Features(uint32_t seed) { return nntest::RandomFloat(512, seed, -4.0f, 4.0f); }

// Each call builds the model anew from the same seed. Tests that compare two networks rely on both
// getting equal weights.
nntest::Blob GoodModel() { return nntest::Model(nnw::SyntheticNetwork(7)); }

}  // namespace

// The buffers hold two spectra 1539 values apart, hence the doubled size. A refusal has to show in
// the return value and also leave both buffers as they were.
TEST(NNNetwork, WithoutAModelTheStageStaysOffAndSpectraPassUnmasked) {
    Net n;
    EXPECT_FALSE(n.net.IsModelReady());
    EXPECT_EQ(nullptr, n.net.pFeaMean);
    EXPECT_EQ(-1, n.net.Forward(0));
    std::vector<float> re(1539 * 2, 2.0f), im(1539 * 2, -3.0f);
    EXPECT_EQ(-1, n.net.GetOutPut(re.data(), im.data(), 1539));
    for (float v : re) ASSERT_EQ(2.0f, v);
    for (float v : im) ASSERT_EQ(-3.0f, v);
}

// A count of -1 stands for three channels. Each channel owns three memories, so three channels
// give 9 blocks and four give 12, each of 21 rows by 256 values.
TEST(NNNetwork, ChannelCountSizesTheMemories) {
    Net three(-1);
    EXPECT_EQ(3, three.net.nChannels);
    EXPECT_EQ(9u, three.net.pState->memBlocks.size());
    Net four(4);
    EXPECT_EQ(12u, four.net.pState->memBlocks.size());
    for (auto* b : four.net.pState->memBlocks) {
        EXPECT_EQ(21, b->rows);
        EXPECT_EQ(256, b->width);
    }
    // Zero is refused although -1 is accepted above, and so is a null configuration, which the
    // constructor itself lets through.
    MLP_Config config;
    MlpAES2MicTV bad(&config);
    EXPECT_EQ(-1, bad.Initialize(0));
    MlpAES2MicTV noConfig(nullptr);
    EXPECT_EQ(-1, noConfig.Initialize(4));
}

TEST(NNNetwork, ModelFileIsLoadedAtInitialisationAndABadOneLeavesTheStageOff) {
    // The process id in the name keeps test processes running side by side from overwriting each
    // other's model file.
    const std::string path = ::testing::TempDir() + "nn_net_model_" + std::to_string(getpid());
    ASSERT_TRUE(nnw::WriteFile(path, GoodModel()));
    {
        Net n(4, path);
        EXPECT_TRUE(n.net.IsModelReady());
        EXPECT_FALSE(n.net.bLoaded);  // only a blob handed over by the engine sets it
        ASSERT_NE(nullptr, n.net.pFeaMean);
        ASSERT_NE(nullptr, n.net.pFeaScale);
    }
    nntest::Blob cut = GoodModel();
    // Half the bytes are kept, so the file begins exactly like the good one and only its end is
    // lost.
    cut.resize(cut.size() / 2);
    ASSERT_TRUE(nnw::WriteFile(path, cut));
    {
        // The Net constructor still expects 0 from Initialize here: a damaged model file is no
        // initialisation error, it only leaves the network without a model.
        Net n(4, path);
        EXPECT_FALSE(n.net.IsModelReady());
        EXPECT_EQ(-1, n.net.Forward(0));
    }
    // With the file removed the same path covers the third case, a configured model that does not
    // exist.
    std::remove(path.c_str());
    Net missing(4, path);
    EXPECT_FALSE(missing.net.IsModelReady());
}

// One way to spoil a complete model. The edit is a plain function pointer, so only lambdas without
// captures fit, and the text also becomes the test's name, so it must be unique.
struct Incomplete {
    const char* what;
    void (*edit)(std::vector<nnw::Layer>&);
};

// Returns a pointer into the vector, valid only until layers are added or removed. The edits below
// use the result unchecked, so the name they ask for has to exist in the synthetic network.
nnw::Layer* Find(std::vector<nnw::Layer>& net, const char* name) {
    for (auto& l : net)
        if (l.name == name) return &l;
    return nullptr;
}

// Removes the first parameter of the type and returns at once, as erasing shifts the later ones.
// If there is none the layer stays whole, and a case built on it would load instead of being
// refused.
void DropParam(nnw::Layer* l, int type) {
    for (size_t i = 0; i < l->params.size(); ++i)
        if (l->params[i].type == type) {
            l->params.erase(l->params.begin() + i);
            return;
        }
}

// gtest finds this overload by argument lookup and prints the case's text; otherwise it would dump
// the struct's raw bytes.
void PrintTo(const Incomplete& m, std::ostream* os) { *os << m.what; }

class NNNetworkIncomplete : public ::testing::TestWithParam<Incomplete> {};

TEST_P(NNNetworkIncomplete, IsRefusedAndTheStageStaysOff) {
    std::vector<nnw::Layer> layers = nnw::SyntheticNetwork(7);
    // The layers are built afresh for every case, so an edit never carries over into the next one.
    GetParam().edit(layers);
    Net n;
    EXPECT_EQ(-1, n.Load(nntest::Model(layers))) << GetParam().what;
    EXPECT_FALSE(n.net.IsModelReady());
    // A refused load must not publish parts of the model, even when the layer holding the mean is
    // intact, as in the case that renames G3_cnn_out.
    EXPECT_EQ(nullptr, n.net.pFeaMean);
    EXPECT_EQ(-1, n.net.Forward(0));
    // The record is free for a complete model afterwards.
    EXPECT_EQ(0, n.Load(GoodModel()));
    EXPECT_TRUE(n.net.IsModelReady());
}

// Each entry spoils one aspect of the model. The entries lean on the layout of the synthetic
// network: pop_back drops Other only while it is the last layer, and the params[0] and params[1]
// edits depend on the order of the parameters.
const Incomplete kIncomplete[] = {
    {"missing Block2_gcnn1", [](std::vector<nnw::Layer>& n) { Find(n, "Block2_gcnn1")->name = "Block2_gcnnX"; }},
    {"missing G3_cnn_out", [](std::vector<nnw::Layer>& n) { Find(n, "G3_cnn_out")->name = "G3_cnn"; }},
    {"missing Other", [](std::vector<nnw::Layer>& n) { n.pop_back(); }},
    {"Other without scale", [](std::vector<nnw::Layer>& n) { DropParam(Find(n, "Other"), 7); }},
    {"short feature mean",
     [](std::vector<nnw::Layer>& n) { Find(n, "Other")->params[0] = nnw::FloatParam(3, std::vector<float>(255)); }},
    {"first layer not 256 inputs", [](std::vector<nnw::Layer>& n) { Find(n, "Block1_dnn1")->in = 128; }},
    {"P1 not taking both sub-frames", [](std::vector<nnw::Layer>& n) { Find(n, "Block1_P1")->in = 128; }},
    {"cross not 256 outputs", [](std::vector<nnw::Layer>& n) { Find(n, "Block2_cross")->out = 240; }},
    {"output not 256", [](std::vector<nnw::Layer>& n) { Find(n, "G3_cnn_out")->out = 128; }},
    {"output length not a multiple of 16",
     [](std::vector<nnw::Layer>& n) {
         // 120 is 7 * 16 + 8. The following layer's input is changed along with it, so the two
         // layers still agree on the length between them.
         Find(n, "G3_MSE_dnn2")->out = 120;
         Find(n, "G3_cnn_out")->in = 120;
     }},
    {"layer wider than its region",
     [](std::vector<nnw::Layer>& n) {
         // 25616 is 16 * 1601, so it satisfies the multiple-of-16 rule, and the next layer's input
         // follows it; the width itself is what is out of bounds.
         Find(n, "G3_MSE_dnn1")->out = 25616;
         Find(n, "G3_MSE_dnn2")->in = 25616;
     }},
    {"missing group count", [](std::vector<nnw::Layer>& n) { DropParam(Find(n, "Block3_P1"), 6); }},
    {"weights too few",
     [](std::vector<nnw::Layer>& n) {
         // The type and a non-zero scale are kept, so that the count of 100 weights is what is
         // wrong with this parameter.
         Find(n, "G3_MSE_dnn1")->params[0] = nnw::Int8Param(0, std::vector<int8_t>(100), 5);
     }},
    {"zero weight scale", [](std::vector<nnw::Layer>& n) { Find(n, "Block2_P1")->params[0].scale = 0.0f; }},
    {"short bias",
     [](std::vector<nnw::Layer>& n) { Find(n, "Block1_P1")->params[1] = nnw::FloatParam(1, std::vector<float>(10)); }},
    {"short FSMN coefficients",
     [](std::vector<nnw::Layer>& n) {
         // 20 rows of 256 are 5120 coefficients, one row short of the 5376 that a 21-row memory
         // needs.
         Find(n, "Block3_gcnn1")->params[0] = nnw::Int8Param(0, std::vector<int8_t>(20 * 256), 9);
     }},
    {"batch norm without offset", [](std::vector<nnw::Layer>& n) { DropParam(Find(n, "Block1_gcnn1_add_bn"), 5); }},
    {"shared weights of another shape",
     [](std::vector<nnw::Layer>& n) { Find(n, "G3_MSE_dnn1")->params[0] = nnw::Reference(1); }},
};

// The third argument turns each description into a test name. gtest accepts only letters, digits
// and underscores there and wants the names distinct.
INSTANTIATE_TEST_SUITE_P(Fixtures, NNNetworkIncomplete, ::testing::ValuesIn(kIncomplete),
                         [](const ::testing::TestParamInfo<Incomplete>& info) {
                             std::string s = info.param.what;
                             // "short feature mean" becomes "short_feature_mean". The cast matters
                             // because isalnum is undefined for negative char values.
                             for (char& c : s)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return s;
                         });

TEST(NNNetwork, EveryRequiredLayerIsChecked) {
    // Goes through the loader's own table of names, so a layer added there is tested without
    // touching this code, provided the synthetic network has it too. Renaming instead of erasing
    // keeps the number of layers unchanged.
    for (int i = 0; i < MLP_LAYER_COUNT; ++i) {
        std::vector<nnw::Layer> layers = nnw::SyntheticNetwork(7);
        Find(layers, kMlpLayerNames[i])->name = "renamed";
        Net n(1);
        EXPECT_EQ(-1, n.Load(nntest::Model(layers))) << kMlpLayerNames[i];
    }
}

TEST(NNNetwork, ChannelsKeepTheirOwnHistory) {
    const auto A = Features(1), B = Features(2), C = Features(3);
    Net n, fresh;
    ASSERT_EQ(0, n.Load(GoodModel()));
    ASSERT_EQ(0, fresh.Load(GoodModel()));
    const auto a0 = n.Run(0, A);
    EXPECT_EQ(a0, n.Run(1, A));  // the same first frame on two channels
    // These frames go into channel 0 between channel 1's two frames. With a shared memory they
    // would alter the result for B below.
    n.Run(0, C);
    n.Run(0, C);
    const auto b1 = n.Run(1, B);
    // Channel 2 of the second network replays the history A, B. Equality therefore also shows that
    // the result does not depend on the channel's number.
    fresh.Run(2, A);
    EXPECT_EQ(b1, fresh.Run(2, B));  // channel 1 saw A, B: channel 0's frames do not leak in
    for (float v : b1) {
        EXPECT_GT(v, 0.0f);
        EXPECT_LT(v, 1.0f);
    }
}

TEST(NNNetwork, AModelWrittenAtOddOffsetsLoadsAndMasksAsTheAlignedOne) {
    // Every record after the first starts 1 past a 4-byte boundary: biases, batch-norm values, the
    // first layer's int16 weights and the feature mean and scale all lie where the board cannot load
    // them directly. The alignment build runs the kernels over what the loader hands out.
    Net aligned(2), odd(2);
    ASSERT_EQ(0, aligned.Load(GoodModel()));
    ASSERT_EQ(0, odd.Load(nntest::Model(nnw::AtOddOffsets(nnw::SyntheticNetwork(7)))));
    // Frames 0 and 2 go to channel 0, frames 1 and 3 to channel 1, so both channels also run a
    // frame with earlier rows in their memory. The comparison is exact, without a tolerance.
    for (int frame = 0; frame < 4; ++frame) {
        const auto x = Features(40 + frame);
        EXPECT_EQ(aligned.Run(frame % 2, x), odd.Run(frame % 2, x)) << frame;
    }
}

TEST(NNNetwork, MemoryRowsCycleEveryTwentyOneCalls) {
    Net n(1);
    ASSERT_EQ(0, n.Load(GoodModel()));
    FSMN_MemBlock<signed char>* block = n.net.pState->memBlocks[0];
    std::vector<std::vector<signed char>> rows;
    // 22 calls are one more than the rows, so the last one, call 21, lands on row 21 % 21 = 0
    // again.
    for (int call = 0; call < 22; ++call) {
        n.Run(0, Features(100 + call));
        // Copies the row this call has just written, before a later call can replace it. Call 5,
        // for instance, wrote bytes 1280 to 1535.
        rows.emplace_back(block->data + (call % 21) * 256, block->data + (call % 21 + 1) * 256);
        // The counter is the index of the newest call, 0 after the first, and keeps rising past
        // 20; the row follows from it modulo 21.
        EXPECT_EQ(call, block->counter);
    }
    // Call 21 overwrote row 0; rows 1..20 still hold calls 1..20.
    EXPECT_EQ(rows[21], std::vector<signed char>(block->data, block->data + 256));
    // Without this check a row 0 that was never rewritten would pass the comparison above.
    EXPECT_NE(rows[0], rows[21]);
    EXPECT_EQ(rows[20], std::vector<signed char>(block->data + 20 * 256, block->data + 21 * 256));
    for (signed char v : rows[5]) EXPECT_GE(v, 0);  // rows hold rectified activations
}

TEST(NNNetwork, MasksScaleBinsBelow512OfTwoSpectraAStrideApart) {
    Net n;
    ASSERT_EQ(0, n.Load(GoodModel()));
    n.Run(0, Features(9));
    const int stride = 1539;
    std::vector<float> re(stride * 2, 0.0f), im(stride * 2, 0.0f);
    // The real parts differ from bin to bin and between the two spectra, so a value taken from the
    // wrong place shows up in the products.
    for (size_t i = 0; i < re.size(); ++i) {
        re[i] = 1.0f + i * 0.001f;
        im[i] = -2.0f;
    }
    const std::vector<float> re0 = re;
    // The output holds two masks of 128 bands one after the other, and Bark2Freq spreads each over
    // 512 bins. This gives the expected gains independently of GetOutPut.
    std::vector<float> gains(1024);
    n.net.melBank.Bark2Freq(n.net.pState->pOutput, gains.data());
    n.net.melBank.Bark2Freq(n.net.pState->pOutput + 128, gains.data() + 512);
    ASSERT_EQ(0, n.net.GetOutPut(re.data(), im.data(), stride));
    for (int k = 0; k < 2; ++k) {
        // Spectra are a stride apart but gains only 512: bin 3 of the second spectrum is value
        // 1542 and uses gain 515.
        for (int b = 0; b < 512; ++b) {
            ASSERT_FLOAT_EQ(re0[k * stride + b] * gains[k * 512 + b], re[k * stride + b]) << k << "," << b;
            ASSERT_FLOAT_EQ(-2.0f * gains[k * 512 + b], im[k * stride + b]);
        }
        // Bin 512 is the first one past the mask and must come through exactly, in both spectra.
        EXPECT_EQ(re0[k * stride + 512], re[k * stride + 512]);
        EXPECT_EQ(-2.0f, im[k * stride + 512]);
    }
    EXPECT_EQ(re0[513], re[513]);  // between the two spectra nothing is touched
}

// A floor raises the gains under it to it and leaves the others; 0 is no floor.
TEST(NNNetwork, GainsUnderTheFloorAreRaisedToIt) {
    Net n(2);
    ASSERT_EQ(0, n.Load(GoodModel()));
    // The frame runs on channel 1, but Forward leaves its masks in slot 0, which is why
    // GetBatchOutPut is asked for slot 0 below.
    n.Run(1, Features(21));
    std::vector<float> gains(1024);
    n.net.melBank.Bark2Freq(n.net.pState->pOutput, gains.data());
    n.net.melBank.Bark2Freq(n.net.pState->pOutput + 128, gains.data() + 512);
    const auto [lo, hi] = std::minmax_element(gains.begin(), gains.end());
    const float mid = 0.5f * (*lo + *hi);
    ASSERT_LT(*lo, mid);  // the floors below fall inside the gains' range as well as outside it
    const int stride = 1539;
    // 0 and -1 act as no floor, the smallest gain is a floor that raises nothing, the midpoint
    // raises some of the gains, and the largest plus 1 replaces them all.
    for (float floor : {0.0f, -1.0f, *lo, mid, *hi + 1.0f}) {
        std::vector<float> re(stride * 2, 3.0f), im(stride * 2, -1.0f);
        ASSERT_EQ(0, n.net.GetBatchOutPut(0, re.data(), im.data(), stride, floor));
        int raised = 0;
        for (int k = 0; k < 2; ++k) {
            for (int b = 0; b < 512; ++b) {
                const float g = std::max(gains[k * 512 + b], floor);
                raised += g != gains[k * 512 + b];
                ASSERT_FLOAT_EQ(3.0f * g, re[k * stride + b]) << floor << " " << k << "," << b;
                ASSERT_FLOAT_EQ(-g, im[k * stride + b]);
            }
            EXPECT_EQ(3.0f, re[k * stride + 512]);
        }
        // The count comes from the expected gains, not from the network: it proves that the
        // midpoint really exercises the raising, and that no gain is negative, since max(g, 0)
        // would otherwise differ from g.
        if (floor == mid) EXPECT_GT(raised, 0);
        if (floor <= 0.0f) EXPECT_EQ(raised, 0);
    }
}

TEST(NNNetwork, UninitializeReleasesOnceAndTurnsTheStageOff) {
    Net n;
    ASSERT_EQ(0, n.Load(GoodModel()));
    // Afterwards pState is null, so the Run helper must not be used until Initialize has built a
    // new state.
    EXPECT_EQ(0, n.net.Uninitialize());
    EXPECT_FALSE(n.net.IsModelReady());
    EXPECT_EQ(nullptr, n.net.pState);
    EXPECT_EQ(-1, n.net.Forward(0));
    n.net.Uninitialize();  // a second call finds nothing to free
    EXPECT_EQ(0, n.net.Initialize(2));
}

// Channels run together give each channel what it gets alone: batches of one to five channels (five
// runs in two passes) over 25 frames, past the 21-row memory's wrap, against a second network that
// runs each channel by itself on the same features, bit for bit; the masks of a slot are its own.
TEST(NNNetwork, ChannelsRunTogetherEqualChannelsRunAlone) {
    for (int count = 1; count <= 5; ++count) {
        // Starting at channel 1 separates slot from channel: with a count of 3, slots 0, 1, 2
        // serve channels 1, 2, 3. Five channels start at 0.
        const int first = count == 5 ? 0 : 1;
        Net together(6), alone(6);
        ASSERT_EQ(0, together.Load(GoodModel()));
        ASSERT_EQ(0, alone.Load(GoodModel()));
        const int in = together.net.pState->nInLen, out = together.net.pState->nOutLen;
        for (int frame = 0; frame < 25; ++frame) {
            std::vector<std::vector<float>> features;
            for (int c = 0; c < count; ++c) {
                // The count stays below 100, so every frame and channel gets its own seed and a
                // swap of slots cannot go unnoticed.
                features.push_back(Features(static_cast<uint32_t>(100 * frame + c)));
                std::memcpy(together.net.pState->pInput + c * in, features[c].data(), sizeof(float) * in);
            }
            ASSERT_EQ(0, together.net.ForwardBatch(first, count));
            for (int c = 0; c < count; ++c) {
                const std::vector<float> expected = alone.Run(first + c, features[c]);
                const float* got = together.net.pState->pOutput + c * out;
                ASSERT_EQ(0, std::memcmp(expected.data(), got, sizeof(float) * out))
                    << "count " << count << " frame " << frame << " channel " << first + c;
            }
        }
        // Slot 1's masks reach the spectra through GetBatchOutPut as slot 0's through GetOutPut.
        if (count >= 2) {
            const int stride = 1539;
            // Spectra of all ones come back as the gains themselves.
            std::vector<float> re(2 * stride, 1.0f), im(2 * stride, 1.0f), re1 = re, im1 = im;
            ASSERT_EQ(0, together.net.GetBatchOutPut(1, re.data(), im.data(), stride));
            // GetOutPut reads slot 0, so slot 1's masks are copied there in the other network;
            // both calls then have to produce the same spectra.
            std::memcpy(alone.net.pState->pOutput, together.net.pState->pOutput + out, sizeof(float) * out);
            ASSERT_EQ(0, alone.net.GetOutPut(re1.data(), im1.data(), stride));
            EXPECT_EQ(re1, re);
            EXPECT_EQ(im1, im);
        }
    }
}

TEST(NNNetwork, ChannelsRunTogetherRefuseChannelsOutOfRange) {
    Net n(4);
    std::vector<float> re(2 * 1539, 2.0f), im(2 * 1539, 2.0f);
    EXPECT_EQ(-1, n.net.ForwardBatch(0, 4));  // no model yet
    ASSERT_EQ(0, n.Load(GoodModel()));
    // In order: a start below 0, an empty batch, more channels than exist, a batch of channels 3
    // and 4 where 4 is past the end, a start past the end, and a negative count.
    const int bad[][2] = {{-1, 2}, {0, 0}, {0, 5}, {3, 2}, {4, 1}, {2, -1}};
    for (const auto& b : bad) EXPECT_EQ(-1, n.net.ForwardBatch(b[0], b[1])) << b[0] << " " << b[1];
    // Once the whole range has run, a model and fresh masks are present, so the refusals that
    // follow can only come from the slot number.
    EXPECT_EQ(0, n.net.ForwardBatch(0, 4));
    EXPECT_EQ(-1, n.net.GetBatchOutPut(4, re.data(), im.data(), 1539));
    EXPECT_EQ(-1, n.net.GetBatchOutPut(-1, re.data(), im.data(), 1539));
    for (float v : re) ASSERT_EQ(2.0f, v);
}

// A network on any form of the kernels masks as one on the plain form, bit for bit, over enough
// frames to fill its memories, on a batch of channels and through the floored gains.
TEST(NNNetwork, EveryFormOfTheKernelsMasksAsThePlainForm) {
    const int channels = 3;
    // Both networks get the same model and inputs and differ only in their kernels. They are
    // rebuilt for each form, so every form starts with empty memories.
    for (const NNKernels* k : nntest::KernelSets()) {
        Net plain(channels, "", nntest::Plain()), net(channels, "", *k);
        ASSERT_EQ(0, plain.Load(GoodModel()));
        ASSERT_EQ(0, net.Load(GoodModel()));
        const int in = net.net.pState->nInLen, out = net.net.pState->nOutLen;
        for (int frame = 0; frame < 25; ++frame) {
            for (int c = 0; c < channels; ++c) {
                const auto f = Features(static_cast<uint32_t>(1000 + 10 * frame + c));
                std::memcpy(plain.net.pState->pInput + c * in, f.data(), sizeof(float) * in);
                std::memcpy(net.net.pState->pInput + c * in, f.data(), sizeof(float) * in);
            }
            ASSERT_EQ(0, plain.net.ForwardBatch(0, channels));
            ASSERT_EQ(0, net.net.ForwardBatch(0, channels));
            // Compares the outputs of all three slots at once, byte for byte, so even 0.0 against
            // -0.0 would count as a difference.
            ASSERT_EQ(0,
                      std::memcmp(plain.net.pState->pOutput, net.net.pState->pOutput, sizeof(float) * out * channels))
                << nntest::FormName(*k) << " frame " << frame;
        }
        // A stride other than the 1539 used elsewhere, still wider than the 512 masked bins.
        const int stride = 1030;
        const auto spectrum = nntest::RandomFloat(2 * stride, 5, -100.0f, 100.0f);
        std::vector<float> re = spectrum, im = spectrum, re1 = spectrum, im1 = spectrum;
        ASSERT_EQ(0, plain.net.GetBatchOutPut(1, re.data(), im.data(), stride, 0.1f));
        ASSERT_EQ(0, net.net.GetBatchOutPut(1, re1.data(), im1.data(), stride, 0.1f));
        EXPECT_EQ(re, re1) << nntest::FormName(*k);
        EXPECT_EQ(im, im1) << nntest::FormName(*k);
    }
}
