// From the stand-in libXELUTester.so. FileUtil::DataFileHelper: plain descriptor reads and writes of the sample's
// data files.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "xelu_sample.h"

namespace FileUtil {

namespace {
// An empty dir or an absolute path leaves path as it is; otherwise exactly one slash joins them,
// so "../audio" and "a.pcm" give "../audio/a.pcm".
std::string joined(const std::string& dir, const std::string& path) {
    if (dir.empty() || (!path.empty() && path[0] == '/')) {
        return path;
    }
    return dir.back() == '/' ? dir + path : dir + "/" + path;
}
}  // namespace

DataFileHelper::DataFileHelper(const std::string& dir) : mDir(dir) {}

DataFileHelper::~DataFileHelper() {
    closeReadFile();
    closeWriteFile();
}

// Any earlier read file is closed first, so a failed open leaves none open and read() then returns
// 0.
bool DataFileHelper::openReadFile(const std::string& path, bool /*inMemory*/) {
    closeReadFile();
    const std::string full = joined(mDir, path);
    mReadFd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    if (mReadFd < 0) {
        std::fprintf(stderr, "DataFileHelper: cannot open %s: %s\n", full.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

int DataFileHelper::read(char* buf, int n) {
    if (mReadFd < 0 || buf == nullptr || n <= 0) {
        return 0;
    }
    int got = 0;
    // One ::read may return fewer bytes than asked for, so the loop goes on until n are in. A
    // count below n therefore means the end of the file or an error, and bytes already read still
    // count.
    while (got < n) {
        const ssize_t r = ::read(mReadFd, buf + got, static_cast<size_t>(n - got));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        got += static_cast<int>(r);
    }
    return got;
}

void DataFileHelper::rewindReadFile() {
    if (mReadFd >= 0) {
        ::lseek(mReadFd, 0, SEEK_SET);
    }
}

void DataFileHelper::closeReadFile() {
    if (mReadFd >= 0) {
        ::close(mReadFd);
        // The -1 makes a second close do nothing, which the destructor and reopening rely on.
        mReadFd = -1;
    }
}

bool DataFileHelper::openWriteFile(const std::string& path, bool append) {
    closeWriteFile();
    const std::string full = joined(mDir, path);
    // Without append, existing content is discarded at open, even if nothing is written
    // afterwards.
    mWriteFd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (mWriteFd < 0) {
        std::fprintf(stderr, "DataFileHelper: cannot write %s: %s\n", full.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// n == 0 succeeds without a system call. After false, part of data may already be in the file,
// since earlier rounds of the loop are not undone.
bool DataFileHelper::write(const char* data, int n) {
    if (mWriteFd < 0 || data == nullptr || n < 0) {
        return false;
    }
    int done = 0;
    while (done < n) {
        const ssize_t w = ::write(mWriteFd, data + done, static_cast<size_t>(n - done));
        // A signal interrupted the call before any byte was written, so the same range is tried
        // again.
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        done += static_cast<int>(w);
    }
    return true;
}

void DataFileHelper::closeWriteFile() {
    if (mWriteFd >= 0) {
        ::close(mWriteFd);
        mWriteFd = -1;
    }
}

}  // namespace FileUtil
