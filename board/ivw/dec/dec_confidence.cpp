// Kernels of the second-pass confidence check; see dec_confidence.h.
#include "dec_confidence.h"

#include <string.h>

#include <vector>

namespace IVW {

// Rounded to six decimals; entries 129, 140 and 143 are one unit of the last decimal above the
// correctly rounded value, as the decision thresholds of the shipped networks were tuned on them.
const float Tab_E[151] = {
    0.0f,      0.0f,      0.0f,      0.0f,      0.0f,      0.000001f, 0.000001f, 0.000001f, 0.000001f, 0.000001f,
    0.000001f, 0.000001f, 0.000001f, 0.000001f, 0.000001f, 0.000001f, 0.000002f, 0.000002f, 0.000002f, 0.000002f,
    0.000002f, 0.000002f, 0.000003f, 0.000003f, 0.000003f, 0.000004f, 0.000004f, 0.000005f, 0.000005f, 0.000006f,
    0.000006f, 0.000007f, 0.000008f, 0.000008f, 0.000009f, 0.00001f,  0.000011f, 0.000012f, 0.000014f, 0.000015f,
    0.000017f, 0.000018f, 0.00002f,  0.000023f, 0.000025f, 0.000028f, 0.00003f,  0.000034f, 0.000037f, 0.000041f,
    0.000045f, 0.00005f,  0.000055f, 0.000061f, 0.000068f, 0.000075f, 0.000083f, 0.000091f, 0.000101f, 0.000112f,
    0.000123f, 0.000136f, 0.000151f, 0.000167f, 0.000184f, 0.000203f, 0.000225f, 0.000249f, 0.000275f, 0.000304f,
    0.000335f, 0.000371f, 0.00041f,  0.000453f, 0.0005f,   0.000553f, 0.000611f, 0.000676f, 0.000747f, 0.000825f,
    0.000912f, 0.001008f, 0.001114f, 0.001231f, 0.00136f,  0.001503f, 0.001662f, 0.001836f, 0.002029f, 0.002243f,
    0.002479f, 0.002739f, 0.003028f, 0.003346f, 0.003698f, 0.004087f, 0.004517f, 0.004992f, 0.005517f, 0.006097f,
    0.006738f, 0.007447f, 0.00823f,  0.009095f, 0.010052f, 0.011109f, 0.012277f, 0.013569f, 0.014996f, 0.016573f,
    0.018316f, 0.020242f, 0.022371f, 0.024724f, 0.027324f, 0.030197f, 0.033373f, 0.036883f, 0.040762f, 0.045049f,
    0.049787f, 0.055023f, 0.06081f,  0.067206f, 0.074274f, 0.082085f, 0.090718f, 0.100259f, 0.110803f, 0.122457f,
    0.135335f, 0.149569f, 0.165299f, 0.182684f, 0.201897f, 0.22313f,  0.246597f, 0.272532f, 0.301194f, 0.332871f,
    0.36788f,  0.40657f,  0.449329f, 0.496586f, 0.548812f, 0.606531f, 0.67032f,  0.740818f, 0.818731f, 0.904837f,
    1.0f};

namespace {

int32_t sat32(int64_t v) { return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v)); }

// v shifted left by s, saturated to int32; a negative s shifts right (arithmetic).
int32_t shift_sat(int64_t v, int s) {
    if (s <= 0) {
        // Shifting an int64 by 64 or more is undefined, so the count is capped. Right shifts round
        // towards minus infinity: -5 by one place gives -3.
        const int r = -s > 62 ? 62 : -s;
        return sat32(v >> r);
    }
    if (v == 0) return 0;
    // Any nonzero value shifted this far is outside int32, so the answer is known without a
    // product that could overflow int64. Below, multiplication replaces a left shift, which is
    // undefined for negative values in older C++.
    if (s > 32) return v > 0 ? INT32_MAX : INT32_MIN;
    return sat32(v * (static_cast<int64_t>(1) << s));
}

// The count must not be negative; confidence_net_fault rejects networks whose output shifts would
// be.
int64_t shift_right(int64_t v, int s) { return v >> (s > 62 ? 62 : s); }

// The model's int32 arrays follow byte-sized ones without padding: read them without assuming
// alignment.
int32_t at(const int32_t* a, int i) {
    int32_t v;
    memcpy(&v, reinterpret_cast<const char*>(a) + 4 * static_cast<size_t>(i), sizeof(v));
    return v;
}

}  // namespace

void buildInput_max_state_neon(FixCircleMemPool<short>& history, int d, int N, int32_t* out) {
    // The starting value is below any short, so the first frame always replaces it. The loop then
    // takes d + 1 frames, and each output is the highest score its column reached in them.
    for (int j = 0; j < N; ++j) out[j] = INT32_MIN;
    for (int f = 0; f <= d; ++f) {
        const short* frame = history.read_back();
        for (int j = 0; j < N; ++j)
            if (frame[j] > out[j]) out[j] = frame[j];
    }
}

// Turns the scale exponents stored with the network into shift counts. In sOut, the product with
// var carries the sum of both var exponents and is brought to the first layer's input scale:
// exponents 8 and 6 against a target of 4 give -10, a right shift by ten.
ConfidenceShifts confidence_shifts(const DNNMemResDecConfidenceFix* net) {
    ConfidenceShifts s;
    s.sIn = net->mean_q[0] - net->mean_q[1];
    s.sOut = net->weight_q[0][1] - (net->var_q[0] + net->var_q[1]);
    for (int l = 0; l < kDecConfidenceLayers; ++l) {
        s.qProd[l] = net->weight_q[l][0] + net->weight_q[l][1];
        s.qBias[l] = net->bias_q[l][0];
        s.qOut[l] = net->bias_q[l][1];
    }
    return s;
}

void normlize(int32_t* x, int N, const DNNMemResDecConfidenceFix* net) {
    const ConfidenceShifts s = confidence_shifts(net);
    // The int8 results are packed into the front of the input buffer. Going upwards is what makes
    // this work: byte j is written after x[j] has been read and never reaches x[j + 1] or later.
    // Afterwards the int32 contents of x are gone.
    int8_t* out = reinterpret_cast<int8_t*>(x);
    for (int j = 0; j < N; ++j) {
        int32_t v = shift_sat(x[j], s.sIn);
        // Differences and products keep their low 32 bits, as the vector lanes do.
        v = static_cast<int32_t>(static_cast<uint32_t>(v) - static_cast<uint32_t>(at(net->mean, j)));
        v = static_cast<int32_t>(static_cast<uint32_t>(v) * static_cast<uint32_t>(at(net->var, j)));
        v = shift_sat(v, s.sOut);
        if (v > 32767) v = 32767;
        if (v < -32768) v = -32768;
        out[j] = static_cast<int8_t>(v > 127 ? 127 : (v < -128 ? -128 : v));
    }
}

void matrix_mul_matrix_w8_in8_out32(const int8_t* W, const int8_t* x, int32_t* out, int rows, int cols) {
    for (int r = 0; r < rows; ++r) {
        const int8_t* w = W + static_cast<size_t>(r) * static_cast<size_t>(cols);
        // The sum is kept in 64 bits because signed int32 overflow is undefined: 131072 products
        // of -128 by -128 already reach 2 to the 31st. Only the low 32 bits are stored.
        int64_t acc = 0;
        for (int c = 0; c < cols; ++c) acc += static_cast<int32_t>(w[c]) * x[c];
        out[r] = static_cast<int32_t>(static_cast<uint32_t>(acc));  // the int32 accumulator's bits
    }
}

void add_bias_intIn_charOut_with_relu(const int32_t* in, int8_t* out, const DNNMemResDecConfidenceFix* net, int layer) {
    const ConfidenceShifts s = confidence_shifts(net);
    for (int i = 0; i < net->layer_out[layer]; ++i) {
        // The accumulator is moved to the bias scale before the two are added. With qProd 12,
        // qBias 8 and qOut 5, an input of 1600 becomes 100, a bias of 20 makes it 120, and the
        // final shift by three gives 15.
        int64_t v = static_cast<int64_t>(shift_sat(in[i], s.qBias[layer] - s.qProd[layer])) + at(net->bias[layer], i);
        // Negative sums are zeroed before the shift, so the result lies in 0 to 127 and needs only
        // an upper clamp.
        if (v < 0) v = 0;
        v = shift_right(v, s.qBias[layer] - s.qOut[layer]);
        out[i] = static_cast<int8_t>(v > 127 ? 127 : v);
    }
}

void add_bias_intIn_intOut(const int32_t* in, int32_t* out, const DNNMemResDecConfidenceFix* net, int layer) {
    const ConfidenceShifts s = confidence_shifts(net);
    for (int i = 0; i < net->layer_out[layer]; ++i) {
        const int64_t v =
            static_cast<int64_t>(shift_sat(in[i], s.qBias[layer] - s.qProd[layer])) + at(net->bias[layer], i);
        // Shifting by the whole bias exponent drops every fraction bit, leaving the whole numbers
        // vec_softmax expects. There is no cut at zero, and negatives round down: -300 with qBias
        // 8 becomes -2.
        out[i] = sat32(shift_right(v, s.qBias[layer]));
    }
}

void vec_softmax(const int32_t* x, float* p, int n) {
    // Subtracting the maximum makes every exponent zero or less, which keeps the table index
    // within 0 to 150. n must be at least 1.
    int32_t m = x[0];
    for (int i = 1; i < n; ++i)
        if (x[i] > m) m = x[i];
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        // The difference is formed in int64, as two int32 values of opposite sign can be too far
        // apart for int32.
        const float d = static_cast<float>(static_cast<int64_t>(x[i]) - m);
        // The table covers -15 to 0 in steps of 0.1, and adding 0.5 rounds to the nearest entry.
        // For inputs 2 and 3 the indices are 140 and 150, giving 0.36788 and 1, so the
        // probabilities are about 0.269 and 0.731.
        const int k = d <= -15.0f ? 0 : static_cast<int>((d + 15.0f) * 10.0f + 0.5f);
        p[i] = Tab_E[k];
        sum += p[i];
    }
    // The largest input always contributes 1, so the sum cannot be zero.
    for (int i = 0; i < n; ++i) p[i] /= sum;
}

// Returns the first reason the kernels could not run on this network, or null. They do no bounds
// checks of their own, so this has to pass, with the same N, before run_confidence_net is called.
const char* confidence_net_fault(const DNNMemResDecConfidenceFix* net, int N) {
    if (N < 1) return "no score width for the network input";
    if (net->nlayers < 1 || net->nlayers > kDecConfidenceLayers) return "layer count";
    if (net->mean == nullptr || net->var == nullptr || net->mean_len < N || net->var_len < N)
        return "normalisation shorter than the input";
    const ConfidenceShifts s = confidence_shifts(net);
    int in = N;
    for (int l = 0; l < net->nlayers; ++l) {
        const int out = net->layer_out[l];
        // No layer may be wider than the input, because run_confidence_net keeps all layer results
        // in buffers of N elements.
        if (out < 1 || out > N) return "layer outputs outside 1 to the input width";
        if (net->weights[l] == nullptr || net->bias[l] == nullptr ||
            net->weight_len[l] < static_cast<int64_t>(out) * in || net->bias_len[l] < out)
            return "layer arrays shorter than its dimensions";
        const bool last = l == net->nlayers - 1;
        if (!last && s.qBias[l] - s.qOut[l] < 0) return "negative output shift";
        if (last && (s.qBias[l] - s.qProd[l] < 0 || s.qBias[l] < 0)) return "negative output shift";
        in = out;
    }
    // The decision reads p[1], so a single output would not be enough.
    if (net->layer_out[net->nlayers - 1] < 2) return "fewer than two outputs";
    return nullptr;
}

// Destroys x, which serves in turn as input, int8 activations and final outputs. p must have room
// for every output of the last layer.
int run_confidence_net(const DNNMemResDecConfidenceFix* net, int32_t* x, int N, float* p) {
    std::vector<int32_t> acc(static_cast<size_t>(N));
    normlize(x, N, net);
    int8_t* h = reinterpret_cast<int8_t*>(x);
    int in = N;
    const int last = net->nlayers - 1;
    for (int l = 0; l < last; ++l) {
        matrix_mul_matrix_w8_in8_out32(net->weights[l], h, acc.data(), net->layer_out[l], in);
        // Writing the activations over the layer's own input is fine here because all its products
        // are already in acc.
        add_bias_intIn_charOut_with_relu(acc.data(), h, net, l);
        in = net->layer_out[l];
    }
    matrix_mul_matrix_w8_in8_out32(net->weights[last], h, acc.data(), net->layer_out[last], in);
    add_bias_intIn_intOut(acc.data(), x, net, last);
    vec_softmax(x, p, net->layer_out[last]);
    // Equality counts as 1: with a threshold of 0.5, a p[1] of exactly 0.5 returns 1 and anything
    // above it returns 0.
    return p[1] <= net->threshold ? 1 : 0;
}

}  // namespace IVW
