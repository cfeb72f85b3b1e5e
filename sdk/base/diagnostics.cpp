/*
 * Formats runtime diagnostics and passes them to one process-wide sink, if installed.
 */
#include "diagnostics.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace android {

namespace {
std::atomic<DiagnosticSink> gSink{nullptr};
}

DiagnosticSink setDiagnosticSink(DiagnosticSink sink) { return gSink.exchange(sink); }

void reportDiagnostic(const char* format, ...) {
    // Loaded once, so a concurrent change cannot make it null between test and call.
    const DiagnosticSink sink = gSink.load();
    if (sink == nullptr) {
        return;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    sink(text);
}

}  // namespace android
