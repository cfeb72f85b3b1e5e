/*
 * Reads files or slices of them within size limits, and tests, creates, renames and removes paths.
 * The reads go through RegularFile, which opens the path, checks type and size on the descriptor
 * and then reads by offset. readRegularFile hands the bytes over as a string, readFile and
 * readResource in a new Buffer that the caller has to release. No state is kept between calls.
 */
#include "file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "string_util.h"

namespace FileUtil {

const char* const PCM_SUFFIX = ".pcm";
const char* const TXT_SUFFIX = ".txt";

namespace {

// mkdir takes the process's umask off this: with a umask of 022 a new directory gets 0744.
constexpr mode_t kDirectoryMode = 0766;
// Marks a slice of a file, written as fo|path|offset|length.
const std::string kResourcePrefix = "fo|";

// An opened regular file: the descriptor, closed with the object, and its size.
class RegularFile {
public:
    // Pass the object by reference: a copy would close the same descriptor a second time.
    ~RegularFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type is then checked on the
    // descriptor itself, so a path swapped between a check and the open cannot slip through.
    ReadStatus open(const std::string& path, uint64_t maxBytes) {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist
            // either.
            return errno == ENOENT || errno == ENOTDIR ? ReadStatus::Missing : ReadStatus::Unreadable;
        }
        struct stat info;
        if (fstat(fd, &info) != 0) {
            return ReadStatus::Unreadable;
        }
        if (!S_ISREG(info.st_mode)) {
            return ReadStatus::NotRegular;
        }
        // The size is fixed at this moment: bytes appended later are not read, and a file cut
        // shorter since then makes readAt fail.
        size = static_cast<uint64_t>(info.st_size);
        return size > maxBytes ? ReadStatus::TooLarge : ReadStatus::Ok;
    }
    // Exactly length bytes from offset; false on any shortfall.
    bool readAt(uint64_t offset, uint64_t length, char* out) const {
        uint64_t done = 0;
        while (done < length) {
            // pread may return fewer bytes than asked for, so the loop goes on from offset + done.
            // It leaves the descriptor's position alone. A result of 0 is the end of the file and
            // counts as a shortfall.
            const ssize_t got =
                pread(fd, out + done, static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            done += static_cast<uint64_t>(got);
        }
        return true;
    }

    int fd = -1;
    uint64_t size = 0;
};

// Exactly length bytes from offset of a regular file into a new buffer; null on any shortfall.
xelu::Buffer* readSlice(const RegularFile& file, uint64_t offset, uint64_t length) {
    xelu::Buffer* buffer = xelu::Buffer::alloc(static_cast<size_t>(length));
    if (buffer == nullptr) {
        return nullptr;
    }
    if (!file.readAt(offset, length, static_cast<char*>(buffer->data()))) {
        // Given back here, so the caller gets either a completely filled buffer or null.
        buffer->release(0);
        return nullptr;
    }
    return buffer;
}

void setStatus(ReadStatus* status, ReadStatus value) {
    if (status != nullptr) {
        *status = value;
    }
}

}  // namespace

// stat follows links, so a dangling link counts as not existing.
bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes each directory whose name is followed by a slash; anything after the last slash is taken
// for a file name. "/a/b/c.txt" goes through "/", "/a/" and "/a/b/", while "/a/b" makes only
// "/a/". A path without a slash is refused.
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
            // A failure in here is not passed on directly; it shows when rmdir finds the directory
            // not empty.
            removeAll(prefix + name);
        }
    }
    closedir(dir);
    // Comes last because rmdir takes only an empty directory: anything still inside makes the
    // whole call false.
    return rmdir(path.c_str()) == 0;
}

int rename(const std::string& oldPath, const std::string& newPath) {
    // The leading :: is needed: a plain rename would find this function first, turn the pointers
    // back into strings and call itself without end.
    return ::rename(oldPath.c_str(), newPath.c_str()) == 0 ? 0 : -1;
}

const char* readStatusText(ReadStatus status) {
    switch (status) {
    case ReadStatus::Ok: return "read";
    case ReadStatus::Missing: return "no such file";
    case ReadStatus::NotRegular: return "not a regular file";
    case ReadStatus::TooLarge: return "file too large";
    case ReadStatus::Unreadable: return "cannot be read";
    }
    // Reached only with a value outside the listed ones.
    return "cannot be read";
}

ReadStatus readRegularFile(const std::string& path, uint64_t maxBytes, std::string& text) {
    // Emptied first and filled by the swap only after a full read, so a failure leaves no partial
    // or old text behind.
    text.clear();
    RegularFile file;
    const ReadStatus opened = file.open(path, maxBytes);
    if (opened != ReadStatus::Ok) {
        return opened;
    }
    std::string bytes(static_cast<size_t>(file.size), '\0');
    if (!file.readAt(0, file.size, &bytes[0])) {
        return ReadStatus::Unreadable;
    }
    text.swap(bytes);
    return ReadStatus::Ok;
}

xelu::Buffer* readFile(const std::string& path, ReadStatus* status) {
    RegularFile file;
    // The smaller of the two bounds, so the size also fits an int.
    const ReadStatus opened = file.open(path, std::min<uint64_t>(MAX_RESOURCE_BYTES, INT_MAX));
    setStatus(status, opened);
    if (opened != ReadStatus::Ok) {
        return nullptr;
    }
    xelu::Buffer* buffer = readSlice(file, 0, file.size);
    // Replaces the Ok from opening, since allocating or reading may still have failed.
    setStatus(status, buffer != nullptr ? ReadStatus::Ok : ReadStatus::Unreadable);
    return buffer;
}

// Without the prefix the resource is a plain path. "fo|/x/a.bin|100|50" names the 50 bytes from
// byte 100 of /x/a.bin.
xelu::Buffer* readResource(const std::string& resource, ReadStatus* status) {
    if (!StringUtil::startsWith(resource, kResourcePrefix)) {
        return readFile(resource, status);
    }
    // Stands for the early returns below that set no status of their own.
    setStatus(status, ReadStatus::Unreadable);
    std::vector<std::string> fields;
    StringUtil::split(resource, "|", fields);
    if (fields.size() != 4) {
        return nullptr;
    }
    const std::string& path = fields[1];
    const long long offset = StringUtil::toInt64(fields[2], 10);
    const long long length = StringUtil::toInt64(fields[3], 10);
    // An offset of 0 is valid, a length of 0 is not. Refusing negative values here makes the later
    // casts to unsigned keep their value.
    if (offset < 0 || length <= 0 || length > INT_MAX) {
        return nullptr;
    }
    if (static_cast<uint64_t>(length) > MAX_RESOURCE_BYTES) {
        setStatus(status, ReadStatus::TooLarge);
        return nullptr;
    }
    RegularFile file;
    // The slice is what is read; the file around it may be larger.
    const ReadStatus opened = file.open(path, UINT64_MAX);
    if (opened != ReadStatus::Ok) {
        setStatus(status, opened);
        return nullptr;
    }
    // The offset is tested first so that the subtraction cannot wrap below zero, and no sum is
    // formed that could overflow. In a file of 120 bytes, offset 100 leaves 20, so a length of 50
    // is refused.
    if (static_cast<uint64_t>(offset) > file.size || static_cast<uint64_t>(length) > file.size - offset) {
        return nullptr;
    }
    xelu::Buffer* buffer = readSlice(file, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
    if (buffer != nullptr) {
        setStatus(status, ReadStatus::Ok);
    }
    return buffer;
}

// The status is dropped: a missing, oversized or unreadable file gives the same empty text as an
// empty one.
std::string readTextFile(const std::string& path) {
    std::string text;
    readRegularFile(path, MAX_TEXT_FILE_BYTES, text);
    return text;
}

std::string getTimeStamp() {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[80];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. The zero padding gives the
    // fields a fixed width, so stamps sort as text in the order of local time.
    snprintf(text, sizeof(text), "%04d-%02d-%02d-%02d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

}  // namespace FileUtil
