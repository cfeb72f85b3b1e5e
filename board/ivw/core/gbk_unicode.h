/* Text-code conversion between GBK (the engine's text), UCS-2 (16-bit units, zero-terminated) and
 * UTF-8 (the caller's keyword text and the results). Nothing is reported: characters that cannot
 * be converted are dropped; output that does not fit is cut at a character boundary and
 * terminated. Reentrant: the tables are constant, every buffer is the caller's or the call's. */
#ifndef IVW_GBK_UNICODE_H
#define IVW_GBK_UNICODE_H

#include <string>

#define GBK_TABLE_SIZE 21983

/* {GBK code (lead byte high), code point} in ascending GBK order, and the inverse pairs in
 * ascending code-point order. */
extern const unsigned short GBK2UC[GBK_TABLE_SIZE][2];
extern const unsigned short UC2GBK[GBK_TABLE_SIZE][2];

int IsGBKCode(unsigned short gbk);
int IsUniCode(unsigned short uc);
unsigned short GB2Unicode(unsigned short gbk);
unsigned short Unicode2GB(unsigned short uc);

int gbk2wchar(const char* gbk, int len, unsigned short* out, int capacity);
int wchar2gbk(const unsigned short* ucs, int count, char* out, int capacity);
int gbk2ucs(const char* gbk, int len, unsigned short* out, int capacity);
int ucs2gbk(const unsigned short* ucs, int count, char* out, int capacity);

/* One unit: writes 1 to 3 bytes and a zero byte after them; returns the bytes of the character. */
int ucs2utf8(unsigned short unit, char* out);
/* One character: returns the bytes consumed (1 to 3); stores the unit when out is not null. */
int utf8ucs2(const char* utf8, unsigned short* out);

int ucs2utf8s(const unsigned short* ucs, char* out);
int utf8ucs2s(const char* utf8, unsigned short* out, int maxUnits);
int ucs2utf8(const unsigned short* ucs, int ignored, char* out);
int utf8ucs2(const char* utf8, int ignored, unsigned short* out, int maxUnits);

std::string gbk2utf8(const char* gbk);
std::string utf8gbk(const char* utf8);

int __wcslen__(const unsigned short* s);
int __wcscpy__(unsigned short* dst, const unsigned short* src);
int __wcsncpy__(unsigned short* dst, const unsigned short* src, int n);
int __wcscmp__(const unsigned short* a, const unsigned short* b);

#endif
