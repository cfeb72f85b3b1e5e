#include "file_util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <vector>

#include "string_util.h"

namespace FileUtil {

const char* const PCM_SUFFIX = ".pcm";
const char* const TXT_SUFFIX = ".txt";

namespace {

constexpr mode_t kDirectoryMode = 0766;
const std::string kResourcePrefix = "fo|";

// Exactly length bytes from offset into a new buffer; null on any shortfall.
xelu::Buffer* readSlice(std::ifstream& file, long long offset, long long length) {
    file.seekg(offset, std::ios::beg);
    if (!file) {
        return nullptr;
    }
    xelu::Buffer* buffer = xelu::Buffer::alloc(static_cast<size_t>(length));
    if (buffer == nullptr) {
        return nullptr;
    }
    file.read(static_cast<char*>(buffer->data()), static_cast<std::streamsize>(length));
    if (file.gcount() != static_cast<std::streamsize>(length)) {
        buffer->release(0);
        return nullptr;
    }
    return buffer;
}

}  // namespace

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool makeDirs(const std::string& path) {
    if (path.find('/') == std::string::npos) {
        return false;
    }
    for (std::string::size_type slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash + 1);
        struct stat info;
        if (stat(prefix.c_str(), &info) != 0 && mkdir(prefix.c_str(), kDirectoryMode) != 0) {
            return false;
        }
    }
    return true;
}

bool removeAll(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        return false;
    }
    // A link is removed as itself: following it would empty whatever it points at.
    if (S_ISLNK(info.st_mode)) {
        return unlink(path.c_str()) == 0;
    }
    if (!S_ISDIR(info.st_mode)) {
        return unlink(path.c_str()) == 0;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return false;
    }
    const std::string prefix = StringUtil::endsWith(path, "/") ? path : path + "/";
    while (const struct dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (entry->d_type == DT_DIR || entry->d_type == DT_REG) {
            removeAll(prefix + name);
        }
    }
    closedir(dir);
    return rmdir(path.c_str()) == 0;
}

int rename(const std::string& oldPath, const std::string& newPath) {
    return ::rename(oldPath.c_str(), newPath.c_str()) == 0 ? 0 : -1;
}

xelu::Buffer* readFile(const std::string& path) {
    if (!exists(path)) {
        return nullptr;
    }
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file) {
        return nullptr;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 0 || size > INT_MAX) {
        return nullptr;
    }
    return readSlice(file, 0, size);
}

xelu::Buffer* readResource(const std::string& resource) {
    if (!StringUtil::startsWith(resource, kResourcePrefix)) {
        return readFile(resource);
    }
    std::vector<std::string> fields;
    StringUtil::split(resource, "|", fields);
    if (fields.size() != 4) {
        return nullptr;
    }
    const std::string& path = fields[1];
    const long long offset = StringUtil::toInt64(fields[2], 10);
    const long long length = StringUtil::toInt64(fields[3], 10);
    if (offset < 0 || length <= 0 || length > INT_MAX || !exists(path)) {
        return nullptr;
    }
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file) {
        return nullptr;
    }
    return readSlice(file, offset, length);
}

std::string readTextFile(const std::string& path) {
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file) {
        return std::string();
    }
    std::string text;
    char chunk[4096];
    while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(file.gcount()));
    }
    if (file.bad()) {
        return std::string();
    }
    return text;
}

std::string getTimeStamp() {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[80];
    snprintf(text, sizeof(text), "%04d-%02d-%02d-%02d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

}  // namespace FileUtil
