#include "ini_reader.h"

#include "file_util.h"
#include "string_util.h"

namespace {

const std::string kByteOrderMark = "\xEF\xBB\xBF";

// The line grammar is scanned by hand, once over the line: a backtracking regular-expression engine
// recurses per repeated character, and a long enough value (a CA path, a key table) ran it off the
// stack. The scanner accepts exactly the lines the patterns "^\[(\w)+\]" and
// "^(\w)[-_\w.]*(\s)*=(\s)*(.)+" match: ASCII word characters, PCRE's white space, "." any byte but
// a line feed.
bool isWordChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// "[", one or more word characters, "]"; anything may follow.
bool isSectionLine(const std::string& line) {
    if (line.empty() || line[0] != '[') {
        return false;
    }
    std::string::size_type i = 1;
    while (i < line.size() && isWordChar(static_cast<unsigned char>(line[i]))) {
        ++i;
    }
    return i > 1 && i < line.size() && line[i] == ']';
}

// A word character, key characters, blanks, "=", and after it at least one byte that is not a line
// feed (blanks before it included: they may stand for the value as well).
bool isEntryLine(const std::string& line) {
    if (line.empty() || !isWordChar(static_cast<unsigned char>(line[0]))) {
        return false;
    }
    std::string::size_type i = 1;
    while (i < line.size()) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (!isWordChar(c) && c != '-' && c != '.') {
            break;
        }
        ++i;
    }
    while (i < line.size() && isSpace(static_cast<unsigned char>(line[i]))) {
        ++i;
    }
    if (i >= line.size() || line[i] != '=') {
        return false;
    }
    ++i;
    while (i < line.size() && line[i] == '\n') {
        ++i;
    }
    return i < line.size();
}

}  // namespace

IniEntry::IniEntry() = default;

bool IniSection::setEntry(const IniEntry& entry, bool overwrite) {
    if (!overwrite && entries.count(entry.key) != 0) {
        return false;
    }
    entries[entry.key] = entry;
    return true;
}

std::string IniSection::getValue(const std::string& key, const std::string& defaultValue) const {
    if (key.empty()) {
        return defaultValue;
    }
    auto it = entries.find(key);
    return it != entries.end() ? it->second.value : defaultValue;
}

IniReader::IniReader() = default;

IniLineKind IniReader::classifyLine(const std::string& line) {
    const std::string trimmed = StringUtil::trim(line);
    if (StringUtil::startsWith(trimmed, "#")) {
        return IniLineKind::Comment;
    }
    // Trimming leaves no white space at either end, so only the empty line is blank.
    if (trimmed.empty()) {
        return IniLineKind::Blank;
    }
    if (isSectionLine(trimmed)) {
        return IniLineKind::Section;
    }
    if (isEntryLine(trimmed)) {
        return IniLineKind::Entry;
    }
    return IniLineKind::Invalid;
}

bool IniReader::parseSectionName(const std::string& line, std::string& name) {
    if (line.empty()) {
        return false;
    }
    const std::string::size_type open = line.find('[');
    const std::string::size_type close = line.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    name = StringUtil::trim(line.substr(open + 1, close - open - 1));
    return true;
}

bool IniReader::parseEntry(const std::string& line, IniEntry& entry) {
    if (line.empty()) {
        return false;
    }
    const std::string trimmed = StringUtil::trim(line);
    const std::string::size_type equals = trimmed.find('=');
    if (equals == std::string::npos) {
        return false;
    }
    entry.key = StringUtil::trim(trimmed.substr(0, equals));
    entry.value = StringUtil::trim(trimmed.substr(equals + 1));
    return true;
}

bool IniReader::parseText(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    bool haveSection = false;
    IniSection current;
    auto store = [this, &current]() { sections[current.name] = current; };
    // Editors that save UTF-8 may put a byte-order mark first; left in, it made the first header an
    // invalid line and hid the whole first section.
    std::string::size_type lineStart = StringUtil::startsWith(text, kByteOrderMark) ? kByteOrderMark.size() : 0;
    while (true) {
        const std::string::size_type lineEnd = text.find('\n', lineStart);
        const std::string line =
            text.substr(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
        switch (classifyLine(line)) {
        case IniLineKind::Section:
            if (haveSection) {
                store();
            }
            current = IniSection();
            haveSection = parseSectionName(line, current.name);
            break;
        case IniLineKind::Entry:
            if (haveSection) {
                IniEntry entry;
                if (parseEntry(line, entry)) {
                    current.setEntry(entry, true);
                }
            }
            break;
        default: break;
        }
        if (lineEnd == std::string::npos) {
            break;
        }
        lineStart = lineEnd + 1;
    }
    if (haveSection) {
        store();
    }
    return true;
}

bool IniReader::loadFile(const std::string& path, FileUtil::ReadStatus* status) {
    std::string text;
    const FileUtil::ReadStatus read = FileUtil::readRegularFile(path, FileUtil::MAX_TEXT_FILE_BYTES, text);
    if (status != nullptr) {
        *status = read;
    }
    if (text.empty()) {
        return false;
    }
    return parseText(text);
}

std::string IniReader::getValue(const std::string& section, const std::string& key,
                                const std::string& defaultValue) const {
    auto it = sections.find(section);
    if (it == sections.end()) {
        return defaultValue;
    }
    return it->second.getValue(key, defaultValue);
}

int IniReader::getInt(const std::string& section, const std::string& key, int defaultValue) const {
    const std::string value = getValue(section, key, std::string());
    return value.empty() ? defaultValue : StringUtil::toInt(value);
}

long IniReader::getLong(const std::string& section, const std::string& key, long defaultValue) const {
    const std::string value = getValue(section, key, std::string());
    return value.empty() ? defaultValue : StringUtil::toLong(value);
}

IniSection IniReader::getSection(const std::string& section) const {
    auto it = sections.find(section);
    return it != sections.end() ? it->second : IniSection();
}
