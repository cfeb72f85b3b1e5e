// Where the runtime core (looper set-up, thread creation, a thread joining itself) reports what went
// wrong. Silent unless a sink is installed: those operations report to their callers through results,
// and the logger, which sits above this folder, installs itself here instead of being called from it.
#pragma once

namespace android {

using DiagnosticSink = void (*)(const char* text);

// Installs the sink (null makes diagnostics silent again); returns the previous one.
DiagnosticSink setDiagnosticSink(DiagnosticSink sink);

// printf-style; formats only when a sink is installed.
void reportDiagnostic(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace android
