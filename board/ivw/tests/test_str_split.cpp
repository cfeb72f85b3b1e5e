// The resource text splitters and the full-width converter.
#include <gtest/gtest.h>

#include "ivw_str_split.h"

namespace {

typedef std::vector<std::string> Pieces;

TEST(Split, Pieces) {
    const struct {
        std::string text;
        const char* delimiters;
        int limit;
        Pieces gbk;   // split_full_str
        Pieces utf8;  // split_full_strutf8 (whole text)
    } cases[] = {
        {"a;;b;", ";", -1, {"a", "b"}, {"a", "b"}},
        {";;", ";", -1, {}, {}},
        {"x\x95\x7Cy|z", "|", -1, {"x\x95|y", "z"}, {"x\x95", "y", "z"}},  // GBK pair ending in '|'
        {"derid;nCM:600", ";", -1, {"derid", "nCM:600"}, {"derid", "nCM:600"}},
        {std::string("a;b\0", 4), ";", -1, {"a", "b"}, {"a", "b"}},  // a counted NUL ends the last piece
        {std::string("a\0b", 3), ";", -1, {"a", "b"}, {"a", "b"}},   // NUL inside is a delimiter too
        {"a\r\nb\nc", "\n\r", -1, {"a", "b", "c"}, {"a", "b", "c"}},
        {"ab;cd", ";", 4, {"ab", "c"}, {"ab", "cd"}},                         // scan limit
        {"a;\x95", ";", -1, {"a", "\x95"}, {"a", "\x95"}},                    // lead byte last
        {std::string("\x95\0;b", 4), ";", -1, {"\x95", "b"}, {"\x95", "b"}},  // a lead byte before NUL is single
    };
    for (const auto& c : cases) {
        Pieces gbk = {"kept"};
        EXPECT_EQ(spIvw::split_full_str(c.text, gbk, c.delimiters, c.limit), 0);
        Pieces expect = {"kept"};  // the list is appended to, not emptied
        expect.insert(expect.end(), c.gbk.begin(), c.gbk.end());
        EXPECT_EQ(gbk, expect) << c.text;
        Pieces utf8;
        EXPECT_EQ(spIvw::split_full_strutf8(c.text, utf8, c.delimiters), 0);
        EXPECT_EQ(utf8, c.utf8) << c.text;
    }
}

TEST(FullWidth, FoldsToAscii) {
    const struct {
        std::string gbk;
        std::string ascii;
    } cases[] = {
        {"\xA3\xC1\xA3\xE2\xA3\xB0\xA3\xB9", "Ab09"},
        {"\xA1\xA1", " "},
        {"a\xA1\xA4"
         "b",
         "ab"},                                    // the middle dot is dropped
        {"\xB0\xA1\xD6\xD0", "\xB0\xA1\xD6\xD0"},  // GB2312 characters stay
        {"\x81\xA3\xC1",
         "\x81"
         "A"},  // 0x81-0xA0 is copied alone
        {"\xA2\xA3\xB1",
         "\xA2"
         "1"},
        {"\xA1\xB0", "\xA1\xB0"},  // 0xA1 with another byte: copied alone, then the next
        {"ab\xA3", "ab\xA3"},      // a lead byte last is copied alone
        {"\xB0", "\xB0"},
        {"\xA1", "\xA1"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string out = "old";
        spIvw::quanjiao_to_banjiao(c.gbk, out);
        EXPECT_EQ(out, c.ascii) << c.gbk;
    }
}

}  // namespace
