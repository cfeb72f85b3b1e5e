// The trainer's weight text into model layers: quantisation by the writer's rules, and a clear
// refusal of texts that are not such a network.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "nn_model_writer.h"

namespace {

// Checks the conversion of weight text into layers, once for a good text and once for a table of
// bad ones. Vec builds the vector lines, TrainedNetwork parses them, and Values reads a
// parameter's raw bytes back as numbers to compare. Vec prints six decimals, so the exact
// comparisons need inputs that six decimals can hold.
std::string Vec(const char* kind, const std::vector<float>& v) {
    std::string s = std::string(kind) + " " + std::to_string(v.size());
    for (float x : v) s += " " + std::to_string(x);
    return s + "\n";
}

// T must be the element type the parameter was stored with, since the size alone decides how many
// values come back.
template <typename T>
std::vector<T> Values(const nnw::Param& p) {
    std::vector<T> v(p.bytes.size() / sizeof(T));
    std::memcpy(v.data(), p.bytes.data(), p.bytes.size());
    return v;
}

TEST(TrainedNetwork, QuantisesByTheWritersRules) {
    // A first layer (int16), an 8-bit grouped product that takes the panel kernel, and "Other".
    std::vector<float> panel(16 * 8);
    // Steps of 1/64 are exactly 0.015625, so the text keeps them unchanged. They run from -60/64
    // to 67/64, which puts the largest magnitude last.
    for (size_t i = 0; i < panel.size(); ++i) panel[i] = (static_cast<float>(i) - 60.0f) / 64.0f;
    const std::string text = "# comment\nlayer Block1_dnn1 2 2 1\n" + Vec("weight", {0.5f, -0.25f, 0.125f, 0.0f}) +
                             Vec("bias", {1.0f, 2.0f}) + "layer Block1_P1 16 16 2\n" + Vec("weight", panel) +
                             "layer Other 0 0 1\n" + Vec("mean", std::vector<float>(256, 0.5f)) +
                             Vec("scale", std::vector<float>(256, 2.0f));
    std::vector<nnw::Layer> net;
    std::string error;
    ASSERT_TRUE(nnw::TrainedNetwork(text, &net, &error)) << error;
    ASSERT_EQ(net.size(), 3u);

    const nnw::Layer& first = net[0];
    EXPECT_EQ(first.kind, 0);
    ASSERT_EQ(first.params.size(), 3u);  // weight, bias, groups
    EXPECT_EQ(first.params[0].code, 2);
    EXPECT_FLOAT_EQ(first.params[0].scale, 32767.0f / 0.5f);
    // The scale is 65534, so -0.25 gives -16383.5 and 0.125 gives 8191.75.
    EXPECT_EQ(Values<int16_t>(first.params[0]), (std::vector<int16_t>{32767, -16384, 8192, 0}));  // halves away
    EXPECT_EQ(Values<float>(first.params[1]), (std::vector<float>{1.0f, 2.0f}));

    const nnw::Layer& p1 = net[1];
    EXPECT_EQ(p1.kind, 1);  // 8 inputs x 8 outputs per group: packed by the loader
    EXPECT_EQ(p1.params[0].code, 0);
    const float top = 67.0f / 64.0f;
    EXPECT_FLOAT_EQ(p1.params[0].scale, 127.0f / top);
    const std::vector<int8_t> q = Values<int8_t>(p1.params[0]);
    EXPECT_EQ(q.back(), 127);
    // -60 x 127 / 67 is about -113.7, which rounds to -114.
    EXPECT_EQ(q[0], static_cast<int8_t>(std::lround(-60.0 / 64.0 * 127.0 / top)));

    // Types 3 and 7 are the mean and the scale, in the order they are written.
    EXPECT_EQ(net[2].params[0].type, 3);
    EXPECT_EQ(net[2].params[1].type, 7);
    // The records are writable.
    EXPECT_FALSE(nnw::WriteModel(net).empty());
}

// Each case breaks one rule and gives a fragment of the expected message, so rewording a message
// in TrainedNetwork can fail this test.
TEST(TrainedNetwork, RefusesTextsThatAreNotANetwork) {
    struct Case {
        const char* what;
        std::string text;
        const char* reason;
    };
    // A valid header whose layer needs 2 x 2 = 4 weights; most cases below append a faulty vector
    // to it.
    const std::string layer = "layer L 2 2 1\n";
    const std::vector<Case> cases = {
        {"empty", "", "no layers"},
        {"vector before a layer", Vec("weight", {1, 2, 3, 4}), "outside a layer"},
        {"groups not dividing", "layer L 3 2 2\n", "bad layer line"},
        {"name too long", "layer " + std::string(40, 'n') + " 2 2 1\n", "bad layer line"},
        {"fewer values than the count", layer + "weight 4 1 2 3\n", "fewer"},
        {"more values than the count", layer + "weight 4 1 2 3 4 5\n", "more values"},
        {"not a number", layer + "weight 4 1 2 x 4\n", "fewer or bad"},
        {"infinite", layer + "weight 4 1 2 inf 4\n", "fewer or bad"},
        {"negative count", layer + "weight -4\n", "without a count"},
        {"weights of the wrong size", layer + Vec("weight", {1, 2, 3}), "weight count"},
        {"bias of the wrong size", layer + Vec("weight", {1, 2, 3, 4}) + Vec("bias", {1}), "bias count"},
        {"repeated vector", layer + Vec("weight", {1, 2, 3, 4}) + Vec("weight", {1, 2, 3, 4}), "repeated"},
        {"fsmn of the wrong size", "layer F 256 256 1\n" + Vec("fsmn", {1, 2}), "fsmn count"},
        {"batch norm without offset", "layer B 256 256 1\n" + Vec("mult", std::vector<float>(256, 1)), "mult/offset"},
        {"layer without vectors", layer, "no weight"},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message. The checks are EXPECTs, so one failing case does
        // not stop the others.
        SCOPED_TRACE(c.what);
        std::vector<nnw::Layer> net;
        std::string error;
        EXPECT_FALSE(nnw::TrainedNetwork(c.text, &net, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

}  // namespace
