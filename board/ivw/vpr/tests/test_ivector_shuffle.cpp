/* The float ShuffleNet speaker model: start refusals of layer tables the units cannot run, the
 * dimension over sub-models, the keyword contract, empty spans and the input override file (read
 * only, bounded by the activation buffer, and only when its environment variable names it). The numbers of the forward pass are checked against numpy
 * by ref_vpr_shuffle.py. */
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cfg_vpr.h"
#include "fcnn_fixture.h"
#include "ivector_shuffle.h"
#include "shuffle_fixture.h"
#include "vpr_codes.h"

namespace {

using shuffle_test::ShuffleNet;

// Builds small ShuffleNet layer tables, binds them to a Vpr_ShuffleV2_iVector through start, and
// checks what flush, get_dim, stop and readInput then report. Frames supplies the input, a queue
// of n synthetic 64-value frames, from which flush takes the span from a begin to an end frame and
// fills an embedding and a sub-model index. A flush computes nothing until start has succeeded.
// Some output vectors are prefilled with 7 so that an untouched buffer can be told from a written
// one. The CFG_VPR singleton, the working folder and one environment variable are shared by the
// whole process.
struct Frames {
    explicit Frames(int n) : fea(64) {
        // The type is set on the process-wide singleton before the first push, and it stays at 4
        // after this object is gone.
        CFG_VPR::get_inst().wvpr_param_nIvectorType = 4;
        for (int t = 0; t < n; ++t) {
            int32_t fr[64];
            // The values stay within +-16384 and the cast truncates: for t = 0, j = 1 it is 16384
            // * sin(0.7) = 10554.9, stored as 10554.
            for (int j = 0; j < 64; ++j) fr[j] = static_cast<int32_t>(16384.0 * sin(0.3 * t + 0.7 * j));
            float ff[64];
            // push is handed a float array, but the 32 bits of each element are those of the
            // integer; a numeric conversion here would feed different bits to the model.
            memcpy(ff, fr, sizeof ff);
            fea.push(ff);
        }
    }
    IVW::VprLPCC fea;
};

}  // namespace

TEST(Kind4, StartRefusesTablesTheUnitsCannotRun) {
    struct Case {
        const char* what;
        // Damages one aspect of an otherwise valid table, so a refusal can be traced to that
        // aspect.
        std::function<void(IVW::CnnVectorShuffleRes&)> spoil;
    } cases[] = {
        {"valid", [](IVW::CnnVectorShuffleRes&) {}},
        {"odd output count of a pointwise layer", [](IVW::CnnVectorShuffleRes& n) { n.layer[2].nOutChannel = 3; }},
        {"odd output count of the last layer", [](IVW::CnnVectorShuffleRes& n) { n.layer[51].nOutChannel = 9; }},
        {"channel chain broken", [](IVW::CnnVectorShuffleRes& n) { n.layer[6].nInChannel = 8; }},
        {"transposed kernel 2 x 2",
         [](IVW::CnnVectorShuffleRes& n) {
             // Layer 49 is built as 1 x 2 with column stride 2, so raising the row kernel and row
             // stride gives 2 x 2.
             n.layer[49].nKernelRow = 2;
             n.layer[49].nStrideRow = 2;
         }},
        {"transposed kernel 2 x 1 with column stride 2",
         [](IVW::CnnVectorShuffleRes& n) {
             // The kernel now doubles along the rows while the stride left at 2 is the column one,
             // so the two no longer agree.
             n.layer[49].nKernelRow = 2;
             n.layer[49].nKernelCol = 1;
         }},
        {"fewer than 52 layers", [](IVW::CnnVectorShuffleRes& n) { n.nConvNum = 51; }},
        {"pooling that does not halve", [](IVW::CnnVectorShuffleRes& n) { n.layer[52].nStrideCol = 1; }},
        {"short weight array", [](IVW::CnnVectorShuffleRes& n) { n.layer[3].nWeightCol = 1; }},
        {"missing batch norm", [](IVW::CnnVectorShuffleRes& n) { n.layer[10].pBnVar = nullptr; }},
        {"zero stride", [](IVW::CnnVectorShuffleRes& n) { n.layer[0].nStrideRow = 0; }},
        {"embedding longer than the last layer", [](IVW::CnnVectorShuffleRes& n) { n.nDim = 12; }},
        {"statistics input not twice the channels", [](IVW::CnnVectorShuffleRes& n) { n.layer[50].nInChannel = 8; }},
    };
    for (const Case& c : cases) {
        // The table is rebuilt for each case, because spoil writes into it and the damage would
        // otherwise add up.
        ShuffleNet net;
        c.spoil(net.res->res[0]);
        CFG_VPR cfg;
        IVW::Vpr_ShuffleV2_iVector m(&cfg);
        IVW_VPR_SET list[] = {fcnn_test::entry("IVW_VPR_MLP", net.res.get())};
        EXPECT_EQ(strcmp(c.what, "valid") == 0 ? 0 : IVW::kVprNoResource, m.start(list, 1)) << c.what;
        // A refused start must leave the dimension at 0, so a caller sizing its buffer from
        // get_dim gets no size from a rejected table.
        EXPECT_EQ(strcmp(c.what, "valid") == 0 ? 10 : 0, m.get_dim()) << c.what;
    }
    CFG_VPR cfg;
    IVW::Vpr_ShuffleV2_iVector m(&cfg);
    ShuffleNet net;
    IVW::CnnVectorVprRes<IVW::CnnVectorRes<float> > other(IVW::kFullyCnnVectorFloat);
    // The null model entry comes first and a good one second: start must refuse the list and not
    // skip ahead to the good entry.
    IVW_VPR_SET nul[] = {fcnn_test::entry("IVW_VPR_MLP", nullptr), fcnn_test::entry("IVW_VPR_MLP", net.res.get())};
    EXPECT_EQ(IVW::kVprNoResource, m.start(nul, 2));
    IVW_VPR_SET none[] = {fcnn_test::entry("IVW_KEYWORD", nullptr)};
    EXPECT_EQ(IVW::kVprNoResource, m.start(none, 1));
    // The entry name is right but the resource is of the kind kFullyCnnVectorFloat, so matching by
    // name is not enough.
    IVW_VPR_SET wrong[] = {fcnn_test::entry("IVW_VPR_MLP", &other)};
    EXPECT_EQ(IVW::kVprNoResource, m.start(wrong, 1));
    // Both outputs start from marker values (7 and 4), since the return value 0 alone would not
    // show that flush wrote nothing.
    std::vector<float> out(10, 7.0f);
    int index = 4;
    Frames f(50);
    EXPECT_EQ(0, m.flush(&f.fea, "kw0", 3, 0, 50, index, out.data()));  // unbound: nothing
    EXPECT_EQ(4, index);
    EXPECT_EQ(std::vector<float>(10, 7.0f), out);
}

TEST(Kind4, TransposedConvolutionRecordOfTheLoader) {
    // The resource loader describes the doubling product as 2 x 1 with row stride 2; the statistics
    // after it see the same positions, so the embedding is the one of the 1 x 2 record.
    ShuffleNet across_cols, across_rows;
    IVW::ShuffleFloatLayer& d = across_rows.res->res[0].layer[49];
    // Kernel and stride have to be swapped together; swapping the kernel alone gives the 2 x 1
    // shape with column stride 2 that start refuses.
    std::swap(d.nKernelRow, d.nKernelCol);
    std::swap(d.nStrideRow, d.nStrideCol);
    Frames f(300);
    std::vector<float> a(10), b(10);
    for (int pass = 0; pass < 2; ++pass) {
        ShuffleNet& net = pass == 0 ? across_cols : across_rows;
        CFG_VPR cfg;
        IVW::Vpr_ShuffleV2_iVector m(&cfg);
        IVW_VPR_SET list[] = {fcnn_test::entry("IVW_VPR_MLP", net.res.get())};
        ASSERT_EQ(0, m.start(list, 1));
        int index = -9;
        ASSERT_EQ(0, m.flush(&f.fea, "kw0", 3, 0, 300, index, (pass == 0 ? a : b).data()));
    }
    // Rules out two all-zero embeddings, for which the equality below would hold without proving
    // anything.
    EXPECT_NE(std::vector<float>(10, 0.0f), a);
    EXPECT_EQ(a, b);
}

TEST(Kind4, DimensionIsTheLargestSubModel) {
    ShuffleNet a(256, 2);
    // The second sub-model is rebuilt with 512 outputs while the first keeps 256, so taking the
    // dimension from the first one would fail the check.
    a.build(a.res->res[1], 512, 1);
    CFG_VPR cfg;
    IVW::Vpr_ShuffleV2_iVector m(&cfg);
    // Before start there is no table to take a dimension from, so the answer is 0.
    EXPECT_EQ(0, m.get_dim());
    IVW_VPR_SET list[] = {fcnn_test::entry("IVW_VPR_MLP", a.res.get())};
    ASSERT_EQ(0, m.start(list, 1));
    EXPECT_EQ(512, m.get_dim());
    EXPECT_GE(m.buffer_capacity(), 32768);
}

TEST(Kind4, KeywordContract) {
    // Two sub-models share the keyword "kw0"; the keyword resource names it three times: the copies
    // stop at the two places the model has.
    ShuffleNet net(10, 2);
    net.res->pKeyword[1] = net.res->pKeyword[0];
    // A different mean in the second sub-model makes its embedding differ from the first; without
    // it the comparison of first and every could not tell which one was computed.
    net.res->res[1].pMean = net.keep(64, 0.7f);
    fcnn_test::Keywords kw({"kw0", "kw0", "kw0"});
    CFG_VPR cfg;
    IVW::Vpr_ShuffleV2_iVector m(&cfg);
    // The third entry is null but still counts: with a list length of 3 the keyword entries are
    // taken, with 2 they are not, as the end of this test shows.
    IVW_VPR_SET list[] = {fcnn_test::entry("IVW_VPR_MLP", net.res.get()), fcnn_test::entry("IVW_KEYWORD", &kw.net),
                          fcnn_test::entry("IVW_KEYWORD", nullptr)};
    Frames f(120);
    // The second round repeats start after stop with the same list, so nothing left by the first
    // round may change the results.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(0, m.start(list, 3));
        std::vector<float> first(10, 7.0f), every(10, 7.0f), none(10, 7.0f);
        int index = 9;
        // Both sub-models carry this name and the first match wins, hence index 0.
        EXPECT_EQ(0, m.flush(&f.fea, "kw0", 3, 0, 120, index, first.data()));
        EXPECT_EQ(0, index);
        EXPECT_NE(std::vector<float>(10, 7.0f), first);
        // The name "undefine" selects no single sub-model: the model runs through them and leaves
        // the result and the index of the last.
        EXPECT_EQ(0, m.flush(&f.fea, "undefine", 8, 0, 120, index, every.data()));
        EXPECT_EQ(1, index);
        EXPECT_NE(first, every);  // the last sub-model computed: the second
        // An unknown keyword is not an error by return value; the caller has to look at the index,
        // which becomes -1 while the output stays as it was.
        EXPECT_EQ(0, m.flush(&f.fea, "nobody", 6, 0, 120, index, none.data()));
        EXPECT_EQ(-1, index);
        EXPECT_EQ(std::vector<float>(10, 7.0f), none);
        // The begin frame equals the end frame, so the span is empty, and this does have an error
        // code of its own.
        EXPECT_EQ(IVW::kVprNoFrames, m.flush(&f.fea, "kw0", 3, 60, 60, index, none.data()));
        const char* name = nullptr;
        float thr = 1;
        EXPECT_EQ(0, m.get_keyword_info(1, &name, thr));
        EXPECT_STREQ("kw0", name);
        // Valid positions are 0 and 1 for two sub-models, so 2 is the first one refused.
        EXPECT_EQ(WVPR_ERROR_INVALID_PARA, m.get_keyword_info(2, &name, thr));
        const IVW::PldaRes* plda = nullptr;
        m.get_plda_res(&plda, 0);
        EXPECT_EQ(nullptr, plda);
        EXPECT_EQ(0, m.push(nullptr));
        EXPECT_EQ(0, m.reset());
        EXPECT_EQ(0, m.get_age_gender_rlt(nullptr, 0));
        // stop carries the singleton's padding over to the cfg given to the model: cfg starts at 0
        // and must read 3 afterwards.
        CFG_VPR::get_inst().wvpr_param_nPaddingFrame = 3;
        EXPECT_EQ(0, m.stop());
        EXPECT_EQ(3, cfg.wvpr_param_nPaddingFrame);
        // Put back because the singleton outlives this round and this test.
        CFG_VPR::get_inst().wvpr_param_nPaddingFrame = 0;
        EXPECT_EQ(0, m.get_dim());
    }
    // Fewer than three entries: no keyword entries, so a flush without keyword computes nothing.
    ASSERT_EQ(0, m.start(list, 2));
    std::vector<float> out(10, 7.0f);
    int index = 9;
    EXPECT_EQ(0, m.flush(&f.fea, nullptr, 0, 0, 120, index, out.data()));
    // The index still moves to the last sub-model although no embedding is written, so an index of
    // 0 or more does not prove that there is output.
    EXPECT_EQ(1, index);
    EXPECT_EQ(std::vector<float>(10, 7.0f), out);
}

TEST(Kind4, OverrideFileIsReadOnlyAndBounded) {
    ShuffleNet net;
    CFG_VPR cfg;
    IVW::Vpr_ShuffleV2_iVector m(&cfg);
    IVW_VPR_SET list[] = {fcnn_test::entry("IVW_VPR_MLP", net.res.get())};
    ASSERT_EQ(0, m.start(list, 1));
    char dir[] = "/tmp/vpr_shuffle_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    const std::string path = std::string(dir) + "/in.txt";
    EXPECT_EQ(-1, m.readInput(path.c_str()));
    {
        FILE* f = fopen(path.c_str(), "w");
        fputs("1 2 3 4 5 6 7 8 9 10 11\n", f);  // first line: skipped
        fputs("9 9 9 9 9 9 9 9 9\n", f);        // 9 tokens: ignored
        // Two lines of ten tokens are long enough to be taken, giving 20 numbers; the last line
        // has no newline and must still count.
        fputs("0 1 2 3 4 5 6 7 8 9\n10 11 12 13 14 15 16 17 18 19", f);
        fclose(f);
    }
    // With write permission gone, opening the file for writing fails for an ordinary user; the
    // size and time comparison also covers a run as root, which the mode does not stop.
    chmod(path.c_str(), 0444);
    struct stat before, after;
    stat(path.c_str(), &before);
    EXPECT_EQ(20, m.readInput(path.c_str()));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(static_cast<float>(i), m.input()[i]);
    stat(path.c_str(), &after);
    EXPECT_EQ(before.st_mtime, after.st_mtime);
    EXPECT_EQ(before.st_size, after.st_size);
    unlink(path.c_str());
    // More numbers than an activation buffer holds: the copy stops at its end.
    {
        FILE* f = fopen(path.c_str(), "w");
        fputs("header\n", f);
        const int cap = m.buffer_capacity();
        // Rounding down loses less than 1000 numbers and the two extra lines add 2000, so the file
        // exceeds the buffer for any capacity: 32768 gives 34 lines, or 34000 numbers.
        for (int i = 0; i < cap / 1000 + 2; ++i) {
            for (int k = 0; k < 1000; ++k) fputs(k ? " 1" : "1", f);
            fputs("\n", f);
        }
        fclose(f);
    }
    // The result is the count copied, not the count in the file.
    EXPECT_EQ(m.buffer_capacity(), m.readInput(path.c_str()));
    unlink(path.c_str());
    rmdir(dir);
}

TEST(Kind4, RowsPastTheSpanAreZero) {
    ShuffleNet net;
    CFG_VPR cfg;
    IVW::Vpr_ShuffleV2_iVector m(&cfg);
    IVW_VPR_SET list[] = {fcnn_test::entry("IVW_VPR_MLP", net.res.get())};
    ASSERT_EQ(0, m.start(list, 1));
    Frames f(500);
    std::vector<float> longer(10), shorter(10), fresh(10);
    int index = 0;
    // The long span comes first so that its 500 rows fill the buffers which the 100-row span then
    // reuses.
    ASSERT_EQ(0, m.flush(&f.fea, "kw0", 3, 0, 500, index, longer.data()));
    EXPECT_EQ(500, m.frames());
    ASSERT_EQ(0, m.flush(&f.fea, "kw0", 3, 100, 200, index, shorter.data()));
    // The end frame is not included: 200 - 100 = 100 rows.
    EXPECT_EQ(100, m.frames());
    // A fresh model (zeroed buffers) over the same span: rows left from the longer span must not count.
    IVW::Vpr_ShuffleV2_iVector other(&cfg);
    ASSERT_EQ(0, other.start(list, 1));
    ASSERT_EQ(0, other.flush(&f.fea, "kw0", 3, 100, 200, index, fresh.data()));
    EXPECT_EQ(fresh, shorter);
}

// The debug input is read only from the file its environment variable names: a pass in a folder
// that holds the file under the old fixed relative name computes what it computes elsewhere.
TEST(Kind4, DebugInputIsReadOnlyWhenItsVariableNamesIt) {
    ShuffleNet net;
    CFG_VPR cfg;
    IVW_VPR_SET list[] = {fcnn_test::entry("IVW_VPR_MLP", net.res.get())};
    Frames f(300);
    // Cleared first, so a value inherited from the shell cannot decide the outcome.
    unsetenv(IVW::kShuffleInputEnv);
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    // mkdtemp replaces the X characters in place, so each folder needs its own writable array.
    char empty[] = "/tmp/vpr_shuffle_XXXXXX";
    char planted[] = "/tmp/vpr_shuffle_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(empty));
    ASSERT_NE(nullptr, mkdtemp(planted));
    const std::string folder = std::string(planted) + "/pack_vpr_shuffle";
    const std::string file = folder + "/log_srcdata1.txt";
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    {
        FILE* out = fopen(file.c_str(), "w");
        ASSERT_NE(nullptr, out);
        fputs("header\n", out);
        for (int line = 0; line < 200; ++line) {
            // The remainder lies in 0..28, so the values run from -3.5 to 3.5 in steps of 0.25 and
            // print exactly. The second number is 0.25 * (37 % 29 - 14) = -1.5.
            for (int k = 0; k < 64; ++k) fprintf(out, k ? " %g" : "%g", 0.25 * ((line * 64 + k) * 37 % 29 - 14));
            fputs("\n", out);
        }
        fclose(out);
    }
    auto pass = [&](const char* dir, std::string* taken) {
        // The folder changes before the model exists, so a relative name used by start or flush
        // would resolve inside dir. The checks here are EXPECT because googletest's ASSERT macros
        // need a function that returns void.
        EXPECT_EQ(0, chdir(dir));
        IVW::Vpr_ShuffleV2_iVector m(&cfg);
        std::vector<float> out(10, 0.0f);
        int index = -1;
        EXPECT_EQ(0, m.start(list, 1));
        // Read between start and flush: the name is already held by the model at this point.
        if (taken != nullptr) *taken = m.input_override();
        EXPECT_EQ(0, m.flush(&f.fea, "kw0", 3, 20, 260, index, out.data()));
        EXPECT_EQ(0, index);
        EXPECT_EQ(0, chdir(cwd));
        return out;
    };
    // A marker that differs from the expected text, so the comparison shows that the pass really
    // assigned it.
    std::string taken = "unset";
    const std::vector<float> clean = pass(empty, &taken);
    EXPECT_EQ("", taken);
    EXPECT_EQ(clean, pass(planted, &taken)) << "the file in the working folder was read";
    EXPECT_EQ("", taken);
    setenv(IVW::kShuffleInputEnv, "", 1);
    EXPECT_EQ(clean, pass(planted, &taken)) << "an empty name reads nothing";
    // Named, the same file does replace the input.
    setenv(IVW::kShuffleInputEnv, file.c_str(), 1);
    // This pass runs in the other folder, so the file can be found through the full path in the
    // variable and not through the working folder.
    EXPECT_NE(clean, pass(empty, &taken));
    EXPECT_EQ(file, taken);
    unsetenv(IVW::kShuffleInputEnv);
    // rmdir removes empty folders only, so the order is file, inner folder, outer folder.
    unlink(file.c_str());
    rmdir(folder.c_str());
    rmdir(planted);
    rmdir(empty);
}
