// Path and file functions under the SDK's logs, caches and configuration. Failures are reported by
// the results only (false, null, -1, empty text); nothing here logs.
#pragma once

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
// A new buffer (one reference, the caller's) with the whole file; null when it cannot be read whole.
xelu::Buffer* readFile(const std::string& path);
// A whole file for a plain path; for "fo|<path>|<offset>|<length>" exactly length bytes from offset.
// Null for a malformed text, a negative offset, a length of 0 or less, or a file too short for it.
xelu::Buffer* readResource(const std::string& resource);
// The whole file; empty when it does not exist or cannot be read.
std::string readTextFile(const std::string& path);
// The local time as "YYYY-MM-DD-hh-mm-ss", for file names.
std::string getTimeStamp();

}  // namespace FileUtil
