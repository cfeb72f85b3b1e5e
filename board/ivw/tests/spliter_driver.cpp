// Prints what ref_spliter.py recomputes: "hash HEX..." gives one 64-bit hash per hex-coded byte
// string; "index FILE" builds the index of a word list and prints the bucket count, the longest
// length and, per line of the file, the line's hex-coded word and its position (-1 if none).
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "fb_spliter.h"

static std::string unhex(const char* h) {
    std::string out;
    for (size_t i = 0; h[i] != '\0' && h[i + 1] != '\0'; i += 2) {
        unsigned v = 0;
        sscanf(h + i, "%2x", &v);
        out.push_back(static_cast<char>(v));
    }
    return out;
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (strcmp(argv[1], "hash") == 0) {
        for (int i = 2; i < argc; ++i) {
            std::string b = unhex(argv[i]);
            printf("%016llx\n",
                   static_cast<unsigned long long>(MurmurHash::MurmurHash64B(b.data(), static_cast<int>(b.size()), 0)));
        }
        return 0;
    }
    if (strcmp(argv[1], "index") == 0 && argc == 3) {
        std::ifstream f(argv[2], std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string text = ss.str();
        FBSpliterResParser p;
        p.build_hash_table(text.data(), text.size());
        printf("%llu %d\n", static_cast<unsigned long long>(p.bucket_count), p.longest);
        std::string line;
        std::istringstream in(text);
        while (std::getline(in, line)) {
            std::string w = line.substr(0, line.find_first_of(" \t"));
            printf("%s %d\n", w.empty() ? "-" : [&] {
                static std::string h;
                h.clear();
                char b[3];
                for (unsigned char c : w) {
                    snprintf(b, sizeof(b), "%02x", c);
                    h += b;
                }
                return h.c_str();
            }(), p.get_word_index(w.data(), static_cast<int>(w.size())));
        }
        return 0;
    }
    return 2;
}
