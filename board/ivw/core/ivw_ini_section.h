/* The wake-word engine's ini reader and the small text utilities that go with it: GBK-aware
 * trimming, path normalisation and joining, and text-to-number conversion that gives 0 for
 * anything that is not a number of the type. Texts are handled as bytes; a byte 0x80-0xFE
 * followed by a non-NUL byte is the first half of a GBK double-byte character. */
#ifndef IVW_INI_SECTION_H
#define IVW_INI_SECTION_H

#include <cstdint>
#include <string>
#include <strings.h>
#include <type_traits>
#include <vector>

namespace spIvw {

/* Removes from both ends of text every control character (0x01-0x1F), every single byte found
 * in set and every GBK full-width space (0xA1 0xA1); returns the new length. */
int trim_str(std::string& text, const char* set);

/* Writes every '/' or '\\' as sep and collapses runs of separators (a leading run stays two);
 * appends sep when the result names an existing directory. A leading "\\\\" is skipped. */
std::string normalize_path(const char* path, char sep);

/* The name the debug files of an id text start with: the file name of the normalised path without
 * its extension; empty when the path has no '/' or the file name no '.'. */
std::string debug_base_name(const char* sid);

/* Joins two path parts with one sep; empty when their lengths add up to more than 260. */
std::string cat_path(const char* first, const char* second, char sep);

/* Splits a line at its first delimiter into name and value; with trim both lose blanks and
 * control characters, and a value in matching quotes loses them once. Always 0. */
int get_attrib_and_value(const char* line, std::string& name, std::string& value, const char* delimiters, bool trim);

/* Whole-text conversion: a text that is not a valid number of T gives 0 (false). */
bool text_to_bool(const char* text, bool& out);
bool text_to_int(const char* text, int& out);
bool text_to_uint(const char* text, unsigned int& out);
bool text_to_short(const char* text, short& out);
bool text_to_float(const char* text, float& out);
/* Reads the text as a double and narrows it to float (what the settings getters do). */
bool text_to_float_via_double(const char* text, float& out);

template <typename T>
T strtoT(const char* text);
template <>
int strtoT<int>(const char* text);
template <>
unsigned int strtoT<unsigned int>(const char* text);
template <>
short strtoT<short>(const char* text);
template <>
float strtoT<float>(const char* text);

/* Policy types of the reader; they carry no behaviour. */
struct cfgu_null {};
template <typename U>
struct cfgh_null {};

/* One entry of a section. Equality with a text compares the name ignoring ASCII case. */
template <typename CharT>
struct attr_val_t {
    std::basic_string<CharT> name;
    std::basic_string<CharT> value;
    bool operator==(const CharT* key) const { return strcasecmp(name.c_str(), key) == 0; }
};

namespace detail {
void read_section(const char* path, const char* section, std::vector<attr_val_t<char> >& entries);
bool path_is_readable(const char* path);
}  // namespace detail

/* The entries of one section of an ini file, in file order. Duplicate names all stay; every
 * query uses the first entry whose name matches (any letter case). */
template <typename CharT, typename U, typename H>
class ini_section {
    static_assert(std::is_same<CharT, char>::value, "byte texts only");

public:
    /* Appends the entries of section; 0 also when the file cannot be opened. */
    int open(const char* path, const char* section) {
        detail::read_section(path, section, entries_);
        return 0;
    }
    /* As open, but a relative path that cannot be read is looked up under base. */
    int open(const char* path, const char* section, const char* base) {
        if (path == nullptr) return 0;
        if (base != nullptr && !detail::path_is_readable(path) && path[0] != '/' &&
            !(path[0] == '\\' && path[1] == '\\') && std::string(path).find(':') == std::string::npos) {
            std::string joined = cat_path(base, path, '/');
            return open(joined.c_str(), section);
        }
        return open(path, section);
    }

    /* First entry whose name matches key in any letter case, or null. */
    const attr_val_t<CharT>* find(const char* key) const {
        for (const attr_val_t<CharT>& e : entries_) {
            if (e == key) return &e;
        }
        return nullptr;
    }

    /* -1 when no entry has the name (out unchanged); 0 otherwise. An empty value leaves out
     * unchanged; a value that does not convert stores 0 / false. */
    int get_bool_value(const char* key, bool& out) const { return get(key, out, text_to_bool); }
    int get_int_value(const char* key, int& out) const { return get(key, out, text_to_int); }
    int get_float_value(const char* key, float& out) const { return get(key, out, text_to_float_via_double); }

    const std::vector<attr_val_t<CharT> >& entries() const { return entries_; }

private:
    template <typename T>
    int get(const char* key, T& out, bool (*convert)(const char*, T&)) const {
        const attr_val_t<CharT>* e = find(key);
        if (e == nullptr) return -1;
        if (!e->value.empty()) convert(e->value.c_str(), out);
        return 0;
    }

    std::vector<attr_val_t<CharT> > entries_;
};

typedef ini_section<char, cfgu_null, cfgh_null<cfgu_null> > ini_section_t;

}  // namespace spIvw

#endif
