/* Splitters and the full-width converter. */
#include "ivw_str_split.h"

#include <stdint.h>
#include <string.h>

namespace spIvw {

namespace {

// Cuts byte strings into pieces at delimiters and turns full-width GBK characters into ASCII. Both
// splitters scan once, remember where the current piece began and append it when a delimiter or
// the end is reached; they differ in whether a double-byte pair is stepped over whole. NUL ends a
// piece whatever delimiters holds, even when it is null.
bool is_delimiter(uint8_t b, const char* delimiters) {
    return b == 0 || (delimiters != nullptr && memchr(delimiters, b, strlen(delimiters)) != nullptr);
}

// Drops empty pieces, so "4||3" cut at "|" gives "4" and "3".
void flush_piece(const std::string& text, size_t begin, size_t end, std::vector<std::string>& out) {
    if (end > begin) out.push_back(text.substr(begin, end - begin));
}

}  // namespace

int split_full_str(const std::string& text, std::vector<std::string>& out, const char* delimiters, int limit) {
    size_t n = (limit < 0 || static_cast<size_t>(limit) > text.size()) ? text.size() : static_cast<size_t>(limit);
    size_t begin = 0;
    size_t i = 0;
    while (i < n) {
        uint8_t b = static_cast<uint8_t>(text[i]);
        // Steps over both bytes, as the second may equal a delimiter: 0xB0 0x7C is one character
        // although 0x7C is "|". A lead byte that is last within n, or stands before a NUL, counts
        // as a single byte.
        if (b >= 0x80 && b <= 0xFE && i + 1 < n && text[i + 1] != '\0') {
            i += 2;
            continue;
        }
        if (is_delimiter(b, delimiters)) {
            flush_piece(text, begin, i, out);
            begin = i + 1;
        }
        ++i;
    }
    // The last piece has no delimiter after it to flush it.
    flush_piece(text, begin, n, out);
    return 0;
}

int split_full_strutf8(const std::string& text, std::vector<std::string>& out, const char* delimiters) {
    size_t begin = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (is_delimiter(static_cast<uint8_t>(text[i]), delimiters)) {
            flush_piece(text, begin, i, out);
            begin = i + 1;
        }
    }
    flush_piece(text, begin, text.size(), out);
    return 0;
}

// out is cleared before text is read, so the two must be different strings.
void quanjiao_to_banjiao(const std::string& text, std::string& out) {
    out.clear();
    size_t n = text.size();
    size_t p = 0;
    while (p < n) {
        uint8_t b = static_cast<uint8_t>(text[p]);
        if (b < 0xA1 || b == 0xA2) {
            out.push_back(static_cast<char>(b));
            ++p;
            continue;
        }
        // A lead byte with nothing after it (a keyword from the host may end anywhere) is copied alone.
        if (p + 1 >= n) {
            out.push_back(static_cast<char>(b));
            break;
        }
        uint8_t next = static_cast<uint8_t>(text[p + 1]);
        if (b == 0xA3) {
            // For example 0xA3 0xC1 becomes 0x41, "A".
            out.push_back(static_cast<char>(static_cast<uint8_t>(next - 0x80)));
            p += 2;
        } else if (b == 0xA1 && next == 0xA1) {
            out.push_back(' ');
            p += 2;
        } else if (b == 0xA1 && next == 0xA4) {
            p += 2;
        } else if (b == 0xA1) {
            out.push_back(static_cast<char>(b));
            ++p;
        } else {
            // Both bytes are copied at once, so that the second is not read as a lead byte: in
            // 0xB0 0xA3 the 0xA3 must not start a full-width form.
            out.push_back(static_cast<char>(b));
            out.push_back(static_cast<char>(next));
            p += 2;
        }
    }
}

}  // namespace spIvw
