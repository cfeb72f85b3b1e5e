// Model loader: parsing, parameter maps, shared weights, panel repacking, name tables, file loading,
// and refusal of malformed blobs (each with the reason the loader reports).
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unistd.h>

#include "NNRes_Loader.h"
#include "test_nn_util.h"

using nntest::Blob;
using nntest::GetI32;
using nntest::RecordOffset;
using nntest::SetI32;

namespace {

// Tests often pass a temporary blob that is gone once the statement ends. What they read from the
// record afterwards relies on the record holding its own copy.
int Load(const Blob& b, NNResInfo* res) {
    return LoadNNResource(reinterpret_cast<const char*>(b.data()), static_cast<unsigned>(b.size()), res, true);
}

// Builds one record description. Kind 0 leaves weights in their stored order, while the tests of
// repacked weights pass kind 1 together with the input and output counts and a group parameter.
nnw::Layer Plain(const std::string& name, std::vector<nnw::Param> params = {}, int kind = 0, int in = 0, int out = 0) {
    nnw::Layer l;
    l.name = name;
    l.kind = kind;
    l.in = in;
    l.out = out;
    l.params = std::move(params);
    return l;
}

// Give it at least two values for real weights: a weight parameter of a single element is taken as
// a reference to another layer.
nnw::Param Int8W(const std::vector<int8_t>& w, float scale = 1.0f) { return nnw::Int8Param(NN_PARAM_WEIGHT, w, scale); }

// For a layer that shares weights this yields the owner's pointer, which is how the sharing test
// compares the two.
const int8_t* Weights(NNLayerV2* l) { return reinterpret_cast<const int8_t*>(NNLayerParam(l, NN_PARAM_WEIGHT)); }

// The process id keeps test processes running at the same time from overwriting each other's
// files, and the tag keeps the tests of one process apart.
std::string TempPath(const char* tag) {
    return ::testing::TempDir() + "nn_loader_" + tag + "_" + std::to_string(getpid());
}

}  // namespace

TEST(NNLoader, OneEmptyRecordIsOneLayerWithoutParameters) {
    NNResInfo res;
    ASSERT_EQ(0, Load(nntest::Model({Plain("empty")}), &res));
    EXPECT_EQ(1, res.layer_count);
    EXPECT_TRUE(res.layers[0].params.empty());
    EXPECT_EQ(&res.layers[0], GetLayerByName(&res, "empty"));
    // Both recurrent group tables exist even when no layer has a recurrent name, so indexing them
    // needs no size check first.
    EXPECT_EQ(2u, res.lstm_names.size());
}

TEST(NNLoader, RepeatedTypeKeepsTheLastParameter) {
    NNResInfo res;
    nnw::Layer l = Plain("twice", {nnw::FloatParam(NN_PARAM_BIAS, {1, 2}), nnw::FloatParam(NN_PARAM_BIAS, {3, 4, 5})});
    ASSERT_EQ(0, Load(nntest::Model({l}), &res));
    const auto& entry = res.layers[0].params.at(NN_PARAM_BIAS);
    EXPECT_EQ(1, entry.second);
    // The first bias takes 2 floats, or 8 bytes, so the second starts at payload + 8. The map
    // entry pairs that pointer with the parameter's index in the record, here 1, and the byte
    // count is 3 * 4 = 12.
    EXPECT_EQ(res.layers[0].payload + 8, entry.first);
    EXPECT_EQ(3.0f, reinterpret_cast<const float*>(entry.first)[0]);
    EXPECT_TRUE(res.layers[0].has_bias);
    EXPECT_EQ(12, NNLayerParamBytes(&res, &res.layers[0], NN_PARAM_BIAS));
}

// The reference points forward, so it can only be resolved once the later record is known.
// Repacking rewrites the owner's weights, and doing it again on behalf of the user would scramble
// them, which the final comparison with Pack would show.
TEST(NNLoader, ReferenceToALaterLayerUsesItsWeightsRepackedOnce) {
    // Layer 0 refers to layer 3, which is packed: 8 outputs x 2 inputs -> input-major.
    std::vector<int8_t> w(16);
    for (int i = 0; i < 16; ++i) w[i] = static_cast<int8_t>(i);
    nnw::Param ref = nnw::Reference(3);
    ref.scale = 7.0f;
    NNResInfo res;
    ASSERT_EQ(0, Load(nntest::Model({Plain("user", {ref}), Plain("a"), Plain("b"),
                                     Plain("owner", {Int8W(w, 3.0f), nnw::Groups(1)}, 1, 2, 8)}),
                      &res));
    NNLayerV2* user = GetLayerByName(&res, "user");
    NNLayerV2* owner = GetLayerByName(&res, "owner");
    EXPECT_TRUE(user->shares_weights);
    EXPECT_EQ(3, user->shared_from);
    EXPECT_EQ(Weights(owner), Weights(user));
    // The user's entry keeps its own parameter index although the pointer now leads into layer 3.
    // The scale can therefore still be looked up in the user's record.
    EXPECT_EQ(0, user->params.at(NN_PARAM_WEIGHT).second);
    EXPECT_EQ(7.0f, NNLayerScale(user, NN_PARAM_WEIGHT));  // the scale stays the sharing layer's own
    // The size is that of the owner's 8 * 2 weights, not of the single reference element stored in
    // the user's record.
    EXPECT_EQ(16, NNLayerParamBytes(&res, user, NN_PARAM_WEIGHT));
    const std::vector<int8_t> packed = nntest::Pack(w, 8, 2);
    EXPECT_EQ(packed, std::vector<int8_t>(Weights(owner), Weights(owner) + 16));
}

// Each group is packed on its own and takes 12 * 8 = 96 bytes: 64 for the panel and 32 for the
// four plain rows. Group 1 therefore starts at byte 96, and no panel spans two groups even though
// the 24 outputs together would fill three.
TEST(NNLoader, PackedInt8GroupsBecomeInputMajorPanelsWithRowMajorTails) {
    // G = 2, input 16, output 24: each group 12 rows of 8 -> one 8x8 panel, 4 plain rows.
    const std::vector<int8_t> w = nntest::RandomInt8(2 * 12 * 8, 5);
    NNResInfo res;
    ASSERT_EQ(0, Load(nntest::Model({Plain("g", {Int8W(w), nnw::Groups(2)}, 1, 16, 24)}), &res));
    std::vector<int8_t> expect;
    for (int g = 0; g < 2; ++g) {
        std::vector<int8_t> group(w.begin() + g * 96, w.begin() + (g + 1) * 96);
        const std::vector<int8_t> p = nntest::Pack(group, 12, 8);
        expect.insert(expect.end(), p.begin(), p.end());
    }
    const int8_t* got = Weights(&res.layers[0]);
    EXPECT_EQ(expect, std::vector<int8_t>(got, got + w.size()));
}

// Nine float outputs make one panel of 8 and one plain row. The 16-bit layer is also of kind 1 and
// has whole panels, so it is the element type alone that keeps its weights in file order.
TEST(NNLoader, PackedFloatWeightsRepackAndInt16StaysAsStored) {
    const std::vector<float> wf = nntest::RandomFloat(9 * 3, 2, -1, 1);
    std::vector<int16_t> w16(16 * 4);
    for (size_t i = 0; i < w16.size(); ++i) w16[i] = static_cast<int16_t>(i * 31);
    NNResInfo res;
    ASSERT_EQ(0, Load(nntest::Model({Plain("f", {nnw::FloatParam(NN_PARAM_WEIGHT, wf), nnw::Groups(1)}, 1, 3, 9),
                                     Plain("s", {nnw::Int16Param(NN_PARAM_WEIGHT, w16, 1), nnw::Groups(1)}, 1, 4, 16)}),
                      &res));
    const float* f = reinterpret_cast<const float*>(NNLayerParam(&res.layers[0], NN_PARAM_WEIGHT));
    EXPECT_EQ(nntest::Pack(wf, 9, 3), std::vector<float>(f, f + wf.size()));
    const int16_t* s = reinterpret_cast<const int16_t*>(NNLayerParam(&res.layers[1], NN_PARAM_WEIGHT));
    EXPECT_EQ(w16, std::vector<int16_t>(s, s + w16.size()));
}

TEST(NNLoader, ParametersOfAModelAtOddOffsetsAreHandedOutOnTheirElementBoundaryWithTheFileValues) {
    // Int16 and float parameters, plain and behind int8 ones, in records that start 1 past a 4-byte
    // boundary; the file's bytes are compared through memcpy with what the loader hands out, which must
    // lie on the element's boundary (the board's VFP/NEON loads fault on a misaligned one).
    const std::vector<float> bias = nntest::RandomFloat(24, 3, -2, 2);
    std::vector<int16_t> w16(16 * 4);
    for (size_t i = 0; i < w16.size(); ++i) w16[i] = static_cast<int16_t>(i * 29 - 700);
    const std::vector<nnw::Layer> layers = nnw::AtOddOffsets(
        {Plain("first", {nnw::FloatParam(NN_PARAM_BIAS, {1, 2, 3})}),
         Plain("dense",
               {Int8W(nntest::RandomInt8(16 * 24 / 2, 3)), nnw::FloatParam(NN_PARAM_BIAS, bias), nnw::Groups(2)}, 1, 16,
               24),
         Plain("s", {nnw::Int16Param(NN_PARAM_WEIGHT, w16, 1), nnw::FloatParam(NN_PARAM_BN_MULT, bias)}, 0, 4, 16),
         Plain("Other", {Int8W({1, 2}), nnw::FloatParam(NN_PARAM_FEAT_MEAN, bias),
                         nnw::FloatParam(NN_PARAM_FEAT_SCALE, bias)})});
    const Blob blob = nntest::Model(layers);
    // Where each parameter lies in the file: the test means nothing unless some lie off their boundary.
    int misplaced = 0;
    // at[i][k] is the file offset of parameter k of layer i. Parameters follow the 188-byte record
    // header without gaps, so each offset is the one before plus that parameter's byte length.
    std::vector<std::vector<size_t>> at(layers.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        size_t off = RecordOffset(blob, static_cast<int>(i)) + 188;
        for (const nnw::Param& p : layers[i].params) {
            at[i].push_back(off);
            // Code 2 is a 16-bit element and needs an even offset. The others are held to 4 bytes,
            // and code 0, single bytes, is left out of the count because it can lie anywhere.
            const size_t boundary = p.code == 2 ? 2 : 4;
            misplaced += (p.code != 0 && off % boundary != 0) ? 1 : 0;
            off += p.bytes.size();
        }
    }
    ASSERT_GE(misplaced, 6);
    // The first pass loads from memory and the second through a file, since both entry points must
    // give aligned parameters.
    for (int copy = 0; copy < 2; ++copy) {
        NNResInfo res;
        if (copy == 0) {
            ASSERT_EQ(0, Load(blob, &res));
        } else {
            const std::string path = TempPath("odd");
            ASSERT_TRUE(nnw::WriteFile(path, blob));
            ASSERT_EQ(0, LoadNNResource(path.c_str(), &res));
            std::remove(path.c_str());
        }
        ASSERT_EQ(4, res.layer_count);
        for (size_t i = 0; i < layers.size(); ++i) {
            NNLayerV2* l = &res.layers[i];
            for (size_t k = 0; k < layers[i].params.size(); ++k) {
                const nnw::Param& p = layers[i].params[k];
                if (p.type == NN_PARAM_WEIGHT && layers[i].kind == 1) {
                    continue;  // repacked; PackedInt8Groups... holds its layout
                }
                const char* got = NNLayerParam(l, static_cast<NNParamType>(p.type));
                ASSERT_NE(nullptr, got);
                const size_t n = static_cast<size_t>(p.count);
                // The boundary comes from the element's own size, so the int8 parameters pass
                // trivially and the 16-bit ones need only an even address.
                EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(got) % static_cast<uintptr_t>(NNElementSize(p.code)))
                    << layers[i].name << " " << k;
                if (p.code == 8) {
                    std::vector<float> file(n);
                    std::memcpy(file.data(), blob.data() + at[i][k], n * sizeof(float));
                    const float* f = reinterpret_cast<const float*>(got);
                    EXPECT_EQ(file, std::vector<float>(f, f + n)) << layers[i].name << " " << k;
                } else if (p.code == 2) {
                    std::vector<int16_t> file(n);
                    std::memcpy(file.data(), blob.data() + at[i][k], n * sizeof(int16_t));
                    const int16_t* s16 = reinterpret_cast<const int16_t*>(got);
                    EXPECT_EQ(file, std::vector<int16_t>(s16, s16 + n)) << layers[i].name << " " << k;
                }
            }
        }
        // The group count is a parameter of the record too, so reading it correctly shows that the
        // loader copes with its odd position.
        EXPECT_EQ(2, NNLayerGroups(GetLayerByName(&res, "dense")));
    }
}

// A recurrent name is split into its group and its suffix. "lstm_g2_cell" goes into table 1 under
// the key "lstm_cell", and "lstm_g1_cell" into table 0 under the same key. The full names stay in
// layer_names, where the four records leave three entries.
TEST(NNLoader, RecurrentNamesEnterTheirGroupTable) {
    NNResInfo res;
    ASSERT_EQ(0,
              Load(nntest::Model({Plain("lstm"), Plain("lstm_g2_cell"), Plain("lstm_g1_cell"), Plain("lstm_g2_cell")}),
                   &res));
    EXPECT_TRUE(res.lstm_names[0].count("lstm_cell"));
    EXPECT_EQ(1, res.lstm_names[1].at("lstm_cell"));   // the first layer of a key wins
    EXPECT_EQ(3, res.layer_names.at("lstm_g2_cell"));  // a repeated name names the later layer
    EXPECT_EQ(3u, res.layer_names.size());
    // lstm_group counts from 0, so 1 selects the g2 table and "cell" leads to layer 1. A group
    // outside the tables gives null instead of indexing past them.
    res.lstm_group = 1;
    EXPECT_EQ(&res.layers[1], GetLstmLayerByName(&res, "cell"));
    EXPECT_EQ(nullptr, GetLstmLayerByName(&res, "gate"));
    res.lstm_group = 5;
    EXPECT_EQ(nullptr, GetLstmLayerByName(&res, "cell"));
}

// A lookup through the map's operator[] would enter the missing name with index 0, and the next
// lookup would then return layer "first". The count after the failed lookup guards against that.
TEST(NNLoader, UnknownNamesAreNotFoundAndNotEntered) {
    NNResInfo res;
    ASSERT_EQ(0, Load(nntest::Model({Plain("first"), Plain("second")}), &res));
    EXPECT_EQ(nullptr, GetLayerByName(&res, "missing"));
    EXPECT_EQ(0u, res.layer_names.count("missing"));
    EXPECT_EQ(nullptr, GetLayerByName(&res, nullptr));
    EXPECT_EQ(nullptr, GetLayerByName(nullptr, "first"));
}

// The second call finds nothing to release and says so with -1. Callers may thus unload twice, and
// lookups on the emptied record return null.
TEST(NNLoader, UnloadFreesOnceAndEmptiesTheTables) {
    NNResInfo res;
    ASSERT_EQ(0, Load(nntest::Model({Plain("only")}), &res));
    EXPECT_EQ(0, UnLoadNNResource(&res));
    EXPECT_EQ(-1, UnLoadNNResource(&res));
    EXPECT_EQ(nullptr, GetLayerByName(&res, "only"));
    EXPECT_EQ(-1, UnLoadNNResource(nullptr));
}

// There is no unload between the two loads. The second model is smaller, so a leftover name from
// the first would point at a layer that is gone.
TEST(NNLoader, ReloadReplacesThePreviousModel) {
    NNResInfo res;
    ASSERT_EQ(0, Load(nntest::Model({Plain("old"), Plain("older")}), &res));
    ASSERT_EQ(0, Load(nntest::Model({Plain("new")}), &res));
    EXPECT_EQ(1, res.layer_count);
    EXPECT_EQ(nullptr, GetLayerByName(&res, "old"));
    EXPECT_NE(nullptr, GetLayerByName(&res, "new"));
}

TEST(NNLoader, ArgumentsAreChecked) {
    NNResInfo res;
    // The byte gives the calls below a valid pointer, so the length or the record can be the
    // argument at fault.
    const char byte = 0;
    EXPECT_EQ(-1, LoadNNResource(nullptr, 10, &res, true));
    EXPECT_EQ(-1, LoadNNResource(&byte, 0, &res, true));
    EXPECT_EQ(-1, LoadNNResource(&byte, 1, nullptr, true));
    EXPECT_EQ(-1, LoadNNResource(&byte, 1, &res, false));  // not the record's own buffer
    EXPECT_EQ(-1, LoadNNResource(static_cast<const char*>(nullptr), &res));
    EXPECT_EQ(-1, LoadNNResource("x", nullptr));
}

// One record is reused throughout, so each failure also has to clear what the successful load
// before it left behind.
TEST(NNLoader, FileLoadsWholeAndRefusesMissingEmptyOrCutFiles) {
    const Blob good = nntest::Model({Plain("a", {nnw::FloatParam(NN_PARAM_BIAS, {1, 2, 3})}), Plain("b")});
    const std::string path = TempPath("file");
    NNResInfo res;
    ASSERT_TRUE(nnw::WriteFile(path, good));
    EXPECT_EQ(0, LoadNNResource(path.c_str(), &res));
    EXPECT_EQ(2, res.layer_count);

    // Layer "b" has no parameters, so the last 5 bytes belong to its record and the cut leaves
    // that record incomplete. Layer "a" is still whole, but it is not kept.
    ASSERT_TRUE(nnw::WriteFile(path, Blob(good.begin(), good.end() - 5)));
    EXPECT_EQ(-1, LoadNNResource(path.c_str(), &res));
    EXPECT_EQ(NNRES_ERR_TRUNCATED, res.status);
    EXPECT_EQ(nullptr, res.data);
    EXPECT_EQ(0, res.layer_count);

    // An empty file is reported as a file error, like a missing one, and not as a truncated model.
    ASSERT_TRUE(nnw::WriteFile(path, Blob()));
    EXPECT_EQ(-1, LoadNNResource(path.c_str(), &res));
    EXPECT_EQ(NNRES_ERR_FILE, res.status);
    std::remove(path.c_str());
    EXPECT_EQ(-1, LoadNNResource(path.c_str(), &res));
    EXPECT_EQ(NNRES_ERR_FILE, res.status);
    // On Linux a directory can be opened for reading, so success of the open alone does not prove
    // that there is a file to load.
    EXPECT_EQ(-1, LoadNNResource(::testing::TempDir().c_str(), &res));  // a directory
}

// ---- malformed blobs ----

struct Malformed {
    // Also becomes the test's name, so it has to stay unique after the characters other than
    // letters and digits are replaced.
    const char* what;
    // A function instead of a finished blob, so the table costs nothing at program start and a
    // blob is built only when its test runs.
    std::function<Blob()> make;
    NNResStatus why;
};

// The valid model the broken ones are derived from. Record 0 is packed with 128 weight bytes where
// its shape needs 8 * (16 / 2) = 64, so a surplus is accepted. Record 1 ends the blob with a
// payload of four floats, 16 bytes.
Blob Base() {
    return nntest::Model({Plain("dense", {Int8W(nntest::RandomInt8(16 * 8, 1)), nnw::Groups(2)}, 1, 16, 8),
                          Plain("other", {nnw::FloatParam(NN_PARAM_FEAT_MEAN, {1, 2, 3, 4})})});
}

Blob WithName(const std::string& name) { return nntest::Model({Plain(name)}); }

// Overwrites one 32-bit header field, given as a byte offset from the start of the record. The
// table uses 52 for the parameter count, 88 and 120 for the first parameter's element code and
// count, and 184 for the payload length. Patched(1, 120, 5), for example, claims 5 floats, or 20
// bytes, in a payload of 16.
Blob Patched(size_t record, size_t field, int32_t value) {
    Blob b = Base();
    SetI32(b, RecordOffset(b, static_cast<int>(record)) + field, value);
    return b;
}

// GoogleTest finds this overload through the argument's type and prints the case's description
// instead of the raw bytes of the struct.
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.what; }

class NNLoaderMalformed : public ::testing::TestWithParam<Malformed> {};

// The expected status matters as much as the refusal: without it a case could be turned away for
// an unrelated reason and its own check would go untested.
TEST_P(NNLoaderMalformed, IsRefusedAndLeavesTheRecordEmpty) {
    const Malformed& m = GetParam();
    const Blob b = m.make();
    NNResInfo res;
    // Reuse one record that already holds a model: a refused load must not leave it half-filled.
    ASSERT_EQ(0, Load(Base(), &res));
    EXPECT_EQ(-1, LoadNNResource(reinterpret_cast<const char*>(b.data()), static_cast<unsigned>(b.size()), &res, true))
        << m.what;
    EXPECT_EQ(m.why, res.status) << m.what;
    EXPECT_EQ(nullptr, res.data);
    EXPECT_EQ(0, res.layer_count);
    EXPECT_TRUE(res.layer_names.empty());
    // "dense" is a layer of the model loaded first, so finding it here would mean the old table
    // outlived the failed load.
    EXPECT_EQ(nullptr, GetLayerByName(&res, "dense"));
}

// Sizes and indices are chosen at the edge of what a check must catch. A payload length of -188
// cancels the 188-byte header, so a reader adding the two would never advance. A count of
// 0x7fffffff leaves the signed 32-bit range as soon as a few bytes are added to it. One record
// above NN_MAX_LAYERS is the smallest excess.
const Malformed kMalformed[] = {
    {"truncated payload",
     [] {
         Blob b = Base();
         b.resize(b.size() - 1);
         return b;
     },
     NNRES_ERR_TRUNCATED},
    {"truncated header",
     [] {
         Blob b = Base();
         // Ends the blob 100 bytes into the second record's 188-byte header, so the fields behind
         // that point, the payload length among them, are not there to be read.
         b.resize(RecordOffset(b, 1) + 100);
         return b;
     },
     NNRES_ERR_TRUNCATED},
    {"trailing bytes",
     [] {
         Blob b = Base();
         // Seven bytes are too few for another header, and they may not be ignored as padding.
         b.resize(b.size() + 7, 0);
         return b;
     },
     NNRES_ERR_TRUNCATED},
    {"payload past the end", [] { return Patched(0, 184, 1 << 30); }, NNRES_ERR_TRUNCATED},
    {"negative payload", [] { return Patched(1, 184, -188); }, NNRES_ERR_TRUNCATED},
    {"too many records", [] { return nntest::Model(std::vector<nnw::Layer>(NN_MAX_LAYERS + 1, Plain("x"))); },
     NNRES_ERR_TOO_MANY},
    {"nine parameters", [] { return Patched(0, 52, 9); }, NNRES_ERR_PARAM_NUM},
    {"negative parameter count", [] { return Patched(0, 52, -1); }, NNRES_ERR_PARAM_NUM},
    {"element code 10", [] { return Patched(0, 88, 10); }, NNRES_ERR_CODE},
    {"negative element code", [] { return Patched(1, 88, -3); }, NNRES_ERR_CODE},
    {"negative element count", [] { return Patched(0, 120, -1); }, NNRES_ERR_COUNT},
    {"parameters beyond the payload", [] { return Patched(1, 120, 5); }, NNRES_ERR_COUNT},
    {"count overflowing 32 bits", [] { return Patched(0, 120, 0x7fffffff); }, NNRES_ERR_COUNT},
    {"over-long name",
     [] {
         Blob b = Base();
         // Fills the name field completely and so leaves no terminating zero inside it. Reading it
         // as a C string would run on into the next field.
         std::memset(b.data() + 12, 'n', NN_NAME_SIZE);
         return b;
     },
     NNRES_ERR_NAME},
    {"lstm group 3", [] { return WithName("lstm_g3_cell"); }, NNRES_ERR_LSTM_NAME},
    {"lstm without group", [] { return WithName("lstm_cell"); }, NNRES_ERR_LSTM_NAME},
    {"lstm suffix of 15", [] { return WithName("lstm_g1_abcdefghijklmno"); }, NNRES_ERR_LSTM_NAME},
    {"lstm empty suffix", [] { return WithName("lstm_g1_"); }, NNRES_ERR_LSTM_NAME},
    {"bad reference index",
     [] {
         // Two records have the indices 0 and 1, so 2 is the first one past the end.
         return nntest::Model({Plain("r", {nnw::Reference(2)}), Plain("t", {Int8W({1, 2})})});
     },
     NNRES_ERR_REFERENCE},
    {"negative reference", [] { return nntest::Model({Plain("r", {nnw::Reference(-1)})}); }, NNRES_ERR_REFERENCE},
    {"reference to a reference",
     [] {
         // The two layers refer to each other and neither holds weights. Following such references
         // without a limit would never finish.
         return nntest::Model({Plain("a", {nnw::Reference(1)}), Plain("b", {nnw::Reference(0)})});
     },
     NNRES_ERR_REFERENCE},
    {"self reference", [] { return nntest::Model({Plain("a", {nnw::Reference(0)})}); }, NNRES_ERR_REFERENCE},
    {"one-byte reference",
     [] {
         // The single element makes this a reference, but one byte is too short to hold a layer
         // index. Layer 1 has ordinary weights, so the target is not what gets the model refused.
         return nntest::Model({Plain("a", {Int8W({1})}), Plain("b", {Int8W({1, 2})})});
     },
     NNRES_ERR_COUNT},
    {"packed without group count",
     [] { return nntest::Model({Plain("p", {Int8W(nntest::RandomInt8(64, 3))}, 1, 8, 8)}); }, NNRES_ERR_GROUP},
    {"group count 0",
     [] {
         // The group count divides the layer's inputs and outputs, so zero has to be refused
         // before that division.
         return nntest::Model({Plain("p", {Int8W(nntest::RandomInt8(64, 3)), nnw::Groups(0)}, 1, 8, 8)});
     },
     NNRES_ERR_GROUP},
    {"group count not dividing",
     [] {
         return nntest::Model({Plain("p", {Int8W(nntest::RandomInt8(64, 3)), nnw::Groups(3)}, 1, 8, 8)});
     },
     NNRES_ERR_GROUP},
    {"group count NaN",
     [] {
         // Comparisons with NaN are false, so a check that only rejects values below 1 would let
         // it through.
         nnw::Param g = nnw::FloatParam(NN_PARAM_GROUP, {std::nanf("")});
         return nntest::Model({Plain("p", {Int8W(nntest::RandomInt8(64, 3)), g}, 1, 8, 8)});
     },
     NNRES_ERR_GROUP},
    {"group count too short",
     [] {
         // The parameter is present but holds one byte where the group count is read as a float.
         return nntest::Model(
             {Plain("p", {Int8W(nntest::RandomInt8(64, 3)), nnw::Int8Param(NN_PARAM_GROUP, {1}, 1)}, 1, 8, 8)});
     },
     NNRES_ERR_GROUP},
    {"packed weights too few",
     [] {
         // An 8 by 8 layer in one group needs 64 weights, one more than there are.
         return nntest::Model({Plain("p", {Int8W(nntest::RandomInt8(63, 3)), nnw::Groups(1)}, 1, 8, 8)});
     },
     NNRES_ERR_COUNT},
    {"packed float weights off a float boundary",
     [] {
         // The three bytes in front put the float weights at offset 3 of the payload, and as the
         // later weight parameter they are the ones used. Floats behind int8 values in a layer of
         // kind 0 are accepted and handed out aligned, whereas packed float weights in this
         // position are refused.
         return nntest::Model(
             {Plain("p", {Int8W({1, 2, 3}), nnw::FloatParam(NN_PARAM_WEIGHT, std::vector<float>(64)), nnw::Groups(1)},
                    1, 8, 8)});
     },
     NNRES_ERR_ALIGN},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, NNLoaderMalformed, ::testing::ValuesIn(kMalformed),
                         [](const ::testing::TestParamInfo<Malformed>& info) {
                             std::string n = info.param.what;
                             for (char& c : n) {
                                 // Test names may hold only letters, digits and underscores, so
                                 // "lstm suffix of 15" becomes "lstm_suffix_of_15". The cast is
                                 // needed because isalnum is undefined for negative values other
                                 // than EOF.
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return n;
                         });

TEST(NNLoader, TheLastTypeZeroParameterDecidesWhetherWeightsAreShared) {
    // A count-1 type-0 parameter followed by a full one: the full one wins and is not a reference.
    NNResInfo res;
    // Layer 5 does not exist in this one-layer model. The load can succeed only if the first
    // parameter is never followed as a reference.
    ASSERT_EQ(0, Load(nntest::Model({Plain("w", {nnw::Reference(5), Int8W({1, 2, 3, 4})})}), &res));
    EXPECT_FALSE(res.layers[0].shares_weights);
    EXPECT_EQ(1, Weights(&res.layers[0])[0]);
}
