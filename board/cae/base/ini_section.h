// Small ini reader of the array engine: keeps the key/value pairs of one named
// section of a file or of an in-memory text, looked up ignoring case.
#ifndef SP_INI_SECTION_H
#define SP_INI_SECTION_H

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

namespace sp {

// Policy types of the reader; they carry no behaviour.
struct cfgu_null {};
struct cfgh_null {};

// One key/value pair.
template <typename CharT>
struct attr_val_t {
    std::basic_string<CharT> attr;
    std::basic_string<CharT> val;
};

// Longest line of a file, of a text token, of a key and of a value.
constexpr size_t kIniFileLineMax = 999;
constexpr size_t kIniTextLineMax = 4095;
constexpr size_t kIniFieldMax = 999;
// Size of split_str's own token buffer when the caller gives none.
constexpr size_t kSplitBufferSize = 4096;

// Splits text into tokens at any of the delimiter characters (see the options
// in ini_section.cpp). Always returns 0.
int split_str(const char *text, std::vector<std::string> &out, const char *delimiters, bool trim, bool skip_empty,
              bool quoted, bool strip_quotes, bool double_byte, bool quote_needs_delimiter, char *buffer,
              size_t buffer_size);

// Splits one key line at the first separator character; with trim, both parts
// lose their blanks and a value in matching quotes loses the quotes. Returns 0.
int get_attrib_and_value(const char *line, std::string &key, std::string &value, const char *separators, bool trim);

namespace detail {
int read_ini_file(const char *path, const char *section, bool sectioned, std::vector<attr_val_t<char>> &pairs);
int read_ini_text(const char *text, const char *section, bool sectioned, std::vector<attr_val_t<char>> &pairs);
const attr_val_t<char> *find_pair(const std::vector<attr_val_t<char>> &pairs, const char *key);
int to_bool(const std::string &value, bool &out);
}  // namespace detail

// Pairs of one section, in reading order; the first of duplicate keys wins.
template <typename CharT = char, typename U = cfgu_null, typename H = cfgh_null>
class ini_section {
    static_assert(std::is_same<CharT, char>::value, "byte strings only");

public:
    // Reads the file; -1 when it cannot be opened (the reader stays empty).
    int open(const char *path, const char *section, bool sectioned = true) {
        pairs_.clear();
        return detail::read_ini_file(path, section, sectioned, pairs_);
    }
    // Reads a NUL-terminated text; 0.
    int open_in_mem(const char *text, const char *section, bool sectioned = true) {
        pairs_.clear();
        return detail::read_ini_text(text, section, sectioned, pairs_);
    }
    // First pair whose key equals key ignoring case, or null.
    const attr_val_t<char> *find(const char *key) const { return detail::find_pair(pairs_, key); }
    // -1 when the key is absent; else 0, and out set unless the value is empty.
    int get_bool_value(const char *key, bool &out) const {
        const attr_val_t<char> *p = find(key);
        if (p == nullptr) return -1;
        return detail::to_bool(p->val, out);
    }
    const std::vector<attr_val_t<char>> &pairs() const { return pairs_; }

private:
    std::vector<attr_val_t<char>> pairs_;
};

}  // namespace sp

#endif  // SP_INI_SECTION_H
