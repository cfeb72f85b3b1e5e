// Writer of model VAD resource files (header fields from offset 66, matrix records, float32 rows) for
// tests, fuzz seeds and benchmarks, and the small energy network the tests classify with.
#ifndef TOOLS_METAVAD_MODEL_WRITER_H
#define TOOLS_METAVAD_MODEL_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace mvw {

struct Layer {
    uint32_t rows = 0;           // outputs
    uint32_t cols = 0;           // inputs
    std::vector<float> weights;  // rows x cols, row after row
    std::vector<float> bias;     // rows (written when hasBias)
    bool logistic = false;
    bool hasBias = true;
};

struct Model {
    std::vector<Layer> layers;  // up to 6 are written; more than 6 still set the count field
    uint32_t outputs = 0;
    uint16_t blockSize = 39;
    uint16_t blocks = 5;
    std::vector<float> scale;  // blockSize
    std::vector<float> mean;   // blockSize
};

// Where the writer put things, for fixtures that break them.
struct Layout {
    uint32_t weightRecord[6] = {};
    uint32_t biasRecord[6] = {};
    uint32_t scale = 0;
    uint32_t mean = 0;
};

// Header field offsets.
constexpr uint32_t kOffLayers = 66;
constexpr uint32_t kOffOutputs = 68;
constexpr uint32_t kOffWeights = 72;
constexpr uint32_t kOffBiases = 96;
constexpr uint32_t kOffLogistic = 120;
constexpr uint32_t kOffHasBias = 132;
constexpr uint32_t kOffBlockSize = 144;
constexpr uint32_t kOffBlocks = 146;
constexpr uint32_t kOffScale = 148;
constexpr uint32_t kOffMean = 152;
constexpr uint32_t kHeaderBytes = 156;

// Index of the log energy of the classified (middle) frame in the 195 inputs.
constexpr int kCentreLogEnergy = 2 * 39 + 12;

std::vector<uint8_t> WriteModel(const Model& model, Layout* layout = nullptr);

// A 195-16-2 network: every hidden unit is a logistic of gain x (log energy of the classified frame -
// threshold) (through the input mean and scale), the two outputs a softmax pair, so the speech score
// is close to 1 above the log-energy threshold and close to 0 below it.
Model EnergyModel(float logEnergyThreshold = 2.2f, float gain = 6.0f);

void PutU16(std::vector<uint8_t>& bytes, uint32_t at, uint16_t v);
void PutU32(std::vector<uint8_t>& bytes, uint32_t at, uint32_t v);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace mvw

#endif
