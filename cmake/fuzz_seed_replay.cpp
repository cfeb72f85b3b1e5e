// Runs a libFuzzer target's entry over every file of the folders named on the command line, once,
// each input placed 1 byte past an aligned address. The alignment build (CORVANE_SAN=alignment) is
// compiled by g++ without libFuzzer: this stands in for the fuzzer's main there, so that the seed
// models reach the loaders at odd addresses with every misaligned load trapping.
#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    int runs = 0;
    for (int a = 1; a < argc; ++a) {
        DIR* d = opendir(argv[a]);
        if (d == nullptr) {
            std::fprintf(stderr, "cannot read folder %s\n", argv[a]);
            return 1;
        }
        std::vector<std::string> names;
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        closedir(d);
        for (const std::string& name : names) {
            const std::string path = std::string(argv[a]) + "/" + name;
            std::ifstream in(path, std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::vector<uint64_t> storage(bytes.size() / sizeof(uint64_t) + 2);
            uint8_t* at = reinterpret_cast<uint8_t*>(storage.data()) + 1;
            if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
            std::fprintf(stderr, "%s (%zu bytes)\n", path.c_str(), bytes.size());
            LLVMFuzzerTestOneInput(at, bytes.size());
            ++runs;
        }
    }
    std::fprintf(stderr, "%d inputs replayed\n", runs);
    return runs > 0 ? 0 : 1;
}
