// Writes the fuzz seed corpus of the model loader: the energy network and small networks of 1, 3 and
// 6 layers with and without biases and logistic outputs.
// usage: fuzz_metavad_seeds <directory>
#include <cstdio>
#include <string>
#include <vector>

#include "metavad_model_writer.h"

namespace {

mvw::Layer Dense(uint32_t rows, uint32_t cols, bool bias, bool logistic) {
    mvw::Layer l;
    l.rows = rows;
    l.cols = cols;
    // The weights cycle through 11 values from -0.05 to 0.05, so a seed is the same on each run: i
    // = 0 gives -0.05 and i = 1 gives 0.07 - 0.05 = 0.02.
    for (uint32_t i = 0; i < rows * cols; ++i) l.weights.push_back(static_cast<float>((i * 7) % 11) * 0.01f - 0.05f);
    l.bias.assign(rows, 0.25f);
    l.hasBias = bias;
    l.logistic = logistic;
    return l;
}

// Each neighbouring pair of sizes makes one layer, so {195, 5, 3} gives 5 x 195 and then 3 x 5
// weights. Hidden layers are logistic and have a bias; the last is not logistic and takes its bias
// from lastBias. The sizes must not be empty, as the last one is read.
mvw::Model Chain(const std::vector<uint32_t>& sizes, bool lastBias) {
    mvw::Model m;
    m.scale.assign(39, 0.5f);
    m.mean.assign(39, 1.0f);
    for (size_t i = 0; i + 1 < sizes.size(); ++i) {
        const bool last = i + 2 == sizes.size();
        m.layers.push_back(Dense(sizes[i + 1], sizes[i], !last || lastBias, !last));
    }
    m.outputs = sizes.back();
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::vector<mvw::Model> seeds = {mvw::EnergyModel(), Chain({195, 2}, false), Chain({195, 5, 3}, true),
                                           Chain({195, 4, 4, 4, 4, 4, 2}, false)};
    for (size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = std::string(argv[1]) + "/seed_" + std::to_string(i);
        if (!mvw::WriteFile(path, mvw::WriteModel(seeds[i]))) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
