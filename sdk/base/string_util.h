// Text tests, splitting (plain and by regular expression) and number/text conversions shared by the
// SDK. Stateless and reentrant. Conversions from text never fail: leading white space is skipped, the
// digits up to the first other character are read, no digits give 0 and values out of range saturate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace StringUtil {

// Without leading and trailing ASCII space, tab, line feed, vertical tab, form feed and carriage return.
std::string trim(const std::string& text);
bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);

// Whether the pattern is found anywhere in the text (case-sensitive, "^" and "$" at the text's ends).
// A failing search is logged and gives false; a pattern that does not compile throws
// Poco::RegularExpressionException.
bool matchRegexp(const std::string& text, const std::string& pattern);
// Appends the pieces between the pattern's matches, empty ones included (so "x," at "," gives "x"
// and ""). The pattern must not match the empty text.
void splitRegexp(const std::string& text, const std::string& pattern, std::vector<std::string>& out);
// Appends the non-empty pieces between occurrences of a non-empty delimiter.
void split(const std::string& text, const std::string& delimiter, std::vector<std::string>& out);
// Appends the non-empty parts before and after the first occurrence of the delimiter.
void splitFirst(const std::string& text, const std::string& delimiter, std::vector<std::string>& out);

int toInt(const std::string& text);
long toLong(const std::string& text);
int64_t toInt64(const std::string& text, int base);
// True unless the text is empty or "0": "false" is true.
bool toBool(const std::string& text);

// The conversions to text hold at most 19 characters.
std::string intToString(int value);
std::string longToString(long value);
std::string ulongToString(unsigned long value);
// value formatted with a printf format such as "%04x" or "%lld".
std::string formatNumber(unsigned long value, const char* format);

}  // namespace StringUtil

// The four bytes of value in the host's order; callers that need network order pass it byte-swapped.
std::string int32ToBytes(int32_t value);
