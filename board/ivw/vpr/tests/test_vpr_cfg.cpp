// The voiceprint settings: defaults, the name table, the file's conversions, reading and setting by
// name (with refused values keeping the old one), and the log lines of refusals and missing files.
#include <gtest/gtest.h>

#include <string>

#include "cfg_vpr.h"
#include "ivw_test_util.h"
#include "vpr_codes.h"

namespace {

using ivw_test::LogTest;
using ivw_test::TempDirTest;
using ivw_test::write_file;

// Checks CFG_VPR through its three ways in: direct fields, set_para_value and get_para_value by
// name, and init from an ini file. The get helper reads a setting back as text and turns a refusal
// into "<refused>", so values and refusals can be compared in the same way. Setting by name and
// reading from a file follow different conversion rules, and the tests hold both sets in place.
// Those that read files or the log rely on the fixtures for the folder and the log.
std::string get(const CFG_VPR& cfg, const char* name) {
    char buf[64];
    return cfg.get_para_value(name, buf, sizeof(buf)) ? std::string(buf) : std::string("<refused>");
}

TEST(VprCfg, DefaultsTableAndDump) {
    CFG_VPR cfg;
    EXPECT_FLOAT_EQ(cfg.wvpr_param_vid_threshold, 0.2f);
    EXPECT_FALSE(cfg.wvpr_param_bLogFea);
    EXPECT_FALSE(cfg.wvpr_param_plda);
    EXPECT_FALSE(cfg.wvpr_param_cmn);
    EXPECT_EQ(cfg.wvpr_param_nIvectorType, 0);
    EXPECT_EQ(cfg.wvpr_param_nCalThread, 1);
    EXPECT_EQ(cfg.wvpr_param_nPaddingFrame, 0);
    // These positions in the name table are fixed: the numeric names end with the closing entry at
    // 8, and the special names lie between 10 and 11. Inserting a setting shifts them and the
    // expected dump.
    EXPECT_STREQ(vpr_param_str[8], "wvpr_param_normal_count");
    EXPECT_STREQ(vpr_param_str[10], "wvpr_param_sid");
    EXPECT_STREQ(vpr_param_str[11], "wvpr_param_special_count");
    // The dump walks the numeric group including its two end markers and leaves a comma after the
    // last entry.
    EXPECT_EQ(cfg.dump(),
              "wvpr_param_normal_none:0,wvpr_param_vid_threshold:0.2,wvpr_param_bLogFea:0,wvpr_param_plda:0,"
              "wvpr_param_cmn:0,wvpr_param_nIvectorType:0,wvpr_param_nCalThread:1,wvpr_param_nPaddingFrame:0,"
              "wvpr_param_normal_count:0,");
    // Reading by name gives nine significant digits, enough to restore a float exactly, so 0.2f
    // shows its stored value where the dump prints 0.2.
    EXPECT_EQ(get(cfg, "wvpr_param_vid_threshold"), "0.200000003");
    EXPECT_EQ(get(cfg, "wvpr_param_cmn"), "0");
    EXPECT_EQ(get(cfg, "wvpr_param_nCalThread"), "1");
    // The sentinels and the special name are no numeric settings.
    for (const char* name : {"wvpr_param_normal_none", "wvpr_param_normal_count", "wvpr_param_sid", "wvpr_param_x"})
        EXPECT_EQ(get(cfg, name), "<refused>") << name;
}

TEST(VprCfg, SetByNameConvertsOrRefusesKeepingTheOldValue) {
    struct Case {
        const char* name;
        const char* value;
        // Tells whether the text converted. The function's own result tells something else, namely
        // whether the name is a setting, so "abc" for the threshold gives true together with an
        // error here.
        int ret;
        // The text read back afterwards; for a refused value it is the default, since each case
        // starts from a new CFG_VPR.
        const char* reads;
    } cases[] = {
        {"wvpr_param_vid_threshold", "0.5", 0, "0.5"},
        {"wvpr_param_vid_threshold", "abc", WVPR_ERROR_INVALID_PARA_VALUE, "0.200000003"},
        {"wvpr_param_vid_threshold", "", WVPR_ERROR_INVALID_PARA_VALUE, "0.200000003"},
        {"wvpr_param_vid_threshold", "-inf", 0, "-inf"},
        {"wvpr_param_cmn", "1", 0, "1"},
        {"wvpr_param_cmn", "true", WVPR_ERROR_INVALID_PARA_VALUE, "0"},
        {"wvpr_param_plda", "2", WVPR_ERROR_INVALID_PARA_VALUE, "0"},
        {"wvpr_param_bLogFea", "1", 0, "1"},
        {"wvpr_param_nIvectorType", "4", 0, "4"},
        {"wvpr_param_nIvectorType", "x", WVPR_ERROR_INVALID_PARA_VALUE, "0"},
        {"wvpr_param_nCalThread", "3.5", WVPR_ERROR_INVALID_PARA_VALUE, "1"},
        {"wvpr_param_nPaddingFrame", "-7", 0, "-7"},
        {"wvpr_param_nPaddingFrame", nullptr, WVPR_ERROR_INVALID_PARA_VALUE, "0"},
    };
    for (const Case& c : cases) {
        CFG_VPR cfg;
        // Starts at neither 0 nor an expected error code, so a call that forgets to set it is
        // noticed.
        int ret = -1;
        EXPECT_TRUE(cfg.set_para_value(c.name, c.value, ret)) << c.name;
        EXPECT_EQ(ret, c.ret) << c.name << " = " << (c.value ? c.value : "(null)");
        EXPECT_EQ(get(cfg, c.name), c.reads) << c.name << " = " << (c.value ? c.value : "(null)");
    }
    CFG_VPR cfg;
    // For an unknown, special or null name the call returns false and must leave ret alone, which
    // the odd start value makes visible.
    int ret = 12345;
    EXPECT_FALSE(cfg.set_para_value("wvpr_param_normal_none", "1", ret));
    EXPECT_FALSE(cfg.set_para_value("wvpr_param_sid", "1", ret));
    EXPECT_FALSE(cfg.set_para_value(nullptr, "1", ret));
    EXPECT_EQ(ret, 12345);
    EXPECT_EQ(cfg.wvpr_param_normal_none, 0);
}

TEST(VprCfg, ShortBufferIsLeftUntouched) {
    CFG_VPR cfg;
    // The text "0.200000003" has 11 characters, so this buffer would hold it but not its
    // terminator, which makes 12.
    char buf[11];
    memset(buf, 'z', sizeof(buf));
    EXPECT_FALSE(cfg.get_para_value("wvpr_param_vid_threshold", buf, 11));  // needs 12
    // Compares the full 11 bytes: a refused read may not leave a cut-off number behind.
    EXPECT_EQ(std::string(buf, sizeof(buf)), std::string(11, 'z'));
    EXPECT_FALSE(cfg.get_para_value("wvpr_param_cmn", nullptr, 8));
    // The smallest buffer that fits, one digit and the terminator.
    char two[2];
    EXPECT_TRUE(cfg.get_para_value("wvpr_param_cmn", two, 2));
    EXPECT_STREQ(two, "0");
}

class VprCfgFile : public TempDirTest {};

TEST_F(VprCfgFile, FileValuesAsTheIniReaderConvertsThem) {
    // Mixes good values, values that do not convert, an empty one, a closing marker and an unknown
    // name in one section, so one bad line must not stop the ones after it.
    write_file("v.cfg",
               "[ivw]\nwvpr_param_cmn=1\n[vpr]\nwvpr_param_vid_threshold=abc\nwvpr_param_cmn=true\n"
               "wvpr_param_plda=1\nwvpr_param_bLogFea=maybe\nwvpr_param_nCalThread=\nwvpr_param_nIvectorType=x\n"
               "wvpr_param_nPaddingFrame=12\nwvpr_param_normal_count=5\nwvpr_param_other=1\n");
    CFG_VPR cfg;
    // Set away from its default so that false afterwards proves the file's "maybe" was written as
    // false and not skipped.
    cfg.wvpr_param_bLogFea = true;
    testing::internal::CaptureStdout();
    cfg.init("v.cfg");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "init | para not suitable for normal operation, param = wvpr_param_normal_count\n"
              "init | para not suitable for normal operation, param = wvpr_param_other\n");
    // Text that is no number becomes 0 when it comes from a file, whereas set_para_value refuses
    // the same "abc" and keeps 0.2.
    EXPECT_EQ(cfg.wvpr_param_vid_threshold, 0.0f);
    EXPECT_TRUE(cfg.wvpr_param_cmn);  // the ini reader takes "true"
    EXPECT_TRUE(cfg.wvpr_param_plda);
    EXPECT_FALSE(cfg.wvpr_param_bLogFea);     // does not convert: false
    EXPECT_EQ(cfg.wvpr_param_nCalThread, 1);  // empty: unchanged
    EXPECT_EQ(cfg.wvpr_param_nIvectorType, 0);
    EXPECT_EQ(cfg.wvpr_param_nPaddingFrame, 12);
    // The name was reported as unsuitable above, yet its value is still stored.
    EXPECT_EQ(cfg.wvpr_param_normal_count, 5);

    // A second file overlays the first; an empty threshold keeps it.
    write_file("w.cfg", "[vpr]\nwvpr_param_vid_threshold=0.75\n");
    // The threshold goes from 0 to 0.75 here, which gives the empty entry of the next file a value
    // to keep.
    cfg.init("w.cfg");
    write_file("x.cfg", "[vpr]\nwvpr_param_vid_threshold=\n");
    cfg.init("x.cfg");
    EXPECT_FLOAT_EQ(cfg.wvpr_param_vid_threshold, 0.75f);
    // Neither later file names the padding, so 12 surviving shows that init does not go back to
    // the defaults first.
    EXPECT_EQ(cfg.wvpr_param_nPaddingFrame, 12);
}

class VprCfgLog : public LogTest {};

TEST_F(VprCfgLog, RefusalsAndMissingFileAreLogged) {
    open_log(0);
    CFG_VPR cfg;
    // Too short for the threshold's 12 bytes, so the third call below is refused for size and not
    // for its name.
    char buf[4];
    int ret = 0;
    EXPECT_FALSE(cfg.get_para_value("wvpr_param_normal_none", buf, sizeof(buf)));
    EXPECT_FALSE(cfg.set_para_value("wvpr_param_sid", "1", ret));
    EXPECT_FALSE(cfg.get_para_value("wvpr_param_vid_threshold", buf, sizeof(buf)));
    cfg.init("absent.cfg");
    std::vector<std::string> lines = logged_lines();
    // One line for each of the four calls, in call order; the check is fatal because the lines are
    // indexed next.
    ASSERT_EQ(lines.size(), 4u);
    const std::string info = "[INFO][2024/03/05-09:07:03 045][Tx01026] ";
    EXPECT_EQ(lines[0],
              info + "get_para_value | para not suitable for normal operation, param = wvpr_param_normal_none");
    EXPECT_EQ(lines[1], info + "set_para_value | para not suitable for normal operation, param = wvpr_param_sid");
    // A short buffer is logged with the fixture's own prefix and an error ending, unlike the three
    // refusals that go out as information.
    EXPECT_EQ(lines[2], std::string(prefix_) +
                            "get_para_value | err, param = wvpr_param_vid_threshold, need buff = 12 ERROR: ret = 0");
    EXPECT_EQ(lines[3], info + "init | Couldn't find cfg_file absent.cfg");
    // A missing file leaves the settings as they were.
    EXPECT_FLOAT_EQ(cfg.wvpr_param_vid_threshold, 0.2f);
}

}  // namespace
