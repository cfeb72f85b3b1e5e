// The settings objects: the parameter tables, defaults and their renderings, reading the sections
// of the settings file, and setting and reading one value by name.
#include <gtest/gtest.h>

#include <set>

#include "ivw_cfg.h"
#include "ivw_test_util.h"

namespace {

using ivw_test::LogTest;
using ivw_test::TempDirTest;
using ivw_test::write_file;

// Checks the settings objects from their name tables up to the log lines they write. The tables
// fix which names an object knows and the order in which its dump lists them, and the later tests
// read, set and get values through those same names. The two ways of storing a value differ: a
// file section is matched without regard to case and stores 0 for text that does not convert,
// while setting by name needs the exact spelling and keeps the old value. The file tests pass
// relative names, so they depend on the fixture's working directory.
TEST(CfgTables, LayoutOfTheParameterTables) {
    const struct {
        int index;
        const char* name;
    } anchors[] = {
        {0, "wivw_param_normal_none"},    {12, "wivw_param_version"},        {13, "wfea_param_normal_none"},
        {23, "wmlp_param_normal_none"},   {27, "wmlp_param_normal_count"},   {28, "wfea_param_normal_count"},
        {29, "wvad_param_normal_none"},   {37, "wdec_param_normal_none"},    {61, "wdec_param_normal_count"},
        {62, "wres_param_normal_none"},   {69, "wres_param_normal_count"},   {70, "wvpr_param_normal_none"},
        {78, "wvpr_param_normal_count"},  {79, "wivw_param_normal_count"},   {80, "wivw_param_special_none"},
        {93, "wdec_param_keyword_score"}, {100, "wivw_param_special_count"},
    };
    for (const auto& a : anchors) EXPECT_STREQ(ivw_param_str[a.index], a.name) << a.index;
    // A set drops duplicates, so a size of 101 shows that indexes 0 to 100 hold different names.
    std::set<std::string> names(ivw_param_str, ivw_param_str + 101);
    EXPECT_EQ(names.size(), 101u);
    // The smaller tables repeat slices of the big one: 13 to 28 for wfea, with wmlp nested inside
    // it at 23 to 27, and 62 to 69 for wres. A name inserted into one table has to go into the
    // other at the matching place, or the offsets here no longer line up.
    for (int i = 0; i < 16; ++i) EXPECT_STREQ(fea_param_str[i], ivw_param_str[13 + i]);
    EXPECT_STREQ(fea_param_str[21], "wfea_param_special_count");
    for (int i = 0; i < 5; ++i) EXPECT_STREQ(mlp_param_str[i], ivw_param_str[23 + i]);
    EXPECT_STREQ(mlp_param_str[7], "wmlp_param_special_count");
    for (int i = 0; i < 8; ++i) EXPECT_STREQ(res_param_str[i], ivw_param_str[62 + i]);
    EXPECT_STREQ(res_param_str[9], "wres_param_special_count");
}

TEST(CfgDefaults, DumpAndValues) {
    CFG_IVW cfg;
    std::string dump = cfg.dump();
    // Searching backward from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(dump.rfind("wivw_param_normal_none:0,wivw_param_sampleRate:16000,", 0), 0u) << dump;
    // A comma follows every entry, the last one too. Names 0 to 79, both end markers included,
    // therefore give 80 commas; the special names from index 80 on are not part of the dump.
    EXPECT_EQ(std::count(dump.begin(), dump.end(), ','), 80);
    EXPECT_EQ(dump.find(' '), std::string::npos);
    // The commas on both sides pin a whole entry: a threshold of 4250 would not pass for 425.
    for (const char* piece :
         {",wivw_param_bDebugOn:0,", ",wivw_param_mlpDim:1004,", ",wivw_param_version:3.1.2.0,",
          ",wfea_param_isFtrJump:1,", ",wdec_param_nCmThreshold:425,", ",wdec_param_nLMPenalty:-1,",
          ",wdec_param_nLogCM:0.8,", ",wdec_param_keyword_weight:2.5,", ",wdec_param_reset_frame_num:720000,",
          ",wdec_param_filler_decoder_type:0grame,", ",wvpr_param_vid_threshold:0.2,"}) {
        EXPECT_NE(dump.find(piece), std::string::npos) << piece;
    }
    // The expected tail is 26 characters long: 23 for the name and 3 for ":0,".
    EXPECT_EQ(dump.substr(dump.size() - 26), "wivw_param_normal_count:0,");
    // The nested wmlp entries, markers included, stand just before the closing wfea marker, as in
    // the table. That makes 16 entries: 10 wfea, 5 wmlp and the end marker.
    EXPECT_EQ(CFG_FEA().dump(),
              "wfea_param_normal_none:0,wfea_param_isFtrJump:1,wfea_param_FtrJumpCnt:2,wfea_param_feaType:4,"
              "wfea_param_isPitch:0,wfea_param_isPCEN:0,wfea_param_isCMNRecursion:1,wfea_param_isNoCMN:1,"
              "wfea_param_isLogFb:0,wfea_param_isDumpFtr:0,wmlp_param_normal_none:0,wmlp_param_mlp_type:8,"
              "wmlp_param_do_softmax:1,wmlp_param_nframe_stride:1,wmlp_param_normal_count:0,"
              "wfea_param_normal_count:0,");
    EXPECT_EQ(cfg.wivw_param_mlpDim, 1004);
    EXPECT_EQ(cfg.wivw_param_version, "3.1.2.0");
    EXPECT_EQ(cfg.wdec_param_nCmThreshold, 425);
    EXPECT_EQ(CFG_RES().wres_param_kernel_size, 3);
    EXPECT_EQ(CFG_MLP().wmlp_param_mlp_type, 8);
}

TEST(CfgParams, GetRendersAndChecksTheBuffer) {
    CFG_IVW cfg;
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"wivw_param_bVadOn", "false"},
        {"wfea_param_isFtrJump", "true"},
        {"wdec_param_nLogCM", "0.800000012"},
        {"wdec_param_keyword_weight", "2.5"},
        {"wvpr_param_vid_threshold", "0.200000003"},
        {"wdec_param_nLMPenalty", "-1"},
        {"wivw_param_version", "3.1.2.0"},
        {"wfea_param_normal_none", "0"},
    };
    // Floats come back with up to nine significant digits, enough to restore the same float, so
    // 0.8 reads as 0.800000012 here although the dump shows 0.8. Booleans come back as words here
    // but as 0 or 1 in the dump.
    for (const auto& c : cases) {
        char buf[32];
        ASSERT_TRUE(cfg.get_para_value(c.name, buf, sizeof(buf))) << c.name;
        EXPECT_STREQ(buf, c.text) << c.name;
    }
    char small[8];
    memset(small, 'x', sizeof(small));
    // "16000" needs five characters and a terminator. A size of 5 is refused before anything is
    // written, and 6 is just enough.
    EXPECT_FALSE(cfg.get_para_value("wivw_param_sampleRate", small, 5));
    EXPECT_EQ(small[0], 'x');  // untouched
    EXPECT_TRUE(cfg.get_para_value("wivw_param_sampleRate", small, 6));
    EXPECT_STREQ(small, "16000");

    // The field is assigned directly because this case is about rendering a value that is not
    // finite, not about parsing one.
    cfg.wdec_param_nLogCM = -std::numeric_limits<float>::infinity();
    char buf[16];
    ASSERT_TRUE(cfg.get_para_value("wdec_param_nLogCM", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "-inf");
}

TEST(CfgParams, SetAcceptsOnlyNormalKeysAndValidTexts) {
    CFG_IVW cfg;
    char buf[32];
    // An object refuses the first and last name of its own normal range, the special names, and a
    // known name in another case. Markers nested inside the range, such as wfea_param_normal_none
    // in CFG_IVW, are ordinary keys.
    for (const char* refused : {"wivw_param_normal_none", "wivw_param_normal_count", "wivw_param_sid",
                                "wdec_param_keyword_score", "WIVW_PARAM_MODE", "nonsense"}) {
        EXPECT_FALSE(cfg.set_para_value(refused, "1")) << refused;
        EXPECT_FALSE(cfg.get_para_value(refused, buf, sizeof(buf))) << refused;
    }
    EXPECT_TRUE(cfg.set_para_value("wdec_param_nCmThreshold", "500"));
    EXPECT_EQ(cfg.wdec_param_nCmThreshold, 500);
    EXPECT_TRUE(cfg.set_para_value("wivw_param_bVadOn", "+1"));
    EXPECT_TRUE(cfg.wivw_param_bVadOn);
    EXPECT_FALSE(cfg.set_para_value("wivw_param_bVadOn", "True"));  // not a truth value: nothing stored
    EXPECT_TRUE(cfg.wivw_param_bVadOn);
    // The whole text has to convert. "5x" is not cut down to 5, and the 500 set before stays.
    EXPECT_FALSE(cfg.set_para_value("wdec_param_nCmThreshold", "5x"));
    EXPECT_EQ(cfg.wdec_param_nCmThreshold, 500);
    // An empty text is a valid value for a string setting here, whereas an empty value in a
    // settings file leaves the old one in place.
    EXPECT_TRUE(cfg.set_para_value("wivw_param_version", ""));
    EXPECT_EQ(cfg.wivw_param_version, "");
    EXPECT_TRUE(cfg.set_para_value("wdec_param_keyword_weight", "1e1"));
    EXPECT_EQ(cfg.wdec_param_keyword_weight, 10.0f);

    CFG_FEA fea;  // its own table: wfea_param_normal_count is its last name, refused
    EXPECT_FALSE(fea.set_para_value("wfea_param_normal_count", "1"));
    // Inside the wfea table this marker sits at index 14 of 16, so it is neither the first nor the
    // last name and is accepted.
    EXPECT_TRUE(fea.set_para_value("wmlp_param_normal_count", "1"));
    EXPECT_FALSE(fea.set_para_value("wivw_param_mode", "1"));
}

class CfgFile : public TempDirTest {};

TEST_F(CfgFile, InitReadsItsSectionAndReportsUnknownNames) {
    write_file("s.cfg",
               "[ivw]\n"
               "wivw_param_mode=2\n"
               "WIVW_PARAM_SAMPLERATE=8000\n"
               "wivw_param_version=\"3.0\"\n"
               "wfea_param_FtrJumpCnt=5\n"
               "wdec_param_nLogCM=abc\n"
               "wivw_param_normal_count=7\n"
               "bogus=1\n"
               "[fea]\n"
               "wfea_param_feaType=9\n");
    CFG_IVW cfg;
    testing::internal::CaptureStdout();
    cfg.init("s.cfg");
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    // The key in capitals is still stored, because values are looked up without regard to case;
    // the check that prints the messages compares exact spelling and so reports it.
    EXPECT_EQ(cfg.wivw_param_mode, 2);
    EXPECT_EQ(cfg.wivw_param_sampleRate, 8000);
    EXPECT_EQ(cfg.wivw_param_version, "3.0");
    EXPECT_EQ(cfg.wfea_param_FtrJumpCnt, 5);    // a [fea] key in [ivw] reaches CFG_IVW
    EXPECT_EQ(cfg.wfea_param_feaType, 4);       // a key in another section is not seen
    EXPECT_EQ(cfg.wdec_param_nLogCM, 0.0f);     // a value that does not convert stores 0
    EXPECT_EQ(cfg.wivw_param_normal_count, 7);  // reported, and still read
    // Messages follow the order of the lines in the file. The name is what gets checked, so
    // wdec_param_nLogCM with its unusable value "abc" is not reported.
    EXPECT_EQ(out,
              "init | para not suitable for normal operation, param = WIVW_PARAM_SAMPLERATE\n"
              "init | para not suitable for normal operation, param = wivw_param_normal_count\n"
              "init | para not suitable for normal operation, param = bogus\n");

    CFG_FEA fea;
    testing::internal::CaptureStdout();
    fea.init("s.cfg");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fea.wfea_param_feaType, 9);
    // The 5 given for this key stands under [ivw], which CFG_FEA does not read, so its default of
    // 2 remains.
    EXPECT_EQ(fea.wfea_param_FtrJumpCnt, 2);

    // A second init applies only what the file holds; an empty text value keeps the old one.
    write_file("s2.cfg", "[ivw]\nwivw_param_version=\nwivw_param_mlpDim=9\n");
    cfg.init("s2.cfg");
    EXPECT_EQ(cfg.wivw_param_version, "3.0");
    EXPECT_EQ(cfg.wivw_param_mode, 2);
    EXPECT_EQ(cfg.wivw_param_mlpDim, 9);
}

TEST_F(CfgFile, MissingFileKeepsDefaultsAndPrintsNothing) {
    CFG_IVW cfg;
    testing::internal::CaptureStdout();
    cfg.init(nullptr);  // ./ivw_g.cfg does not exist here
    cfg.init("none.cfg");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // Comparing dumps checks the whole normal range at once, without naming the fields.
    EXPECT_EQ(cfg.dump(), CFG_IVW().dump());

    // With a null path the name ivw_g.cfg in the working directory is used. One file serves
    // several objects, since CFG_IVW takes [ivw] and CFG_RES takes [res].
    write_file("ivw_g.cfg", "[ivw]\nwivw_param_mode=3\n[res]\nwres_param_pad_size=4\n");
    cfg.init(nullptr);
    EXPECT_EQ(cfg.wivw_param_mode, 3);
    CFG_RES res;
    res.init(nullptr);
    EXPECT_EQ(res.wres_param_pad_size, 4);
}

TEST_F(CfgFile, LogSectionIsReadWithTheSameRules) {
    write_file("s.cfg",
               "[log]\nwlog_loglevel=1\nwlog_logfile=\"./x/y.log\"\nwlog_alsologtostderr=true\n"
               "wlog_stderrthreshold=abc\nwlog_logcount=\nwlog_logmaxsize=0\nunknown=1\n");
    CFG_GLOG g;
    testing::internal::CaptureStdout();
    g.init_item("s.cfg", "log");
    g.init_item("missing.cfg", "log");
    g.init_item(nullptr, "log");
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no name check, no message
    EXPECT_EQ(g.wlog_loglevel, 1);
    EXPECT_EQ(g.wlog_logfile, "./x/y.log");
    EXPECT_TRUE(g.wlog_alsologtostderr);
    // Four outcomes side by side: text that does not convert stores 0, an empty value keeps the
    // default 10, an explicit 0 is stored, and an absent key keeps the default 2.
    EXPECT_EQ(g.wlog_stderrthreshold, 0);
    EXPECT_EQ(g.wlog_logcount, 10);
    EXPECT_EQ(g.wlog_logmaxsize, 0);
    EXPECT_EQ(g.wlog_logbufsecs, 2);

    // The log's own configuration is built from the values just read, so the explicit size of 0
    // has to arrive as 0 and not turn back into a default.
    IVW::google::GlogCfg copy(g);
    EXPECT_EQ(copy.maxFileMb, 0);
    EXPECT_TRUE(copy.alsoToStderr);
    EXPECT_EQ(copy.fileCount, 10);
    EXPECT_EQ(copy.fileMode, 0664);
}

class CfgLog : public LogTest {};

TEST_F(CfgLog, RefusalsAndShortBuffersAreLogged) {
    open_log(0);
    CFG_IVW cfg;
    char buf[4];
    EXPECT_FALSE(cfg.get_para_value("wivw_param_sid", buf, sizeof(buf)));
    EXPECT_FALSE(cfg.set_para_value("wivw_param_normal_none", "1"));
    // The name is valid, but "16000" with its terminator needs 6 bytes and the buffer has 4. This
    // line carries the error prefix, while the refused names and the missing file are logged as
    // information.
    EXPECT_FALSE(cfg.get_para_value("wivw_param_sampleRate", buf, sizeof(buf)));
    cfg.init("absent.cfg");
    std::vector<std::string> lines = logged_lines();
    ASSERT_EQ(lines.size(), 4u);
    const std::string info = "[INFO][2024/03/05-09:07:03 045][Tx01026] ";
    EXPECT_EQ(lines[0], info + "get_para_value | para not suitable for normal operation, param = wivw_param_sid");
    EXPECT_EQ(lines[1],
              info + "set_para_value | para not suitable for normal operation, param = wivw_param_normal_none");
    EXPECT_EQ(lines[2], std::string(prefix_) +
                            "get_para_value | err, param = wivw_param_sampleRate, need buff = 6 ERROR: ret = 0");
    EXPECT_EQ(lines[3], info + "init | Couldn't find cfg_file absent.cfg");
}

}  // namespace
