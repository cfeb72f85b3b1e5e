// The model header parser's copies out of a model file image: each variable lands on its element's
// boundary in the block, whatever the file's offsets and the narrower variables before it.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "mlp_res_header_parser.h"

namespace {

using Parser = IVW::MlpResHeaderParserV3<IVW::MlpResFileHeaderV3>;

// Nothing checks that bytes holds rows * cols elements of the named type, so each initialiser has
// to keep the three in step.
struct Var {
    const char* name;
    const char* type;
    int rows, cols;
    std::vector<uint8_t> bytes;
};

// Copies the elements' memory as it stands, so the result is in the host's byte order and T has to
// be trivially copyable.
template <class T>
std::vector<uint8_t> Bytes(const std::vector<T>& v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    memcpy(b.data(), v.data(), b.size());
    return b;
}

// A model file image: the header, then every variable's elements one after another.
std::vector<uint8_t> Image(const std::vector<Var>& vars) {
    IVW::MlpResFileHeaderV3 h;
    // The zero fill also ends the type strings: they are copied below without their terminator, so
    // a type name must be shorter than its field.
    memset(&h, 0, sizeof h);
    h.var_count = static_cast<int32_t>(vars.size());
    std::vector<uint8_t> data;
    for (size_t k = 0; k < vars.size(); ++k) {
        snprintf(h.var_name[k], sizeof h.var_name[k], "%s", vars[k].name);
        memcpy(h.var_type[k], vars[k].type, strlen(vars[k].type));
        h.var_rows[k] = vars[k].rows;
        h.var_cols[k] = vars[k].cols;
        // No padding goes between variables. After the three chars of "a" in the first test, the
        // floats of "f" start at data offset 3, which is what makes the parser align its copies
        // itself.
        data.insert(data.end(), vars[k].bytes.begin(), vars[k].bytes.end());
    }
    std::vector<uint8_t> image(sizeof h + data.size());
    memcpy(image.data(), &h, sizeof h);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!data.empty()) memcpy(image.data() + sizeof h, data.data(), data.size());
    return image;
}

}  // namespace

TEST(ResHeaderParser, CopiesLandOnTheirElementBoundaryWhateverCameBefore) {
    const std::vector<float> f = {1.5f, -2.25f, 3.0f, 1e-3f, -7.0f};
    const std::vector<int32_t> i32 = {-5, 70000, 3};
    const std::vector<int16_t> i16 = {-300, 301, 7};
    // Each wider variable follows a one-byte type. From an 8-aligned start the tightest aligned
    // layout is a at 0, f at 4, b at 24, i at 28, c at 40 and s at 42, ending at 48, whereas the
    // packed file data is only 43 bytes.
    const std::vector<Var> vars = {{"a", "char", 1, 3, {1, 2, 3}}, {"f", "float", 1, 5, Bytes(f)},
                                   {"b", "uchar", 1, 1, {9}},      {"i", "int", 3, 1, Bytes(i32)},
                                   {"c", "char", 1, 1, {4}},       {"s", "short", 1, 3, Bytes(i16)}};
    const std::vector<uint8_t> image = Image(vars);
    // The image itself 1 past an aligned address, as a caller's buffer may place it.
    std::vector<uint64_t> storage(image.size() / 8 + 2);
    // Dividing by 8 and adding two words leaves at least image.size() + 9 bytes, so the shift by
    // one stays inside the storage.
    char* at = reinterpret_cast<char*>(storage.data()) + 1;
    memcpy(at, image.data(), image.size());
    Parser p;
    ASSERT_TRUE(p.init(at, image.size()));
    ASSERT_TRUE(p.check());
    // The count is taken in four-byte units. Using uint64_t words makes the block's start
    // 8-aligned, so a misaligned result can only come from the parser's own placement.
    std::vector<uint64_t> block(static_cast<size_t>(p.get_none_vec_align_element_count()) * 4 / 8 + 1);
    char* begin = reinterpret_cast<char*>(block.data());
    p.set_block(begin, begin + block.size() * 8);

    char* pos = begin;
    int8_t* a = nullptr;
    float* fv = nullptr;
    uint8_t* b = nullptr;
    int32_t* iv = nullptr;
    int8_t* c = nullptr;
    int16_t* sv = nullptr;
    // Each call returns the position from which the next one continues, so the calls form a chain
    // and their order fixes the layout.
    pos = p.register_value_typed_noalign("a", a, pos);
    pos = p.register_value_typed_noalign("f", fv, pos);
    pos = p.register_value_typed_noalign("b", b, pos);
    pos = p.register_value_typed_noalign("i", iv, pos);
    pos = p.register_value_typed_noalign("c", c, pos);
    pos = p.register_value_typed_noalign("s", sv, pos);
    // The checks below dereference all six pointers, so a refused copy has to end the test here.
    ASSERT_TRUE(a && fv && b && iv && c && sv);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(fv) % alignof(float));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(iv) % alignof(int32_t));
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(sv) % alignof(int16_t));
    EXPECT_EQ(std::vector<int8_t>({1, 2, 3}), std::vector<int8_t>(a, a + 3));
    for (size_t k = 0; k < f.size(); ++k) EXPECT_EQ(f[k], fv[k]) << k;
    EXPECT_EQ(9, b[0]);
    for (size_t k = 0; k < i32.size(); ++k) EXPECT_EQ(i32[k], iv[k]) << k;
    EXPECT_EQ(4, c[0]);
    for (size_t k = 0; k < i16.size(); ++k) EXPECT_EQ(i16[k], sv[k]) << k;
    EXPECT_LE(pos, begin + block.size() * 8);
}

// The room a copy needs depends on the padding before it, so the bound has to be tested after
// aligning, not before.
TEST(ResHeaderParser, ACopyThatNoLongerFitsOnceAlignedIsRefused) {
    const std::vector<float> f = {1.0f, 2.0f};
    const std::vector<uint8_t> image = Image({{"a", "char", 1, 1, {1}}, {"f", "float", 1, 2, Bytes(f)}});
    Parser p;
    ASSERT_TRUE(p.init(reinterpret_cast<const char*>(image.data()), image.size()));
    std::vector<uint64_t> block(2);  // 16 bytes: the byte, 3 skipped, two floats need 12
    char* begin = reinterpret_cast<char*>(block.data());
    // Packed, the two variables need 1 + 8 = 9 bytes. Rooms of 9, 10 and 11 would therefore pass a
    // check that ignored the padding; 12 is the first that truly fits.
    for (int room = 9; room <= 12; ++room) {
        // The same parser is given a new end on each round, and registration starts again from
        // begin.
        p.set_block(begin, begin + room);
        int8_t* a = nullptr;
        float* fv = nullptr;
        char* pos = p.register_value_typed_noalign("a", a, begin);
        pos = p.register_value_typed_noalign("f", fv, pos);
        if (room < 12) {
            EXPECT_EQ(nullptr, fv) << room;
        } else {
            ASSERT_NE(nullptr, fv);
            EXPECT_EQ(begin + 4, reinterpret_cast<char*>(fv));
            EXPECT_EQ(2.0f, fv[1]);
        }
    }
}
