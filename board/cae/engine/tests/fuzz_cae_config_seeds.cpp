// Writes the seed corpus of fuzz_cae_config (gen_cae_ini's board file, variants of it, one whose
// odd counts and sizes the engine replaces and one file refused for its microphone distance) and a libFuzzer dictionary
// of the format's sections and keys. usage: fuzz_cae_config_seeds <directory> <dictionary>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "gen_cae_ini.h"

namespace {

bool Write(const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <directory> <dictionary>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::vector<std::map<std::string, std::string>> variants = {
        {},
        {{"nRefNum", "1"}, {"nChiefBeam", "3"}, {"nMicDist", "0.05"}},
        {{"aec_on", "false"}, {"aec_fft_size", "1024"}, {"der_on", "0"}, {"post_on", "0"}},
        {{"agc_on", "true"}, {"delay_on", "true"}, {"aec_level", "1"}, {"nMicDist", "1"}},
        {{"nMicDist", "0.001"}, {"nOrder", "10"}, {"aes_freq_dim", "512"}, {"aes_out_num", "4"}},
        // replaced, with a warning each: the engine is built as from the board file
        {{"nMicNum", "12"},
         {"nOutNum", "0"},
         {"aec_level", "7"},
         {"nOrder", "30"},
         {"aes_freq_dim", "1024"},
         {"aes_out_num", "9"}},
        {{"nMicDist", "1e19"}},  // refused: its squares overflowed in the direction finder
    };
    int n = 0;
    for (const auto& v : variants) {
        std::string text;
        if (!corvane::caeini::CaeIniText(v, &text) || !Write(dir + "/seed_" + std::to_string(n++), text)) {
            std::fprintf(stderr, "cannot write seed %d\n", n);
            return 1;
        }
    }
    std::string dict;
    std::set<std::string> sections;
    for (const corvane::caeini::Key& k : corvane::caeini::Keys()) {
        sections.insert(k.section);
        dict += "\"" + std::string(k.name) + "\"\n";
    }
    for (const std::string& s : sections) dict += "\"[" + s + "]\"\n";
    dict += "\"=\"\n\"\\x0a\"\n\"true\"\n\"false\"\n\"0x\"\n\"e+\"\n\"nan\"\n\"inf\"\n";
    if (!Write(argv[2], dict)) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
