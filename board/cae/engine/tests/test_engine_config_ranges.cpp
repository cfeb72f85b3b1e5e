// Creation from a bad configuration: a value that would overrun a buffer or break the geometry
// refuses the engine with one [ERROR] line naming the key and the value; a value the engine
// replaces anyway is replaced, with one [WARN] line naming the key, the value read and the value
// used; a missing, unreadable, empty or binary configuration is named in an [ERROR] line and the
// engine runs on its built-in defaults.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "DerByAwpe.h"
#include "gen_cae_ini.h"
#include "ivCAE.h"
#include "ivCAEEngine.h"

namespace {

std::string Ini(const std::map<std::string, std::string> &overrides = {}) {
    std::string text;
    EXPECT_TRUE(corvane::caeini::CaeIniText(overrides, &text));
    return text;
}

std::string TempPath(const char *name) { return ::testing::TempDir() + name + "_" + std::to_string(getpid()); }

void WriteFile(const std::string &path, const std::string &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// CAECreate on the configuration; the status, the handle (deleted here) and what was printed.
struct Creation {
    ivStatus status = -1;
    bool handle = false;
    std::string log;
    int nRef = 0;
    float fMicDist = 0.0f;
    int nAecLevel = 0;
    int nMic = 0, nMicNum = 0;
    int nOut = 0, nOutNum = 0;
    int nDerOrder = 0;  // as read; the dereverberation sizes from it
    int nAesFreqDim = 0;
    int nAesOutNum = 0;
};

Creation Create(const std::string &configuration) {
    Creation c;
    ivHandle h = nullptr;
    ::testing::internal::CaptureStdout();
    c.status = CAECreate(&h, configuration.c_str());
    c.log = ::testing::internal::GetCapturedStdout();
    c.handle = h != nullptr;
    if (h != nullptr) {
        const CAEEngine &e = static_cast<CAEHandleRecord *>(h)->engine;
        c.nRef = e.nRef;
        c.fMicDist = e.caeConfig.nMicDist;
        c.nAecLevel = e.aecConfig.aec_level;
        c.nMic = e.nMic;
        c.nMicNum = e.caeConfig.nMicNum;
        c.nOut = e.nOut;
        c.nOutNum = e.caeConfig.nOutNum;
        c.nDerOrder = e.derConfig.nOrder;
        c.nAesFreqDim = e.mlpConfig.aes_freq_dim;
        c.nAesOutNum = e.mlpConfig.aes_out_num;
        CAEDel(h);
    }
    return c;
}

// The configuration's text with key set to value.
Creation CreateWith(std::map<std::string, std::string> ini, const char *key, const char *value) {
    ini[key] = value;
    return Create(Ini(ini));
}

struct BadValue {
    const char *key;
    const char *value;   // as written in cae.ini
    const char *logged;  // as the [ERROR] line gives it
    std::map<std::string, std::string> also;
};

TEST(BaseConfigRanges, AValueThatWouldOverrunOrBreakTheGeometryRefusesTheEngineAndIsNamed) {
    const BadValue cases[] = {
        {"nRefNum", "0", "0", {}},
        {"nRefNum", "3", "3", {}},
        {"nRefNum", "-1", "-1", {}},
        {"nChiefBeam", "-2", "-2", {}},
        {"nChiefBeam", "6", "6", {}},
        {"nChiefBeam", "0x80000000", "2147483647", {}},
        {"nMicDist", "1e19", "1e+19", {}},
        {"nMicDist", "3e38", "3e+38", {}},
        {"nMicDist", "1e39", "inf", {}},
        {"nMicDist", "-inf", "-inf", {}},
        {"nMicDist", "nan", "nan", {}},
        {"nMicDist", "0", "0", {}},
        {"nMicDist", "-0.035", "-0.035", {}},
        {"nMicDist", "0.0009", "0.0009", {}},
        {"nMicDist", "1.01", "1.01", {}},
        {"nMicDist", "abc", "0", {}},
        {"aec_fft_size", "256", "256", {}},
        {"aec_fft_size", "0", "0", {}},
        // the echo canceller being off does not make the other values acceptable
        {"nMicDist", "1e19", "1e+19", {{"aec_on", "false"}, {"der_on", "false"}, {"aes_on", "false"}}},
        // a refused file is refused whatever else it holds, and only the refusal is told
        {"nMicDist", "1e19", "1e+19", {{"aec_level", "7"}, {"nMicNum", "9"}, {"aes_freq_dim", "0"}}},
        {"nRefNum", "3", "3", {{"nOrder", "30"}, {"nOutNum", "0"}}},
    };
    for (const BadValue &k : cases) {
        SCOPED_TRACE(std::string(k.key) + " = " + k.value);
        const Creation c = CreateWith(k.also, k.key, k.value);
        EXPECT_EQ(c.status, CAE_ERR_INIT);
        EXPECT_FALSE(c.handle);
        const std::string named = std::string("[ERROR] configuration key ") + k.key + " = " + k.logged + " ";
        EXPECT_EQ(Count(c.log, named), 1u) << c.log;
        EXPECT_EQ(Count(c.log, "[ERROR]"), 1u) << c.log;
        EXPECT_EQ(Count(c.log, "\n"), 1u) << c.log;
    }
}

// The board keeps its neural model where its cae.ini names it; here it lies in the build.
const std::pair<std::string, std::string> kModel{"aes_model", CORVANE_AES_MODEL};

// What the dereverberation makes of a prediction order when it sizes itself by it (its
// two-microphone form; the six-microphone form has fixed orders).
int DerTotalOrder(int nOrder) {
    DER_Config cfg;
    cfg.nOrder = nOrder;
    DerByAwpe der(&cfg);
    DerByAwpeParsSet set;
    der.GetParamater(&set);
    set.nDelayMic = 1;
    set.nMic = 2;
    set.nTapMode = 2;
    der.SetParamater(set);
    DerByAwpe_IO io{};
    if (der.Initialization(&io) != CAE_SUCCESS) return -1;
    const int total = der.nOrderTotal;
    der.UnInitialization(&io);
    return total;
}

// The value the engine took for the key, from the created engine (or, for the prediction order,
// from the stage that sizes itself by it).
int ValueUsed(const std::string &key, const Creation &c) {
    if (key == "nMicNum") return c.nMic == c.nMicNum ? c.nMic : -1;
    if (key == "nOutNum") return c.nOut == c.nOutNum ? c.nOut : -1;
    if (key == "aec_level") return c.nAecLevel;
    if (key == "nOrder") return DerTotalOrder(c.nDerOrder);
    if (key == "aes_freq_dim") return c.nAesFreqDim;
    if (key == "aes_out_num") return c.nAesOutNum;
    ADD_FAILURE() << "no check for " << key;
    return -1;
}

struct ReplacedValue {
    const char *key;
    const char *value;   // as written in cae.ini
    const char *logged;  // as the [WARN] line gives it; null: no line
    const char *range;   // as the [WARN] line gives it
    int used;
    std::map<std::string, std::string> also;
};

TEST(BaseConfigRanges, AValueTheEngineReplacesStartsTheEngineAndTheWarningNamesReadAndUsed) {
    const ReplacedValue cases[] = {
        // the assembly builds six microphones and three outputs whatever the file says
        {"nMicNum", "1", "1", "2..8", 6, {}},
        {"nMicNum", "9", "9", "2..8", 6, {}},
        {"nMicNum", "-6", "-6", "2..8", 6, {}},
        {"nMicNum", "0", "0", "2..8", 6, {}},
        {"nOutNum", "0", "0", "1..6", 3, {}},
        {"nOutNum", "7", "7", "1..6", 3, {}},
        {"nOutNum", "-1", "-1", "1..6", 3, {}},
        // the echo canceller takes level 5 for any level it does not know and stores it back
        {"aec_level", "0", "0", "1..5", 5, {}},
        {"aec_level", "6", "6", "1..5", 5, {}},
        {"aec_level", "7", "7", "1..5", 5, {}},
        {"aec_level", "-1", "-1", "1..5", 5, {}},
        {"aec_level", "-99999999999", "-2147483648", "1..5", 5, {}},
        // the dereverberation falls back to order 20
        {"nOrder", "9", "9", "10..24", 20, {}},
        {"nOrder", "25", "25", "10..24", 20, {}},
        {"nOrder", "30", "30", "10..24", 20, {}},
        {"nOrder", "-20", "-20", "10..24", 20, {}},
        {"nOrder", "0", "0", "10..24", 20, {}},
        // the network's bank always reads 512 bins
        {"aes_freq_dim", "128", "128", "256 or 512", 512, {}},
        {"aes_freq_dim", "1024", "1024", "256 or 512", 512, {}},
        {"aes_freq_dim", "0", "0", "256 or 512", 512, {}},
        // in range: replaced quietly, or taken as they stand
        {"nMicNum", "8", nullptr, "", 6, {}},
        {"nOutNum", "2", nullptr, "", 3, {}},
        {"aes_freq_dim", "256", nullptr, "", 512, {}},
        {"aec_level", "3", nullptr, "", 3, {}},
        {"nOrder", "11", nullptr, "", 12, {}},
        // without the canceller its level is neither used nor replaced
        {"aec_level", "9", nullptr, "", 9, {{"aec_on", "false"}}},
        // no stage reads the network's output count
        {"aes_out_num", "0", nullptr, "", 0, {}},
        {"aes_out_num", "5", nullptr, "", 5, {}},
        {"aes_out_num", "-3", nullptr, "", -3, {}},
    };
    for (const ReplacedValue &k : cases) {
        SCOPED_TRACE(std::string(k.key) + " = " + k.value);
        std::map<std::string, std::string> ini = k.also;
        ini.insert(kModel);
        const Creation c = CreateWith(ini, k.key, k.value);
        EXPECT_EQ(c.status, CAE_SUCCESS);
        EXPECT_TRUE(c.handle);
        EXPECT_EQ(Count(c.log, "[ERROR]"), 0u) << c.log;
        if (k.logged != nullptr) {
            const std::string line = std::string("[WARN] configuration key ") + k.key + " = " + k.logged +
                                     " is out of range (" + k.range + "), " + std::to_string(k.used) +
                                     " is used;  Line:";
            EXPECT_EQ(Count(c.log, line), 1u) << c.log;
            EXPECT_EQ(Count(c.log, "[WARN]"), 1u) << c.log;
        } else {
            EXPECT_EQ(Count(c.log, "[WARN]"), 0u) << c.log;
        }
        EXPECT_EQ(ValueUsed(k.key, c), k.used);
    }
}

TEST(BaseConfigRanges, AStoredBoardFileWithEveryReplacedValueOddStartsItsEngine) {
    const std::string path = TempPath("cae_ranges_replaced.ini");
    const std::map<std::string, std::string> stored = {
        kModel,           {"nMicNum", "12"},    {"nOutNum", "0"},         {"aec_level", "7"},
        {"nOrder", "30"}, {"aes_out_num", "9"}, {"aes_freq_dim", "1024"},
    };
    std::string error;
    ASSERT_TRUE(corvane::caeini::WriteCaeIni(path, stored, &error)) << error;
    const Creation c = Create(path);
    std::remove(path.c_str());
    EXPECT_EQ(c.status, CAE_SUCCESS);
    EXPECT_EQ(Count(c.log, "[ERROR]"), 0u) << c.log;
    for (const char *line :
         {"nMicNum = 12 is out of range (2..8), 6 is used", "nOutNum = 0 is out of range (1..6), 3 is used",
          "aec_level = 7 is out of range (1..5), 5 is used", "nOrder = 30 is out of range (10..24), 20 is used",
          "aes_freq_dim = 1024 is out of range (256 or 512), 512 is used"})
        EXPECT_EQ(Count(c.log, std::string("[WARN] configuration key ") + line), 1u) << c.log;
    EXPECT_EQ(Count(c.log, "[WARN]"), 5u) << c.log;
    EXPECT_EQ(c.nMic, 6);
    EXPECT_EQ(c.nOut, 3);
    EXPECT_EQ(c.nAecLevel, 5);
    EXPECT_EQ(c.nAesFreqDim, 512);
    EXPECT_EQ(DerTotalOrder(c.nDerOrder), 20);
}

TEST(BaseConfigRanges, MicrophoneDistanceOf1e19FromTheBoardFile) {
    // The daemon hands the engine a path; the distance's squares overflowed in the direction
    // finder and an index ran from a grid start of INT_MIN.
    const std::string path = TempPath("cae_ranges_dist.ini");
    std::string error;
    ASSERT_TRUE(corvane::caeini::WriteCaeIni(path, {{"nMicDist", "1e19"}}, &error)) << error;
    const Creation c = Create(path);
    std::remove(path.c_str());
    EXPECT_EQ(c.status, CAE_ERR_INIT);
    EXPECT_FALSE(c.handle);
    EXPECT_EQ(Count(c.log, "[ERROR] configuration key nMicDist = 1e+19 "), 1u) << c.log;
}

TEST(BaseConfigRanges, EdgesOfEveryRangeAndTheBoardValuesCreateAnEngineQuietly) {
    const std::vector<std::map<std::string, std::string>> cases = {
        {},  // gen_cae_ini's board configuration
        {{"nMicNum", "2"}, {"nRefNum", "1"}, {"nOutNum", "1"}, {"nChiefBeam", "-1"}},
        {{"nMicNum", "8"}, {"nRefNum", "2"}, {"nOutNum", "6"}, {"nChiefBeam", "5"}},
        {{"nMicDist", "0.001"}, {"aec_level", "1"}, {"nOrder", "10"}, {"aes_freq_dim", "256"}, {"aes_out_num", "1"}},
        {{"nMicDist", "1"}, {"aec_level", "5"}, {"nOrder", "24"}, {"aes_freq_dim", "512"}, {"aes_out_num", "4"}},
        // the canceller's transform size is only read when the canceller runs
        {{"aec_on", "false"}, {"aec_fft_size", "1024"}},
    };
    for (auto ini : cases) {
        ini.insert(kModel);
        const std::string text = Ini(ini);
        SCOPED_TRACE(text);
        const Creation c = Create(text);
        EXPECT_EQ(c.status, CAE_SUCCESS);
        EXPECT_TRUE(c.handle);
        EXPECT_EQ(Count(c.log, "[ERROR]"), 0u) << c.log;
        EXPECT_EQ(Count(c.log, "[WARN]"), 0u) << c.log;
    }
    // The same board configuration from a file, and the records' own defaults.
    const std::string path = TempPath("cae_ranges_board.ini");
    ASSERT_TRUE(corvane::caeini::WriteCaeIni(path, {kModel}));
    const Creation file = Create(path);
    std::remove(path.c_str());
    EXPECT_EQ(file.status, CAE_SUCCESS);
    EXPECT_EQ(Count(file.log, "[ERROR]"), 0u) << file.log;
    EXPECT_EQ(Count(file.log, "[WARN]"), 0u) << file.log;
    CAE_Config cae;
    AEC_Config aec;
    DER_Config der;
    MLP_Config mlp;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CAECheckConfig(&cae, &aec, &der, &mlp), CAE_SUCCESS);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

struct Unusable {
    const char *what;
    std::string argument;
    std::string logged;  // part of the [ERROR] line
};

TEST(BaseConfigRanges, AConfigurationThatHoldsNoSettingIsNamedAndTheDefaultsRun) {
    const std::string dir = TempPath("cae_ranges_dir");
    const std::string empty = TempPath("cae_ranges_empty.ini");
    const std::string blank = TempPath("cae_ranges_blank.ini");
    const std::string binary = TempPath("cae_ranges_binary.ini");
    const std::string noise = TempPath("cae_ranges_noise.ini");
    const std::string comments = TempPath("cae_ranges_comments.ini");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    WriteFile(empty, "");
    WriteFile(blank, " \n\t\r\n");
    // Settings before a NUL byte are not taken from a file that is not text.
    WriteFile(binary, std::string("[CAE]\nnRefNum = 1\nnMicDist = 0.05\n") + '\0' + "\x01\x02");
    WriteFile(noise,
              "\x7f"
              "ELF\x02\x01\x01\xff\xfe garbage without settings\n");
    WriteFile(comments, "nRefNum = 1\n# only comments\n[CAE]\n; nRefNum = 1\n");
    const std::vector<Unusable> cases = {
        {"missing file", "/nonexistent/system/cae.ini",
         "file \"/nonexistent/system/cae.ini\" cannot be opened (No such file or directory)"},
        {"empty path", "", "file \"\" cannot be opened (No such file or directory)"},
        {"directory", dir, "file \"" + dir + "\" cannot be opened (Is a directory)"},
        {"file whose reading fails", "/proc/self/mem", "file \"/proc/self/mem\" cannot be read"},
        {"empty file", empty, "file \"" + empty + "\" is empty"},
        {"file of blanks", blank, "file \"" + blank + "\" is empty"},
        {"file with NUL bytes", binary, "file \"" + binary + "\" holds NUL bytes"},
        {"file without a key line", noise, "file \"" + noise + "\" holds no key=value line"},
        {"file of comments, headers and keys before them", comments,
         "file \"" + comments + "\" holds no key=value line"},
        {"text of comments and headers", "# nothing\n[CAE]\n", "text holds no key=value line"},
        {"text of keys before any header", "nRefNum = 1\nnMicDist = 0.05\n", "text holds no key=value line"},
        {"path with '=' in its name", "/nonexistent/cae=1.ini", "text holds no key=value line"},
    };
    for (const Unusable &k : cases) {
        SCOPED_TRACE(k.what);
        const Creation c = Create(k.argument);
        EXPECT_EQ(c.status, CAE_SUCCESS);
        EXPECT_EQ(Count(c.log, "[ERROR] configuration " + k.logged), 1u) << c.log;
        EXPECT_EQ(Count(c.log, "[ERROR]"), 1u) << c.log;
        EXPECT_EQ(c.nRef, 2);
        EXPECT_FLOAT_EQ(c.fMicDist, 0.035f);
        EXPECT_EQ(c.nAecLevel, 5);
    }
    if (geteuid() != 0) {  // the superuser reads any file
        const std::string locked = TempPath("cae_ranges_locked.ini");
        WriteFile(locked, Ini({{"nRefNum", "1"}}));
        ASSERT_EQ(chmod(locked.c_str(), 0), 0);
        const Creation c = Create(locked);
        EXPECT_EQ(c.status, CAE_SUCCESS);
        EXPECT_EQ(Count(c.log, "[ERROR] configuration file \"" + locked + "\" cannot be read (Permission denied)"), 1u)
            << c.log;
        EXPECT_EQ(c.nRef, 2);
        std::remove(locked.c_str());
    }
    for (const std::string &p : {empty, blank, binary, noise, comments}) std::remove(p.c_str());
    rmdir(dir.c_str());
}

TEST(BaseConfigRanges, ReadableSettingsFromAFileOrATextAreTakenWithoutAnError) {
    const std::string text = "[CAE]\nnRefNum = 1\nnMicDist = 0.05\n";
    const std::string path = TempPath("cae_ranges_good.ini");
    WriteFile(path, text);
    for (const std::string &argument : {text, path, std::string("[CAE]\r\nnRefNum=1\r\nnMicDist=0.05")}) {
        SCOPED_TRACE(argument);
        const Creation c = Create(argument);
        EXPECT_EQ(c.status, CAE_SUCCESS);
        EXPECT_EQ(Count(c.log, "[ERROR]"), 0u) << c.log;
        EXPECT_EQ(c.nRef, 1);
        EXPECT_FLOAT_EQ(c.fMicDist, 0.05f);
    }
    std::remove(path.c_str());
}

}  // namespace
