// The generated cae.ini read back by the engine's own configuration reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "config_records.h"
#include "gen_cae_ini.h"
#include "ivCAEConfig.h"

namespace {

// Passes no overrides, so the expected numbers below are those of the table in Keys() and must
// change along with it.
TEST(GenCaeIni, BoardValuesReadBack) {
    std::string text;
    ASSERT_TRUE(corvane::caeini::CaeIniText({}, &text));
    Records r;
    // Start from values that differ from the file's, so that every key is seen to be read.
    r.cae.nMicNum = 0;
    r.cae.nRefNum = 0;
    r.cae.nOutNum = 0;
    r.cae.nChiefBeam = 4;
    r.aec.aec_fft_size = 0;
    r.aec.aec_level = 0;
    r.der.nOrder = 0;
    r.mlp.aes_freq_dim = 0;
    r.delay.delay_on = true;
    r.agc.agc_on = true;
    r.post.post_on = false;
    // Passes the text itself, where OverridesAndFile passes a path to the same call.
    r.Read(text.c_str());
    EXPECT_EQ(r.cae.nMicNum, 6);
    EXPECT_EQ(r.cae.nRefNum, 2);
    EXPECT_EQ(r.cae.nOutNum, 3);
    EXPECT_EQ(r.cae.nChiefBeam, -1);
    EXPECT_FLOAT_EQ(r.cae.nMicDist, 0.035f);
    EXPECT_EQ(r.aec.aec_fft_size, 512);
    EXPECT_EQ(r.aec.aec_level, 5);
    EXPECT_TRUE(r.aec.aec_coef.empty());  // written without a value: no coefficient file (read in OverridesAndFile)
    EXPECT_EQ(r.der.nOrder, 20);
    EXPECT_EQ(r.mlp.aes_freq_dim, 256);
    EXPECT_FALSE(r.delay.delay_on);
    EXPECT_FALSE(r.agc.agc_on);
    EXPECT_TRUE(r.post.post_on);
    // The values must also be acceptable together, not just read back one by one.
    EXPECT_EQ(CAECheckConfig(&r.cae, &r.aec), 0);
}

// Replaces keys of each written form: a switch as a word and as 0, whole numbers, a fraction, and
// quoted paths. The paths contain a space, so a reader that ignored the quotes or stopped at the
// blank would fail.
TEST(GenCaeIni, OverridesAndFile) {
    const std::string path = ::testing::TempDir() + "gen_cae_ini_test.ini";
    ASSERT_TRUE(corvane::caeini::WriteCaeIni(path, {{"aec_on", "false"},
                                                    {"nChiefBeam", "2"},
                                                    {"aes_model", "/tmp/a model.bin"},
                                                    {"nMicDist", "0.05"},
                                                    {"post_on", "0"},
                                                    {"aec_level", "3"},
                                                    {"aec_coef", "/tmp/an echo.bin"}}));
    Records r;
    r.Read(path.c_str());  // a path names the file
    // The file can go before the expectations, as they look only at r.
    std::remove(path.c_str());
    EXPECT_FALSE(r.aec.aec_on);
    EXPECT_EQ(r.cae.nChiefBeam, 2);
    EXPECT_EQ(r.mlp.aes_model, "/tmp/a model.bin");
    EXPECT_FLOAT_EQ(r.cae.nMicDist, 0.05f);
    EXPECT_FALSE(r.post.post_on);
    EXPECT_EQ(r.aec.aec_level, 3);
    EXPECT_EQ(r.aec.aec_coef, "/tmp/an echo.bin");
}

TEST(GenCaeIni, UnknownKeyIsRefused) {
    std::string text, unknown;
    // One letter too many in aec_on: names must match exactly, and the refused name is handed
    // back.
    EXPECT_FALSE(corvane::caeini::CaeIniText({{"aec_onn", "1"}}, &text, &unknown));
    EXPECT_EQ(unknown, "aec_onn");
    std::string error;
    // With no overrides the key check passes, so the failure has to come from opening a file in a
    // folder that does not exist.
    EXPECT_FALSE(corvane::caeini::WriteCaeIni("/nonexistent-dir/cae.ini", {}, &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos);
}

}  // namespace
