// The ini line grammar as its regular expressions (PCRE through StringUtil::matchRegexp): the
// reference that IniReader::classifyLine's scanner is held to by the tests and the fuzzer, on lines
// short enough for the regex engine's recursion.
#pragma once

#include <string>

#include "ini_reader.h"
#include "string_util.h"

inline IniLineKind referenceLineKind(const std::string& line) {
    const std::string trimmed = StringUtil::trim(line);
    if (StringUtil::startsWith(trimmed, "#")) return IniLineKind::Comment;
    if (StringUtil::matchRegexp(trimmed, "^(\\s)*$")) return IniLineKind::Blank;
    if (StringUtil::matchRegexp(trimmed, "^\\[(\\w)+\\]")) return IniLineKind::Section;
    if (StringUtil::matchRegexp(trimmed, "^(\\w)[-_\\w.]*(\\s)*=(\\s)*(.)+")) return IniLineKind::Entry;
    return IniLineKind::Invalid;
}
