/*
 * Holds IniReader and the FileUtil readers to tables of input and expected result. Texts are
 * parsed and then looked up by section and key, while classifyLine is also tested alone, on chosen
 * lines and against the regular expressions of referenceLineKind on random short ones. Very long
 * lines are checked without that reference, because its regex engine recurses. The file tests
 * build regular files, links, a FIFO and a folder under a TempDir and compare the status that each
 * reader reports. A reader keeps sections from one parse to the next, so most tests take a new one
 * for each input.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "file_util.h"
#include "ini_grammar_reference.h"
#include "ini_reader.h"
#include "string_util.h"
#include "temp_dir.h"

namespace {

using Entries = std::map<std::string, std::string>;

// Flattens one section into a plain map that a table can state literally, checking on the way that
// each entry is filed under its own key. An absent section gives an empty map, so an expected {}
// cannot tell a missing section from an empty one.
Entries entriesOf(const IniReader& reader, const std::string& section) {
    Entries out;
    // The section is kept in a local so that it outlives the loop over its entries.
    const IniSection copy = reader.getSection(section);
    for (const auto& entry : copy.getEntries()) {
        EXPECT_EQ(entry.first, entry.second.key);
        out[entry.first] = entry.second.getValue();
    }
    return out;
}

// A line that fits no kind is skipped without failing the parse. An unusable header is such a
// line, so the current section stays open: after "[b c]" the entry y=2 still lands in a. A valid
// header that repeats a name starts that section afresh, so the second [a] holds only z.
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
        // A reader shared between cases would still hold sections of earlier ones, and most of the
        // cases use the name s.
        IniReader reader;
        EXPECT_TRUE(reader.parseText(c.text));
        for (const auto& section : c.sections) {
            SCOPED_TRACE(section.first);
            EXPECT_EQ(entriesOf(reader, section.first), section.second);
        }
    }
}

// The line is trimmed before it is judged, which makes "  #[a]" a comment. Section names take word
// characters only, so "[a-b]" is invalid, while a key may contain '-' and '.' after its first
// character. An entry needs at least one character of value, hence "k=" is invalid.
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
    // Empty text is a failed parse, but text that holds only a comment succeeds: the result does
    // not say whether an entry was found.
    EXPECT_FALSE(reader.parseText(""));
    EXPECT_TRUE(reader.parseText("# only a comment\n"));
    EXPECT_EQ(reader.getSection("s").name, "");
    ASSERT_TRUE(reader.parseText("[s]\nn = 12abc\nw = abc\nbig = 99999999999\nt = text\n"));
    // Numbers are read from the leading digits, so "12abc" is 12 and "abc" is 0. The default
    // answers only for a missing key, not for text that is no number.
    EXPECT_EQ(reader.getInt("s", "n", -1), 12);
    EXPECT_EQ(reader.getInt("s", "w", -1), 0);
    EXPECT_EQ(reader.getInt("s", "missing", -1), -1);
    // The value does not fit in 32 bits, so this lookup has to go through a wider type than
    // getInt.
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
    // The flag permits replacing. Without it a second entry with the same key is refused and the
    // first value stays, as the false result and the "1" below show.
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
    // An empty file fails to load just as empty text fails to parse.
    EXPECT_FALSE(reader.loadFile(dir.write("empty.cfg", "")));
    EXPECT_TRUE(reader.loadFile(dir.write("rzt.cfg", "[logger]\nxelu-level = 2\n")));
    EXPECT_EQ(reader.getInt("logger", "xelu-level", 4), 2);

    // Binary junk, stray brackets and NUL bytes: parsed without a crash, nothing usable kept.
    static const char kJunk[] = "[\0]\n]][[\n[a\n\xff\xfe=\x01\n=\n[[x]]\n";
    IniReader junk;
    // The explicit length carries the embedded NUL bytes into the string; built from the pointer
    // alone, it would end after the first "[". The -1 leaves out the literal's own terminator.
    EXPECT_TRUE(junk.parseText(std::string(kJunk, sizeof(kJunk) - 1)));
    // "[[x]]" must not open a section x, because the character after the first bracket is not a
    // word character.
    EXPECT_EQ(junk.getSection("x").name, "");
}

TEST(IniReader, LineKindsAgreeWithTheGrammarsRegularExpressions) {
    static const char kAlphabet[] = "aZ0_-.=[]# \t\v\f\r\n:\xC3\xA9\x7F";
    // The fixed seed makes a failing line come up again on the next run.
    std::mt19937 random(20261213);
    // Both bounds are inclusive and sizeof counts the terminating NUL, so the last usable index is
    // sizeof - 2.
    std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
    // Ten characters at most keep the reference's regex recursion shallow, and length 0 brings in
    // the empty line.
    std::uniform_int_distribution<int> length(0, 10);
    for (int i = 0; i < 200000; ++i) {
        std::string line;
        for (int n = length(random); n > 0; --n) {
            line += kAlphabet[pick(random)];
        }
        ASSERT_EQ(IniReader::classifyLine(line), referenceLineKind(line)) << "line \"" << line << "\"";
    }
}

TEST(IniReader, LongLinesOfEveryKindParse) {
    // Far beyond the length at which a recursing matcher ran off the stack.
    const std::string longText(1 << 20, 'x');
    IniReader reader;
    // One text puts a megabyte into each place where the grammar repeats: a value, a key, a
    // section name, a comment and a run of blanks.
    ASSERT_TRUE(reader.parseText("[xelu]\nca_path = " + longText + "\n" + longText + " = v\n[" + longText +
                                 "]\nk = v\n# " + longText + "\n" + std::string(1 << 20, ' ') + "\n"));
    EXPECT_EQ(reader.getValue("xelu", "ca_path", ""), longText);
    EXPECT_EQ(reader.getValue("xelu", longText, ""), "v");
    EXPECT_EQ(reader.getValue(longText, "k", ""), "v");
    // The two invalid forms fail only at the end of the line, after the whole key or name has been
    // scanned: one lacks a value, the other the closing bracket.
    EXPECT_EQ(IniReader::classifyLine(longText + "="), IniLineKind::Invalid);
    EXPECT_EQ(IniReader::classifyLine("[" + longText), IniLineKind::Invalid);
}

TEST(IniReader, AByteOrderMarkIsSkipped) {
    const std::string bom = "\xEF\xBB\xBF";
    IniReader reader;
    // If the mark stayed on the first line, "[xelu]" would not be recognised as a header and
    // result_timeout would have no section to go to.
    ASSERT_TRUE(reader.parseText(bom + "[xelu]\r\nresult_timeout = 7000\r\n[logger]\r\nxelu-level = 1\r\n"));
    EXPECT_EQ(reader.getInt("xelu", "result_timeout", 0), 7000);
    EXPECT_EQ(reader.getInt("logger", "xelu-level", 4), 1);
    // Only at the very start: elsewhere the bytes are the line's own, and a key cannot hold them.
    IniReader inner;
    ASSERT_TRUE(inner.parseText("[s]\n" + bom + "k = v\nok = 1\n"));
    EXPECT_EQ(entriesOf(inner, "s"), (Entries{{"ok", "1"}}));
    TempDir dir;
    IniReader file;
    ASSERT_TRUE(file.loadFile(dir.write("rzt.cfg", bom + "[xelu]\nk = v\n")));
    EXPECT_EQ(file.getValue("xelu", "k", ""), "v");
}

// What the readers of configuration, cache and model files meet on disk: only regular files within
// the limit are read; a FIFO or a device is refused at once instead of blocking or running without end.
TEST(FileUtil, ReadersTakeRegularFilesWithinTheirLimitOnly) {
    TempDir dir;
    // Opening a FIFO for reading normally waits for a writer. None ever comes here, so a reader
    // that did not refuse it would hang the test.
    const std::string fifo = dir.path() + "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = dir.path() + "zero";
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    const std::string random = dir.path() + "urandom";
    ASSERT_EQ(symlink("/dev/urandom", random.c_str()), 0);
    ASSERT_EQ(mkdir((dir.path() + "folder").c_str(), 0700), 0);
    const std::string good = dir.write("good.cfg", "[s]\nk = v\n");
    const std::string linkToGood = dir.path() + "link.cfg";
    // Links are followed and the target decides: this one is read, while the links to devices
    // above are refused.
    ASSERT_EQ(symlink(good.c_str(), linkToGood.c_str()), 0);
    const std::string big = dir.write("big.cfg", "[s]\nk = v\n" + std::string(FileUtil::MAX_TEXT_FILE_BYTES, '#'));
    // "[s]\nk = v\n#" is 11 bytes, so the file is exactly MAX_TEXT_FILE_BYTES long and still
    // allowed. The file before it exceeds the limit by 10 bytes.
    const std::string atLimit =
        dir.write("limit.cfg", "[s]\nk = v\n#" + std::string(FileUtil::MAX_TEXT_FILE_BYTES - 11, '#'));

    struct Case {
        std::string path;
        FileUtil::ReadStatus status;
    };
    const Case cases[] = {
        {good, FileUtil::ReadStatus::Ok},           {linkToGood, FileUtil::ReadStatus::Ok},
        {atLimit, FileUtil::ReadStatus::Ok},        {dir.path() + "missing.cfg", FileUtil::ReadStatus::Missing},
        {fifo, FileUtil::ReadStatus::NotRegular},   {zero, FileUtil::ReadStatus::NotRegular},
        {random, FileUtil::ReadStatus::NotRegular}, {dir.path() + "folder", FileUtil::ReadStatus::NotRegular},
        {big, FileUtil::ReadStatus::TooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Starting from old content shows that a failed read also clears the output.
        std::string text = "left over";
        EXPECT_EQ(FileUtil::readRegularFile(c.path, FileUtil::MAX_TEXT_FILE_BYTES, text), c.status);
        const bool ok = c.status == FileUtil::ReadStatus::Ok;
        EXPECT_EQ(text.empty(), !ok);
        EXPECT_EQ(FileUtil::readTextFile(c.path).empty(), !ok);
        FileUtil::ReadStatus status = FileUtil::ReadStatus::Ok;
        xelu::Buffer* buffer = FileUtil::readResource(c.path, &status);
        // readResource has a larger limit, so the file that is too large as text still loads as a
        // resource.
        EXPECT_EQ(buffer != nullptr, ok || c.status == FileUtil::ReadStatus::TooLarge);
        if (buffer != nullptr) {
            // The caller owns the returned buffer and has to release it; on failure there is none.
            buffer->release(0);
        } else {
            EXPECT_EQ(status, c.status);
        }
        // The "fo|path|n|n" form asks for a part of a file, and it has to refuse the same paths as
        // a whole read does.
        xelu::Buffer* slice = FileUtil::readResource("fo|" + c.path + "|0|4", &status);
        EXPECT_EQ(slice != nullptr, ok || c.status == FileUtil::ReadStatus::TooLarge);
        if (slice != nullptr) {
            slice->release(0);
        }

        IniReader reader;
        // No case expects Unreadable, so a loadFile that left the status untouched would be
        // noticed.
        status = FileUtil::ReadStatus::Unreadable;
        EXPECT_EQ(reader.loadFile(c.path, &status), ok);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(reader.getValue("s", "k", ""), ok ? "v" : "");
    }
    // A model file is a resource: its own, larger limit.
    const std::string model = dir.write("model.bin", "");
    // Extending the empty file by truncate gives it a size one byte over the limit without writing
    // that much data.
    ASSERT_EQ(truncate(model.c_str(), static_cast<off_t>(FileUtil::MAX_RESOURCE_BYTES + 1)), 0);
    FileUtil::ReadStatus status = FileUtil::ReadStatus::Ok;
    EXPECT_EQ(FileUtil::readResource(model, &status), nullptr);
    EXPECT_EQ(status, FileUtil::ReadStatus::TooLarge);
    EXPECT_EQ(FileUtil::readResource("fo|" + fifo + "|0|4", &status), nullptr);
    EXPECT_EQ(status, FileUtil::ReadStatus::NotRegular);
    // A part of the same oversized file can be read, though the whole was refused. The last number
    // is the length, which is why size() is 16.
    xelu::Buffer* slice = FileUtil::readResource("fo|" + model + "|8|16", &status);
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->size(), 16u);
    slice->release(0);
}

}  // namespace
