// Model blob writer and the synthetic suppression network.
#include "nn_model_writer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

namespace nnw {
namespace {

// Turns a network into one blob of back-to-back records. SyntheticNetwork draws the layers from a
// seeded generator and TrainedNetwork parses and quantises them from text; both return layers
// whose parameters already hold raw bytes. AtOddOffsets may then enlarge the padding, WriteModel
// lays out the bytes and WriteFile stores them. Layer order matters, because a shared weight names
// its source layer by index. Numbers are copied in the byte order of the machine that runs the
// writer.
const int kHeaderSize = 188;
const int kNameSize = 32;
const int kMaxParams = 8;
// Bytes per element, indexed by a parameter's code. The builders below use codes 0, 2, 4 and 8;
// WriteModel accepts the whole table.
const int kElementSize[10] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};

// Values of Param::type. Memory weights and references to another layer also carry kWeight, so a
// reference is told apart by its code 4.
enum { kWeight = 0, kBias = 1, kBnMult = 2, kMean = 3, kBnOffset = 5, kGroup = 6, kScale = 7 };

const int kFeatures = 256;
const int kMemRows = 21;
const int kMemWidth = 256;
// Applies to the synthetic first layer only; a trained one uses kFirstLayerRange.
const int kInt16Range = 100;
const int kInt8Range = 127;

// Copies bytes instead of storing through a cast pointer, because records may start at unaligned
// offsets. There is no bounds check: the caller must have grown b first.
template <typename T>
void Put(std::vector<uint8_t>& b, size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

// Derives count and bytes from the same vector, so they agree as long as code matches the size of
// T: three int16 values give count 3 and 6 bytes.
template <typename T>
Param Make(int32_t type, int32_t code, const std::vector<T>& v, float scale) {
    Param p;
    p.type = type;
    p.code = code;
    p.count = static_cast<int32_t>(v.size());
    p.scale = scale;
    p.bytes.resize(v.size() * sizeof(T));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty()) {
        std::memcpy(p.bytes.data(), v.data(), p.bytes.size());
    }
    return p;
}

// One generator feeds all draws, so the order of calls decides every value. The standard leaves
// the distributions' algorithms to the library, so one seed can give other weights under another
// standard library.
class Rng {
public:
    explicit Rng(uint32_t seed) : gen_(seed) {}
    float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(gen_); }
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen_); }

private:
    std::mt19937 gen_;
};

// Weights of a grouped product: real values uniform in +-sqrt(3 / fan-in) * gain, stored as
// integers in +-range with the scale that maps the largest real value onto the range.
Layer Product(Rng& rng, const char* name, const ProductShape& s, bool int16, float gain) {
    Layer l;
    l.name = name;
    l.in = s.in;
    l.out = s.out;
    const int gi = s.in / s.groups;
    const int go = s.out / s.groups;
    // Uniform values within sqrt(3 / gi) have variance 1 / gi, so summing gi unit-variance inputs
    // gives about unit variance before the gain. Block1_P1 has gi = 128 and gain 1.2: limit is
    // about 0.184 and the int8 scale about 691 steps per unit.
    const float limit = gain * std::sqrt(3.0f / gi);
    const int range = int16 ? kInt16Range : kInt8Range;
    const float scale = range / limit;
    const size_t n = static_cast<size_t>(s.groups) * gi * go;
    // A sharing layer draws no weights and so leaves the generator where it was. The scale set
    // here comes from its own shape and gain; SyntheticNetwork replaces it with the source
    // layer's.
    if (s.shareWith >= 0) {
        l.params.push_back(Reference(s.shareWith));
        l.params.back().scale = scale;
    } else if (int16) {
        std::vector<int16_t> w(n);
        for (auto& v : w) v = static_cast<int16_t>(rng.Int(-range, range));
        l.params.push_back(Int16Param(kWeight, w, scale));
    } else {
        std::vector<int8_t> w(n);
        for (auto& v : w) v = static_cast<int8_t>(rng.Int(-range, range));
        l.params.push_back(Int8Param(kWeight, w, scale));
    }
    // Parameters go in the order weight, bias, groups, the same order TrainedNetwork uses.
    if (s.bias) {
        std::vector<float> b(s.out);
        for (auto& v : b) v = rng.Uniform(-0.25f, 0.25f);
        l.params.push_back(FloatParam(kBias, b));
    }
    l.params.push_back(Groups(s.groups));
    // The panel kernel runs when each group's inputs are a multiple of 8 and its outputs of 4; only
    // then are the int8 weights stored for repacking.
    l.kind = (!int16 && gi % 8 == 0 && go % 4 == 0) ? 1 : 0;
    return l;
}

// Weights of 21 rows by 256 columns within 1 / sqrt(21), about 0.218, which gives a scale near
// 582. There is no bias or group parameter, and kind stays 0.
Layer Fsmn(Rng& rng, const char* name) {
    Layer l;
    l.name = name;
    l.in = kMemWidth;
    l.out = kMemWidth;
    const float limit = 1.0f / std::sqrt(static_cast<float>(kMemRows));
    std::vector<int8_t> w(static_cast<size_t>(kMemRows) * kMemWidth);
    for (auto& v : w) v = static_cast<int8_t>(rng.Int(-kInt8Range, kInt8Range));
    l.params.push_back(Int8Param(kWeight, w, kInt8Range / limit));
    return l;
}

// Multipliers around 1 and offsets around 0, kept as unquantised floats. All multipliers are drawn
// before the first offset.
Layer BatchNorm(Rng& rng, const char* name) {
    Layer l;
    l.name = name;
    l.in = kMemWidth;
    l.out = kMemWidth;
    std::vector<float> mult(kMemWidth), offset(kMemWidth);
    for (auto& v : mult) v = rng.Uniform(0.5f, 1.5f);
    for (auto& v : offset) v = rng.Uniform(-0.3f, 0.3f);
    l.params.push_back(FloatParam(kBnMult, mult));
    l.params.push_back(FloatParam(kBnOffset, offset));
    return l;
}

// Integers in +-range from floats, with the scale that maps the largest magnitude onto the range
// (1 when all are zero); rounded to nearest, halves away from zero.
template <typename T>
std::vector<T> Quantise(const std::vector<float>& v, int range, float* scale) {
    float top = 0.0f;
    for (float x : v) top = std::max(top, std::fabs(x));
    *scale = top > 0.0f ? static_cast<float>(range) / top : 1.0f;
    std::vector<T> q(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        // With a top of 0.5 and range 32767 the scale is 65534, so -0.25 becomes -16383.5 and
        // rounds to -16384.
        const long r = std::lround(static_cast<double>(v[i]) * *scale);
        // The clamp keeps the result symmetric: an int8 weight is never -128.
        q[i] = static_cast<T>(std::max<long>(-range, std::min<long>(range, r)));
    }
    return q;
}

// One layer of the trainer's text: its header and its named vectors.
struct TextLayer {
    std::string name;
    int in = 0, out = 0, groups = 0;
    // Keyed by the word that starts the vector's line. Any word is stored, but the conversion
    // looks up only the kinds it knows.
    std::map<std::string, std::vector<float>> vectors;
};

// Symmetric int16 range for trained weights, so -32768 is not used.
const int kFirstLayerRange = 32767;
// The int16 layer is chosen by this exact name, not by its position in the text.
const char* const kFirstLayer = "Block1_dnn1";

}  // namespace

// The code passed to Make has to fit the vector's element size, because WriteModel checks the byte
// count against kElementSize.
Param Int8Param(int32_t type, const std::vector<int8_t>& v, float scale) { return Make(type, 0, v, scale); }
Param Int16Param(int32_t type, const std::vector<int16_t>& v, float scale) { return Make(type, 2, v, scale); }
Param FloatParam(int32_t type, const std::vector<float>& v, float scale) { return Make(type, 8, v, scale); }

// Stores the index as a single int32 and leaves the scale at 1 for the caller to set.
Param Reference(int32_t layer) { return Make(kWeight, 4, std::vector<int32_t>{layer}, 1.0f); }

// The count is stored as one float, not as an integer.
Param Groups(int g) { return FloatParam(kGroup, std::vector<float>{static_cast<float>(g)}); }

// The header holds four arrays of eight 4-byte slots at offsets 56, 88, 120 and 152: type, code,
// count and scale. They end at 184, where the payload size completes the 188 bytes. A record's
// first 8 bytes stay zero.
std::vector<uint8_t> WriteModel(const std::vector<Layer>& layers) {
    std::vector<uint8_t> blob;
    for (const Layer& l : layers) {
        // A 31-byte name still leaves one zero byte in its 32-byte field, and a ninth parameter
        // would run into the next array.
        if (l.name.size() >= static_cast<size_t>(kNameSize) || l.params.size() > static_cast<size_t>(kMaxParams) ||
            l.pad < 0) {
            throw std::invalid_argument("layer does not fit the record format: " + l.name);
        }
        // Padding counts as payload, so the size in the header leads from one record exactly to
        // the next.
        size_t payload = static_cast<size_t>(l.pad);
        for (const Param& p : l.params) {
            // The code is range-checked before it indexes the table. A negative count turns into a
            // huge unsigned size and fails the comparison.
            if (p.code < 0 || p.code > 9 || p.bytes.size() != static_cast<size_t>(p.count) * kElementSize[p.code]) {
                throw std::invalid_argument("parameter size does not match its count: " + l.name);
            }
            payload += p.bytes.size();
        }
        // Positions are kept as offsets, not pointers, because the resize may move the storage.
        const size_t at = blob.size();
        // The zero fill supplies the rest of the name field, the unused parameter slots and the
        // trailing padding.
        blob.resize(at + kHeaderSize + payload, 0);
        Put<int32_t>(blob, at + 8, l.kind);
        std::memcpy(blob.data() + at + 12, l.name.data(), l.name.size());
        Put<int32_t>(blob, at + 44, l.in);
        Put<int32_t>(blob, at + 48, l.out);
        Put<int32_t>(blob, at + 52, static_cast<int32_t>(l.params.size()));
        // Parameters follow each other without alignment gaps; the padding comes after the last
        // one.
        size_t off = at + kHeaderSize;
        for (size_t i = 0; i < l.params.size(); ++i) {
            const Param& p = l.params[i];
            Put<int32_t>(blob, at + 56 + 4 * i, p.type);
            Put<int32_t>(blob, at + 88 + 4 * i, p.code);
            Put<int32_t>(blob, at + 120 + 4 * i, p.count);
            Put<float>(blob, at + 152 + 4 * i, p.scale);
            if (!p.bytes.empty()) {
                std::memcpy(blob.data() + off, p.bytes.data(), p.bytes.size());
            }
            off += p.bytes.size();
        }
        Put<int32_t>(blob, at + 184, static_cast<int32_t>(payload));
    }
    return blob;
}

// Tracks where each record would start in the blob, counting padding a layer already has. The
// 188-byte header is a multiple of 4, so a record's first parameter has the same remainder as the
// record itself.
std::vector<Layer> AtOddOffsets(std::vector<Layer> layers) {
    size_t at = 0;
    for (Layer& l : layers) {
        size_t end = at + kHeaderSize + static_cast<size_t>(l.pad);
        for (const Param& p : l.params) {
            end += p.bytes.size();
        }
        // A record ending at 444 gets 1 byte and the next starts at 445; remainders 1, 2 and 3 get
        // 0, 3 and 2 bytes.
        const size_t extra = (5 - end % 4) % 4;  // next record at 1 mod 4
        l.pad += static_cast<int32_t>(extra);
        at = end + extra;
    }
    return layers;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& blob) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = blob.empty() || std::fwrite(blob.data(), 1, blob.size(), f) == blob.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result counts because buffered data may fail to reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

// Each layer draws from the same generator in turn, so adding, removing or resizing one changes
// the weights of those after it for the same seed.
std::vector<Layer> SyntheticNetwork(uint32_t seed) {
    Rng rng(seed);
    std::vector<Layer> net;
    // Block 1: 256 features per sub-frame -> 128; two sub-frames side by side -> 64 -> one memory row.
    net.push_back(Product(rng, "Block1_dnn1", {kFeatures, 128, 1, true, -1}, true, 1.0f));
    net.push_back(Product(rng, "Block1_P1", {256, 64, 2, true, -1}, false, 1.2f));
    net.push_back(Product(rng, "Block1_cross", {64, kMemWidth, 1, false, -1}, false, 1.2f));
    net.push_back(Fsmn(rng, "Block1_gcnn1"));
    net.push_back(BatchNorm(rng, "Block1_gcnn1_add_bn"));
    // Block 2: groups of 40 inputs x 12 outputs (an 8-output panel and four plain rows each).
    const int block2Dnn1 = static_cast<int>(net.size());
    // This layer has index 5. Block3_dnn1 refers to it and sits exactly five places later, a
    // distance the scale fix-up below relies on.
    net.push_back(Product(rng, "Block2_dnn1", {kMemWidth, 160, 1, true, -1}, false, 1.2f));
    net.push_back(Product(rng, "Block2_P1", {160, 48, 4, true, -1}, false, 1.2f));
    net.push_back(Product(rng, "Block2_cross", {48, kMemWidth, 1, true, -1}, false, 1.2f));
    net.push_back(Fsmn(rng, "Block2_gcnn1"));
    net.push_back(BatchNorm(rng, "Block2_gcnn1_add_bn"));
    // Block 3 shares block 2's first weights; its P1 has groups of 20 inputs (the row form).
    net.push_back(Product(rng, "Block3_dnn1", {kMemWidth, 160, 1, true, block2Dnn1}, false, 1.2f));
    // Twenty inputs are not a multiple of 8, so this int8 layer keeps kind 0.
    net.push_back(Product(rng, "Block3_P1", {160, 96, 8, true, -1}, false, 1.2f));
    net.push_back(Product(rng, "Block3_cross", {96, kMemWidth, 1, false, -1}, false, 1.2f));
    net.push_back(Fsmn(rng, "Block3_gcnn1"));
    net.push_back(BatchNorm(rng, "Block3_gcnn1_add_bn"));
    net.push_back(Product(rng, "G3_MSE_dnn1", {kMemWidth, 256, 1, true, -1}, false, 1.2f));
    net.push_back(Product(rng, "G3_MSE_dnn2", {256, 128, 2, true, -1}, false, 1.2f));
    net.push_back(Product(rng, "G3_cnn_out", {128, 256, 1, true, -1}, false, 1.0f));
    // The shared layer's scale must be the one its weights were quantised with.
    net[block2Dnn1 + 5].params[0].scale = net[block2Dnn1].params[0].scale;
    // Holds one mean and one scale per feature and no weights; in and out stay 0.
    Layer other;
    other.name = "Other";
    std::vector<float> mean(kFeatures), scale(kFeatures);
    for (auto& v : mean) v = rng.Uniform(-1.0f, 1.0f);
    for (auto& v : scale) v = rng.Uniform(0.5f, 1.5f);
    other.params.push_back(FloatParam(kMean, mean));
    other.params.push_back(FloatParam(kScale, scale));
    net.push_back(other);
    return net;
}

// Works in two passes: the text is parsed into TextLayers, then each is checked and converted. A
// parse error leaves *net untouched, but a conversion error can leave it holding the layers before
// the bad one, so use it only after true. net must not be null; error may be.
bool TrainedNetwork(const std::string& text, std::vector<Layer>* net, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr) *error = why;
        return false;
    };
    std::vector<TextLayer> layers;
    std::istringstream lines(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(lines, line)) {
        ++lineNo;
        std::istringstream in(line);
        std::string kind;
        // Blank and comment lines are skipped after being counted, so reported line numbers match
        // the text.
        if (!(in >> kind) || kind[0] == '#') continue;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        if (kind == "layer") {
            TextLayer l;
            // groups is checked to be at least 1 before the remainders divide by it. Sizes of 0
            // pass, as a mean/scale layer may have none.
            if (!(in >> l.name >> l.in >> l.out >> l.groups) || l.name.size() >= static_cast<size_t>(kNameSize) ||
                l.in < 0 || l.out < 0 || l.groups < 1 || l.in % l.groups != 0 || l.out % l.groups != 0) {
                return fail(where + "bad layer line");
            }
            layers.push_back(l);
            continue;
        }
        long count = 0;
        // The limit of 2^24 values is checked before the vector is allocated, so a wild count
        // cannot ask for huge memory.
        if (layers.empty() || !(in >> count) || count < 0 || count > (1L << 24)) {
            return fail(where + "vector outside a layer or without a count");
        }
        std::vector<float> v(static_cast<size_t>(count));
        for (float& x : v) {
            if (!(in >> x) || !std::isfinite(x)) return fail(where + "fewer or bad values than its count");
        }
        std::string extra;
        if (in >> extra) return fail(where + "more values than its count");
        // emplace leaves an existing entry alone and reports it, so a second vector of the same
        // kind is refused instead of replacing the first.
        if (!layers.back().vectors.emplace(kind, std::move(v)).second) return fail(where + "repeated " + kind);
    }
    // A missing vector and one of the wrong length both give false, which is how mult without
    // offset is caught.
    auto sized = [](const TextLayer& l, const char* kind, size_t n) {
        auto it = l.vectors.find(kind);
        return it != l.vectors.end() && it->second.size() == n;
    };
    net->clear();
    for (const TextLayer& t : layers) {
        Layer l;
        l.name = t.name;
        l.in = t.in;
        l.out = t.out;
        const std::string why = "layer " + t.name + ": ";
        // The first kind found in the order weight, fsmn, mult, mean decides what the layer is;
        // vectors belonging to another kind are then ignored.
        if (t.vectors.count("weight") != 0) {
            const size_t gi = static_cast<size_t>(t.in / t.groups);
            const size_t go = static_cast<size_t>(t.out / t.groups);
            // Each output sees only its own group's inputs: 16 in, 16 out and 2 groups need 16 x 8
            // = 128 weights.
            if (!sized(t, "weight", static_cast<size_t>(t.out) * gi)) {
                return fail(why + "weight count is not out x in/groups");
            }
            const bool int16 = t.name == kFirstLayer;
            float scale = 1.0f;
            // The scale is known only once the weights are quantised.
            if (int16) {
                const std::vector<int16_t> q = Quantise<int16_t>(t.vectors.at("weight"), kFirstLayerRange, &scale);
                l.params.push_back(Int16Param(kWeight, q, scale));
            } else {
                const std::vector<int8_t> q = Quantise<int8_t>(t.vectors.at("weight"), kInt8Range, &scale);
                l.params.push_back(Int8Param(kWeight, q, scale));
            }
            if (t.vectors.count("bias") != 0) {
                if (!sized(t, "bias", static_cast<size_t>(t.out))) return fail(why + "bias count is not out");
                l.params.push_back(FloatParam(kBias, t.vectors.at("bias")));
            }
            l.params.push_back(Groups(t.groups));
            // The same rule as in Product; the two must stay in step, or trained and synthetic
            // layers of one shape would be stored differently.
            l.kind = (!int16 && gi % 8 == 0 && go % 4 == 0) ? 1 : 0;
        } else if (t.vectors.count("fsmn") != 0) {
            if (!sized(t, "fsmn", static_cast<size_t>(kMemRows) * kMemWidth)) {
                return fail(why + "fsmn count is not 21 x 256");
            }
            float scale = 1.0f;
            const std::vector<int8_t> q = Quantise<int8_t>(t.vectors.at("fsmn"), kInt8Range, &scale);
            l.params.push_back(Int8Param(kWeight, q, scale));
        } else if (t.vectors.count("mult") != 0) {
            if (!sized(t, "mult", kMemWidth) || !sized(t, "offset", kMemWidth)) {
                return fail(why + "mult/offset need 256");
            }
            l.params.push_back(FloatParam(kBnMult, t.vectors.at("mult")));
            l.params.push_back(FloatParam(kBnOffset, t.vectors.at("offset")));
        } else if (t.vectors.count("mean") != 0) {
            if (!sized(t, "mean", kFeatures) || !sized(t, "scale", kFeatures)) return fail(why + "mean/scale need 256");
            l.params.push_back(FloatParam(kMean, t.vectors.at("mean")));
            l.params.push_back(FloatParam(kScale, t.vectors.at("scale")));
        } else {
            return fail(why + "no weight, fsmn, mult or mean vector");
        }
        net->push_back(std::move(l));
    }
    // Reached by an empty text or one holding only comments.
    if (net->empty()) return fail("no layers");
    return true;
}

}  // namespace nnw
