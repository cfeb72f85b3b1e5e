/*
 * Turns a network description into the bytes of a model file, and builds one small network to put
 * in it. WriteModel reserves a zeroed header, appends the vectors and matrices behind it, and
 * enters the offset of each in the header as it goes. All numbers pass through PutU16 and PutU32,
 * so the file is little-endian on any host. WriteFile then stores the finished bytes unchanged.
 */
#include "metavad_model_writer.h"

#include <cstdio>
#include <cstring>

namespace mvw {

namespace {

// Copies the bit pattern with memcpy, since reading a float through an integer pointer is
// undefined behaviour.
void PutF32(std::vector<uint8_t>& bytes, uint32_t at, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    PutU32(bytes, at, bits);
}

// Appends a record (rows, cols, unused, data offset 16) and its floats; returns its offset.
uint32_t AppendRecord(std::vector<uint8_t>& out, uint32_t rows, uint32_t cols, const std::vector<float>& data) {
    const uint32_t at = static_cast<uint32_t>(out.size());
    // The growth is zero-filled, which leaves bytes 10 and 11 of the record at 0. A 16 x 195
    // matrix takes 16 + 4 * 3120 = 12496 bytes.
    out.resize(out.size() + 16 + 4 * data.size());
    PutU32(out, at, rows);
    PutU32(out, at + 4, cols);
    PutU16(out, at + 8, 0);
    PutU32(out, at + 12, 16);
    for (size_t i = 0; i < data.size(); ++i) PutF32(out, at + 16 + static_cast<uint32_t>(4 * i), data[i]);
    return at;
}

// Bare floats without a record in front, so the length is not stored here; a reader has to take it
// from the block size.
uint32_t AppendVector(std::vector<uint8_t>& out, const std::vector<float>& v) {
    const uint32_t at = static_cast<uint32_t>(out.size());
    out.resize(out.size() + 4 * v.size());
    for (size_t i = 0; i < v.size(); ++i) PutF32(out, at + static_cast<uint32_t>(4 * i), v[i]);
    return at;
}

}  // namespace

// Overwrites bytes in place, low byte first, and never grows the vector: the caller must have made
// room.
void PutU16(std::vector<uint8_t>& bytes, uint32_t at, uint16_t v) {
    bytes[at] = static_cast<uint8_t>(v);
    bytes[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Low byte first as well: 0x01020304 is stored as 04 03 02 01.
void PutU32(std::vector<uint8_t>& bytes, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> WriteModel(const Model& model, Layout* layout) {
    // Header fields that are not filled in stay 0, among them the bias offset of a layer without
    // bias and the slots of absent layers.
    std::vector<uint8_t> out(kHeaderBytes, 0);
    Layout where;
    PutU16(out, kOffLayers, static_cast<uint16_t>(model.layers.size()));
    PutU32(out, kOffOutputs, model.outputs);
    PutU16(out, kOffBlockSize, model.blockSize);
    PutU16(out, kOffBlocks, model.blocks);
    where.scale = AppendVector(out, model.scale);
    where.mean = AppendVector(out, model.mean);
    // With 39 values each, the scale starts at 156, right after the header, the mean at 312 and
    // the first weight record at 468.
    PutU32(out, kOffScale, where.scale);
    PutU32(out, kOffMean, where.mean);
    // The header tables have six slots each: weight offsets run from 72 to 96 in steps of 4. A
    // seventh would overwrite the first bias offset.
    for (size_t i = 0; i < model.layers.size() && i < 6; ++i) {
        const Layer& l = model.layers[i];
        where.weightRecord[i] = AppendRecord(out, l.rows, l.cols, l.weights);
        PutU32(out, kOffWeights + 4 * static_cast<uint32_t>(i), where.weightRecord[i]);
        if (l.hasBias) {
            where.biasRecord[i] = AppendRecord(out, 1, static_cast<uint32_t>(l.bias.size()), l.bias);
            PutU32(out, kOffBiases + 4 * static_cast<uint32_t>(i), where.biasRecord[i]);
        }
        PutU16(out, kOffLogistic + 2 * static_cast<uint32_t>(i), l.logistic ? 1 : 0);
        PutU16(out, kOffHasBias + 2 * static_cast<uint32_t>(i), l.hasBias ? 1 : 0);
    }
    if (layout != nullptr) *layout = where;
    return out;
}

Model EnergyModel(float logEnergyThreshold, float gain) {
    constexpr uint32_t kHidden = 16;
    constexpr float kOutputGain = 10.0f;
    Model m;
    m.outputs = 2;
    m.scale.assign(39, 1.0f);
    m.mean.assign(39, 0.0f);
    // Entry 12 is the log energy within a block of 39. The other entries keep mean 0 and scale 1,
    // which leaves them unchanged.
    m.mean[12] = logEnergyThreshold;
    m.scale[12] = gain;
    Layer hidden;
    hidden.rows = kHidden;
    hidden.cols = 195;
    hidden.weights.assign(kHidden * 195, 0.0f);
    // The one nonzero weight in each row picks input 2 * 39 + 12 = 90, so all 16 hidden units give
    // the same value.
    for (uint32_t h = 0; h < kHidden; ++h) hidden.weights[h * 195 + kCentreLogEnergy] = 1.0f;
    hidden.bias.assign(kHidden, 0.0f);
    hidden.logistic = true;
    Layer out;
    out.rows = 2;
    out.cols = kHidden;
    out.weights.resize(2 * kHidden);
    for (uint32_t h = 0; h < kHidden; ++h) {
        // The 16 equal units add up to 10h for a hidden value h. With the biases below the outputs
        // are 10h - 5 and 5 - 10h: equal at the threshold, where h is 0.5, and 5 against -5 far
        // above it, a softmax of about 0.99995.
        out.weights[h] = kOutputGain / kHidden;
        out.weights[kHidden + h] = -kOutputGain / kHidden;
    }
    out.bias = {-kOutputGain / 2, kOutputGain / 2};
    m.layers = {hidden, out};
    return m;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is called first, so the file is closed even when the write fell short, and an error
    // while flushing also gives false.
    return std::fclose(f) == 0 && ok;
}

}  // namespace mvw
