/* The engine's ini reader and its text utilities. */
#include "ivw_ini_section.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/lexical_cast.hpp>
#include <climits>
#include <cctype>
#include <cfloat>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <fstream>

namespace spIvw {

namespace {

/* Longest joined path cat_path builds; longer joins give an empty path, which no file matches. */
const size_t kMaxJoinedPath = 260;

// A lead byte counts only if a non-zero byte follows it; at the end of the text it is treated as a
// single byte. The value of the trail byte is not checked.
inline bool is_lead_byte(const std::string& s, size_t i) {
    uint8_t b = static_cast<uint8_t>(s[i]);
    return b >= 0x80 && b <= 0xFE && i + 1 < s.size() && s[i + 1] != '\0';
}

// A null set matches nothing, and a zero byte is never a member.
inline bool in_set(uint8_t b, const char* set) {
    return b != 0 && set != nullptr && std::memchr(set, b, std::strlen(set)) != nullptr;
}

// Sets out on every path, to 0 on failure, so callers may pass an uninitialised variable.
template <typename T>
bool lexical(const char* text, T& out) {
    if (text == nullptr) {
        out = 0;
        return false;
    }
    try {
        out = boost::lexical_cast<T>(text);
        return true;
    } catch (const boost::bad_lexical_cast&) {
        out = 0;
        return false;
    }
}

/* The library also takes blanks or lone trailing exponent marks in some versions; a number
 * text here is strictly digits with an optional sign (and, for floats, point and exponent). */
bool plain_number_text(const char* text) {
    if (text == nullptr || *text == '\0') return false;
    // Only blanks and the last character are judged here. A text such as "12ab" passes and is then
    // refused by lexical_cast.
    for (const char* p = text; *p; ++p) {
        if (std::isspace(static_cast<uint8_t>(*p))) return false;
    }
    char last = text[std::strlen(text) - 1];
    return last != 'e' && last != 'E' && last != '+' && last != '-';
}

/* The library reads infinities and NaNs in any letter case; the engine's texts are the plain
 * forms in lower or upper case only. */
bool float_words_ok(const char* text) {
    // Reads the first character without a check, so callers run plain_number_text first to rule
    // out null and empty texts.
    const char* p = text + ((*text == '+' || *text == '-') ? 1 : 0);
    if (!std::isalpha(static_cast<uint8_t>(*p))) return true;
    static const char* const kWords[] = {"inf", "INF", "infinity", "INFINITY", "nan", "NAN"};
    for (const char* w : kWords) {
        if (std::strcmp(p, w) == 0) return true;
    }
    size_t n = std::strlen(p);
    // Accepts a NaN with a payload in parentheses; "nan(" alone fails because its last character
    // is not the closing one.
    return (std::strncmp(p, "nan(", 4) == 0 || std::strncmp(p, "NAN(", 4) == 0) && p[n - 1] == ')';
}

}  // namespace

// Besides the given set, this strips the control bytes 0x01 to 0x1F and the double-byte blank A1
// A1. It scans forward only, because a GBK trail byte may equal a character of the set, such as
// ']', and a scan from the end would cut that character in half. For "  a b " and a blank as set,
// lead is 2 and kept_end is 5, which leaves "a b".
int trim_str(std::string& text, const char* set) {
    size_t lead = 0;      // bytes of the leading run of trimmable characters
    size_t kept_end = 0;  // end of the last character that is not trimmable
    bool in_lead = true;
    size_t i = 0;
    while (i < text.size()) {
        size_t len = is_lead_byte(text, i) ? 2 : 1;
        bool trimmable;
        if (len == 2) {
            trimmable = static_cast<uint8_t>(text[i]) == 0xA1 && static_cast<uint8_t>(text[i + 1]) == 0xA1;
        } else {
            uint8_t b = static_cast<uint8_t>(text[i]);
            trimmable = (b >= 0x01 && b <= 0x1F) || in_set(b, set);
        }
        if (trimmable) {
            if (in_lead) lead = i + len;
        } else {
            in_lead = false;
            kept_end = i + len;
        }
        i += len;
    }
    // Still in the leading run means that nothing was kept, or that the text was empty.
    if (in_lead) {
        text.clear();
    } else {
        text = text.substr(lead, kept_end - lead);
    }
    return static_cast<int>(text.size());
}

std::string normalize_path(const char* path, char sep) {
    if (path == nullptr) return std::string();
    // A leading pair of backslashes is removed, and the index below then counts from the character
    // after it.
    if (path[0] == '\\' && path[1] == '\\') path += 2;
    std::string out;
    for (size_t i = 0; path[i] != '\0'; ++i) {
        char c = path[i];
        if (c == '/' || c == '\\') {
            // Runs of separators shrink to one, except that a separator at index 1 is kept:
            // "//a//b" becomes "//a/b".
            if (i != 1 && !out.empty() && out.back() == sep) continue;
            out.push_back(sep);
        } else {
            out.push_back(c);
        }
    }
    struct stat st;
    // The result depends on the disk: an existing directory gains a closing separator, while the
    // same path without a directory behind it does not.
    if (!out.empty() && out.back() != sep && stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(sep);
    return out;
}

// Gives a name only for a path with a separator and a dot in its last part: "/tmp/a.b.wav" gives
// "a.b". Null, a bare file name, a name without a dot and an existing directory all give an empty
// string.
std::string debug_base_name(const char* sid) {
    std::string path = normalize_path(sid, '/');
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    std::string name = path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return std::string();
    return name.substr(0, dot);
}

// The first path must not be null. A null second part returns the first one unchanged, without
// normalising it.
std::string cat_path(const char* first, const char* second, char sep) {
    if (second == nullptr) return std::string(first);
    // The limit applies to the raw lengths, before separators are merged or added; a sum of
    // exactly 260 still passes.
    if (std::strlen(first) + std::strlen(second) > kMaxJoinedPath) return std::string();
    std::string out = normalize_path(first, sep);
    if (out.empty()) return std::string(second);
    if (out.back() != sep) out += (sep == '/') ? "/" : "\\";
    // Drops one leading separator of the second part so that the join has a single one: "a//b" and
    // "/c" give "a/b/c". The rest of the second part is copied as it stands.
    out += (second[0] == sep) ? second + 1 : second;
    return out;
}

int get_attrib_and_value(const char* line, std::string& name, std::string& value, const char* delimiters, bool trim) {
    if (line == nullptr) {
        name.clear();
        value.clear();
        return 0;
    }
    value.clear();
    // Only the first delimiter splits, so a value may contain more of them: k = "a=b" gives k and
    // a=b. Without a delimiter the whole line is the name and the value stays empty.
    size_t cut = std::strcspn(line, delimiters ? delimiters : "");
    name.assign(line, cut);
    if (trim) trim_str(name, " ");
    if (line[cut] != '\0') {
        value.assign(line + cut + 1);
        if (trim) {
            trim_str(value, " ");
            // Quotes come off after trimming, which preserves blanks inside them. Only a matching
            // pair is removed, and a lone quote character becomes an empty value.
            if (!value.empty() && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
                value = value.size() == 1 ? std::string() : value.substr(1, value.size() - 2);
            }
        }
    }
    return 0;
}

// The words must match exactly, so "True" or "01" fails. Failure also leaves out false; only the
// return value tells it from a valid false.
bool text_to_bool(const char* text, bool& out) {
    static const char* const kTrue[] = {"1", "+1", "true", "TRUE"};
    static const char* const kFalse[] = {"0", "+0", "-0", "false", "FALSE"};
    out = false;
    if (text == nullptr) return false;
    for (const char* t : kTrue) {
        if (std::strcmp(text, t) == 0) {
            out = true;
            return true;
        }
    }
    for (const char* t : kFalse) {
        if (std::strcmp(text, t) == 0) return true;
    }
    return false;
}

bool text_to_int(const char* text, int& out) {
    // The comma expression clears out and returns false in one statement; the converters below use
    // the same form.
    if (!plain_number_text(text)) return out = 0, false;
    return lexical(text, out);
}

bool text_to_uint(const char* text, unsigned int& out) {
    if (!plain_number_text(text)) return out = 0, false;
    return lexical(text, out);
}

/* Read through int: the library's 16-bit path multiplies in promoted int before it checks that a
 * character is a digit, so a stray byte ahead of five digits ("#50000") overflows (undefined
 * behaviour) instead of failing. */
bool text_to_short(const char* text, short& out) {
    int wide = 0;
    // The range is checked on the int, before narrowing: "40000" parses but fails here and gives
    // 0.
    if (!plain_number_text(text) || !lexical(text, wide) || wide < SHRT_MIN || wide > SHRT_MAX) return out = 0, false;
    out = static_cast<short>(wide);
    return true;
}

bool text_to_float(const char* text, float& out) {
    if (!plain_number_text(text) || !float_words_ok(text)) return out = 0, false;
    return lexical(text, out);
}

// Parses in double precision and then narrows, so "1e39" succeeds and yields infinity. Infinities
// and NaNs in the text skip the range test and go through the plain cast.
bool text_to_float_via_double(const char* text, float& out) {
    double d = 0;
    if (!plain_number_text(text) || !float_words_ok(text) || !lexical(text, d)) return out = 0, false;
    // Narrowing beyond the float range gives an infinity, as IEEE rounding would.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
        out = d > 0 ? HUGE_VALF : -HUGE_VALF;
    } else {
        out = static_cast<float>(d);
    }
    return true;
}

// The strtoT forms drop the success flag, so unreadable text and a real "0" both return 0. Callers
// that must tell them apart need the text_to_ functions.
template <>
int strtoT<int>(const char* text) {
    int v;
    text_to_int(text, v);
    return v;
}
template <>
unsigned int strtoT<unsigned int>(const char* text) {
    unsigned int v;
    text_to_uint(text, v);
    return v;
}
template <>
short strtoT<short>(const char* text) {
    short v;
    text_to_short(text, v);
    return v;
}
template <>
float strtoT<float>(const char* text) {
    float v;
    text_to_float(text, v);
    return v;
}

namespace detail {

// Asks only for read permission, which a directory can have as well.
bool path_is_readable(const char* path) { return path != nullptr && access(path, R_OK) == 0; }

// Appends to entries without clearing them. An unreadable file adds nothing, repeated sections of
// the same name add up, and duplicate keys stay in file order.
void read_section(const char* path, const char* section, std::vector<attr_val_t<char> >& entries) {
    if (path == nullptr || section == nullptr) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    bool inside = false;
    std::string line;
    while (std::getline(in, line)) {
        // The file is opened in binary mode, so this trim also removes the carriage return of CRLF
        // lines.
        trim_str(line, " ");
        // Comment marks count only at the start of a line; after a value they are part of it.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            // Blanks inside the brackets are not in this set, so "[ ivw ]" does not match "ivw".
            // Letter case is ignored.
            trim_str(line, "[]");
            inside = strcasecmp(line.c_str(), section) == 0;
            continue;
        }
        if (!inside) continue;
        attr_val_t<char> e;
        // A line without '=' is still stored, with an empty value.
        get_attrib_and_value(line.c_str(), e.name, e.value, "=", true);
        entries.push_back(e);
    }
}

}  // namespace detail

}  // namespace spIvw
