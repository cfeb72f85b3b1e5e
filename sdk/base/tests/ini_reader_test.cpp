#include <map>
#include <string>

#include <gtest/gtest.h>

#include "ini_reader.h"
#include "temp_dir.h"

namespace {

using Entries = std::map<std::string, std::string>;

Entries entriesOf(const IniReader& reader, const std::string& section) {
    Entries out;
    const IniSection copy = reader.getSection(section);
    for (const auto& entry : copy.getEntries()) {
        EXPECT_EQ(entry.first, entry.second.key);
        out[entry.first] = entry.second.getValue();
    }
    return out;
}

TEST(IniReader, TextsAndTheSectionsTheyGive) {
    struct Case {
        const char* what;
        std::string text;
        std::map<std::string, Entries> sections;  // only these are checked
    };
    const Case cases[] = {
        {"entries, blanks, indented comment, later key wins",
         "[net]\nkey1 = a b c\nkey2=x\n   # comment\n\nkey1 = z\n",
         {{"net", {{"key1", "z"}, {"key2", "x"}}}}},
        {"entry before any header", "k=v\n[s]\nx=1\n", {{"s", {{"x", "1"}}}}},
        {"unusable header: its entries go to the block before",
         "[a]\nx=1\n[b c]\ny=2\n[ d]\nz=3\n",
         {{"a", {{"x", "1"}, {"y", "2"}, {"z", "3"}}}, {"b c", {}}}},
        {"repeated section replaces the earlier one",
         "[a]\nx = 1\n[b]\ny = 2\n[a]\nz = 3\n",
         {{"a", {{"z", "3"}}}, {"b", {{"y", "2"}}}}},
        {"value keeps inner equals and blanks", "[s]\nk = v = w\n", {{"s", {{"k", "v = w"}}}}},
        {"empty values and bad keys ignored",
         "[s]\nk=\nk2 =   \n-x = 1\na:b = 2\nk y = 3\na.b-c_d = 1\n",
         {{"s", {{"a.b-c_d", "1"}}}}},
        {"CRLF line ends", "[s]\r\nk = v\r\nk2=w\r\n", {{"s", {{"k", "v"}, {"k2", "w"}}}}},
        {"no final line feed", "[s]\nk=v", {{"s", {{"k", "v"}}}}},
        {"##end## is only a comment", "[s]\na=1\n##end##\nb=2\n", {{"s", {{"a", "1"}, {"b", "2"}}}}},
        {"no inline comments", "[s]\nk = v # not a comment\n", {{"s", {{"k", "v # not a comment"}}}}},
        {"text after a header", "[s] trailing words\nk=v\n", {{"s", {{"k", "v"}}}}},
        {"non-ASCII key", "[s]\nk\xC3\xA9=v\nok=1\n", {{"s", {{"ok", "1"}}}}},
        {"header that is a comment", "[s]\n  #[t]\nk=v\n", {{"s", {{"k", "v"}}}, {"t", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IniReader reader;
        EXPECT_TRUE(reader.parseText(c.text));
        for (const auto& section : c.sections) {
            SCOPED_TRACE(section.first);
            EXPECT_EQ(entriesOf(reader, section.first), section.second);
        }
    }
}

TEST(IniReader, LineKinds) {
    struct Case {
        const char* line;
        IniLineKind kind;
    };
    const Case cases[] = {
        {"# x", IniLineKind::Comment},   {"  #[a]", IniLineKind::Comment},   {"", IniLineKind::Blank},
        {" \t\r", IniLineKind::Blank},   {"[a_1]", IniLineKind::Section},    {"[a] x", IniLineKind::Section},
        {"[a-b]", IniLineKind::Invalid}, {"[ a]", IniLineKind::Invalid},     {"[]", IniLineKind::Invalid},
        {"k=v", IniLineKind::Entry},     {"_k.x-y = v", IniLineKind::Entry}, {"k=", IniLineKind::Invalid},
        {"=v", IniLineKind::Invalid},    {"k", IniLineKind::Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(IniReader::classifyLine(c.line), c.kind);
    }
}

TEST(IniReader, LookupsAnswerDefaults) {
    IniReader reader;
    EXPECT_FALSE(reader.parseText(""));
    EXPECT_TRUE(reader.parseText("# only a comment\n"));
    EXPECT_EQ(reader.getSection("s").name, "");
    ASSERT_TRUE(reader.parseText("[s]\nn = 12abc\nw = abc\nbig = 99999999999\nt = text\n"));
    EXPECT_EQ(reader.getInt("s", "n", -1), 12);
    EXPECT_EQ(reader.getInt("s", "w", -1), 0);
    EXPECT_EQ(reader.getInt("s", "missing", -1), -1);
    EXPECT_EQ(reader.getLong("s", "big", -1), 99999999999L);
    EXPECT_EQ(reader.getValue("s", "t", "d"), "text");
    EXPECT_EQ(reader.getValue("s", "", "d"), "d");
    EXPECT_EQ(reader.getValue("none", "t", "d"), "d");
    const IniSection missing = reader.getSection("none");
    EXPECT_EQ(missing.name, "");
    EXPECT_TRUE(missing.getEntries().empty());

    // A later parse replaces the sections it names and keeps the others.
    ASSERT_TRUE(reader.parseText("[u]\nk=1\n"));
    EXPECT_EQ(reader.getValue("s", "t", "d"), "text");
    EXPECT_EQ(reader.getInt("u", "k", 0), 1);

    IniSection section;
    IniEntry entry;
    entry.key = "k";
    entry.value = "1";
    EXPECT_TRUE(section.setEntry(entry, false));
    entry.value = "2";
    EXPECT_FALSE(section.setEntry(entry, false));
    EXPECT_EQ(section.getValue("k", ""), "1");
    EXPECT_TRUE(section.setEntry(entry, true));
    EXPECT_EQ(section.getValue("k", ""), "2");
}

TEST(IniReader, LoadFileAndMalformedText) {
    TempDir dir;
    IniReader reader;
    EXPECT_FALSE(reader.loadFile(dir.path() + "missing.cfg"));
    EXPECT_FALSE(reader.loadFile(dir.write("empty.cfg", "")));
    EXPECT_TRUE(reader.loadFile(dir.write("rzt.cfg", "[logger]\nxelu-level = 2\n")));
    EXPECT_EQ(reader.getInt("logger", "xelu-level", 4), 2);

    // Binary junk, stray brackets and NUL bytes: parsed without a crash, nothing usable kept.
    static const char kJunk[] = "[\0]\n]][[\n[a\n\xff\xfe=\x01\n=\n[[x]]\n";
    IniReader junk;
    EXPECT_TRUE(junk.parseText(std::string(kJunk, sizeof(kJunk) - 1)));
    EXPECT_EQ(junk.getSection("x").name, "");
}

}  // namespace
