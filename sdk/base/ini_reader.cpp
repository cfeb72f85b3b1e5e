#include "ini_reader.h"

#include <vector>

#include "file_util.h"
#include "string_util.h"

namespace {

const char* const kBlankPattern = "^(\\s)*$";
const char* const kSectionPattern = "^\\[(\\w)+\\]";
const char* const kEntryPattern = "^(\\w)[-_\\w.]*(\\s)*=(\\s)*(.)+";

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
    if (StringUtil::matchRegexp(trimmed, kBlankPattern)) {
        return IniLineKind::Blank;
    }
    if (StringUtil::matchRegexp(trimmed, kSectionPattern)) {
        return IniLineKind::Section;
    }
    if (StringUtil::matchRegexp(trimmed, kEntryPattern)) {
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
    std::string::size_type lineStart = 0;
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

bool IniReader::loadFile(const std::string& path) {
    const std::string text = FileUtil::readTextFile(path);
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
