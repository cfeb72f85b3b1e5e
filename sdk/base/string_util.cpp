/*
 * Implements the text helpers on top of Poco and the C library. The splitting functions append to
 * the caller's vector without clearing it, so earlier content stays in front. The
 * regular-expression functions compile their pattern anew on each call and do so outside the try
 * block: a bad pattern reaches the caller as an exception, while a failing search ends in the log.
 */
#include "string_util.h"

#include <cstdio>
#include <cstdlib>

#include <Poco/Exception.h>
#include <Poco/RegularExpression.h>
#include <Poco/String.h>

#include "logger.h"

namespace StringUtil {

namespace {

constexpr const char* kTag = "StringUtil";
constexpr size_t kNumberTextSize = 20;

void logSearchFailure(const Poco::RegularExpressionException& e) {
    xelu::Logger::printLog(false, xelu::Logger::LEVEL_ERROR, kTag, __LINE__,
                           "RegularExpressionException in splitRegexp, %s", e.displayText().c_str());
}

}  // namespace

std::string trim(const std::string& text) { return Poco::trim(text); }

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The size test must come first: with a shorter text the unsigned subtraction would wrap and
// compare() would throw. An empty suffix matches every text.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool matchRegexp(const std::string& text, const std::string& pattern) {
    Poco::RegularExpression expression(pattern, 0, true);
    try {
        Poco::RegularExpression::Match match;
        return expression.match(text, 0, match) > 0;
    } catch (const Poco::RegularExpressionException& e) {
        logSearchFailure(e);
        return false;
    }
}

void splitRegexp(const std::string& text, const std::string& pattern, std::vector<std::string>& out) {
    Poco::RegularExpression expression(pattern, 0, true);
    std::string::size_type pieceStart = 0;
    try {
        Poco::RegularExpression::Match match;
        // The bound includes text.size(), so a text ending in a match is searched once more at its
        // end. For "a,,b" at "," the matches at 1 and 2 give "a" and "", and the tail adds "b".
        while (pieceStart <= text.size() && expression.match(text, pieceStart, match) > 0) {
            out.push_back(text.substr(pieceStart, match.offset - pieceStart));
            if (match.length == 0) {
                // An empty match would never move on; the rest is one piece.
                break;
            }
            pieceStart = match.offset + match.length;
        }
        // Adds what follows the last match, or the whole text if nothing matched, so an empty text
        // gives one empty piece.
        out.push_back(text.substr(pieceStart < text.size() ? pieceStart : text.size()));
    } catch (const Poco::RegularExpressionException& e) {
        // Pieces found before the failure stay in out, without the unsplit rest.
        logSearchFailure(e);
    }
}

void split(const std::string& text, const std::string& delimiter, std::vector<std::string>& out) {
    // find() locates an empty delimiter at the start position itself, so the loop below would
    // never advance.
    if (delimiter.empty()) {
        if (!text.empty()) {
            out.push_back(text);
        }
        return;
    }
    std::string::size_type pieceStart = 0;
    std::string::size_type found;
    while ((found = text.find(delimiter, pieceStart)) != std::string::npos) {
        // A match right at the piece's start means an empty piece, which is skipped: ",a,,b," at
        // "," gives just "a" and "b".
        if (found != pieceStart) {
            out.push_back(text.substr(pieceStart, found - pieceStart));
        }
        pieceStart = found + delimiter.size();
    }
    if (pieceStart < text.size()) {
        out.push_back(text.substr(pieceStart));
    }
}

// "a=b=c" at "=" gives "a" and "b=c". Since empty parts are dropped, "a=" and "=a" both give the
// single piece "a"; a lone piece does not tell which side it came from.
void splitFirst(const std::string& text, const std::string& delimiter, std::vector<std::string>& out) {
    const std::string::size_type found = delimiter.empty() ? std::string::npos : text.find(delimiter);
    if (found == std::string::npos) {
        if (!text.empty()) {
            out.push_back(text);
        }
        return;
    }
    if (found > 0) {
        out.push_back(text.substr(0, found));
    }
    if (found + delimiter.size() < text.size()) {
        out.push_back(text.substr(found + delimiter.size()));
    }
}

int toInt(const std::string& text) { return static_cast<int>(strtol(text.c_str(), nullptr, 10)); }

long toLong(const std::string& text) { return strtol(text.c_str(), nullptr, 10); }

// The base goes straight to strtoll: "ff" with base 16 gives 255, and base 0 picks the base from a
// "0x" or "0" prefix.
int64_t toInt64(const std::string& text, int base) { return strtoll(text.c_str(), nullptr, base); }

// Only the exact text "0" counts as zero, so "00" is true.
bool toBool(const std::string& text) { return !text.empty() && text != "0"; }

std::string intToString(int value) {
    char text[kNumberTextSize];
    snprintf(text, sizeof(text), "%d", value);
    return text;
}

std::string longToString(long value) {
    char text[kNumberTextSize];
    snprintf(text, sizeof(text), "%ld", value);
    return text;
}

std::string ulongToString(unsigned long value) {
    char text[kNumberTextSize];
    snprintf(text, sizeof(text), "%lu", value);
    return text;
}

std::string formatNumber(unsigned long value, const char* format) {
    if (format == nullptr) {
        return std::string();
    }
    char text[kNumberTextSize];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The compiler cannot check a format known only at run time, so the warning is silenced around
    // this call alone. The caller must pass a format that consumes no more than the one argument.
    snprintf(text, sizeof(text), format, value);
#pragma GCC diagnostic pop
    return text;
}

}  // namespace StringUtil

// The explicit length keeps zero bytes: on a little-endian host 1 becomes 01 00 00 00.
std::string int32ToBytes(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), sizeof(value)); }
