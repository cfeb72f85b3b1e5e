// Model file parsing and the forward pass. Every field that points into the file is checked against
// the file's size before it is followed: a model is data from storage and may be cut or corrupt.
#include "meta_vad_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Turns a model file into padded weight matrices and runs the network over one classifier input.
// MetaVadParseModel copies the file, reads the header, then walks the layers in order, checking
// that each takes as many inputs as the one before gives. MetaVadForward relies on those checks
// and does none itself: it normalises the input, passes it through the layers by alternating
// between two caller-owned work buffers, and ends with a softmax. The small readers do no bounds
// checks, so a range must be checked before they are called.
uint16_t ReadU16(const std::vector<uint8_t>& f, uint32_t at) { return static_cast<uint16_t>(f[at] | (f[at + 1] << 8)); }

uint32_t ReadU32(const std::vector<uint8_t>& f, uint32_t at) {
    return static_cast<uint32_t>(f[at]) | (static_cast<uint32_t>(f[at + 1]) << 8) |
           (static_cast<uint32_t>(f[at + 2]) << 16) | (static_cast<uint32_t>(f[at + 3]) << 24);
}

// Builds the bits from little-endian bytes and copies them into the float, so neither the host's
// byte order nor the alignment of the data matters.
float ReadF32(const std::vector<uint8_t>& f, uint64_t at) {
    const uint32_t bits = ReadU32(f, static_cast<uint32_t>(at));
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

uint32_t RoundUp4(uint32_t n) { return (n + 3u) & ~3u; }

// A matrix record at `at`: its sizes and where its rows x cols floats start, all inside the file.
bool ReadRecord(const std::vector<uint8_t>& f, uint32_t at, uint32_t* rows, uint32_t* cols, uint64_t* data) {
    const uint64_t size = f.size();
    // The sum is taken in 64 bits, so an offset near the 32-bit limit cannot wrap round to a small
    // one.
    if (static_cast<uint64_t>(at) + kRecordBytes > size) return false;
    *rows = ReadU32(f, at);
    *cols = ReadU32(f, at + 4);
    *data = static_cast<uint64_t>(at) + ReadU32(f, at + 12);
    if (*rows == 0 || *cols == 0) return false;
    const uint64_t bytes = static_cast<uint64_t>(*rows) * *cols * 4u;
    // The first test must come first, because the unsigned subtraction would wrap if data lay past
    // the end. In a 1000-byte file with data at 900, a 5 x 5 matrix of 100 bytes just fits and a 5
    // x 6 one does not.
    return *data <= size && bytes <= size - *data;
}

bool ReadVector(const std::vector<uint8_t>& f, uint32_t at, uint32_t n, std::vector<float>* out) {
    if (static_cast<uint64_t>(at) + 4ull * n > f.size()) return false;
    out->resize(n);
    for (uint32_t i = 0; i < n; ++i) (*out)[i] = ReadF32(f, static_cast<uint64_t>(at) + 4ull * i);
    return true;
}

float Logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// y[r] = W[r] . x over the rounded sizes (the padding entries are zero).
void MatVec(const MetaVadLayer& l, const float* x, float* y) {
    // Reads nColsPad values from x and writes nRowsPad to y, so both buffers need the rounded
    // lengths. For 195 columns the 196th product is zero for any finite leftover in x.
    for (uint32_t r = 0; r < l.nRowsPad; ++r) {
        const float* w = l.weights.data() + static_cast<size_t>(r) * l.nColsPad;
        float acc = 0.0f;
        for (uint32_t c = 0; c < l.nColsPad; ++c) acc += w[c] * x[c];
        y[r] = acc;
    }
}

}  // namespace

std::shared_ptr<MetaVadModel> MetaVadParseModel(const uint8_t* pData, uint32_t nSize) {
    // The 156 header bytes cover the per-layer tables for all six layers, so later reads of header
    // fields need no further size check.
    if (pData == nullptr || nSize < kModelHeaderBytes) return nullptr;
    auto model = std::make_shared<MetaVadModel>();
    model->file.assign(pData, pData + nSize);
    const std::vector<uint8_t>& f = model->file;

    model->nLayers = ReadU16(f, kModelOffLayers);
    model->nOutputs = ReadU32(f, kModelOffOutputs);
    model->nBlockSize = ReadU16(f, kModelOffBlockSize);
    model->nBlocks = ReadU16(f, kModelOffBlocks);
    if (model->nLayers < 1 || model->nLayers > kMetaVadMaxLayers) return nullptr;
    // One block is one frame's features; for example, 39 values times 5 blocks gives the required
    // 195.
    if (model->nBlockSize * model->nBlocks != static_cast<uint32_t>(kMetaVadInputs)) return nullptr;
    if (!ReadVector(f, ReadU32(f, kModelOffScale), model->nBlockSize, &model->scale)) return nullptr;
    if (!ReadVector(f, ReadU32(f, kModelOffMean), model->nBlockSize, &model->mean)) return nullptr;

    uint32_t inputs = kMetaVadInputs;
    uint32_t work = RoundUp4(kMetaVadInputs);
    for (int i = 0; i < model->nLayers; ++i) {
        MetaVadLayer& l = model->layers[i];
        l.bLogistic = ReadU16(f, kModelOffLogistic + 2u * i) != 0;
        l.bHasBias = ReadU16(f, kModelOffHasBias + 2u * i) != 0;
        uint64_t data = 0;
        if (!ReadRecord(f, ReadU32(f, kModelOffWeights + 4u * i), &l.nRows, &l.nCols, &data)) return nullptr;
        if (l.nCols != inputs) return nullptr;  // each layer takes the previous layer's outputs
        l.nRowsPad = RoundUp4(l.nRows);
        l.nColsPad = RoundUp4(l.nCols);
        // The file packs rows nCols apart, while memory holds them nColsPad apart, so the values
        // are copied one by one and the gaps stay zero.
        l.weights.assign(static_cast<size_t>(l.nRowsPad) * l.nColsPad, 0.0f);
        for (uint32_t r = 0; r < l.nRows; ++r)
            for (uint32_t c = 0; c < l.nCols; ++c)
                l.weights[static_cast<size_t>(r) * l.nColsPad + c] =
                    ReadF32(f, data + 4ull * (static_cast<uint64_t>(r) * l.nCols + c));
        l.bias.assign(l.nRowsPad, 0.0f);
        if (l.bHasBias) {
            uint32_t bRows = 0, bCols = 0;
            uint64_t bData = 0;
            if (!ReadRecord(f, ReadU32(f, kModelOffBiases + 4u * i), &bRows, &bCols, &bData)) return nullptr;
            // Only the product is compared, so a bias may be stored as a row or as a column.
            if (static_cast<uint64_t>(bRows) * bCols != l.nRows) return nullptr;
            for (uint32_t r = 0; r < l.nRows; ++r) l.bias[r] = ReadF32(f, bData + 4ull * r);
        }
        inputs = l.nRows;
        // The work buffers swap roles between layers, so both must hold the widest padded input or
        // output.
        work = std::max({work, l.nRowsPad, l.nColsPad});
    }
    // The softmax runs over the last layer's outputs.
    if (model->nOutputs == 0 || model->nOutputs != inputs) return nullptr;
    model->nWorkFloats = work;
    return model;
}

void MetaVadForward(const MetaVadModel& model, const float* input, float* workA, float* workB, float* output) {
    // Clears the padding after the 195 inputs as well, which MatVec reads.
    std::fill(workA, workA + model.nWorkFloats, 0.0f);
    for (uint32_t b = 0; b < model.nBlocks; ++b)
        for (uint32_t j = 0; j < model.nBlockSize; ++j) {
            const uint32_t i = b * model.nBlockSize + j;
            // Mean and scale are indexed by j, so every block shares the same normalisation.
            workA[i] = (input[i] - model.mean[j]) * model.scale[j];
        }
    float* in = workA;
    float* out = workB;
    // Stops before the last layer, whose result goes to output instead of a work buffer. After
    // each swap, in holds the newest activations.
    for (int i = 0; i + 1 < model.nLayers; ++i) {
        const MetaVadLayer& l = model.layers[i];
        MatVec(l, in, out);
        if (l.bHasBias)
            for (uint32_t r = 0; r < l.nRows; ++r) out[r] += l.bias[r];
        if (l.bLogistic)
            for (uint32_t r = 0; r < l.nRows; ++r) out[r] = Logistic(out[r]);
        std::swap(in, out);
    }
    const MetaVadLayer& last = model.layers[model.nLayers - 1];
    MatVec(last, in, out);
    // Without a bias the layer's output is taken as it is (the output vector would be left unwritten).
    for (uint32_t r = 0; r < model.nOutputs; ++r) output[r] = last.bHasBias ? out[r] + last.bias[r] : out[r];
    if (last.bLogistic)
        for (uint32_t r = 0; r < model.nOutputs; ++r) output[r] = Logistic(output[r]);
    // Subtracting the largest value makes the biggest exponent 0, so exp cannot overflow and the
    // sum is at least 1. Values 1000 and 998 become 1 and 0.135, then about 0.88 and 0.12.
    float top = output[0];
    for (uint32_t r = 1; r < model.nOutputs; ++r) top = std::max(top, output[r]);
    float sum = 0.0f;
    for (uint32_t r = 0; r < model.nOutputs; ++r) {
        output[r] = std::exp(output[r] - top);
        sum += output[r];
    }
    for (uint32_t r = 0; r < model.nOutputs; ++r) output[r] /= sum;
}
