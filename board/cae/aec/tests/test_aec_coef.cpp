// Echo canceller coefficient file: sizes per level, save schedule, replacement through a
// temporary file, loading of complete, short, missing and non-finite files; and the
// loaded filter's echo estimate against a direct convolution computed in double.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <random>
#include <string>
#include <vector>

#include "ivEC_Neon.h"
#include "test_aec_fixture.h"

namespace {

using aec_test::Canceller;
using aec_test::kF;
using aec_test::kMics;
using aec_test::kN;
using aec_test::kNp;

// Gives a test a directory of its own, so that the number of names in it shows whether a save left
// anything besides the coefficient file. The destructor deletes the entries first, because rmdir
// only removes an empty directory.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/test_aec_coef_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        for (const std::string& name : List()) std::remove((path_ + "/" + name).c_str());
        rmdir(path_.c_str());
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    // Returns the names without the directory, in whatever order readdir gives them. The
    // destructor deletes only after this list is complete, so no entry disappears while the
    // directory is being read.
    std::vector<std::string> List() const {
        std::vector<std::string> names;
        DIR* dir = opendir(path_.c_str());
        if (dir == nullptr) return names;
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
        return names;
    }

private:
    std::string path_;
};

// Returns -1 for a missing file, which keeps it apart from an existing empty one, whose size is 0.
// The tests use -1 to say that nothing was written.
long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

ino_t Inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Little-endian float32 bytes of the values (the test host is little-endian, as is the board).
void WriteFloats(const std::string& path, const std::vector<float>& values, long drop_bytes = 0) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The bytes are cut from the end: 1 leaves the last float incomplete, and four times the
    // number of values leaves an empty file.
    const long bytes = static_cast<long>(values.size() * sizeof(float)) - drop_bytes;
    ASSERT_EQ(std::fwrite(values.data(), 1, bytes, f), static_cast<size_t>(bytes));
    std::fclose(f);
}

std::vector<float> ReadFloats(const std::string& path) {
    std::vector<float> values(static_cast<size_t>(FileSize(path)) / sizeof(float));
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    const size_t got = std::fread(values.data(), sizeof(float), values.size(), f);
    std::fclose(f);
    values.resize(got);
    return values;
}

// A ramp from -0.4 to 0.576 that repeats every 977 values. Neighbouring values differ, so
// coefficients loaded at a shifted position would not compare equal.
std::vector<float> Pattern(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>((i % 977) * 0.001 - 0.4);
    return v;
}

// A hop whose reference energy counts as active (2*sxx > 1000*N). It ends on a zero
// sample, so that the pre-emphasis of a following silent hop adds no energy.
void StrongHop(Canceller& c) {
    // The samples are drawn once from a fixed seed, so every strong hop carries the same
    // reference. A deviation of 3000 means a power of about 9e6 per sample, thousands of times the
    // activity threshold.
    static const std::vector<float> ref = [] {
        std::mt19937 rng(5);
        std::normal_distribution<float> dist(0.0f, 3000.0f);
        std::vector<float> v(kF);
        for (float& x : v) x = dist(rng);
        v.back() = 0.0f;
        return v;
    }();
    const std::vector<float> silent(static_cast<size_t>(kMics) * kF, 0.0f);
    c.Hop(ref.data(), silent.data());
}

// ---- Saving -------------------------------------------------------------------------------

TEST(AecCoefFile, SizesPerLevel) {
    struct Row {
        int level;
        long bytes;
    };
    // The sizes are whole numbers of blocks. One block for all microphones is kMics * kNp = 3096
    // floats or 12384 bytes, so 6, 12 and 18 blocks give 74304, 148608 and 222912 bytes.
    for (const Row& row : {Row{1, 74304}, Row{2, 148608}, Row{4, 148608}, Row{3, 222912}, Row{5, 222912}}) {
        SCOPED_TRACE(row.level);
        TempDir dir;
        const std::string path = dir.File("eccoef.bin");
        Canceller c(row.level, kN, kMics, path);
        ASSERT_EQ(c.result, kEcOk);
        // Presetting the count replaces hundreds of hops: the next two strong hops take it to 319
        // and then to 320, the first schedule point tested here.
        c.ec.active_count = 318;
        StrongHop(c);
        EXPECT_EQ(FileSize(path), -1);  // 319: not a schedule point
        StrongHop(c);
        ASSERT_EQ(c.ec.active_count, 320);
        EXPECT_EQ(FileSize(path), row.bytes);
        const std::vector<float> saved = ReadFloats(path);
        ASSERT_EQ(saved.size(), c.FilterFloats());
        // The comparison runs after the whole hop, so it also needs the foreground filter to be
        // unchanged since the save. The silent microphones of StrongHop give it no echo to learn.
        EXPECT_TRUE(std::equal(saved.begin(), saved.end(), c.ec.fg_filter));
        EXPECT_EQ(dir.List().size(), 1u);  // no temporary left behind
    }
}

TEST(AecCoefFile, WrittenOnlyWhenTheCountReachesASchedulePoint) {
    TempDir dir;
    const std::string path = dir.File("eccoef.bin");
    Canceller c(5, kN, kMics, path);
    ASSERT_EQ(c.result, kEcOk);
    c.ec.active_count = 319;
    StrongHop(c);
    ASSERT_EQ(FileSize(path), 222912);
    // With the file gone, finding one later proves a new write and not a leftover of the save at
    // 320.
    std::remove(path.c_str());
    // Resting on 320 with a silent reference writes nothing more.
    for (int h = 0; h < 5; ++h) c.HopConstant(0.0f, 0.0f);
    EXPECT_EQ(c.ec.active_count, 320);
    EXPECT_EQ(FileSize(path), -1);
    StrongHop(c);  // 321
    EXPECT_EQ(FileSize(path), -1);

    // The value is the count before the hop, so the writes are expected at 1874 and 3749. The rows
    // beside them check that the counts just before and just after write nothing.
    struct Row {
        int32_t before;
        bool written;
    };
    for (const Row& row :
         {Row{1872, false}, Row{1873, true}, Row{1874, false}, Row{3747, false}, Row{3748, true}, Row{3749, false}}) {
        SCOPED_TRACE(row.before + 1);
        std::remove(path.c_str());
        c.ec.active_count = row.before;
        StrongHop(c);
        EXPECT_EQ(FileSize(path) == 222912, row.written);
        // A silent hop leaves the count where it is. On a row that wrote nothing it must not
        // produce a file either; on the other rows the file from the strong hop is still there, so
        // its absence is not checked.
        c.HopConstant(0.0f, 0.0f);  // resting there
        if (!row.written) {
            EXPECT_EQ(FileSize(path), -1);
        }
    }
}

TEST(AecCoefFile, ReplacedByRenameNotInPlace) {
    TempDir dir;
    const std::string path = dir.File("eccoef.bin");
    // Ten floats are 40 bytes, far too short for level 5, which explains the read failure expected
    // below. The file must stay in place: its inode remains in use while the replacement is
    // written, so the new file cannot receive the same number.
    WriteFloats(path, std::vector<float>(10, 1.0f));  // a short, unrelated file
    const ino_t before = Inode(path);
    // The file is read while the Canceller is constructed, so the capture has to start before
    // that.
    testing::internal::CaptureStdout();
    Canceller c(5, kN, kMics, path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "read eccoef failed.\n");
    c.ec.active_count = 319;
    StrongHop(c);
    EXPECT_EQ(FileSize(path), 222912);
    // Truncating and rewriting the old file would keep its inode. A different one shows that
    // another file took over the name, so a reader finds either the old content or the complete
    // new one.
    EXPECT_NE(Inode(path), before);
    EXPECT_EQ(dir.List().size(), 1u);
}

TEST(AecCoefFile, UnwritablePathIsReportedAndProcessingGoesOn) {
    TempDir dir;
    // The subdirectory is never created, so no file can be opened for writing under this path.
    const std::string path = dir.File("missing/eccoef.bin");
    Canceller c(5, kN, kMics, path);
    ASSERT_EQ(c.result, kEcOk);
    c.ec.active_count = 319;
    testing::internal::CaptureStdout();
    StrongHop(c);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "open eccoef failed.\n");
    // The count advances although the save failed, so the next strong hop reaches 321, which is
    // not a schedule point, and the save is not repeated there.
    EXPECT_EQ(c.ec.active_count, 320);
    EXPECT_TRUE(std::isfinite(c.out[kF]));
}

TEST(AecCoefFile, EmptyNameNeitherReadsNorWrites) {
    TempDir dir;
    const std::string cwd = [] {
        char buffer[4096];
        return std::string(getcwd(buffer, sizeof(buffer)));
    }();
    // A file created under a relative name would land in the current directory, so the test moves
    // into the empty one, where the listing would reveal it.
    ASSERT_EQ(chdir(dir.File("").c_str()), 0);
    testing::internal::CaptureStdout();
    {
        // The inner scope destroys the canceller before the checks, so output or files from its
        // teardown would be noticed too.
        Canceller c;
        ASSERT_EQ(c.result, kEcOk);
        c.ec.active_count = 319;
        StrongHop(c);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(dir.List().empty());
    // The temporary directory is removed when the test ends, so the process must leave it first or
    // later tests would run in a deleted directory.
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// ---- Loading ------------------------------------------------------------------------------

TEST(AecCoefFile, LoadCases) {
    const size_t floats = static_cast<size_t>(kMics) * 18 * kNp;
    const std::vector<float> values = Pattern(floats);
    std::vector<float> with_nan = values;
    // The bad value sits in the middle, so a loader that copied coefficients until it met one
    // would leave the first half of the filter nonzero.
    with_nan[floats / 2] = std::nanf("");
    std::vector<float> longer = values;
    longer.insert(longer.end(), 100, 9.0f);
    struct Row {
        const char* name;
        const std::vector<float>* content;
        long drop_bytes;
        bool loaded;
        const char* message;
    };
    // A float has four bytes, so dropping floats * 2 bytes leaves half the file and floats * 4
    // leaves none of it. A missing file is the normal first start and prints nothing, while one
    // that exists but cannot be used is reported.
    const Row rows[] = {
        {"exact", &values, 0, true, ""},
        {"extra data ignored", &longer, 0, true, ""},
        {"one byte short", &values, 1, false, "read eccoef failed.\n"},
        {"half", &values, static_cast<long>(floats * 2), false, "read eccoef failed.\n"},
        {"empty file", &values, static_cast<long>(floats * 4), false, "read eccoef failed.\n"},
        {"not finite", &with_nan, 0, false, "read eccoef failed.\n"},
        {"missing", nullptr, 0, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string path = dir.File("eccoef.bin");
        if (row.content != nullptr) WriteFloats(path, *row.content, row.drop_bytes);
        testing::internal::CaptureStdout();
        Canceller c(5, kN, kMics, path);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.message);
        ASSERT_EQ(c.result, kEcOk);
        if (row.loaded) {
            EXPECT_TRUE(std::equal(values.begin(), values.end(), c.ec.fg_filter));
            // Loading fills the background filter as well, so both filters start from the same
            // coefficients.
            EXPECT_TRUE(std::equal(values.begin(), values.end(), c.ec.bg_filter));
        } else {
            // A rejected file must leave no part of itself behind: even where half of the values
            // were readable, both filters stay zero.
            EXPECT_TRUE(c.FilterIsZero(c.ec.fg_filter));
            EXPECT_TRUE(c.FilterIsZero(c.ec.bg_filter));
        }
    }
}

TEST(AecCoefFile, FileOfAnotherLevelDoesNotLoad) {
    TempDir dir;
    const std::string path = dir.File("eccoef.bin");
    // Level 1 has 6 blocks per microphone and level 5 needs 18, so the file holds a third of the
    // expected data and is refused as too short.
    WriteFloats(path, Pattern(static_cast<size_t>(kMics) * 6 * kNp));  // level 1
    testing::internal::CaptureStdout();
    Canceller c(5, kN, kMics, path);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "read eccoef failed.\n");
    EXPECT_TRUE(c.FilterIsZero(c.ec.fg_filter));
}

TEST(AecCoefFile, SavedFileLoadsIntoANewInstance) {
    TempDir dir;
    const std::string path = dir.File("eccoef.bin");
    std::vector<float> saved;
    {
        Canceller c(5, kN, kMics, path);
        std::mt19937 rng(9);
        std::normal_distribution<float> dist(0.0f, 1.0f);
        for (size_t i = 0; i < c.FilterFloats(); ++i) c.ec.fg_filter[i] = dist(rng);
        // The copy is taken before the hop, so the second instance is compared with the
        // coefficients as they were set and not with what the hop left in the record.
        saved.assign(c.ec.fg_filter, c.ec.fg_filter + c.FilterFloats());
        c.ec.active_count = 1873;
        // The hop adapts nothing that reaches the foreground before the save: the save
        // comes in the reference step.
        StrongHop(c);
    }
    Canceller d(5, kN, kMics, path);
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), d.ec.fg_filter));
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), d.ec.bg_filter));
}

// ---- The loaded filter is a linear convolution ----------------------------------------------

// Coefficients of an FIR h in the record's layout: block j is the transform of
// [h[jF .. jF + F), F zeros].
std::vector<float> CoefficientsOf(const std::vector<std::vector<double>>& h, int blocks) {
    std::vector<float> coef;
    for (const std::vector<double>& taps : h) {
        for (int j = 0; j < blocks; ++j) {
            if (j * kF >= static_cast<int>(taps.size())) {
                coef.insert(coef.end(), kNp, 0.0f);
                continue;
            }
            // The zero second half makes the circular convolution linear where it counts: with F
            // taps against a window of two hops, the last F of the N results contain no wrapped
            // samples.
            std::vector<double> frame(kN, 0.0);
            for (int i = 0; i < kF && j * kF + i < static_cast<int>(taps.size()); ++i) {
                frame[i] = taps[j * kF + i];
            }
            const std::vector<float> packed = aec_test::Pack(aec_test::Dft(frame), kF);
            coef.insert(coef.end(), packed.begin(), packed.end());
        }
    }
    return coef;
}

// With a weak reference nothing adapts, so the echo estimate is the loaded filter's:
// de-emphasis undoes the reference's pre-emphasis and the estimate is h * ref.
TEST(AecCoefFile, EchoEstimateIsTheLinearConvolution) {
    constexpr int kTaps = 1500;  // head and tail blocks, all bands
    constexpr int kHops = 16;
    std::mt19937 rng(17);
    std::normal_distribution<double> dist(0.0, 1.0);
    std::vector<std::vector<double>> h(kMics, std::vector<double>(kTaps));
    for (auto& taps : h) {
        for (int t = 0; t < kTaps; ++t) taps[t] = dist(rng) * std::exp(-t / 300.0);
    }
    TempDir dir;
    const std::string path = dir.File("eccoef.bin");
    WriteFloats(path, CoefficientsOf(h, 18));

    std::vector<double> ref(kHops * kF);
    // The power is about 100 per sample. With N = 2F, 2*sxx is then near 100*N before
    // pre-emphasis, a tenth of the 1000*N that marks an active hop.
    for (double& x : ref) x = 10.0 * dist(rng);  // far below the adaptation threshold
    std::vector<float> ref_f(ref.begin(), ref.end());
    // The double copy takes over the values rounded to float, so the direct convolution sees
    // exactly the samples the canceller gets and the rounding does not count as an error.
    for (size_t i = 0; i < ref.size(); ++i) ref[i] = ref_f[i];

    Canceller c(5, kN, kMics, path);
    ASSERT_EQ(c.result, kEcOk);
    const std::vector<float> silent(static_cast<size_t>(kMics) * kF, 0.0f);
    double worst = 0.0;
    for (int hop = 0; hop < kHops; ++hop) {
        c.Hop(&ref_f[hop * kF], silent.data());
        for (int m = 0; m < kMics; ++m) {
            for (int i = 0; i < kF; ++i) {
                const int n = hop * kF + i;
                double y = 0.0;
                // Samples before the first hop count as zero, which matches the empty history of a
                // new canceller. The 16 hops are longer than the 1500 taps, so later samples use
                // the whole response.
                for (int t = 0; t < kTaps && t <= n; ++t) y += h[m][t] * ref[n - t];
                // The output holds the errors of all microphones first and then their echoes, in
                // runs of N floats, with the current hop in the second half of each run.
                const float echo = c.out[kMics * kN + m * kN + kF + i];
                const float error = c.out[m * kN + kF + i];
                worst = std::max(worst, std::fabs(echo - y));
                worst = std::max(worst, std::fabs(error + y));  // the microphone is silent
            }
        }
    }
    // The limit is absolute. The squared taps sum to about 150, so the echo has an rms near 10 *
    // sqrt(150), about 120, and 2e-3 allows roughly 2e-5 of that for single-precision arithmetic.
    EXPECT_LT(worst, 2e-3);
}

}  // namespace
