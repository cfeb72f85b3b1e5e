// Ini reading: line splitting, key/value splitting, section selection and the
// case-insensitive lookup of the reader in namespace sp.
#include "ini_section.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sp {

namespace {

// Compared as unsigned char, so tabs, CR and LF count as blanks along with the space.
constexpr unsigned char kBlankMax = 0x20;    // trimmed from lines, keys, values
constexpr unsigned char kControlMax = 0x1f;  // trimmed from section names
constexpr unsigned char kDoubleByteLo = 0x80;
constexpr unsigned char kDoubleByteHi = 0xFE;
constexpr unsigned char kWideBlank = 0xA1;  // 0xA1 0xA1 is a two-byte blank

// The cast matters where char is signed: without it bytes from 0x80 up would be negative and pass
// as blanks.
inline bool IsBlank(char c) { return (unsigned char)c <= kBlankMax; }
// Requiring a non-NUL second byte lets the splitter copy two bytes at once without stepping over
// the terminator.
inline bool IsLead(const char *s) {
    const unsigned char c = (unsigned char)s[0];
    return c >= kDoubleByteLo && c <= kDoubleByteHi && s[1] != '\0';
}
// strchr also finds the terminating NUL of its string, so the end of the text has to be ruled out
// first.
inline bool IsDelimiter(char c, const char *delimiters) { return c != '\0' && strchr(delimiters, c) != nullptr; }

// Removes blanks (and, for double-byte text, two-byte blanks) at both ends.
void TrimBlanks(std::string &s, bool doubleByte) {
    // The kept text is the half-open range b..e; both loops only narrow it, so an all-blank string
    // ends with b == e and becomes empty.
    size_t b = 0, e = s.size();
    for (;;) {
        if (b < e && IsBlank(s[b])) {
            ++b;
        } else if (doubleByte && b + 1 < e && (unsigned char)s[b] == kWideBlank &&
                   (unsigned char)s[b + 1] == kWideBlank) {
            b += 2;
        } else {
            break;
        }
    }
    for (;;) {
        if (e > b && IsBlank(s[e - 1])) {
            --e;
        } else if (doubleByte && e >= b + 2 && (unsigned char)s[e - 1] == kWideBlank &&
                   (unsigned char)s[e - 2] == kWideBlank) {
            e -= 2;
        } else {
            break;
        }
    }
    s = s.substr(b, e - b);
}

// Removes a pair of matching quotes that encloses the whole value.
void StripEnclosingQuotes(std::string &s) {
    // The size test keeps a lone quote character from being taken as both ends. One layer is
    // removed: "'a'" in double quotes becomes 'a' with its single quotes.
    if (s.size() >= 2 && (s[0] == '"' || s[0] == '\'') && s.back() == s[0]) s = s.substr(1, s.size() - 2);
}

// Section name of a header line (the text after '['), ends trimmed of control
// characters and ']'.
std::string SectionName(const std::string &line) {
    // Spaces are above kControlMax and stay, so "[ AEC ]" yields " AEC " and does not match the
    // section "AEC".
    auto strip = [](char c) { return (unsigned char)c <= kControlMax || c == ']'; };
    // Index 0 is the '[' that the caller has already checked. For "[CAE]" b stays 1 and e drops
    // from 5 to 4, leaving "CAE".
    size_t b = 1, e = line.size();
    while (b < e && strip(line[b])) ++b;
    while (e > b && strip(line[e - 1])) --e;
    return line.substr(b, e - b);
}

// One raw line, from step 2 on: trim, skip comments, follow headers, keep keys.
struct LineReader {
    const char *section;
    bool sectioned;
    // Starts false, so with sectioned set, keys before the first header are dropped.
    bool inside;
    std::vector<attr_val_t<char>> &pairs;

    void Feed(std::string line) {
        TrimBlanks(line, false);
        if (line.empty()) return;
        if (line[0] == '#' || line[0] == ';') return;
        if (sectioned && line[0] == '[') {
            // Each header decides afresh, so a section that appears twice in the input contributes
            // the pairs of both places.
            inside = strcasecmp(SectionName(line).c_str(), section) == 0;
            return;
        }
        if (sectioned && !inside) return;
        attr_val_t<char> pair;
        // A line without '=' still yields a pair, with the whole line as key and an empty value.
        get_attrib_and_value(line.c_str(), pair.attr, pair.val, "=", true);
        pairs.push_back(pair);
    }
};

}  // namespace

int split_str(const char *text, std::vector<std::string> &out, const char *delimiters, bool trim, bool skip_empty,
              bool quoted, bool strip_quotes, bool double_byte, bool quote_needs_delimiter, char *buffer,
              size_t buffer_size) {
    out.clear();
    if (text == nullptr) return 0;
    if (delimiters == nullptr) delimiters = "";
    // One byte is reserved for the NUL, and the same limit cuts the tokens stored in out.
    const size_t limit = (buffer != nullptr && buffer_size > 0) ? buffer_size - 1 : kSplitBufferSize - 1;

    // The order counts: blanks go before the quotes are looked for, since these must sit at the
    // very ends, and emptiness is judged last, so a token of blanks alone is skipped when trim and
    // skip_empty are set.
    auto finish = [&](std::string token, bool wasQuoted) {
        if (token.size() > limit) token.resize(limit);
        if (trim) TrimBlanks(token, double_byte);
        if (wasQuoted && strip_quotes) StripEnclosingQuotes(token);
        if (skip_empty && token.empty()) return;
        // Each kept token overwrites the one before, so the caller's buffer ends up holding the
        // last.
        if (buffer != nullptr && buffer_size > 0) {
            memcpy(buffer, token.data(), token.size());
            buffer[token.size()] = '\0';
        }
        out.push_back(token);
    };

    std::string token;
    bool tokenQuoted = false;
    char quote = '\0';  // open quote character, or 0
    const char *p = text;
    for (;;) {
        // The end of the text closes a token too: "a,b," split at ',' gives "a", "b" and an empty
        // token, unless skip_empty drops it.
        if (*p == '\0') {
            finish(token, tokenQuoted);
            break;
        }
        // Tested ahead of quotes and delimiters, so that a second byte equal to one of them is not
        // mistaken for it.
        if (double_byte && IsLead(p)) {
            token.append(p, 2);
            p += 2;
            continue;
        }
        const char c = *p;
        if (quote != '\0') {
            token.push_back(c);
            ++p;
            // p is already past the quote here. With quote_needs_delimiter, 'it's' followed by a
            // delimiter stays open at the inner quote, because an s follows, and closes at the
            // last one.
            if (c == quote && (!quote_needs_delimiter || *p == '\0' || IsDelimiter(*p, delimiters))) quote = '\0';
            continue;
        }
        if (IsDelimiter(c, delimiters)) {
            finish(token, tokenQuoted);
            token.clear();
            tokenQuoted = false;
            ++p;
            continue;
        }
        if (quoted && (c == '"' || c == '\'')) {
            bool leading = true;  // a quote opens only at the start of a token
            for (char t : token)
                if (!IsBlank(t)) leading = false;
            if (leading) {
                quote = c;
                tokenQuoted = true;
            }
        }
        token.push_back(c);
        ++p;
    }
    return 0;
}

int get_attrib_and_value(const char *line, std::string &key, std::string &value, const char *separators, bool trim) {
    key.clear();
    value.clear();
    if (line == nullptr) return 0;
    // Only the first separator cuts: "a=b=c" has cut 1, giving key "a" and value "b=c". With no
    // separator found, cut is the line's length and the value stays empty.
    const size_t cut = strcspn(line, separators != nullptr ? separators : "");
    // Only the stored key is shortened; cut keeps its full length, so the value still starts right
    // after the separator.
    key.assign(line, cut < kIniFieldMax ? cut : kIniFieldMax);
    if (line[cut] != '\0') {
        const char *v = line + cut + 1;
        value.assign(v, strnlen(v, kIniFieldMax));
    }
    if (trim) {
        TrimBlanks(key, false);
        TrimBlanks(value, false);
        StripEnclosingQuotes(value);
    }
    return 0;
}

namespace detail {

int read_ini_file(const char *path, const char *section, bool sectioned, std::vector<attr_val_t<char>> &pairs) {
    if (path == nullptr || section == nullptr) return -1;
    FILE *f = fopen(path, "r");
    if (f == nullptr) return -1;
    LineReader reader{section, sectioned, false, pairs};
    std::string line;
    bool overlong = false;
    // An int, so that EOF stays distinct from a byte 0xFF.
    int c;
    // An over-long line keeps its first characters; the rest up to LF is dropped.
    while ((c = fgetc(f)) != EOF) {
        if (c == '\n') {
            reader.Feed(line);
            line.clear();
            overlong = false;
        } else if (!overlong) {
            if (line.size() < kIniFileLineMax)
                line.push_back((char)c);
            else
                overlong = true;
        }
    }
    // Delivers a last line that has no LF.
    if (!line.empty()) reader.Feed(line);
    fclose(f);
    return 0;
}

int read_ini_text(const char *text, const char *section, bool sectioned, std::vector<attr_val_t<char>> &pairs) {
    if (text == nullptr || section == nullptr) return 0;
    std::vector<std::string> lines;
    char buffer[kIniTextLineMax + 1];
    // Splitting at CR and LF alike turns a CRLF into an additional empty token, which Feed
    // ignores. The buffer's size sets the cut at kIniTextLineMax characters.
    split_str(text, lines, "\r\n", true, false, false, false, false, false, buffer, sizeof buffer);
    LineReader reader{section, sectioned, false, pairs};
    for (const std::string &line : lines) reader.Feed(line);
    return 0;
}

// The result points into pairs and holds only until that vector is changed or destroyed.
const attr_val_t<char> *find_pair(const std::vector<attr_val_t<char>> &pairs, const char *key) {
    if (key == nullptr) return nullptr;
    for (const attr_val_t<char> &p : pairs)
        if (strcasecmp(p.attr.c_str(), key) == 0) return &p;
    return nullptr;
}

int to_bool(const std::string &value, bool &out) {
    // out is left alone, so the caller's preset default survives a key with no value.
    if (value.empty()) return 0;
    if (strcasecmp(value.c_str(), "true") == 0) {
        out = true;
    } else if (strcasecmp(value.c_str(), "false") == 0 || value == "0") {
        out = false;
    } else {
        // Base 0 accepts hex and octal, so "0x10" is true; a word without leading digits, such as
        // "yes", converts to 0 and reads as false.
        out = strtol(value.c_str(), nullptr, 0) != 0;
    }
    return 0;
}

}  // namespace detail

}  // namespace sp
