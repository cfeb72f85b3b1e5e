// Neural model resource loader. The blob comes from a file or a caller, so nothing in it is trusted:
// every record is checked to lie inside the blob and every field to be in range before any table
// entry is made or any weight is repacked.
#include "NNRes_Loader.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <climits>
#include <cstring>
#include <vector>

#include "ivfsmn_quan_tool.h"

namespace {

// Bytes per element, indexed by the header's element type code. CheckRecord rejects codes outside
// 0..9 before any lookup here, so the later passes index the table without a check of their own.
const int kElementSize[NN_ELEM_CODE_COUNT] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
const char kLstmPrefix[] = "lstm";
const char kLstmGroupPrefix[] = "lstm_g";
// The minus one drops the terminating NUL that sizeof counts, so the lengths are 4 and 6.
const size_t kLstmPrefixLen = sizeof kLstmPrefix - 1;
const size_t kLstmGroupPrefixLen = sizeof kLstmGroupPrefix - 1;

// What the first pass learns about one record; the second pass builds the tables from it.
struct RecordInfo {
    // Offsets and sizes are 64-bit so that sums of record and parameter sizes cannot wrap while
    // they are compared with the 32-bit blob size.
    uint64_t offset;  // of the header within the blob
    uint64_t payload_size;
    int param_num;
    uint64_t param_offset[NN_MAX_PARAMS];  // within the payload
    int weight_index;                      // header slot of the winning type-0 parameter, -1 when none
    int group_index;                       // header slot of the winning type-6 parameter, -1 when none
    bool reference;                        // the winning type-0 parameter has one element
    // Layer index read from the blob. It is checked against the record count only after the first
    // pass, because it may name a later record.
    int reference_target;
    int lstm_group;  // 1 or 2 for recurrent layers, 0 otherwise
    // Written only when lstm_group is above 0; otherwise its contents are indeterminate and must
    // not be read.
    char lstm_suffix[NN_LSTM_SUFFIX_MAX + 1];
};

// Copies the bytes instead of casting the pointer: a record starts wherever the previous payload
// ended, so a field can lie on any address.
int32_t ReadInt(const char* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

float ReadFloat(const char* p) {
    float v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Truncates a stored group count; -1 for values that are not a representable integer.
int TruncGroups(float g) {
    // The negated form also catches NaN, for which both comparisons are false. INT_MAX rounds up
    // to 2147483648 as a float, so the strict "less than" keeps out the first value whose cast to
    // int would be undefined. Fractions drop towards zero: 4.9 gives 4 and 0.5 gives 0, which
    // CheckPacking then refuses.
    if (!(g > static_cast<float>(INT_MIN) && g < static_cast<float>(INT_MAX))) {
        return -1;
    }
    return static_cast<int>(g);
}

// Parses "lstm_g<group>_<suffix>": group 1 or 2, suffix 1..14 characters without blanks.
bool ParseLstmName(const char* name, size_t len, RecordInfo* rec) {
    // Example: "lstm_g2_enc" gives group 2 and suffix "enc", later stored under the key "lstm_enc"
    // in the second group table. `rec` is written only once the whole name has passed.
    if (len < kLstmGroupPrefixLen || std::memcmp(name, kLstmGroupPrefix, kLstmGroupPrefixLen) != 0) {
        return false;
    }
    size_t i = kLstmGroupPrefixLen;
    int group = 0;
    size_t digits = 0;
    // Nine digits at most keep `group` below 10^9, so the multiplication cannot overflow an int. A
    // tenth digit is then found where '_' is required and the name is refused. Leading zeros are
    // accepted, so "g01" is group 1.
    while (i < len && name[i] >= '0' && name[i] <= '9' && digits < 9) {
        group = group * 10 + (name[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0 || group < 1 || group > NN_LSTM_GROUPS || i >= len || name[i] != '_') {
        return false;
    }
    ++i;
    const size_t suffix_len = len - i;
    // The upper limit leaves room for the NUL in lstm_suffix, which has NN_LSTM_SUFFIX_MAX + 1
    // bytes.
    if (suffix_len == 0 || suffix_len > NN_LSTM_SUFFIX_MAX) {
        return false;
    }
    for (size_t k = i; k < len; ++k) {
        if (name[k] == ' ' || (name[k] >= '\t' && name[k] <= '\r')) {
            return false;
        }
    }
    rec->lstm_group = group;
    std::memcpy(rec->lstm_suffix, name + i, suffix_len);
    rec->lstm_suffix[suffix_len] = '\0';
    return true;
}

// Checks one record's header and parameter table against the blob; fills `rec`.
NNResStatus CheckRecord(const char* data, uint64_t size, uint64_t offset, RecordInfo* rec) {
    // The caller guarantees offset < size, so this subtraction cannot wrap. Passing this test in
    // turn makes the second subtraction in the payload check below valid.
    if (size - offset < NN_LAYER_HEADER_SIZE) {
        return NNRES_ERR_TRUNCATED;
    }
    const char* h = data + offset;
    const int32_t payload = ReadInt(h + NN_HDR_PAYLOAD_SIZE);
    if (payload < 0 || static_cast<uint64_t>(payload) > size - offset - NN_LAYER_HEADER_SIZE) {
        return NNRES_ERR_TRUNCATED;
    }
    rec->offset = offset;
    rec->payload_size = static_cast<uint64_t>(payload);

    const char* name = h + NN_HDR_NAME;
    // The search stops at the 32-byte field. Finding a NUL here is what lets later code build a
    // std::string straight from the header.
    const void* nul = std::memchr(name, '\0', NN_NAME_SIZE);
    if (nul == nullptr) {
        return NNRES_ERR_NAME;
    }
    const size_t name_len = static_cast<size_t>(static_cast<const char*>(nul) - name);
    rec->lstm_group = 0;
    // The strict comparison lets a layer named exactly "lstm" through as an ordinary layer; any
    // longer name with that prefix must parse in full or the blob is refused.
    if (name_len > kLstmPrefixLen && std::memcmp(name, kLstmPrefix, kLstmPrefixLen) == 0 &&
        !ParseLstmName(name, name_len, rec)) {
        return NNRES_ERR_LSTM_NAME;
    }

    const int32_t n = ReadInt(h + NN_HDR_PARAM_NUM);
    if (n < 0 || n > NN_MAX_PARAMS) {
        return NNRES_ERR_PARAM_NUM;
    }
    rec->param_num = n;
    rec->weight_index = -1;
    rec->group_index = -1;
    rec->reference = false;
    rec->reference_target = -1;
    uint64_t running = 0;
    for (int i = 0; i < n; ++i) {
        const int32_t type = ReadInt(h + NN_HDR_PARAM_TYPE + 4 * i);
        const int32_t code = ReadInt(h + NN_HDR_PARAM_CODE + 4 * i);
        const int32_t count = ReadInt(h + NN_HDR_PARAM_COUNT + 4 * i);
        if (code < 0 || code >= NN_ELEM_CODE_COUNT) {
            return NNRES_ERR_CODE;
        }
        if (count < 0) {
            return NNRES_ERR_COUNT;
        }
        // Parameters lie back to back without padding: three int8 elements followed by a float put
        // the float at offset 3. Such a float is later served from the aligned copy.
        rec->param_offset[i] = running;
        // A count below 2^31 times at most 8 bytes fits easily in 64 bits, and the sum is checked
        // after each parameter, so `running` cannot wrap.
        running += static_cast<uint64_t>(count) * static_cast<uint64_t>(kElementSize[code]);
        if (running > rec->payload_size) {
            return NNRES_ERR_COUNT;
        }
        // When a type occurs twice the last one wins, and `reference` is recomputed with it. This
        // must match pass 2, where a later entry of the same type overwrites the earlier one in
        // the params map.
        if (type == NN_PARAM_WEIGHT) {
            rec->weight_index = i;
            rec->reference = (count == 1);
        } else if (type == NN_PARAM_GROUP) {
            rec->group_index = i;
        }
    }
    if (rec->reference) {
        // The layer index is an int32 at the parameter's first byte, whatever its element code.
        const uint64_t at = rec->param_offset[rec->weight_index];
        // A one-element parameter may be narrower than the index: with an int8 code it occupies
        // one byte, yet four are read, so the payload must extend that far.
        if (rec->payload_size - at < sizeof(int32_t)) {
            return NNRES_ERR_COUNT;
        }
        rec->reference_target = ReadInt(h + NN_LAYER_HEADER_SIZE + at);
    }
    return NNRES_OK;
}

// Checks what repacking a kind-1 layer needs: a group count that divides both dimensions and
// enough weights for G groups of (O/G) x (I/G).
NNResStatus CheckPacking(const char* data, const RecordInfo& rec, int* code_out) {
    const char* h = data + rec.offset;
    *code_out = -1;
    // Leaving code_out at -1 tells the loader not to repack. A reference layer is skipped because
    // it owns no weights; the layer it names is repacked, if it is packed, under its own record.
    if (ReadInt(h + NN_HDR_KIND) != NN_LAYOUT_PACKED || rec.weight_index < 0 || rec.reference) {
        return NNRES_OK;
    }
    const int code = ReadInt(h + NN_HDR_PARAM_CODE + 4 * rec.weight_index);
    if (code != NN_CODE_INT8 && code != NN_CODE_FLOAT) {
        return NNRES_OK;
    }
    if (rec.group_index < 0) {
        return NNRES_ERR_GROUP;
    }
    const int gcode = ReadInt(h + NN_HDR_PARAM_CODE + 4 * rec.group_index);
    const int64_t gcount = ReadInt(h + NN_HDR_PARAM_COUNT + 4 * rec.group_index);
    // The test is on bytes, not on the element code, since the value is read as a raw float: two
    // int16 elements would pass, one int8 would not.
    if (gcount * kElementSize[gcode] < static_cast<int64_t>(sizeof(float))) {
        return NNRES_ERR_GROUP;
    }
    const int groups = TruncGroups(ReadFloat(h + NN_LAYER_HEADER_SIZE + rec.param_offset[rec.group_index]));
    const int32_t in = ReadInt(h + NN_HDR_IN_DIM);
    const int32_t out = ReadInt(h + NN_HDR_OUT_DIM);
    if (groups < 1 || in < 0 || out < 0 || in % groups != 0 || out % groups != 0) {
        return NNRES_ERR_GROUP;
    }
    // The int64 casts keep the product from overflowing. Example: 256 inputs, 128 outputs and 4
    // groups need 4 x 32 x 64 = 8192 weights, against 32768 for an ungrouped layer.
    const int64_t needed = static_cast<int64_t>(groups) * (out / groups) * (in / groups);
    const int64_t count = ReadInt(h + NN_HDR_PARAM_COUNT + 4 * rec.weight_index);
    if (count < needed) {
        return NNRES_ERR_COUNT;
    }
    // Float weights are transposed in place through a float pointer, so they must already be
    // aligned within the blob. This also means CopyBytes returns 0 for them and pass 2 repacks the
    // blob's own bytes.
    if (code == NN_CODE_FLOAT) {
        const char* w = h + NN_LAYER_HEADER_SIZE + rec.param_offset[rec.weight_index];
        if (reinterpret_cast<uintptr_t>(w) % alignof(float) != 0) {
            return NNRES_ERR_ALIGN;
        }
    }
    *code_out = code;
    return NNRES_OK;
}

// Transposes every complete 8-row panel of each group from row-major into input-major order.
template <typename T>
void RepackPanels(T* w, int groups, int rows, int cols, void (*trans)(T*, T*, int, int)) {
    // `rows` and `cols` are per group. With fewer than 8 rows there is no complete panel, and the
    // weights stay row-major.
    if (rows < NN_PANEL_ROWS || cols <= 0) {
        return;
    }
    // One panel of scratch is enough, because each panel is copied out and then transposed back
    // over its own place.
    std::vector<T> scratch(static_cast<size_t>(NN_PANEL_ROWS) * cols);
    const size_t panel = scratch.size();
    for (int g = 0; g < groups; ++g) {
        T* group = w + static_cast<size_t>(g) * rows * cols;
        // Only full panels are visited: with 20 rows the panels start at rows 0 and 8, and rows 16
        // to 19 keep their row-major order. Code that reads packed weights has to treat those
        // remaining rows separately.
        for (int p = 0; p + NN_PANEL_ROWS <= rows; p += NN_PANEL_ROWS) {
            T* block = group + static_cast<size_t>(p) * cols;
            std::memcpy(scratch.data(), block, panel * sizeof(T));
            trans(block, scratch.data(), NN_PANEL_ROWS, cols);
        }
    }
}

// Bytes of the aligned copy a parameter needs: its size rounded up to 8 when its element is wider than
// a byte and it lies off the element's boundary, else 0.
uint64_t CopyBytes(const char* param, int code, uint64_t bytes) {
    const int elem = kElementSize[code];
    if (elem <= 1 || reinterpret_cast<uintptr_t>(param) % static_cast<uintptr_t>(elem) == 0) {
        return 0;
    }
    // Rounding to 8 keeps the next copy in the block aligned for every element size. Example: 10
    // bytes of int16 take 16 bytes.
    return (bytes + sizeof(double) - 1) / sizeof(double) * sizeof(double);
}

// Empties what points into the buffer but leaves the buffer, the status and the selected
// lstm_group alone. lstm_names always ends up with one table per group, so pass 2 can index it by
// group number minus one.
void ClearTables(NNResInfo* res) {
    res->aligned.clear();
    res->layer_count = 0;
    res->layer_names.clear();
    res->lstm_names.clear();
    res->lstm_names.resize(NN_LSTM_GROUPS);
    for (NNLayerV2& l : res->layers) {
        l = NNLayerV2();
    }
}

// Failure path of a load: frees the buffer and clears the tables that point into it, so a refused
// blob leaves no partly built model. Nulling `data` keeps the record's destructor from freeing it
// again.
void Discard(NNResInfo* res, NNResStatus why) {
    delete[] res->data;
    res->data = nullptr;
    res->data_size = 0;
    ClearTables(res);
    res->status = why;
}

}  // namespace

int NNElementSize(int code) { return (code >= 0 && code < NN_ELEM_CODE_COUNT) ? kElementSize[code] : 0; }

int LoadNNResource(const char* src, unsigned int size, NNResInfo* res, bool copy) {
    if (res == nullptr) {
        return -1;
    }
    // Without `copy` the source must be the record's own buffer, because it is repacked in place
    // and freed with delete[] by the record.
    if (src == nullptr || size == 0 || (!copy && src != res->data)) {
        res->status = NNRES_ERR_ARGUMENT;
        return -1;
    }
    if (copy) {
        // The new buffer is filled before the old one is freed, so `src` may point into the model
        // currently loaded.
        char* buf = new char[size];
        std::memcpy(buf, src, size);
        delete[] res->data;
        res->data = buf;
    }
    res->data_size = size;
    ClearTables(res);

    // Pass 1: every record and field, before anything is entered or rewritten.
    std::vector<RecordInfo> recs;
    recs.reserve(NN_MAX_LAYERS);
    // Each accepted record advances the offset by at least the 188 header bytes, so the loop ends,
    // and CheckRecord's limits mean the offset never passes `size`. Bytes left over after the last
    // record are parsed as another header and refused if too short.
    for (uint64_t offset = 0; offset < size;) {
        if (recs.size() == NN_MAX_LAYERS) {
            Discard(res, NNRES_ERR_TOO_MANY);
            return -1;
        }
        RecordInfo rec;
        const NNResStatus st = CheckRecord(res->data, size, offset, &rec);
        if (st != NNRES_OK) {
            Discard(res, st);
            return -1;
        }
        offset += NN_LAYER_HEADER_SIZE + rec.payload_size;
        recs.push_back(rec);
    }
    const int count = static_cast<int>(recs.size());
    std::vector<int> pack_code(recs.size(), -1);
    for (int i = 0; i < count; ++i) {
        const RecordInfo& rec = recs[i];
        if (rec.reference) {
            const int r = rec.reference_target;
            // The target must not be a reference itself. This rules out chains, cycles and a layer
            // naming itself, so one step is enough to resolve shared weights later.
            if (r < 0 || r >= count || recs[r].reference) {
                Discard(res, NNRES_ERR_REFERENCE);
                return -1;
            }
        }
        const NNResStatus st = CheckPacking(res->data, rec, &pack_code[i]);
        if (st != NNRES_OK) {
            Discard(res, st);
            return -1;
        }
    }

    // Misplaced multi-byte parameters move into one aligned block, sized before any pointer into it is taken.
    uint64_t copy_bytes = 0;
    for (const RecordInfo& rec : recs) {
        const char* h = res->data + rec.offset;
        for (int p = 0; p < rec.param_num; ++p) {
            const int code = ReadInt(h + NN_HDR_PARAM_CODE + 4 * p);
            const uint64_t bytes = static_cast<uint64_t>(ReadInt(h + NN_HDR_PARAM_COUNT + 4 * p)) * kElementSize[code];
            copy_bytes += CopyBytes(h + NN_LAYER_HEADER_SIZE + rec.param_offset[p], code, bytes);
        }
    }
    // Doubles give the block 8-byte alignment. The division is exact because CopyBytes returns
    // multiples of 8. The vector must not be resized after this, since layers keep pointers into
    // it.
    res->aligned.assign(copy_bytes / sizeof(double), 0.0);
    char* next_copy = reinterpret_cast<char*>(res->aligned.data());

    // Pass 2: tables and repacking.
    for (int i = 0; i < count; ++i) {
        const RecordInfo& rec = recs[i];
        char* header = res->data + rec.offset;
        NNLayerV2& layer = res->layers[i];
        layer.header = header;
        layer.payload = header + NN_LAYER_HEADER_SIZE;
        for (int p = 0; p < rec.param_num; ++p) {
            // The type is not range-checked. The enum has int32_t as its underlying type, so any
            // stored value converts validly; an unknown one just becomes a map entry under its own
            // number.
            const NNParamType type = static_cast<NNParamType>(ReadInt(header + NN_HDR_PARAM_TYPE + 4 * p));
            char* param = layer.payload + rec.param_offset[p];
            const int code = ReadInt(header + NN_HDR_PARAM_CODE + 4 * p);
            const uint64_t bytes =
                static_cast<uint64_t>(ReadInt(header + NN_HDR_PARAM_COUNT + 4 * p)) * kElementSize[code];
            // Gives the same answer as in the sizing loop, because neither the buffer nor the
            // header has changed in between; the copies therefore fill the block exactly.
            const uint64_t copied = CopyBytes(param, code, bytes);
            if (copied > 0) {
                std::memcpy(next_copy, param, bytes);
                param = next_copy;
                next_copy += copied;
            }
            // The header slot is stored beside the pointer so that scale, count and element code
            // can be looked up later.
            layer.params[type] = std::make_pair(param, p);
            if (type == NN_PARAM_BIAS) {
                layer.has_bias = true;
            }
        }
        layer.shares_weights = rec.reference;
        // With duplicate names the last layer wins here, unlike in the recurrent table below.
        res->layer_names[std::string(header + NN_HDR_NAME)] = i;
        if (rec.lstm_group > 0) {
            std::string key = std::string("lstm_") + rec.lstm_suffix;
            res->lstm_names[rec.lstm_group - 1].emplace(key, i);  // the first layer of a key wins
        }
        if (pack_code[i] >= 0) {
            const int in = ReadInt(header + NN_HDR_IN_DIM);
            const int out = ReadInt(header + NN_HDR_OUT_DIM);
            // Cannot be -1 here: CheckPacking has accepted the same parameter and shown that the
            // count divides both dimensions.
            const int groups = NNLayerGroups(&layer);
            char* w = layer.params[NN_PARAM_WEIGHT].first;
            if (pack_code[i] == NN_CODE_INT8) {
                RepackPanels<signed char>(reinterpret_cast<signed char*>(w), groups, out / groups, in / groups,
                                          matrix_trans_int8);
            } else {
                RepackPanels<float>(reinterpret_cast<float*>(w), groups, out / groups, in / groups, matrix_trans_float);
            }
        }
    }
    res->layer_count = count;

    // Shared weights resolve after all records are known, so a layer may name a later one.
    for (int i = 0; i < count; ++i) {
        NNLayerV2& layer = res->layers[i];
        if (!layer.shares_weights) {
            continue;
        }
        const int r = recs[i].reference_target;
        // Only the data pointer is replaced. The header slot stays this layer's own, so
        // NNLayerScale still returns the scale from this layer's header, while NNLayerParamBytes
        // follows shared_from to the source. The pointer is null if the source has no type-0
        // parameter. Any repacking of the source was finished in the loop above.
        layer.shared_from = r;
        layer.params[NN_PARAM_WEIGHT].first = NNLayerParam(&res->layers[r], NN_PARAM_WEIGHT);
    }
    res->status = NNRES_OK;
    return 0;
}

int LoadNNResource(const char* path, NNResInfo* res) {
    if (res == nullptr || path == nullptr) {
        return -1;
    }
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        res->status = NNRES_ERR_FILE;
        return -1;
    }
    // Starting from -1 sends a failed seek or ftell into the same error branch as an empty file.
    long len = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        len = std::ftell(f);
    }
    // The parser takes the size as an unsigned int, so a longer file is refused here instead of
    // being truncated by the cast.
    if (len <= 0 || static_cast<unsigned long>(len) > UINT_MAX || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        Discard(res, NNRES_ERR_FILE);
        return -1;
    }
    char* buf = new char[static_cast<size_t>(len)];
    const size_t got = std::fread(buf, 1, static_cast<size_t>(len), f);
    std::fclose(f);
    // From here until the tables are cleared, old layer pointers refer to freed memory. Both ways
    // out, Discard and the parser, clear them, so nothing may use the layers in between.
    delete[] res->data;
    res->data = buf;
    if (got != static_cast<size_t>(len)) {
        Discard(res, NNRES_ERR_FILE);
        return -1;
    }
    // The buffer already belongs to the record, so it is parsed in place without a second copy.
    return LoadNNResource(res->data, static_cast<unsigned int>(len), res, false);
}

NNLayerV2* GetLayerByName(NNResInfo* res, const char* name) {
    if (res == nullptr || name == nullptr) {
        return nullptr;
    }
    auto it = res->layer_names.find(name);
    if (it == res->layer_names.end() || it->second >= res->layer_count) {
        return nullptr;
    }
    return &res->layers[it->second];
}

NNLayerV2* GetLstmLayerByName(NNResInfo* res, const char* name) {
    // lstm_group is a zero-based index, while names count from 1: "lstm_g1_..." is found with
    // lstm_group 0. Before the first load the table list is empty, and the size test returns null.
    if (res == nullptr || name == nullptr || res->lstm_group < 0 ||
        static_cast<size_t>(res->lstm_group) >= res->lstm_names.size()) {
        return nullptr;
    }
    const auto& table = res->lstm_names[res->lstm_group];
    // `name` is the bare suffix, such as "enc"; the prefix is added here to match the keys made at
    // load.
    auto it = table.find(std::string("lstm_") + name);
    if (it == table.end() || it->second >= res->layer_count) {
        return nullptr;
    }
    return &res->layers[it->second];
}

int UnLoadNNResource(NNResInfo* res) {
    if (res == nullptr || res->data == nullptr) {
        return -1;
    }
    // The tables go with the buffer so that no layer pointer outlives it.
    delete[] res->data;
    res->data = nullptr;
    res->data_size = 0;
    ClearTables(res);
    return 0;
}

char* NNLayerParam(const NNLayerV2* l, NNParamType type) {
    if (l == nullptr) {
        return nullptr;
    }
    auto it = l->params.find(type);
    return it == l->params.end() ? nullptr : it->second.first;
}

float NNLayerScale(const NNLayerV2* l, NNParamType type) {
    if (l == nullptr) {
        // A missing layer or parameter yields 1, which leaves a product unchanged.
        return 1.0f;
    }
    auto it = l->params.find(type);
    if (it == l->params.end()) {
        return 1.0f;
    }
    return NNHeaderFloat(l->header, NN_HDR_PARAM_SCALE + 4 * it->second.second);
}

int64_t NNLayerParamBytes(const NNResInfo* res, const NNLayerV2* l, NNParamType type) {
    if (res == nullptr || l == nullptr) {
        return 0;
    }
    if (type == NN_PARAM_WEIGHT && l->shares_weights) {
        if (l->shared_from < 0 || l->shared_from >= res->layer_count) {
            return 0;
        }
        // Recurses one level at most, since the loader refuses a reference to another reference.
        // Without this step the answer would be the size of the single index element instead of
        // the weights behind the pointer.
        return NNLayerParamBytes(res, &res->layers[l->shared_from], type);
    }
    auto it = l->params.find(type);
    if (it == l->params.end()) {
        return 0;
    }
    const int idx = it->second.second;
    const int64_t count = NNHeaderInt(l->header, NN_HDR_PARAM_COUNT + 4 * idx);
    // The count is held in 64 bits, so multiplying by up to 8 bytes cannot overflow.
    return count * NNElementSize(NNHeaderInt(l->header, NN_HDR_PARAM_CODE + 4 * idx));
}

int NNLayerGroups(const NNLayerV2* l) {
    if (l == nullptr) {
        return -1;
    }
    auto it = l->params.find(NN_PARAM_GROUP);
    if (it == l->params.end()) {
        return -1;
    }
    // The count is a float: a parameter too short to hold one counts as absent.
    const int idx = it->second.second;
    const int64_t bytes = static_cast<int64_t>(NNHeaderInt(l->header, NN_HDR_PARAM_COUNT + 4 * idx)) *
                          NNElementSize(NNHeaderInt(l->header, NN_HDR_PARAM_CODE + 4 * idx));
    if (bytes < static_cast<int64_t>(sizeof(float))) {
        return -1;
    }
    return TruncGroups(ReadFloat(it->second.first));
}
