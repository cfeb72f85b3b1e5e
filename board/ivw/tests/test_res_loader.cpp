// The loader framework: the two entry paths and their digest text, the shared layouts, compressed
// blocks (good and broken), the substitution tables and aligned buffers.
#include <gtest/gtest.h>
#include <snappy.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <algorithm>
#include <vector>

#include "ivw_cfg.h"
#include "ivw_test_util.h"
#include "res_format.h"
#include "res_mgr.h"
#include "test_res_loader_double.h"

namespace {

using ivw_test::calls;
using ivw_test::key_of;

// Runs TestLoader directly, with a null manager, so each test makes, loads and unloads its own
// resource objects. The digest switch lives in the process-wide CFG_RES instance; SetUp saves it
// and TearDown puts it back, or a test that flips it would change the digest texts other tests
// see.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ivw_test::register_test_loader();
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/ivw_loader_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        saved_md5 = CFG_RES::get_inst().wres_param_is_calc_md5;
    }
    void TearDown() override {
        CFG_RES::get_inst().wres_param_is_calc_md5 = saved_md5;
        system(("rm -rf " + dir).c_str());
    }
    std::string dir;
    // SetUp overwrites this with the real setting. The initial value counts only if SetUp stops
    // early, because TearDown still runs then and writes it back.
    bool saved_md5 = true;
    ivw_test::TestLoader loader{nullptr};
};

// Each entry must end in the same file error before load_imp is reached. A refused load leaves the
// resource with the caller, which still has to unload it.
TEST_F(LoaderTest, FilePathRefusesWhatIsNoFile) {
    ivw_test::write_file(dir + "/empty", "");
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);  // opening it for reading must not wait for a writer
    ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
    const char* paths[] = {nullptr, "/nonexistent/res.bin", "empty", ".", "fifo", "folder"};
    for (const char* p : paths) {
        // Names with a leading slash are used as they are and the others are placed under the
        // temporary folder, so "." becomes the folder itself. Null is passed on as a null pointer,
        // not as an empty path.
        std::string path = p == nullptr ? "" : (p[0] == '/' ? std::string(p) : dir + "/" + p);
        IVW::Res* res = nullptr;
        loader.create_res(res, key_of(0, "IVW_FILLER"), "u");
        // The call counters run on across tests and are not reset, so only the difference from
        // this value means anything.
        int before = calls().load_imp;
        EXPECT_EQ(loader.load(res, p == nullptr ? nullptr : path.c_str(), 0, key_of(0, "IVW_FILLER"), nullptr, 0),
                  RES_MGR_ERROR_FILE)
            << (p ? p : "null");
        EXPECT_EQ(calls().load_imp, before) << "no parser for " << (p ? p : "null");
        loader.unload(res);
    }
}

TEST_F(LoaderTest, DigestText) {
    ivw_test::write_file(dir + "/abc", "abc");
    const std::string whole = "xyzabc";
    // With calc off the text is "NULL", the category and the number, whichever entry path is used.
    // With calc on it is the MD5 of the payload bytes alone.
    const struct {
        bool calc;
        bool file;
        int offset;
        const char* expect;
    } cases[] = {
        {false, true, 0, "NULLIVW_FILLER0"},
        {false, false, 3, "NULLIVW_FILLER0"},
        {true, true, 0, "900150983cd24fb0d6963f7d28e17f72"},   // hashlib.md5(b"abc"): the whole file
        {true, false, 3, "900150983cd24fb0d6963f7d28e17f72"},  // the payload after the offset
        {true, false, 0, "d16fb36f0911f878998c136191af705e"},  // hashlib.md5(b"xyz"): from data, length 3
    };
    for (const auto& c : cases) {
        CFG_RES::get_inst().wres_param_is_calc_md5 = c.calc;
        IVW::Res* res = nullptr;
        WREC_RES_SET k = key_of(0, "IVW_FILLER");
        loader.create_res(res, k, "u");
        // The length given to loadm counts the payload and not the skipped prefix: offset 3 with
        // length 3 takes "abc" out of "xyzabc", while offset 0 takes "xyz".
        int r = c.file ? loader.load(res, (dir + "/abc").c_str(), 0, k, nullptr, 0)
                       : loader.loadm(res, whole.data(), 3, k, nullptr, 0, c.offset);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(std::string(res->get_md5()), c.expect) << (c.file ? "file" : "memory") << " offset " << c.offset;
        loader.unload(res);
    }
    // The number is written in decimal after the category.
    CFG_RES::get_inst().wres_param_is_calc_md5 = false;
    IVW::Res* res = nullptr;
    WREC_RES_SET k = key_of(-42, "IVW_MLP");
    loader.create_res(res, k, "u");
    ASSERT_EQ(loader.loadm(res, "m", 1, k, nullptr, 0, 0), 0);
    EXPECT_EQ(std::string(res->get_md5()), "NULLIVW_MLP-42");
    loader.unload(res);
}

// Builds a block as the unpackers expect it: a 4-byte length word, then the snappy stream. The
// word counts itself, so a 20-byte stream is stored with 24.
std::string block_of(const std::string& payload) {
    std::string stream;
    snappy::Compress(payload.data(), payload.size(), &stream);
    uint32_t l = static_cast<uint32_t>(stream.size() + 4);
    return std::string(reinterpret_cast<const char*>(&l), 4) + stream;
}

// Puts any length word in front of the bytes, which lets a test announce a length that does not
// match what follows.
std::string with_length(uint32_t l, const std::string& rest) {
    return std::string(reinterpret_cast<const char*>(&l), 4) + rest;
}

// Behaves like TestLoader but has its own type, so a dynamic_cast can tell which creator made a
// loader.
class OtherLoader : public ivw_test::TestLoader {
public:
    explicit OtherLoader(IVW::Res_mgr* m) : ivw_test::TestLoader(m) {}
};

// Register_Creater refuses a number that is already taken, unlike Replace_Creater, which the test
// registration uses. Slot 3 therefore has to be filled before the attempt, and Register::init()
// afterwards must not bring OtherLoader in either.
TEST(ResFactory, FirstRegistrationStays) {
    ivw_test::register_test_loader();
    IVW::Factroy_ResLoader& f = IVW::Factroy_ResLoader::get_inst();
    EXPECT_FALSE(f.Register_Creater(3, new IVW::ConcreateResLoaderCreate<OtherLoader>));
    IVW::Register::init();
    IVW::ResLoader* l = f.Create_ResLoader(3, nullptr);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(dynamic_cast<OtherLoader*>(l), nullptr);
    delete l;
    EXPECT_EQ(f.Create_ResLoader(16, nullptr), nullptr) << "PHONESYMS has no loader";
    EXPECT_EQ(f.Create_ResLoader(99, nullptr), nullptr);
}

// Both unpackers get the same blocks and must agree: the unpacked size on success and 0 on
// failure. IvwUnzip allocates the output, which the caller frees with delete[], while UnzipWfst
// writes into a buffer the caller supplies.
TEST(ResBlocks, UnzipGoodAndBroken) {
    std::string payload;
    for (int i = 0; i < 500; ++i) payload += "keyword " + std::to_string(i) + ";";
    const std::string good = block_of(payload);
    std::string corrupt = good;
    // Starting at index 5 keeps the length word intact, so the failure has to come from the
    // stream. The payload is 5890 bytes, which snappy stores as 82 2E at index 4 and 5; the first
    // flip turns 2E into 74, a claim of 14850 bytes.
    for (size_t i = 5; i < corrupt.size(); i += 3) corrupt[i] ^= 0x5A;
    // The first five stream bytes are snappy's variable-length form of 4294967295. The explicit
    // size 6 keeps the trailing zero byte, and 4 + 6 matches the length word of 10, so only the
    // claimed size is at fault.
    const std::string huge_claim = with_length(10, std::string("\xff\xff\xff\xff\x0f\x00", 6));
    const struct {
        const char* name;
        std::string block;
        unsigned avail;
        unsigned expect;
    } cases[] = {
        {"good", good, static_cast<unsigned>(good.size()), static_cast<unsigned>(payload.size())},
        {"corrupt stream", corrupt, static_cast<unsigned>(corrupt.size()), 0},
        {"length word below 4", with_length(3, good.substr(4)), static_cast<unsigned>(good.size()), 0},
        {"length word beyond the bytes", good, static_cast<unsigned>(good.size()) - 1, 0},
        {"fewer than 4 bytes", good, 3, 0},
        {"claims more than the cap", huge_claim, 10, 0},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> aligned(c.block.size() / 4 + 2);  // blocks start on 4-byte boundaries
        memcpy(aligned.data(), c.block.data(), c.block.size());
        char* out = nullptr;
        EXPECT_EQ(MySnappy::IvwUnzip(aligned.data(), c.avail, &out), c.expect) << c.name;
        ASSERT_NE(out, nullptr) << c.name << ": a buffer is handed out even on failure";
        if (c.expect != 0) {
            EXPECT_EQ(std::string(out, c.expect), payload);
        }
        delete[] out;

        // The target has exactly the unpacked size, so the good case also shows that an exact fit
        // is accepted.
        std::vector<char> target(payload.size());
        char* dst = target.data();
        EXPECT_EQ(MySnappyEsr::UnzipWfst(aligned.data(), c.avail, &dst, static_cast<unsigned>(target.size())), c.expect)
            << c.name;
    }
    // A target too small for the unpacked length is refused before anything is written.
    std::vector<uint32_t> aligned(good.size() / 4 + 1);
    memcpy(aligned.data(), good.data(), good.size());
    // One byte less than the unpacked size is the closest case that must be refused.
    std::vector<char> small(payload.size() - 1);
    char* dst = small.data();
    EXPECT_EQ(MySnappyEsr::UnzipWfst(aligned.data(), good.size(), &dst, small.size()), 0u);
    char* out = nullptr;
    EXPECT_EQ(MySnappy::IvwUnzip(aligned.data(), good.size(), &out, payload.size() - 1), 0u) << "beyond maxOut";
    // The buffer is freed here as well, since a refusal over the limit returns 0 but the pointer
    // still belongs to the caller.
    delete[] out;
}

// Checks the default header as raw bytes at fixed offsets, because files store this image
// directly. A reordered or resized field in the struct would shift these positions and fail here.
TEST(ResLayouts, HeaderImagesAndReaders) {
    unsigned char h[128];
    memcpy(h, &IVW::RES_HEADER_V3_DEFAULT, 128);
    // Reads low byte first, independent of the host's byte order: E8 03 at offset 36 gives 232 + 3
    // * 256 = 1000.
    auto u16 = [&](int at) { return h[at] | h[at + 1] << 8; };
    auto u32 = [&](int at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
    EXPECT_EQ(u16(0), 1);
    EXPECT_EQ(u16(2), 128);
    EXPECT_STREQ(reinterpret_cast<char*>(h + 4), "NULL");
    EXPECT_EQ(u16(36), 1000);
    EXPECT_EQ(u16(38), 3);
    EXPECT_STREQ(reinterpret_cast<char*>(h + 44), "corvane");
    EXPECT_STREQ(reinterpret_cast<char*>(h + 104), "NULL");
    EXPECT_EQ(u32(112), 128u);
    EXPECT_EQ(u32(96), 0u);

    IVW::Res_Header_V3 v3;
    IVW::Res_Outer_Header outer;
    // The V3 reader needs the full 128 bytes and the outer reader 84. Each is tried one byte short
    // and then at its exact limit.
    EXPECT_FALSE(IVW::read_res_header_v3(h, 127, v3));
    EXPECT_TRUE(IVW::read_res_header_v3(h, 128, v3));
    EXPECT_EQ(v3.header_len, 128);
    EXPECT_FALSE(IVW::read_outer_header(h, 83, outer));
    EXPECT_TRUE(IVW::read_outer_header(h, 84, outer));
}

TEST(ResLayouts, SubstitutionTables) {
    std::string all(256, 0), copy;
    // One buffer with all 256 byte values makes a single round trip cover both tables completely.
    for (int b = 0; b < 256; ++b) all[b] = static_cast<char>(b);
    copy = all;
    encrypt_data(&copy[0], 256);
    EXPECT_NE(copy, all);
    decrypt_data(&copy[0], 256);
    EXPECT_EQ(copy, all) << "encrypt_table is the inverse of decrypt_table";
    // Each decoding table is a permutation: no two bytes decode alike.
    for (const unsigned char* table : {decrypt_table, IVW::mlp_de_table, IVW::wfst_de_table}) {
        std::vector<int> seen(256, 0);
        // Counts how often each output value occurs. If two inputs shared one output, that slot
        // would hold 2 and another 0, so the number of ones would drop to 254.
        for (int b = 0; b < 256; ++b) ++seen[table[b]];
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 256);
    }
}

TEST(ResLayouts, AlignedBlocks) {
    bool saw_aligned_allocation = false;
    std::vector<void*> blocks;
    // The blocks are kept until the loop is over, so malloc has to return a new address each time
    // and the chance of meeting an aligned one grows.
    for (int i = 0; i < 64; ++i) {
        unsigned char* p = static_cast<unsigned char*>(ivMemalign(100 + i));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
        // The byte just below the block holds its distance from the start of the allocation. It is
        // at least 1, since that byte needs room itself, and at most 32.
        EXPECT_GE(p[-1], 1);
        EXPECT_LE(p[-1], 32);
        memset(p, 0xAB, 100 + i);  // the whole size is usable (ASan checks)
        // An allocation that was aligned already: the block starts 32 bytes in.
        if (p[-1] == 32) saw_aligned_allocation = true;
        blocks.push_back(p);
    }
    // The pointer handed out lies inside the allocation, so it must go back through ivMemalignFree
    // and not through free.
    for (void* p : blocks) ivMemalignFree(p);
    EXPECT_TRUE(saw_aligned_allocation) << "malloc gave no 32-aligned address in 64 tries";
}

}  // namespace
