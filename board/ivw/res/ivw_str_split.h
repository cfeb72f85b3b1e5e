/* Splitters and the full-width converter the resource loaders use on resource text. GBK text is
 * bytes: a byte 0x80-0xFE followed by a non-NUL byte starts a double-byte character. */
#ifndef IVW_STR_SPLIT_H
#define IVW_STR_SPLIT_H

#include <string>
#include <vector>

namespace spIvw {

/* Appends to out the non-empty pieces of the first limit bytes of text (-1: all of it) between
 * delimiters (any byte of delimiters, or NUL). Never cuts a GBK double-byte character: the second
 * byte of a pair is never taken for a delimiter. Returns 0. */
int split_full_str(const std::string& text, std::vector<std::string>& out, const char* delimiters, int limit);

/* As split_full_str, but tests every byte: right for UTF-8, whose multi-byte characters hold no
 * ASCII bytes, wrong for GBK. Returns 0. */
int split_full_strutf8(const std::string& text, std::vector<std::string>& out, const char* delimiters);

/* Replaces out with text in which the GBK full-width ASCII forms (row 0xA3) and the full-width
 * space are plain ASCII and the middle dot 0xA1 0xA4 is dropped; everything else is copied. */
void quanjiao_to_banjiao(const std::string& text, std::string& out);

}  // namespace spIvw

#endif
