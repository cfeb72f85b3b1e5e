// A scripted test double of the wake-word engine (wivw_api.h, ivw_type.h), for tests and for the
// test build of the daemon only. It keeps resources by key, answers every result code the engine's
// interface names, fires "func_wake_up" from a script, fails chosen operations on request, and
// reports overlapping calls on one instance. The daemon under test reads its script from the file
// named by CORVANE_TEST_IVW_SCRIPT.
#ifndef CORVANE_APP_TESTS_IVW_DOUBLE_H
#define CORVANE_APP_TESTS_IVW_DOUBLE_H

#include "wivw_api.h"

#include <cstdint>
#include <string>
#include <vector>

#define IVW_DOUBLE_SCRIPT_ENV "CORVANE_TEST_IVW_SCRIPT"
#define IVW_DOUBLE_OVERLAP_LINE "[DOUBLE] overlapping calls on one wake-word instance"

namespace ivw_double {

// The double's resource manager errors.
constexpr int kErrFileRead = 60001;
constexpr int kErrMissing = 60003;
constexpr int kErrLength = 60011;
constexpr int kErrInUse = 60013;
// Results that do not fit the caller's buffer, and buffers of size 0.
constexpr int kErrBufferTooSmall = 10009;
constexpr int kErrBufferSize = 10007;

// What wIvwResourceSave makes of a keyword text ("IVW_CONTENT").
std::string CompiledKeyword(const std::string& text);

// Script lines (one command a line, '#' starts a comment):
//   fail <operation> <code> [<calls to let pass first> [<calls to fail>]]
//     operations: wIvwInitialize wIvwUninitialize wIvwCreate wIvwResourceAdd wIvwResourceSave
//     wIvwResourceDelete wIvwGetParam wIvwRegisterCallBacks wIvwSetParameter wIvwStart wIvwStop
//     wIvwWrite wIvwGetResult
//   wake <sid> <frame> <istart> <iduration> <ncm> <keyword>
//     fires "func_wake_up" in the write that brings the instance named sid to frame * 1024 bytes
void LoadScript(const std::string& text);
// Destroys the manager's state, every instance and resource, the script and the records.
void Reset();

// Operations on resources and instances in order, e.g. "add 600 IVW_KEYWORD mem 12",
// "add 2500 IVW_CONTENT mem 14 dep 400 IVW_GRAM", "save 2500 IVW_CONTENT", "delete 2500 IVW_CONTENT",
// "start ivw_handle_1 100 200 600 400 2500", "stop ivw_handle_1"; a running instance's waiver of the
// word tests: "waive ivw_handle_1 1".
std::vector<std::string> Calls();
// Sizes of the latest writes to the instance named sid (at most 64) and the result queries after them.
std::vector<int> WriteSizes(const std::string& sid);
int ResultQueries(const std::string& sid);
// The resource ids the instance named sid runs with; empty while it is stopped.
std::vector<int> RunningIds(const std::string& sid);
// Whether a resource with this key is loaded.
bool HasResource(int id, const std::string& type);
int Overlaps();

}  // namespace ivw_double

#endif
