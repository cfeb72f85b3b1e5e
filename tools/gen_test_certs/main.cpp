// gen_test_certs <folder>: writes the test CA, server, other-name and self-signed certificates and keys.
#include <cstdio>
#include <exception>
#include <string>

#include "gen_test_certs.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gen_test_certs <folder>\n");
        return 2;
    }
    std::string dir = argv[1];
    if (dir.empty() || dir.back() != '/') {
        dir += '/';
    }
    try {
        const testcerts::Files files = testcerts::generate(dir);
        std::printf("%s\n", files.caCert.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
