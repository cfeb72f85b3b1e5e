// Writes the fuzz seed corpus: small valid models covering packed int8 and float layers, groups,
// shared weights and recurrent names, plus the synthetic network; each also with its records padded
// onto odd offsets.
// usage: fuzz_nn_seeds <directory>
#include <cstdio>
#include <string>
#include <vector>

#include "nn_model_writer.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::vector<std::vector<nnw::Layer>> seeds;

    nnw::Layer dense;
    dense.name = "dense";
    dense.kind = 1;
    dense.in = 16;
    dense.out = 24;
    dense.params = {nnw::Int8Param(0, std::vector<int8_t>(16 * 24 / 2, 3), 10.0f),
                    nnw::FloatParam(1, std::vector<float>(24, 0.5f)), nnw::Groups(2)};
    nnw::Layer shared;
    shared.name = "lstm_g1_shared";
    shared.in = 16;
    shared.out = 24;
    shared.params = {nnw::Reference(0), nnw::Groups(2)};
    seeds.push_back({dense, shared});

    nnw::Layer fl = dense;
    fl.name = "lstm_g2_f";
    fl.params[0] = nnw::FloatParam(0, std::vector<float>(16 * 24 / 2, 0.25f));
    nnw::Layer other;
    other.name = "Other";
    other.params = {nnw::FloatParam(3, std::vector<float>(8, 1.0f)), nnw::FloatParam(7, std::vector<float>(8, 2.0f))};
    other.pad = 5;
    seeds.push_back({fl, other});

    nnw::Layer empty;
    empty.name = "lstm";
    seeds.push_back({empty});
    seeds.push_back(nnw::SyntheticNetwork(1));

    for (size_t i = 0; i < seeds.size(); ++i) {
        const std::string path = dir + "/seed_" + std::to_string(i);
        const std::string odd = dir + "/seed_odd_" + std::to_string(i);
        if (!nnw::WriteFile(path, nnw::WriteModel(seeds[i])) ||
            !nnw::WriteFile(odd, nnw::WriteModel(nnw::AtOddOffsets(seeds[i])))) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
