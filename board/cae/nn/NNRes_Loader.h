// Neural model resource: parses a model blob (a sequence of 188-byte layer headers, each followed by
// its parameter payload) into a layer table with name lookup; every record and field is validated.
#ifndef CORVANE_CAE_NNRES_LOADER_H
#define CORVANE_CAE_NNRES_LOADER_H

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Layout of one layer record header (little-endian).
enum {
    NN_HDR_KIND = 8,           // int32, 1 = weights repacked into 8-output panels at load
    NN_HDR_NAME = 12,          // 32 bytes, NUL-terminated
    NN_HDR_IN_DIM = 44,        // int32
    NN_HDR_OUT_DIM = 48,       // int32
    NN_HDR_PARAM_NUM = 52,     // int32, 0..8
    NN_HDR_PARAM_TYPE = 56,    // 8 x int32 NNParamType
    NN_HDR_PARAM_CODE = 88,    // 8 x int32 element type code
    NN_HDR_PARAM_COUNT = 120,  // 8 x int32 element count
    NN_HDR_PARAM_SCALE = 152,  // 8 x float32 quantisation scale
    NN_HDR_PAYLOAD_SIZE = 184,
    NN_LAYER_HEADER_SIZE = 188
};

enum {
    NN_MAX_LAYERS = 50,
    NN_MAX_PARAMS = 8,
    NN_NAME_SIZE = 32,
    NN_LSTM_GROUPS = 2,
    NN_LSTM_SUFFIX_MAX = 14,
    NN_LAYOUT_PACKED = 1,
    NN_ELEM_CODE_COUNT = 10,
    NN_CODE_INT8 = 0,
    NN_CODE_INT16 = 2,
    NN_CODE_FLOAT = 8,
    NN_PANEL_ROWS = 8
};

enum NNParamType : int32_t {
    NN_PARAM_WEIGHT = 0,     // weights or FSMN coefficients; one element = index of the layer whose weights are used
    NN_PARAM_BIAS = 1,       // float, one per output
    NN_PARAM_BN_MULT = 2,    // float, one per output
    NN_PARAM_FEAT_MEAN = 3,  // float, layer "Other"
    NN_PARAM_BN_OFFSET = 5,  // float, one per output
    NN_PARAM_GROUP = 6,      // one float, truncated to the group count
    NN_PARAM_FEAT_SCALE = 7  // float, layer "Other"
};

// Why the last load refused a blob (0 when it succeeded).
enum NNResStatus {
    NNRES_OK = 0,
    NNRES_ERR_ARGUMENT,   // null source or record, zero size
    NNRES_ERR_FILE,       // cannot open, size unknown, short read, empty
    NNRES_ERR_TRUNCATED,  // a header or payload runs past the end of the blob
    NNRES_ERR_TOO_MANY,   // more than NN_MAX_LAYERS records
    NNRES_ERR_PARAM_NUM,  // parameter count outside 0..8
    NNRES_ERR_CODE,       // element type code outside 0..9
    NNRES_ERR_COUNT,      // negative element count or parameters larger than the payload
    NNRES_ERR_NAME,       // name not terminated within its field
    NNRES_ERR_LSTM_NAME,  // name beginning "lstm" not of the form lstm_g<1|2>_<suffix>
    NNRES_ERR_REFERENCE,  // shared weights naming a missing layer or another reference
    NNRES_ERR_GROUP,      // packed layer without a usable group count or with indivisible dims
    NNRES_ERR_ALIGN       // packed float weights not on a 4-byte boundary
};

// One parsed layer; every pointer points into the owning NNResInfo's buffer, or for a parameter of
// 2-, 4- or 8-byte elements that lies off its element boundary in the file, into its aligned copy.
struct NNLayerV2 {
    const char* header = nullptr;
    char* payload = nullptr;
    // type -> (first element, index of the parameter within the header)
    std::map<NNParamType, std::pair<char*, int>> params;
    bool has_bias = false;
    bool shares_weights = false;
    int shared_from = -1;  // layer whose type-0 data this layer uses, -1 when its own
};

// A loaded model. Owns its buffer (new[]); one record per network object.
struct NNResInfo {
    char* data = nullptr;
    uint32_t data_size = 0;
    // Aligned copies of the parameters the file holds off their element boundary, made at load: the
    // board's VFP/NEON loads fault on a misaligned float or integer.
    std::vector<double> aligned;
    int32_t layer_count = 0;
    std::map<std::string, int> layer_names;
    int32_t lstm_group = 0;
    std::vector<std::map<std::string, int>> lstm_names;
    NNLayerV2 layers[NN_MAX_LAYERS];
    NNResStatus status = NNRES_OK;

    NNResInfo() = default;
    NNResInfo(const NNResInfo&) = delete;
    NNResInfo& operator=(const NNResInfo&) = delete;
    ~NNResInfo() { delete[] data; }
};

// Parses `size` bytes. With `copy` set the source is copied into a buffer the record owns;
// otherwise `src` must be the record's own `data`. 0, or -1 with the record left empty.
int LoadNNResource(const char* src, unsigned int size, NNResInfo* res, bool copy);
// Reads a whole model file and parses it. 0 or -1.
int LoadNNResource(const char* path, NNResInfo* res);
// Layer by name; null when the model has no such layer.
NNLayerV2* GetLayerByName(NNResInfo* res, const char* name);
// Recurrent layer by suffix in group `lstm_group` (key "lstm_<suffix>"); null when absent.
NNLayerV2* GetLstmLayerByName(NNResInfo* res, const char* name);
// Frees the buffer and empties the tables. 0, or -1 when nothing is loaded.
int UnLoadNNResource(NNResInfo* res);

// Header field access (the header may lie on any byte boundary).
inline int32_t NNHeaderInt(const char* header, int offset) {
    int32_t v;
    std::memcpy(&v, header + offset, sizeof v);
    return v;
}
inline float NNHeaderFloat(const char* header, int offset) {
    float v;
    std::memcpy(&v, header + offset, sizeof v);
    return v;
}
inline int NNLayerInDim(const NNLayerV2* l) { return NNHeaderInt(l->header, NN_HDR_IN_DIM); }
inline int NNLayerOutDim(const NNLayerV2* l) { return NNHeaderInt(l->header, NN_HDR_OUT_DIM); }
inline int NNLayerKind(const NNLayerV2* l) { return NNHeaderInt(l->header, NN_HDR_KIND); }

// Size in bytes of one element of code `code` (0..9); 0 for an invalid code.
int NNElementSize(int code);

// First element of the parameter of `type`, or null.
char* NNLayerParam(const NNLayerV2* l, NNParamType type);
// The scale stored with the parameter of `type` (1 when absent).
float NNLayerScale(const NNLayerV2* l, NNParamType type);
// Bytes available behind NNLayerParam(l, type): for shared weights, those of the layer they come from.
int64_t NNLayerParamBytes(const NNResInfo* res, const NNLayerV2* l, NNParamType type);
// Group count (the type-6 float truncated), -1 when absent.
int NNLayerGroups(const NNLayerV2* l);

#endif
