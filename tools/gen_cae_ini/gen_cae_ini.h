// Writer of the array engine's configuration "cae.ini" from its documented sections and keys,
// for tests and the demo: every key with the board's value, some replaced by the caller.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace corvane::caeini {

// One key of the file, in the section the engine reads it from.
struct Key {
    const char* section;  // "CAE", "AEC", "DER", "MLP", "DELAY", "POST" or "AGC"
    const char* name;
    const char* value;  // the board's value; an empty text writes the key without a value
    bool text;          // a file name or other text: written in double quotes
};

// Every key of the format in the engine's section order.
const std::vector<Key>& Keys();

// The file's text with the values of `overrides` (key name -> value) in place of the board's.
// False, with the offending name in *unknown, for a key the format does not have.
bool CaeIniText(const std::map<std::string, std::string>& overrides, std::string* out, std::string* unknown = nullptr);
// CaeIniText written to path; false when the key is unknown or the file cannot be written.
bool WriteCaeIni(const std::string& path, const std::map<std::string, std::string>& overrides,
                 std::string* error = nullptr);

}  // namespace corvane::caeini
