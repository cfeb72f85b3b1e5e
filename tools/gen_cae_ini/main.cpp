// gen_cae_ini OUT_FILE [KEY=VALUE ...]: writes the array engine's cae.ini with the board's
// values, replacing the keys given.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "gen_cae_ini.h"

// Returns 2 for a malformed command line, 1 when the key is unknown or the file cannot be written,
// and 0 on success.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: gen_cae_ini OUT_FILE [KEY=VALUE ...]\nkeys:");
        for (const auto& k : corvane::caeini::Keys()) std::fprintf(stderr, " %s", k.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::map<std::string, std::string> overrides;
    for (int i = 2; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        // Refuses an argument without "=" and one with nothing before it.
        if (eq == nullptr || eq == argv[i]) {
            std::fprintf(stderr, "gen_cae_ini: expected KEY=VALUE, got \"%s\"\n", argv[i]);
            return 2;
        }
        // Split at the first "=", so the value may contain more of them. "KEY=" sets an empty
        // value, and a key given twice keeps the last one.
        overrides[std::string(argv[i], size_t(eq - argv[i]))] = eq + 1;
    }
    std::string error;
    if (!corvane::caeini::WriteCaeIni(argv[1], overrides, &error)) {
        std::fprintf(stderr, "gen_cae_ini: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
