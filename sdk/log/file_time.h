// Creation time of a file for ordering the session-log folders: the birth time where the file system
// keeps one, else the change time; microseconds since 1970, -1 when the file cannot be looked at.
#pragma once

#include <cstdint>
#include <string>

int64_t fileCreatedMicros(const std::string& path);
