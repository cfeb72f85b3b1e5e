/* The model header of every neural model the engine loads: a table of named variables (rows,
 * columns, element type, quantisation words) and of text parameters, followed at once by the
 * variable data in table order. The parser finds variables and parameters, counts layers by name
 * and copies variables into a model block in the padded layout the scoring kernels run over.
 *
 * The table comes from a file: check() must accept it, against the bytes that follow the header,
 * before any copy; a block set through set_block() bounds every copy. */
#ifndef IVW_MLP_RES_HEADER_PARSER_H
#define IVW_MLP_RES_HEADER_PARSER_H

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "log/logging.h"

namespace IVW {

const int kMlpParamCount = 32;

template <int N>
struct MlpResFileHeaderT {
    enum { kVars = N };
    char reserved0[16];
    char model_type[32];
    int32_t var_count;
    char reserved1[32];
    int32_t var_cols[N];
    int32_t var_rows[N];
    char var_name[N][64];
    char var_type[N][8];
    int32_t var_quant[4][N];
    int32_t param_count;
    char param_name[kMlpParamCount][16];
    char param_value[kMlpParamCount][16];
};

struct MlpResFileHeaderV3 : MlpResFileHeaderT<128> {};
struct MlpResFileHeaderV3CNN : MlpResFileHeaderT<256> {};
struct MlpResFileHeaderV5 : MlpResFileHeaderT<512> {};
static_assert(sizeof(MlpResFileHeaderV3) == 13400, "128-variable model header");
static_assert(sizeof(MlpResFileHeaderV3CNN) == 25688, "256-variable model header");
static_assert(sizeof(MlpResFileHeaderV5) == 50264, "512-variable model header");

struct mat_res_info {
    const char* name;
    int code;
    int bytes;
};
const mat_res_info mat_res_info_table[7] = {{"double", 0, 8},  {"float", 10, 4}, {"int", 20, 4}, {"short", 30, 2},
                                            {"ushort", 40, 2}, {"uchar", 50, 1}, {"char", 60, 1}};

/* 1 and multiples of 32 stay, everything else goes up to the next multiple of 32. */
inline int64_t mlp_pad(int64_t x) { return (x == 1 || x % 32 == 0) ? x : (x + 31) / 32 * 32; }

/* A model block is refused beyond this size; no model of the board comes near it. */
const uint64_t kMlpMaxBlockBytes = 512ull << 20;

template <class T>
class MlpResHeaderParserV3 {
public:
    enum { N = T::kVars };
    T header;
    const char* var_data = nullptr;

    /* Copies the header from p (avail bytes readable there); false when it does not fit. The
     * variable data must stay alive while copies are made. */
    bool init(const char* p, uint64_t avail) {
        if (p == nullptr || avail < sizeof(T)) return false;
        memcpy(&header, p, sizeof(T));
        var_data = p + sizeof(T);
        data_len_ = avail - sizeof(T);
        return true;
    }

    /* The table against the data that follows the header: counts inside the table, every
     * variable of positive size and inside the data, the padded block inside kMlpMaxBlockBytes. */
    bool check() const {
        if (header.var_count < 0 || header.var_count > N) return false;
        if (header.param_count < 0 || header.param_count > kMlpParamCount) return false;
        uint64_t end = 0, padded = 0;
        for (int k = 0; k < header.var_count; ++k) {
            if (header.var_rows[k] <= 0 || header.var_cols[k] <= 0) return false;
            end += static_cast<uint64_t>(header.var_rows[k]) * static_cast<uint64_t>(header.var_cols[k]) *
                   static_cast<uint64_t>(elem_size(k));
            padded += static_cast<uint64_t>(mlp_pad(header.var_rows[k]) * mlp_pad(header.var_cols[k]));
            if (end > data_len_ || padded * 4 > kMlpMaxBlockBytes) return false;
        }
        return true;
    }

    /* Bounds the copies: a copy that would pass end is refused (pointer null, position unchanged). */
    void set_block(char* begin, char* end) {
        block_begin_ = begin;
        block_end_ = end;
    }

    std::string model_type() const { return std::string(header.model_type, strnlen(header.model_type, 32)); }
    bool is_type(const char* type) const { return strncmp(header.model_type, type, 32) == 0; }

    int get_var_index(const char* name) const {
        int n = count();
        for (int k = 0; k < n; ++k)
            if (strncmp(header.var_name[k], name, 64) == 0) return k;
        return -1;
    }

    int get_param_index(const char* name) const {
        int n =
            header.param_count < 0 ? 0 : (header.param_count > kMlpParamCount ? kMlpParamCount : header.param_count);
        for (int k = 0; k < n; ++k)
            if (strncmp(header.param_name[k], name, 16) == 0) return k;
        return -1;
    }

    /* The parameter's text, empty when absent. */
    std::string get_param(const char* name) const {
        int k = get_param_index(name);
        if (k < 0) return std::string();
        return std::string(header.param_value[k], strnlen(header.param_value[k], 16));
    }

    /* Bytes of variable k's elements: the type of the first variable of its name, 0 when unknown. */
    int elem_size(int k) const {
        int first = get_var_index_of_name(k);
        char type[9];
        memcpy(type, header.var_type[first], 8);
        type[8] = '\0';
        for (const mat_res_info& e : mat_res_info_table)
            if (strcmp(type, e.name) == 0) return e.bytes;
        return 0;
    }

    uint64_t get_var_offset(int k) const {
        uint64_t off = 0;
        for (int j = 0; j < k && j < count(); ++j)
            off += static_cast<uint64_t>(elem_size(j)) * static_cast<uint64_t>(header.var_cols[j]) *
                   static_cast<uint64_t>(header.var_rows[j]);
        return off;
    }

    int64_t get_none_vec_align_element_count() const {
        int64_t total = 0;
        for (int k = 0; k < count(); ++k) total += mlp_pad(header.var_cols[k]) * mlp_pad(header.var_rows[k]);
        return total;
    }

    int parse_nlayers(const char* pattern) const {
        const char* star = strchr(pattern, '*');
        size_t len = strlen(pattern);
        int n = 0;
        for (int k = 0; k < count(); ++k) {
            const char* name = header.var_name[k];
            if (star == nullptr) {
                if (strncmp(name, pattern, 64) == 0) ++n;
                continue;
            }
            size_t p = static_cast<size_t>(star - pattern);
            if (strnlen(name, 64) != len || !isdigit(static_cast<unsigned char>(name[p]))) continue;
            if (strncmp(name, pattern, p) == 0 && strncmp(name + p + 1, pattern + p + 1, len - p - 1) == 0) ++n;
        }
        return n;
    }

    int parse_var_layer_count(const char* prefix) const {
        size_t len = strlen(prefix);
        if (len >= 16) return 0;
        return layer_count([&](const std::string& name) { return name.compare(0, len, prefix) == 0; });
    }

    int parse_var_layer_count_regular(const char* pattern) const {
        if (strlen(pattern) >= 16) return 0;
        return layer_count([&](const std::string& name) { return wildcard(pattern, name.c_str()); });
    }

    int get_output_dim(const char* name) const {
        int k = get_var_index(name);
        if (k < 0) {
            IVW_LOG(ERROR) << "get_output_dim"
                           << " | register_value_typed: can't find  " << name << " in resource"
                           << " ERROR: ret = " << 0;
            return 0;
        }
        return header.var_rows[k];
    }

    /* (q2, q3) of the named variable, (-1, -1) when absent. */
    void get_quant(const char* name, int32_t* pair) const {
        int k = get_var_index(name);
        pair[0] = k < 0 ? -1 : header.var_quant[2][k];
        pair[1] = k < 0 ? -1 : header.var_quant[3][k];
    }

    template <class E>
    char* register_value_typed(const char* name, E*& out, char* pos) const {
        return copy_var(name, out, pos, true, false);
    }

    template <class E>
    char* register_value_typed_noalign(const char* name, E*& out, char* pos) const {
        return copy_var(name, out, pos, false, true);
    }

    static bool wildcard(const char* p, const char* s) {
        if (*p == '\0') return *s == '\0';
        if (*p == '*') {
            while (*p == '*') ++p;
            if (*p == '\0') return true;
            for (; *s != '\0'; ++s)
                if (wildcard(p, s)) return true;
            return wildcard(p, s);
        }
        if (*s == '\0') return false;
        if (*p != '?' && tolower(static_cast<unsigned char>(*p)) != tolower(static_cast<unsigned char>(*s)))
            return false;
        return wildcard(p + 1, s + 1);
    }

private:
    int count() const { return header.var_count < 0 ? 0 : (header.var_count > N ? N : header.var_count); }

    int get_var_index_of_name(int k) const {
        for (int j = 0; j < k; ++j)
            if (strncmp(header.var_name[j], header.var_name[k], 64) == 0) return j;
        return k;
    }

    template <class Match>
    int layer_count(Match match) const {
        std::set<long> keys;
        int n = 0;
        for (int k = 0; k < count(); ++k) {
            std::string name(header.var_name[k], strnlen(header.var_name[k], 64));
            if (!match(name)) continue;
            std::vector<std::string> pieces;
            size_t at = 0;
            while (at <= name.size()) {
                size_t e = name.find('_', at);
                if (e == std::string::npos) e = name.size();
                if (e > at) pieces.push_back(name.substr(at, e - at));
                at = e + 1;
            }
            if (pieces.size() >= 4) {
                if (keys.insert(strtol(pieces[1].c_str(), nullptr, 10)).second) ++n;
            } else if (!pieces.empty()) {
                ++n;
            }
        }
        return n;
    }

    template <class E>
    char* copy_var(const char* name, E*& out, char* pos, bool padded, bool report) const {
        // Each copy starts on its element's boundary, whatever narrower variable came before it: the
        // kernels load whole floats and integers from it, which the board's VFP/NEON loads fault on
        // when misaligned. The blocks are sized at 4 bytes per element of every variable, which leaves
        // room for the few bytes skipped after a byte-wide one.
        out = reinterpret_cast<E*>(pos);
        int k = get_var_index(name);
        if (k < 0) {
            if (report)
                IVW_LOG(ERROR) << "register_value_typed_noalign"
                               << " | register_value_typed: can't find  " << name << " in resource"
                               << " ERROR: ret = " << 0;
            return pos;
        }
        char* const start = pos;
        const uintptr_t skip = (alignof(E) - reinterpret_cast<uintptr_t>(pos) % alignof(E)) % alignof(E);
        if (block_end_ == nullptr || (pos <= block_end_ && skip <= static_cast<uintptr_t>(block_end_ - pos)))
            pos += skip;
        const uint64_t w = sizeof(E);
        const uint64_t rows = static_cast<uint64_t>(header.var_rows[k]),
                       cols = static_cast<uint64_t>(header.var_cols[k]);
        const uint64_t prow = padded ? static_cast<uint64_t>(mlp_pad(header.var_rows[k])) : rows;
        const uint64_t pcol = padded ? static_cast<uint64_t>(mlp_pad(header.var_cols[k])) : cols;
        const uint64_t src = get_var_offset(k);
        // The element width in memory must be the file's; a mismatch would read past the variable.
        bool fits = header.var_rows[k] > 0 && header.var_cols[k] > 0 && static_cast<uint64_t>(elem_size(k)) == w &&
                    src + rows * cols * w <= data_len_;
        if (fits && block_end_ != nullptr)
            fits = pos >= block_begin_ && prow * pcol * w <= static_cast<uint64_t>(block_end_ - pos);
        if (!fits) {
            IVW_LOG(ERROR) << "register_value_typed"
                           << " | variable " << name << " does not fit"
                           << " ERROR: ret = " << 0;
            out = nullptr;
            return start;
        }
        out = reinterpret_cast<E*>(pos);
        memset(pos, 0, prow * pcol * w);
        for (uint64_t r = 0; r < rows; ++r) memcpy(pos + r * pcol * w, var_data + src + r * cols * w, cols * w);
        return pos + prow * pcol * w;
    }

    uint64_t data_len_ = 0;
    char* block_begin_ = nullptr;
    char* block_end_ = nullptr;
};

}  // namespace IVW

#endif
