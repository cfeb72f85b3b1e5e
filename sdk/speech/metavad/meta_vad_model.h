// The model VAD's network: the checked copy of a model file and the forward pass over one 195-value
// classifier input.
#ifndef XELU_SPEECH_METAVAD_META_VAD_MODEL_H
#define XELU_SPEECH_METAVAD_META_VAD_MODEL_H

#include <cstdint>
#include <memory>
#include <vector>

constexpr int kMetaVadMaxLayers = 6;
constexpr int kMetaVadInputs = 195;  // 5 frames x 39 feature values

// Header fields of the model file, offsets from its start (little-endian).
constexpr uint32_t kModelOffLayers = 66;
constexpr uint32_t kModelOffOutputs = 68;
constexpr uint32_t kModelOffWeights = 72;
constexpr uint32_t kModelOffBiases = 96;
constexpr uint32_t kModelOffLogistic = 120;
constexpr uint32_t kModelOffHasBias = 132;
constexpr uint32_t kModelOffBlockSize = 144;
constexpr uint32_t kModelOffBlocks = 146;
constexpr uint32_t kModelOffScale = 148;
constexpr uint32_t kModelOffMean = 152;
constexpr uint32_t kModelHeaderBytes = 156;
// A matrix record: rows, columns, an unused uint16, the data's offset from the record.
constexpr uint32_t kRecordBytes = 16;

struct MetaVadLayer {
    uint32_t nRows = 0;  // outputs
    uint32_t nCols = 0;  // inputs
    uint32_t nRowsPad = 0;
    uint32_t nColsPad = 0;
    std::vector<float> weights;  // nRowsPad x nColsPad, padding zero
    std::vector<float> bias;     // nRowsPad, padding zero
    bool bLogistic = false;
    bool bHasBias = false;
};

struct MetaVadModel {
    std::vector<uint8_t> file;  // the copied resource
    int nLayers = 0;
    uint32_t nOutputs = 0;
    uint32_t nBlockSize = 0;
    uint32_t nBlocks = 0;
    std::vector<float> scale;  // nBlockSize
    std::vector<float> mean;   // nBlockSize
    MetaVadLayer layers[kMetaVadMaxLayers];
    uint32_t nWorkFloats = 0;  // length of each of the two work vectors
};

// Parses a copy of the file; null when any offset or size lies outside it, the layer count is not
// 1..6, the block size times the block count is not 195 or the layers do not chain.
std::shared_ptr<MetaVadModel> MetaVadParseModel(const uint8_t* pData, uint32_t nSize);

// One forward pass: `input` has kMetaVadInputs values; `workA` and `workB` nWorkFloats each; `output`
// receives the model's nOutputs softmax values.
void MetaVadForward(const MetaVadModel& model, const float* input, float* workA, float* workB, float* output);

#endif
