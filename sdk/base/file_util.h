// Path and file functions under the SDK's logs, caches and configuration. Failures are reported by
// the results only (false, null, -1, empty text, a ReadStatus); nothing here logs.
#pragma once

#include <cstdint>
#include <string>

#include "xelu_buffer.h"

namespace FileUtil {

// File-name suffixes of audio and text data logs.
extern const char* const PCM_SUFFIX;  // ".pcm"
extern const char* const TXT_SUFFIX;  // ".txt"

bool exists(const std::string& path);
bool isDirectory(const std::string& path);
// Creates every missing directory up to the path's last "/" (what follows it is a file name); false
// when the path holds no "/" or a directory cannot be made.
bool makeDirs(const std::string& path);
// Deletes a file, or a directory with the directories and regular files below it. Other entries
// (symbolic links, devices, sockets, pipes) are left, and their directory with them: the result is
// then false. A symbolic link given itself is unlinked; its target is never touched.
bool removeAll(const std::string& path);
// rename(2): 0 or -1.
int rename(const std::string& oldPath, const std::string& newPath);
// Every reader below takes regular files only: the file is opened without waiting (a FIFO with no
// writer would block the open for ever) and checked on the opened descriptor, so a link to a device
// such as /dev/zero, a FIFO or a folder is refused before a byte is read. Files larger than the
// reader's limit are refused whole.
enum class ReadStatus { Ok, Missing, NotRegular, TooLarge, Unreadable };
// A short English reason for log lines ("not a regular file" ...).
const char* readStatusText(ReadStatus status);

// Limits of the readers: configuration and cache texts, and resources (models).
constexpr uint64_t MAX_TEXT_FILE_BYTES = 1u << 20;
constexpr uint64_t MAX_RESOURCE_BYTES = 64u << 20;

// The whole regular file into text, at most maxBytes of it (a larger file is TooLarge, text empty).
ReadStatus readRegularFile(const std::string& path, uint64_t maxBytes, std::string& text);

// A new buffer (one reference, the caller's) with the whole file; null when it cannot be read whole,
// is not a regular file or holds more than MAX_RESOURCE_BYTES. status, when given, says why.
xelu::Buffer* readFile(const std::string& path, ReadStatus* status = nullptr);
// A whole file for a plain path; for "fo|<path>|<offset>|<length>" exactly length bytes from offset.
// Null for a malformed text, a negative offset, a length of 0 or less, a file too short for it, or
// as readFile refuses.
xelu::Buffer* readResource(const std::string& resource, ReadStatus* status = nullptr);
// The whole file; empty when it does not exist, cannot be read, is not a regular file or holds more
// than MAX_TEXT_FILE_BYTES.
std::string readTextFile(const std::string& path);
// The local time as "YYYY-MM-DD-hh-mm-ss", for file names.
std::string getTimeStamp();

}  // namespace FileUtil
