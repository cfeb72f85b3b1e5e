// Reader of the SDK's ini text ("rzt.cfg" or the same text from the application): sections of
// key = value entries. Read-only and silent: lines that fit no pattern are skipped, lookups answer
// the caller's default. A plain value without locks; several threads may read once parsing is over.
#pragma once

#include <map>
#include <string>

#include "file_util.h"

struct IniEntry {
    IniEntry();
    std::string getValue() const { return value; }

    std::string key;    // trimmed; never empty once stored
    std::string value;  // trimmed; never empty once stored
};

struct IniSection {
    // With overwrite: stores the entry, replacing one of the same key, and returns true. Without:
    // false and nothing changed when the key exists.
    bool setEntry(const IniEntry& entry, bool overwrite);
    // The default when the key is empty or absent.
    std::string getValue(const std::string& key, const std::string& defaultValue) const;
    // In byte-wise key order.
    const std::map<std::string, IniEntry>& getEntries() const { return entries; }

    std::string name;
    std::map<std::string, IniEntry> entries;
};

enum class IniLineKind { Comment = 0, Blank = 1, Section = 2, Entry = 3, Invalid = 4 };

class IniReader {
public:
    IniReader();

    // False only for the empty text. A section named again, here or by an earlier parse, is
    // replaced as a whole.
    bool parseText(const std::string& text);
    // False when the file does not exist, cannot be read, is empty, is not a regular file or is larger
    // than FileUtil::MAX_TEXT_FILE_BYTES; status, when given, says which.
    bool loadFile(const std::string& path, FileUtil::ReadStatus* status = nullptr);

    std::string getValue(const std::string& section, const std::string& key, const std::string& defaultValue) const;
    // The default for a missing or empty value; otherwise its decimal value ("12abc" is 12, "abc" 0).
    int getInt(const std::string& section, const std::string& key, int defaultValue) const;
    long getLong(const std::string& section, const std::string& key, long defaultValue) const;
    // A copy; a section without name and entries when it does not exist.
    IniSection getSection(const std::string& section) const;

    // The steps of parseText.
    static IniLineKind classifyLine(const std::string& line);
    static bool parseSectionName(const std::string& line, std::string& name);
    static bool parseEntry(const std::string& line, IniEntry& entry);

private:
    std::map<std::string, IniSection> sections;
};
