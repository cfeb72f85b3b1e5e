// Prints quanjiao_to_banjiao of each input line (hex bytes) as hex, one line per input line.
#include <cstdio>
#include <iostream>
#include <string>

#include "ivw_str_split.h"

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::string bytes;
        for (size_t i = 0; i + 1 < line.size(); i += 2)
            bytes.push_back(static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16)));
        std::string out;
        spIvw::quanjiao_to_banjiao(bytes, out);
        for (unsigned char c : out) std::printf("%02x", c);
        std::printf("\n");
    }
    return 0;
}
