// Writer of neural model blobs in the loader's record format (188-byte header + payload per layer):
// a synthetic suppression network with random weights for tests and benchmarks, and a trained one
// quantised from the float weights tools/train_aes writes.
#ifndef CORVANE_TOOLS_NN_MODEL_WRITER_H
#define CORVANE_TOOLS_NN_MODEL_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace nnw {

struct Param {
    int32_t type = 0;
    int32_t code = 0;
    int32_t count = 0;
    float scale = 1.0f;
    std::vector<uint8_t> bytes;  // count x element size
};

struct Layer {
    std::string name;  // at most 31 bytes
    int32_t kind = 0;  // 1: weights stored row-major, repacked into panels by the loader
    int32_t in = 0;
    int32_t out = 0;
    std::vector<Param> params;  // at most 8
    int32_t pad = 0;            // extra payload bytes after the parameters
};

// Parameter builders (element codes: 0 int8, 2 int16, 8 float).
Param Int8Param(int32_t type, const std::vector<int8_t>& v, float scale);
Param Int16Param(int32_t type, const std::vector<int16_t>& v, float scale);
Param FloatParam(int32_t type, const std::vector<float>& v, float scale = 1.0f);
// A type-0 parameter naming the layer whose weights are used.
Param Reference(int32_t layer);
// The group count (type 6).
Param Groups(int g);

// Concatenates the records; throws std::invalid_argument for a layer that does not fit the format.
std::vector<uint8_t> WriteModel(const std::vector<Layer>& layers);
// The same layers with each record padded so that every record after the first starts 1 byte past a
// 4-byte boundary: their headers and parameters lie where no float or integer may be loaded directly.
std::vector<Layer> AtOddOffsets(std::vector<Layer> layers);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& blob);

// Shape of one product layer of the synthetic network.
struct ProductShape {
    int in, out, groups;
    bool bias;
    int shareWith;  // index of the layer whose weights are used, -1 for its own
};

// The suppression network with deterministic pseudo-random weights of realistic ranges: the first
// layer int16 (within +-100 so float sums of features on a 1/16 grid stay exact), the others int8,
// panel-packed (kind 1) wherever the panel kernel is taken. Layer order matches the network's run.
std::vector<Layer> SyntheticNetwork(uint32_t seed);

// The suppression network from the trainer's float weights: a text of "layer NAME IN OUT GROUPS"
// lines, each followed by its vectors as "KIND COUNT v1 v2 ..." (weight, bias; fsmn; mult, offset;
// mean, scale), '#' lines being comments. Weights are quantised by the writer's rules: the first
// layer to int16 and the others to int8 with the scale that maps the largest magnitude onto the
// type's range (32767, 127), panel-packed where the panel kernel is taken. False, with the reason
// in *error, for a text that is not such a network.
bool TrainedNetwork(const std::string& text, std::vector<Layer>* net, std::string* error);

}  // namespace nnw

#endif
