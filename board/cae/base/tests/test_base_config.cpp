// Engine configuration: defaults, the parsing rules of the ini reader (one table),
// file versus text, and the range check that creation applies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <string>

#include "config_records.h"
#include "ini_section.h"
#include "ivCAEConfig.h"
#include "ivCAETypes.h"

namespace {

// Feeds configuration texts and files through Records::Read and compares the filled records with
// the expected values; this function is the baseline for input that sets nothing. The parsing
// table runs each case twice, once as text and once from a temporary file, so both paths of the
// reader must agree. Later tests call the ini reader and the string splitter directly, below the
// level of the records. The last test covers CAECheckConfig, which judges records after they are
// read, since reading itself accepts values out of range.
void ExpectDefaults(const Records &r) {
    EXPECT_EQ(2, r.cae.nMicNum);
    EXPECT_EQ(2, r.cae.nRefNum);
    EXPECT_EQ(3, r.cae.nOutNum);
    EXPECT_EQ(-1, r.cae.nChiefBeam);
    EXPECT_FLOAT_EQ(0.035f, r.cae.nMicDist);
    EXPECT_TRUE(r.aec.aec_on);
    EXPECT_EQ(5, r.aec.aec_level);
    EXPECT_EQ(512, r.aec.aec_fft_size);
    EXPECT_FALSE(r.aec.aec_debug);
    EXPECT_EQ("", r.aec.aec_coef);
    EXPECT_TRUE(r.der.der_on);
    EXPECT_FALSE(r.der.der_debug);
    EXPECT_EQ(20, r.der.nOrder);
    EXPECT_TRUE(r.mlp.aes_on);
    EXPECT_FALSE(r.mlp.aes_debug);
    EXPECT_EQ("", r.mlp.aes_model);
    EXPECT_TRUE(r.mlp.aes_use_key_bias);
    EXPECT_EQ(256, r.mlp.aes_freq_dim);
    EXPECT_EQ(2, r.mlp.aes_out_num);
    EXPECT_EQ("", r.mlp.partiiton_model);
    EXPECT_EQ("", r.mlp.select_model);
    EXPECT_TRUE(r.mlp.td_on);
    EXPECT_EQ("", r.mlp.td_model);
    EXPECT_FALSE(r.delay.delay_on);
    EXPECT_TRUE(r.post.post_on);
    EXPECT_FALSE(r.post.post_debug);
    EXPECT_FALSE(r.agc.agc_on);
    EXPECT_FALSE(r.agc.agc_debug);
}

// The process id keeps test processes running at the same time from sharing a file. Within one
// process the name alone must tell paths apart, so a caller removes its file before the name is
// used again.
std::string TempPath(const char *name) {
    const char *dir = getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/" + name + "_" + std::to_string(getpid());
}

// Binary mode writes the bytes as given, so CR LF cases and texts without a final newline reach
// the reader unchanged. A failed ASSERT leaves only this helper, not the calling test, which then
// goes on with a path that does not exist.
void WriteFile(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

TEST(BaseConfig, DefaultsWhenNothingIsGiven) {
    // Four ways to set nothing: empty text, a path that cannot be opened, a section without keys,
    // and a comment without a section. None of them is reported as an error here; the records just
    // hold the defaults.
    for (const char *cfg : {"", "/no/such/dir/cae.ini", "[CAE]\n", "; only a comment"}) {
        SCOPED_TRACE(cfg);
        Records r;
        r.Read(cfg);
        ExpectDefaults(r);
    }
    Records r;
    // A null pointer is accepted too and counts as an empty configuration.
    r.Read(nullptr);
    ExpectDefaults(r);
}

// Each value given here differs from the one in ExpectDefaults, so a key that is skipped or stored
// in the wrong field shows up. A new key needs a line in the text, an expectation here and its
// default above.
TEST(BaseConfig, EveryKeyOfEverySectionIsRead) {
    Records r;
    r.Read(
        "[CAE]\nnMicNum=8\nnRefNum=1\nnOutNum=2\nnChiefBeam=4\nnMicDist=0.05\n"
        "[AEC]\naec_on=0\naec_level=3\naec_fft_size=1024\naec_debug=1\naec_coef=/x/ec.bin\n"
        "[DER]\nder_on=false\nder_debug=true\nnOrder=11\n"
        "[MLP]\naes_on=0\naes_debug=1\naes_model=m.bin\naes_use_key_bias=0\naes_freq_dim=512\n"
        "aes_out_num=4\npartiiton_model=p.bin\nselect_model=s.bin\ntd_on=0\ntd_model=t.bin\n"
        "[DELAY]\ndelay_on=1\n[POST]\npost_on=0\npost_debug=1\n[AGC]\nagc_on=1\nagc_debug=1\n");
    EXPECT_EQ(8, r.cae.nMicNum);
    EXPECT_EQ(1, r.cae.nRefNum);
    EXPECT_EQ(2, r.cae.nOutNum);
    EXPECT_EQ(4, r.cae.nChiefBeam);
    EXPECT_FLOAT_EQ(0.05f, r.cae.nMicDist);
    EXPECT_FALSE(r.aec.aec_on);
    EXPECT_EQ(3, r.aec.aec_level);
    EXPECT_EQ(1024, r.aec.aec_fft_size);
    EXPECT_TRUE(r.aec.aec_debug);
    EXPECT_EQ("/x/ec.bin", r.aec.aec_coef);
    EXPECT_FALSE(r.der.der_on);
    EXPECT_TRUE(r.der.der_debug);
    EXPECT_EQ(11, r.der.nOrder);
    EXPECT_FALSE(r.mlp.aes_on);
    EXPECT_TRUE(r.mlp.aes_debug);
    EXPECT_EQ("m.bin", r.mlp.aes_model);
    EXPECT_FALSE(r.mlp.aes_use_key_bias);
    EXPECT_EQ(512, r.mlp.aes_freq_dim);
    EXPECT_EQ(4, r.mlp.aes_out_num);
    EXPECT_EQ("p.bin", r.mlp.partiiton_model);
    EXPECT_EQ("s.bin", r.mlp.select_model);
    EXPECT_FALSE(r.mlp.td_on);
    EXPECT_EQ("t.bin", r.mlp.td_model);
    EXPECT_TRUE(r.delay.delay_on);
    EXPECT_FALSE(r.post.post_on);
    EXPECT_TRUE(r.post.post_debug);
    EXPECT_TRUE(r.agc.agc_on);
    EXPECT_TRUE(r.agc.agc_debug);
}

// One rule of the parser. The check runs on two separately filled records, one from text and one
// from a file, so it must depend only on the record it is handed.
struct ParseCase {
    const char *what;
    std::string text;
    std::function<void(const Records &)> expect;
};

TEST(BaseConfig, ParsingRules) {
    // With the leading # this is 3001 characters, well past the 999 at which a line from a file is
    // cut.
    const std::string longComment = "#" + std::string(3000, 'c');
    const ParseCase cases[] = {
        {"hex with base 0", "[CAE]\nnRefNum = 0x2", [](const Records &r) { EXPECT_EQ(2, r.cae.nRefNum); }},
        {"leading 0 is octal", "[CAE]\nnRefNum=010", [](const Records &r) { EXPECT_EQ(8, r.cae.nRefNum); }},
        {"section name ignores case", "[cae]\nnRefNum=1", [](const Records &r) { EXPECT_EQ(1, r.cae.nRefNum); }},
        {"key ignores case", "[AEC]\nAEC_ON=0", [](const Records &r) { EXPECT_FALSE(r.aec.aec_on); }},
        {"key before any header ignored", "nRefNum=1\n[CAE]\nnMicNum=4",
         [](const Records &r) {
             // The line before the header is dropped and the default 2 stays; nMicNum shows that
             // reading goes on into the section that follows.
             EXPECT_EQ(2, r.cae.nRefNum);
             EXPECT_EQ(4, r.cae.nMicNum);
         }},
        {"section given twice, first key wins",
         "[AEC]\naec_level=3\n[DER]\nnOrder=11\n[AEC]\naec_level=4\naec_fft_size=256",
         [](const Records &r) {
             // Both AEC blocks count as one section. aec_level is in both and keeps the 3 from the
             // first, while aec_fft_size is only in the second and is still found.
             EXPECT_EQ(3, r.aec.aec_level);
             EXPECT_EQ(256, r.aec.aec_fft_size);
             EXPECT_EQ(11, r.der.nOrder);
         }},
        {"bool no", "[AEC]\naec_on=no", [](const Records &r) { EXPECT_FALSE(r.aec.aec_on); }},
        {"bool 1", "[AEC]\naec_on=1", [](const Records &r) { EXPECT_TRUE(r.aec.aec_on); }},
        {"bool empty keeps default", "[AEC]\naec_on=\naec_debug=",
         [](const Records &r) {
             // The two defaults are opposite, so a reader that turned an empty value into a fixed
             // true or false would fail one of these lines.
             EXPECT_TRUE(r.aec.aec_on);
             EXPECT_FALSE(r.aec.aec_debug);
         }},
        {"bool words in any case", "[AEC]\naec_on=FaLsE\naec_debug=TRUE",
         [](const Records &r) {
             EXPECT_FALSE(r.aec.aec_on);
             EXPECT_TRUE(r.aec.aec_debug);
         }},
        {"bool as integer", "[AEC]\naec_debug=2\n[DER]\nder_on=0x0\n[POST]\npost_debug=yes",
         [](const Records &r) {
             // Any nonzero number is true, and 0x0 is read as hexadecimal zero. The word yes is
             // not taken as true: only the word true or a nonzero number switches a flag on in
             // this table.
             EXPECT_TRUE(r.aec.aec_debug);
             EXPECT_FALSE(r.der.der_on);
             EXPECT_FALSE(r.post.post_debug);
         }},
        {"line without = is a key without value", "[AEC]\naec_on", [](const Records &r) { EXPECT_TRUE(r.aec.aec_on); }},
        {"comments", "[AEC]\n#aec_on=0\n;aec_level=1\n   # aec_debug=1",
         [](const Records &r) {
             // Each commented value differs from its default, so a comment line taken as a setting
             // would be noticed. The third line also has blanks before its #.
             EXPECT_TRUE(r.aec.aec_on);
             EXPECT_EQ(5, r.aec.aec_level);
             EXPECT_FALSE(r.aec.aec_debug);
         }},
        {"blank inside brackets names another section", "[ AEC]\naec_on=0\n[AEC ]\naec_level=1",
         [](const Records &r) {
             // Names inside the brackets are not trimmed, so neither header opens the AEC section
             // and both keys are ignored.
             EXPECT_TRUE(r.aec.aec_on);
             EXPECT_EQ(5, r.aec.aec_level);
         }},
        {"blanks and control characters around header", "\t[AEC]]  \r\naec_on=0",
         [](const Records &r) { EXPECT_FALSE(r.aec.aec_on); }},
        {"CR LF endings", "[AEC]\r\naec_level=2\r\n", [](const Records &r) { EXPECT_EQ(2, r.aec.aec_level); }},
        {"trailing text after a number", "[AEC]\naec_level=7abc\n[DER]\nnOrder=abc\n[CAE]\nnChiefBeam= -3",
         [](const Records &r) {
             // Digits count up to the first other character, so 7abc gives 7. With no digits at
             // all the result is 0, not the default 20, so a mistyped number does replace the
             // default. A blank before the sign is skipped.
             EXPECT_EQ(7, r.aec.aec_level);
             EXPECT_EQ(0, r.der.nOrder);
             EXPECT_EQ(-3, r.cae.nChiefBeam);
         }},
        {"integer saturates at 32 bits", "[AEC]\naec_level=0x80000000\naec_fft_size=-99999999999",
         [](const Records &r) {
             // 0x80000000 is 2147483648, one more than INT_MAX. It must stop at INT_MAX rather
             // than wrap round to a negative number.
             EXPECT_EQ(INT_MAX, r.aec.aec_level);
             EXPECT_EQ(INT_MIN, r.aec.aec_fft_size);
         }},
        {"float through strtod", "[CAE]\nnMicDist=5e-2xyz",
         [](const Records &r) { EXPECT_FLOAT_EQ(0.05f, r.cae.nMicDist); }},
        {"double quotes removed", "[AEC]\naec_coef=\"/tmp/a b.bin\"",
         [](const Records &r) { EXPECT_EQ("/tmp/a b.bin", r.aec.aec_coef); }},
        {"single quotes removed", "[MLP]\naes_model='m.bin'",
         [](const Records &r) { EXPECT_EQ("m.bin", r.mlp.aes_model); }},
        {"quoted spaces stay in texts", "[MLP]\ntd_model=\" x \"",
         [](const Records &r) { EXPECT_EQ(" x ", r.mlp.td_model); }},
        {"unmatched quote: text loses its double quote only", "[AEC]\naec_coef=\"abc'",
         [](const Records &r) { EXPECT_EQ("abc'", r.aec.aec_coef); }},
        {"value keeps further =", "[AEC]\naec_coef=a=b", [](const Records &r) { EXPECT_EQ("a=b", r.aec.aec_coef); }},
        {"text of only quotes is empty", "[AEC]\naec_coef='\"\"'",
         [](const Records &r) { EXPECT_EQ("", r.aec.aec_coef); }},
        {"very long lines do not stall",
         longComment + "\n[AEC]\naec_on=0\n" + std::string(5000, 'k') + "=1\naec_level=1",
         [](const Records &r) {
             // One key stands after the long comment and one after a line of 5002 characters, so
             // both long lines have to be passed for the two checks to hold.
             EXPECT_FALSE(r.aec.aec_on);
             EXPECT_EQ(1, r.aec.aec_level);
         }},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Text and file each get their own record; with a shared one, values left from the first
        // read could hide a file read that did nothing.
        Records text;
        text.Read(c.text.c_str());
        c.expect(text);
        // the same lines from a file give the same records
        const std::string path = TempPath("cae_cfg_case");
        WriteFile(path, c.text);
        Records file;
        file.Read(path.c_str());
        c.expect(file);
        // The next case uses the same path, so the file goes as soon as it has been checked.
        unlink(path.c_str());
    }
}

TEST(BaseConfig, FileLinesAreCutAt999Characters) {
    const std::string path = TempPath("cae_cfg_long");
    WriteFile(path, "[AEC]\naec_coef=" + std::string(1500, 'v') + "\naec_level=2\n");
    Records r;
    r.Read(path.c_str());
    // The limit covers the whole line, key included: aec_coef= takes 9 of the 999 characters and
    // leaves 990 for the value. The next expectation shows that the cut does not swallow the
    // following line.
    EXPECT_EQ(std::string(999 - 9, 'v'), r.aec.aec_coef);
    EXPECT_EQ(2, r.aec.aec_level);
    unlink(path.c_str());
}

TEST(BaseConfig, DirectoryIsParsedAsText) {
    const std::string dir = TempPath("cae_cfg_dir");
    // Without the directory the path would merely be one that cannot be opened, which the defaults
    // test covers already, so the test stops here if mkdir fails.
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    Records r;
    r.Read(dir.c_str());
    // The path holds no section header, so as a text it sets nothing.
    ExpectDefaults(r);
    rmdir(dir.c_str());
}

TEST(BaseConfig, ReaderWithoutSectionsTakesEveryLine) {
    // With these two template arguments a header line is not recognised. The text gives three
    // pairs, a, [S] and b, and asking for section S filters nothing out.
    sp::ini_section<char, sp::cfgu_null, sp::cfgh_null> ini;
    EXPECT_EQ(0, ini.open_in_mem("a=1\n[S]\nb=2", "S", false));
    ASSERT_EQ(3u, ini.pairs().size());
    EXPECT_EQ("[S]", ini.pairs()[1].attr);
    // A line without = is kept as a key with an empty value.
    EXPECT_EQ("", ini.pairs()[1].val);
    bool v = false;
    // A key that is not there returns -1, unlike one that is found, which returns 0. Keys match in
    // any case here as well, so B finds b=2, and 2 reads as true.
    EXPECT_EQ(-1, ini.get_bool_value("missing", v));
    EXPECT_EQ(0, ini.get_bool_value("B", v));
    EXPECT_TRUE(v);
    EXPECT_EQ(-1, ini.open("/no/such/file.ini", "S", true));
    // A failed open also drops the pairs of the earlier text, so stale values cannot be read after
    // an error.
    EXPECT_TRUE(ini.pairs().empty());
}

TEST(BaseConfig, SplitOptions) {
    // Each call replaces what the vector held, so one vector serves all of them.
    std::vector<std::string> out;
    // Each character of the delimiter string splits by itself: CR and LF in a row enclose an empty
    // piece, and the two final LFs leave two more. The first flag trims blanks, which turns " b "
    // into "b".
    sp::split_str("a\r\n b \n\n", out, "\r\n", true, false, false, false, false, false, nullptr, 0);
    EXPECT_EQ((std::vector<std::string>{"a", "", "b", "", ""}), out);
    // The second flag drops empty pieces.
    sp::split_str("a,,b", out, ",", true, true, false, false, false, false, nullptr, 0);
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), out);
    // The third flag protects delimiters inside quotes and the fourth removes the quotes. The next
    // call leaves the fourth off, and the same piece keeps them.
    sp::split_str("'x,y',z", out, ",", true, false, true, true, false, false, nullptr, 0);
    EXPECT_EQ((std::vector<std::string>{"x,y", "z"}), out);
    sp::split_str("'x,y',z", out, ",", true, false, true, false, false, false, nullptr, 0);
    EXPECT_EQ((std::vector<std::string>{"'x,y'", "z"}), out);
    // a closing quote needs a delimiter after it
    sp::split_str("'a'b,c',d", out, ",", false, false, true, true, false, true, nullptr, 0);
    // The quote after a is followed by b and so stays part of the text; the one after c is
    // followed by a comma and closes the piece.
    EXPECT_EQ((std::vector<std::string>{"a'b,c", "d"}), out);
    // a two-byte character never matches a delimiter; 0xA1 0xA1 is a blank
    sp::split_str("\xA1\xA1x\xB0,y\xA1\xA1,z", out, ",", true, false, false, false, true, false, nullptr, 0);
    // 0xB0 and the comma after it form one two-byte character, so the first split comes only at
    // the comma before z. The 0xA1 pairs at both ends of the first piece are trimmed as blanks.
    EXPECT_EQ((std::vector<std::string>{"x\xB0,y", "z"}), out);
    char buf[4];
    // The buffer bounds each piece: 4 bytes hold 3 characters and the terminator, so abcdef
    // becomes abc. The rest of that piece is dropped and does not run into the next.
    sp::split_str("abcdef,g", out, ",", false, false, false, false, false, false, buf, sizeof buf);
    EXPECT_EQ((std::vector<std::string>{"abc", "g"}), out);
}

struct RangeCase {
    int nRefNum, nChiefBeam, aecFftSize;
    bool aecOn;
    int want;
};

// The table pins the edges on both sides: nRefNum may be 1 or 2, nChiefBeam -1 to 5. The length
// 512 passes with aec_on set while 0, 256 and 1024 fail, yet 1024 passes once aec_on is off, so
// the length is tied to that switch.
TEST(BaseConfig, CreationRefusesValuesThatSizeBuffersOutOfRange) {
    const RangeCase cases[] = {
        {2, -1, 512, true, CAE_SUCCESS},  {1, 5, 512, true, CAE_SUCCESS},    {0, -1, 512, true, CAE_ERR_INIT},
        {3, -1, 512, true, CAE_ERR_INIT}, {-1, -1, 512, true, CAE_ERR_INIT}, {2, -2, 512, true, CAE_ERR_INIT},
        {2, 6, 512, true, CAE_ERR_INIT},  {2, -1, 256, true, CAE_ERR_INIT},  {2, -1, 1024, true, CAE_ERR_INIT},
        {2, -1, 0, true, CAE_ERR_INIT},   {2, -1, 1024, false, CAE_SUCCESS},
    };
    for (const RangeCase &c : cases) {
        CAE_Config cae;
        AEC_Config aec;
        cae.nRefNum = c.nRefNum;
        cae.nChiefBeam = c.nChiefBeam;
        aec.aec_fft_size = c.aecFftSize;
        aec.aec_on = c.aecOn;
        EXPECT_EQ(c.want, CAECheckConfig(&cae, &aec))
            << c.nRefNum << " " << c.nChiefBeam << " " << c.aecFftSize << " " << c.aecOn;
    }
    CAE_Config cae;
    AEC_Config aec;
    // A null record has its own error code, so a caller can tell it from a value out of range.
    EXPECT_EQ(CAE_ERR_INVALID_PARAM, CAECheckConfig(nullptr, &aec));
    EXPECT_EQ(CAE_ERR_INVALID_PARAM, CAECheckConfig(&cae, nullptr));
    // the parsed defaults pass
    Records r;
    r.Read("");
    EXPECT_EQ(CAE_SUCCESS, CAECheckConfig(&r.cae, &r.aec));
}

}  // namespace
