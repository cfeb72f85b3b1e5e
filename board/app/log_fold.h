/* Folds a diagnostic line that repeats on every frame: the first one is printed, later ones are
 * counted and printed as one line with their count at most once per period, so a lasting failure
 * cannot fill the board's RAM-backed /tmp with its log. */
#ifndef CORVANE_APP_LOG_FOLD_H
#define CORVANE_APP_LOG_FOLD_H

#include <stdint.h>

#include <string>

class LogFold {
public:
    static constexpr uint64_t kPeriodMs = 10000;

    explicit LogFold(std::string line) : m_sLine(std::move(line)) {}

    // The thing happened again at nowMs (a monotonic clock): the text to print, or "" when the
    // occurrence is only counted.
    std::string Occurred(uint64_t nowMs);
    // Occurrences counted and not yet printed.
    bool Owed() const { return m_nPending != 0; }
    // Things go well again at nowMs: the count line still owed once the period is over, or "".
    std::string Recovered(uint64_t nowMs) { return m_nPending == 0 ? std::string() : Flush(nowMs); }

private:
    std::string Flush(uint64_t nowMs);
    std::string CountLine(unsigned long count, uint64_t nowMs) const;

    const std::string m_sLine;
    bool m_bPrinted = false;
    uint64_t m_nLastPrintMs = 0;
    unsigned long m_nPending = 0;  // occurrences since the last printed line
};

#endif
