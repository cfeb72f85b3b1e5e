// The folding of a repeated diagnostic line.
#include "log_fold.h"

#include <stdio.h>

std::string LogFold::CountLine(unsigned long count, uint64_t nowMs) const {
    char text[160];
    snprintf(text, sizeof(text), "%s (%lu times in the last %llu s)", m_sLine.c_str(), count,
             static_cast<unsigned long long>((nowMs - m_nLastPrintMs) / 1000));
    return text;
}

std::string LogFold::Occurred(uint64_t nowMs) {
    if (m_bPrinted && nowMs - m_nLastPrintMs < kPeriodMs) {
        ++m_nPending;
        return std::string();
    }
    // The first time, or a period has passed: this one is printed with those counted before it.
    std::string text = m_nPending == 0 ? m_sLine : CountLine(m_nPending + 1, nowMs);
    m_bPrinted = true;
    m_nLastPrintMs = nowMs;
    m_nPending = 0;
    return text;
}

std::string LogFold::Flush(uint64_t nowMs) {
    if (nowMs - m_nLastPrintMs < kPeriodMs) return std::string();
    std::string text = CountLine(m_nPending, nowMs);
    m_nLastPrintMs = nowMs;
    m_nPending = 0;
    return text;
}
