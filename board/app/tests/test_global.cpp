// Whole-file helpers.
#include "global.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Checks the append, replace, size and read helpers on real files, including what each returns for
// a missing file, a null name or a buffer that is too small. SetUp makes a fresh directory under
// /tmp for each test, Path builds the names inside it, and TearDown deletes it with its contents,
// so no test sees files of another.
class FileHelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so this has to be a writable array; m_sDir can
        // only be taken from it after the call.
        char sTemplate[] = "/tmp/corvane-files-XXXXXX";
        ASSERT_NE(mkdtemp(sTemplate), nullptr);
        m_sDir = sTemplate;
    }
    void TearDown() override {
        std::string sCmd = "rm -rf '" + m_sDir + "'";
        ASSERT_EQ(system(sCmd.c_str()), 0);
    }
    std::string Path(const char* sName) const { return m_sDir + "/" + sName; }
    std::string m_sDir;
};

TEST_F(FileHelpersTest, SaveAppendsAndSaveNewReplaces) {
    const std::string sAppend = Path("append.bin");
    EXPECT_EQ(save_file(sAppend.c_str(), "ab", 2), 0);
    EXPECT_EQ(save_file(sAppend.c_str(), "ab", 2), 0);
    char buf[16] = {};
    EXPECT_EQ(read_file(sAppend.c_str(), buf, sizeof(buf)), 4);
    EXPECT_EQ(std::string(buf, 4), "abab");

    const std::string sNew = Path("new.bin");
    EXPECT_EQ(save_file_new(sNew.c_str(), "ab", 2), 0);
    EXPECT_EQ(save_file_new(sNew.c_str(), "ab", 2), 0);
    EXPECT_EQ(get_file_size(sNew.c_str()), 2u);

    // The parent directories do not exist, so the file cannot be created.
    EXPECT_EQ(save_file(Path("no/such/dir").c_str(), "ab", 2), -1);
    EXPECT_EQ(save_file_new(nullptr, "ab", 2), -1);
}

TEST_F(FileHelpersTest, SizesOfMissingEmptyAndFullFiles) {
    EXPECT_EQ(get_file_size(Path("missing").c_str()), 0u);
    EXPECT_EQ(get_file_size(nullptr), 0u);
    ASSERT_EQ(save_file_new(Path("empty").c_str(), "", 0), 0);
    EXPECT_EQ(get_file_size(Path("empty").c_str()), 0u);

    std::vector<char> big(3000, 'x');
    ASSERT_EQ(save_file_new(Path("big").c_str(), big.data(), 3000), 0);
    EXPECT_EQ(get_file_size(Path("big").c_str()), 3000u);
    // 99 is a marker: the 0 expected below shows that the failing call itself cleared the size.
    unsigned int size = 99;
    EXPECT_EQ(_get_file_size(Path("missing").c_str(), size), -1);
    EXPECT_EQ(size, 0u);
    // A null name counts as size 0 with success, while a missing file gives -1.
    EXPECT_EQ(_get_file_size(nullptr, size), 0);
}

TEST_F(FileHelpersTest, ReadsStopAtTheCallersBuffer) {
    std::vector<char> content(3000);
    // The pattern repeats every 251 bytes, which divides no power of two: a piece read 1024 bytes
    // off would differ by 20 in its first value.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    const std::string sFile = Path("data");
    ASSERT_EQ(save_file_new(sFile.c_str(), content.data(), 3000), 0);

    // read_bin_file takes what fits and says how much.
    std::vector<char> small(100);
    unsigned int nRead = 0;
    EXPECT_EQ(read_bin_file(sFile.c_str(), small.data(), 100, &nRead), 0);
    EXPECT_EQ(nRead, 100u);
    EXPECT_EQ(std::vector<char>(content.begin(), content.begin() + 100), small);
    // The count keeps its 7 when the file cannot be opened, so callers must check the result
    // before using it.
    nRead = 7;
    EXPECT_EQ(read_bin_file(Path("missing").c_str(), small.data(), 100, &nRead), -1);
    EXPECT_EQ(nRead, 7u);

    // read_file reads whole files in pieces, and refuses one larger than the buffer.
    for (unsigned int nCap : {3000u, 3001u, 4096u}) {
        // 3000 is an exact fit and must succeed: no spare byte for a terminator is needed.
        std::vector<char> whole(nCap);
        EXPECT_EQ(read_file(sFile.c_str(), whole.data(), nCap), 3000) << nCap;
        EXPECT_EQ(std::vector<char>(whole.begin(), whole.begin() + 3000), content);
    }
    // One byte short gives -1, not the first 2999 bytes as read_bin_file would.
    std::vector<char> tooSmall(2999);
    EXPECT_EQ(read_file(sFile.c_str(), tooSmall.data(), 2999), -1);
    EXPECT_EQ(read_file(Path("missing").c_str(), tooSmall.data(), 2999), -1);
    EXPECT_EQ(read_file(nullptr, tooSmall.data(), 2999), -1);
    EXPECT_EQ(read_file(sFile.c_str(), nullptr, 2999), -1);
}

}  // namespace
