// The ini reader and its text utilities: section headers, duplicate keys, value splitting and
// quoting, the typed getters and the whole-text conversion rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "ivw_ini_section.h"
#include "ivw_test_util.h"

namespace {

using ivw_test::TempDirTest;
using ivw_test::write_file;

class IniReader : public TempDirTest {
protected:
    spIvw::ini_section_t read(const std::string& text, const char* section = "ivw") {
        write_file("t.cfg", text);
        spIvw::ini_section_t ini;
        EXPECT_EQ(ini.open("t.cfg", section), 0);
        return ini;
    }
};

struct TextCase {
    const char* file;
    const char* key;
    bool present;
    const char* value;
};

TEST_F(IniReader, SectionsKeysAndValues) {
    const TextCase cases[] = {
        {"[IVW]\nk=1\n", "k", true, "1"},                        // header in another case opens the section
        {"[ ivw ]\nk=1\n", "k", false, ""},                      // blanks inside the brackets do not
        {"[[ivw]]\nk=1\n", "k", true, "1"},                      // every bracket is trimmed
        {"k=1\n[ivw]\nj=2\n", "k", false, ""},                   // a key before any header
        {"[ivw]\nk=1\nK=2\n", "K", true, "1"},                   // the first of two equal keys counts
        {"[ivw]\nk=a=b\n", "k", true, "a=b"},                    // later '=' belong to the value
        {"[ivw]\n  name  =  value  \n", "NAME", true, "value"},  // blanks around name, '=' and value
        {"[ivw]\n\tk\t=\tv\r\n", "k", true, "v"},                // tabs and CR are control characters
        {"[ivw]\nk=\"v\"\n", "k", true, "v"},                    // quotes stripped
        {"[ivw]\nk='v'\n", "k", true, "v"},
        {"[ivw]\nk=\"'v'\"\n", "k", true, "'v'"},                  // once
        {"[ivw]\nk=\"v\n", "k", true, "\"v"},                      // a leading quote alone stays
        {"[ivw]\nk=\"\n", "k", true, ""},                          // a single quote character
        {"[ivw]\nk=a;b#c\n", "k", true, "a;b#c"},                  // no comments after a value
        {"[ivw]\n;k=1\n#k=2\nk=3\n", "k", true, "3"},              // comment lines
        {"[ivw]\nk=1\n[fea]\nj=2\n[ivw]\nj=3\n", "j", true, "3"},  // a section opened twice
        {"[ivw]\nk\n", "k", true, ""},                             // no '=': present, empty
        {"[ivw]\nk=\xA1\xA1v\xA1\xA1\n", "k", true, "v"},          // full-width spaces
        {"[ivw]\nk=1", "k", true, "1"},                            // last line without newline
    };
    for (const TextCase& c : cases) {
        spIvw::ini_section_t ini = read(c.file);
        const spIvw::attr_val_t<char>* e = ini.find(c.key);
        EXPECT_EQ(e != nullptr, c.present) << c.file;
        if (e != nullptr && c.present) {
            EXPECT_EQ(e->value, c.value) << c.file;
        }
    }
}

TEST_F(IniReader, TypedGetters) {
    spIvw::ini_section_t ini = read("[ivw]\nempty=\nabc=abc\nt=true\nT=True\nbig=1e39\nf=0.5\nneg=-7\nb1=+1\nb0=-0\n");
    int i = 42;
    EXPECT_EQ(ini.get_int_value("missing", i), -1);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(ini.get_int_value("empty", i), 0);  // present but empty: the default stays
    EXPECT_EQ(i, 42);
    EXPECT_EQ(ini.get_int_value("abc", i), 0);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(ini.get_int_value("neg", i), 0);
    EXPECT_EQ(i, -7);

    bool b = false;
    EXPECT_EQ(ini.get_bool_value("t", b), 0);  // "t" also matches "T" later, but the first counts
    EXPECT_TRUE(b);
    spIvw::ini_section_t upper = read("[ivw]\nT=True\n");
    b = true;
    EXPECT_EQ(upper.get_bool_value("t", b), 0);
    EXPECT_FALSE(b);
    EXPECT_EQ(ini.get_bool_value("b1", b), 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(ini.get_bool_value("b0", b), 0);
    EXPECT_FALSE(b);

    float f = 3;
    EXPECT_EQ(ini.get_float_value("f", f), 0);
    EXPECT_EQ(f, 0.5f);
    // The getter reads a double and narrows it; strtoT<float> refuses what a float cannot hold.
    EXPECT_EQ(ini.get_float_value("big", f), 0);
    EXPECT_TRUE(std::isinf(f));
    EXPECT_EQ(spIvw::strtoT<float>("1e39"), 0.0f);
}

TEST_F(IniReader, UnreadableFileGivesNoEntriesAndBaseIsTried) {
    spIvw::ini_section_t none;
    EXPECT_EQ(none.open("nope.cfg", "ivw"), 0);
    EXPECT_TRUE(none.entries().empty());

    ASSERT_EQ(mkdir("base", 0755), 0);
    write_file("base/t.cfg", "[ivw]\nk=1\n");
    spIvw::ini_section_t based;
    EXPECT_EQ(based.open("t.cfg", "ivw", "base"), 0);
    ASSERT_NE(based.find("k"), nullptr);
    spIvw::ini_section_t absolute;
    absolute.open("/t.cfg", "ivw", "base");  // absolute paths are not looked up under base
    EXPECT_EQ(absolute.find("k"), nullptr);
    spIvw::ini_section_t null_path;
    EXPECT_EQ(null_path.open(nullptr, "ivw", "base"), 0);
    EXPECT_TRUE(null_path.entries().empty());
}

TEST(StrToT, WholeTextRules) {
    EXPECT_EQ(spIvw::strtoT<int>("42 "), 0);
    EXPECT_EQ(spIvw::strtoT<int>(" 42"), 0);
    EXPECT_EQ(spIvw::strtoT<int>("+42"), 42);
    EXPECT_EQ(spIvw::strtoT<int>("0x10"), 0);
    EXPECT_EQ(spIvw::strtoT<int>("1.5"), 0);
    EXPECT_EQ(spIvw::strtoT<int>("12a"), 0);
    EXPECT_EQ(spIvw::strtoT<int>("-"), 0);
    EXPECT_EQ(spIvw::strtoT<int>("-2147483648"), std::numeric_limits<int>::min());
    EXPECT_EQ(spIvw::strtoT<int>("2147483648"), 0);
    EXPECT_EQ(spIvw::strtoT<unsigned int>("-1"), 4294967295u);
    EXPECT_EQ(spIvw::strtoT<unsigned int>("4294967295"), 4294967295u);
    EXPECT_EQ(spIvw::strtoT<unsigned int>("4294967296"), 0u);
    EXPECT_EQ(spIvw::strtoT<short>("40000"), 0);
    EXPECT_EQ(spIvw::strtoT<short>("-32768"), -32768);
    EXPECT_EQ(spIvw::strtoT<short>("32767"), 32767);
    EXPECT_EQ(spIvw::strtoT<short>("-32769"), 0);
    EXPECT_EQ(spIvw::strtoT<short>("50005"), 0);
    EXPECT_EQ(spIvw::strtoT<short>("#50000"), 0);
    EXPECT_EQ(spIvw::strtoT<short>("99999999999"), 0);
    EXPECT_EQ(spIvw::strtoT<float>("1e"), 0.0f);
    EXPECT_EQ(spIvw::strtoT<float>("1e+"), 0.0f);
    EXPECT_EQ(spIvw::strtoT<float>("1E5"), 100000.0f);
    EXPECT_EQ(spIvw::strtoT<float>("-2.5e-1"), -0.25f);
    EXPECT_EQ(spIvw::strtoT<float>("1."), 1.0f);
    EXPECT_EQ(spIvw::strtoT<float>("-infinity"), -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isinf(spIvw::strtoT<float>("-INFINITY")));
    EXPECT_TRUE(std::isinf(spIvw::strtoT<float>("inf")));
    EXPECT_EQ(spIvw::strtoT<float>("Inf"), 0.0f);  // only the listed spellings
    EXPECT_TRUE(std::isnan(spIvw::strtoT<float>("nan(1)")));
    EXPECT_TRUE(std::isnan(spIvw::strtoT<float>("NAN")));
    EXPECT_EQ(spIvw::strtoT<float>("NaN"), 0.0f);
}

TEST(StrToT, TruthValues) {
    const char* valid_true[] = {"1", "+1", "true", "TRUE"};
    const char* valid_false[] = {"0", "+0", "-0", "false", "FALSE"};
    const char* invalid[] = {"True", "yes", "-1", "2", " 1", "1 ", "", "tRUE"};
    for (const char* t : valid_true) {
        bool b = false;
        EXPECT_TRUE(spIvw::text_to_bool(t, b)) << t;
        EXPECT_TRUE(b) << t;
    }
    for (const char* t : valid_false) {
        bool b = true;
        EXPECT_TRUE(spIvw::text_to_bool(t, b)) << t;
        EXPECT_FALSE(b) << t;
    }
    for (const char* t : invalid) {
        bool b = true;
        EXPECT_FALSE(spIvw::text_to_bool(t, b)) << t;
        EXPECT_FALSE(b) << t;
    }
}

TEST(TrimStr, GbkAware) {
    struct Case {
        std::string text;
        const char* set;
        std::string expect;
    } cases[] = {
        {"  \xA1\xA1 \xA1\xA1", " ", ""},
        {"\t a b \r\n", " ", "a b"},
        {"[ ivw ]", "[]", " ivw "},
        {"\x95|", "|", "\x95|"},                // the second byte of a pair is never compared with the set
        {"|a|\x95", "|", "a|\x95"},             // a lead byte at the very end is a single character
        {"a \xA1\xA1 b", " ", "a \xA1\xA1 b"},  // inside the text everything stays
        {" x ", "", " x "},                     // a blank goes only when the set holds it
        {"\"3.0\"", "\"", "3.0"},
    };
    for (Case& c : cases) {
        std::string t = c.text;
        EXPECT_EQ(spIvw::trim_str(t, c.set), static_cast<int>(c.expect.size())) << c.text;
        EXPECT_EQ(t, c.expect) << c.text;
    }
}

TEST_F(IniReader, PathsNormaliseAndJoin) {
    EXPECT_EQ(spIvw::normalize_path("a//b\\\\c", '/'), "a/b/c");
    EXPECT_EQ(spIvw::normalize_path("//host/x", '/'), "//host/x");
    EXPECT_EQ(spIvw::normalize_path("///a", '/'), "//a");
    EXPECT_EQ(spIvw::normalize_path("\\\\srv\\x", '/'), "srv/x");
    EXPECT_EQ(spIvw::normalize_path("a/b", '\\'), "a\\b");
    EXPECT_EQ(spIvw::normalize_path(nullptr, '/'), "");
    ASSERT_EQ(mkdir("d", 0755), 0);
    EXPECT_EQ(spIvw::normalize_path("d", '/'), "d/");  // an existing directory gets its separator
    EXPECT_EQ(spIvw::normalize_path("d//", '/'), "d/");

    EXPECT_EQ(spIvw::cat_path("dir", "/name", '/'), "dir/name");
    EXPECT_EQ(spIvw::cat_path("dir/", "name", '/'), "dir/name");
    EXPECT_EQ(spIvw::cat_path("d", "name", '/'), "d/name");
    EXPECT_EQ(spIvw::cat_path("", "name", '/'), "name");
    EXPECT_EQ(spIvw::cat_path("dir", nullptr, '/'), "dir");
    EXPECT_EQ(spIvw::cat_path("a", "\\b", '\\'), "a\\b");
    EXPECT_EQ(spIvw::cat_path(std::string(200, 'a').c_str(), std::string(60, 'b').c_str(), '/').size(), 261u);
    EXPECT_EQ(spIvw::cat_path(std::string(200, 'a').c_str(), std::string(61, 'b').c_str(), '/'), "");
}

}  // namespace
