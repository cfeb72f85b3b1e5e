// The keys of cae.ini and the text written from them.
#include "gen_cae_ini.h"

#include <cstdio>

namespace corvane::caeini {

// Built on the first call and shared by later ones. Row order is file order, and CaeIniText writes
// a header whenever the section changes, so the rows of one section must stay together. Overrides
// are matched by name alone, so a name must not appear in two sections.
const std::vector<Key>& Keys() {
    static const std::vector<Key> keys = {
        {"CAE", "nMicNum", "6", false},
        {"CAE", "nRefNum", "2", false},
        {"CAE", "nOutNum", "3", false},
        {"CAE", "nChiefBeam", "-1", false},
        {"CAE", "nMicDist", "0.035", false},
        {"AEC", "aec_on", "true", false},
        {"AEC", "aec_level", "5", false},
        {"AEC", "aec_fft_size", "512", false},
        {"AEC", "aec_debug", "false", false},
        {"AEC", "aec_coef", "", true},
        {"DER", "der_on", "true", false},
        {"DER", "der_debug", "false", false},
        {"DER", "nOrder", "20", false},
        {"MLP", "aes_on", "true", false},
        {"MLP", "aes_debug", "false", false},
        {"MLP", "aes_model", "/tmp/system/aes_default.bin", true},
        {"MLP", "aes_use_key_bias", "true", false},
        {"MLP", "aes_freq_dim", "256", false},
        {"MLP", "aes_out_num", "2", false},
        {"MLP", "partiiton_model", "", true},
        {"MLP", "select_model", "", true},
        {"MLP", "td_on", "true", false},
        {"MLP", "td_model", "", true},
        {"DELAY", "delay_on", "false", false},
        {"POST", "post_on", "true", false},
        {"POST", "post_debug", "false", false},
        {"AGC", "agc_on", "false", false},
        {"AGC", "agc_debug", "false", false},
    };
    return keys;
}

// Checks every override before building any text, so on failure *out is left as it was. The map is
// sorted, so with several unknown names the first in sort order is reported.
bool CaeIniText(const std::map<std::string, std::string>& overrides, std::string* out, std::string* unknown) {
    for (const auto& kv : overrides) {
        bool found = false;
        for (const Key& k : Keys()) found = found || kv.first == k.name;
        if (!found) {
            if (unknown != nullptr) *unknown = kv.first;
            return false;
        }
    }
    std::string text = "# Array engine configuration, written by gen_cae_ini.\n";
    std::string section;
    for (const Key& k : Keys()) {
        if (section != k.section) {
            section = k.section;
            text += "\n[" + section + "]\n";
        }
        const auto it = overrides.find(k.name);
        // An override may be empty; it then replaces the board's value and the key is written
        // without one.
        const std::string value = it != overrides.end() ? it->second : k.value;
        text += std::string(k.name) + " =";
        // Gives lines such as nMicNum = 6, aes_model = "/tmp/system/aes_default.bin" and, for an
        // empty value, a bare aec_coef = without quotes.
        if (!value.empty()) text += k.text ? " \"" + value + "\"" : " " + value;
        text += "\n";
    }
    *out = text;
    return true;
}

bool WriteCaeIni(const std::string& path, const std::map<std::string, std::string>& overrides, std::string* error) {
    std::string text, unknown;
    // The text is made before the file is opened, because opening with "w" empties it: an unknown
    // key leaves an existing file untouched.
    if (!CaeIniText(overrides, &text, &unknown)) {
        if (error != nullptr) *error = "unknown key " + unknown;
        return false;
    }
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        if (error != nullptr) *error = "cannot write " + path;
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result matters too, as buffered data may only reach the disk, and fail, at that point.
    if (std::fclose(f) != 0 || !ok) {
        if (error != nullptr) *error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace corvane::caeini
