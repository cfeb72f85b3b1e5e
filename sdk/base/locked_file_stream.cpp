/*
 * Keeps one binary fstream behind a mutex so that threads can share the file. The public calls
 * build the path, take the lock for their whole stream operation and report the outcome through
 * the stream's own flags, which outlast the call that set them: a failed open or a read past the
 * end makes later writes refuse until something clears the flags. The two write calls meet in one
 * helper that checks the range, seeks, writes and counts under a single lock. Reading and writing
 * share one file position, so positioned calls seek first.
 */
#include "locked_file_stream.h"

#include "file_util.h"

LockedFileStream::LockedFileStream() = default;

LockedFileStream::LockedFileStream(const std::string& baseDir) : mBaseDir(baseDir) {}

LockedFileStream::~LockedFileStream() { close(); }

void LockedFileStream::setBaseDir(const std::string& baseDir) { mBaseDir = baseDir; }

std::string LockedFileStream::open(const std::string& dir, const std::string& name, std::ios::openmode mode,
                                   bool append, bool useBaseDir) {
    const std::string path = (useBaseDir ? mBaseDir : std::string()) + dir + name;
    FileUtil::makeDirs(path);
    std::lock_guard<std::mutex> lock(mMutex);
    // The failbit is how the refusal reaches good(). The file opened earlier stays in place, but
    // writes to it are refused as well until readAt clears the flag or the file is reopened.
    if (mStream.is_open()) {
        mStream.setstate(std::ios::failbit);
        return path;
    }
    if (append) {
        mStream.open(path, mode | std::ios::app | std::ios::binary);
    } else {
        // Output alone truncates or creates here. Input with output keeps the content but fails on
        // a missing file, which is the case the fallback below handles.
        mStream.open(path, mode | std::ios::binary);
        if (!mStream.is_open()) {
            // Input and output on a missing file: create it first.
            std::ofstream create(path, std::ios::out | std::ios::binary);
            create.close();
            // The failed first attempt left failbit set.
            mStream.clear();
            mStream.open(path, mode | std::ios::binary | std::ios::ate);
        }
    }
    if (mStream.is_open()) {
        mStream.clear();
    } else {
        mStream.setstate(std::ios::failbit);
    }
    return path;
}

std::string LockedFileStream::openForWrite(const std::string& dir, const std::string& name, bool append,
                                           bool useBaseDir) {
    return open(dir, name, std::ios::out, append, useBaseDir);
}

std::string LockedFileStream::openForReadWrite(const std::string& dir, const std::string& name, bool append,
                                               bool useBaseDir) {
    return open(dir, name, std::ios::in | std::ios::out, append, useBaseDir);
}

bool LockedFileStream::openForRead(const std::string& name, bool useBaseDir) {
    // The path is checked before the stream is touched, so a missing file or a folder leaves the
    // currently open file as it was.
    const std::string path = (useBaseDir ? mBaseDir : std::string()) + name;
    // A folder would open, and then fail every read.
    if (!FileUtil::exists(path) || FileUtil::isDirectory(path)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStream.is_open()) {
        mStream.close();
    }
    // Closing does not reset the flags; an end-of-file from the previous file must not carry over.
    mStream.clear();
    mStream.open(path, std::ios::in | std::ios::binary);
    if (!mStream.is_open()) {
        mStream.setstate(std::ios::failbit);
        return false;
    }
    return true;
}

bool LockedFileStream::writeLocked(int64_t offset, bool atEnd, const char* bytes, int64_t length, int64_t start,
                                   int64_t count, bool flush) {
    // The range test subtracts instead of adding, so huge values cannot overflow. With length 10
    // and start 4, a count of 6 passes and 7 is refused.
    if (bytes == nullptr || start < 0 || count < 0 || length < 0 || start > length || count > length - start) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStream.is_open() || !mStream.good()) {
        return false;
    }
    if (atEnd) {
        mStream.seekp(0, std::ios::end);
    } else {
        mStream.seekp(offset, std::ios::beg);
    }
    mStream.write(bytes + start, static_cast<std::streamsize>(count));
    if (flush) {
        mStream.flush();
    }
    if (!mStream.good()) {
        return false;
    }
    // Reached only when the whole write succeeded. Without flush the counted bytes may still sit
    // in the stream's buffer.
    mTotalWritten += count;
    return true;
}

bool LockedFileStream::append(const char* bytes, int64_t length, int64_t start, int64_t count, bool flush) {
    return writeLocked(0, true, bytes, length, start, count, flush);
}

bool LockedFileStream::writeAt(int64_t offset, const char* bytes, int64_t length, int64_t start, int64_t count,
                               bool flush) {
    if (offset < 0) {
        return false;
    }
    return writeLocked(offset, false, bytes, length, start, count, flush);
}

int LockedFileStream::read(char* buffer, int count) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStream.is_open()) {
        return -1;
    }
    if (buffer == nullptr || count <= 0) {
        return 0;
    }
    // A short read still returns its bytes but sets eofbit and failbit: with 10 bytes left and
    // count 16 the result is 10, and the next read gives 0.
    mStream.read(buffer, count);
    return static_cast<int>(mStream.gcount());
}

int LockedFileStream::readAt(int64_t offset, char* buffer, int count) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStream.is_open()) {
        return -1;
    }
    // Must precede the seek, which does nothing while failbit is set. It also runs before the
    // argument check, so a call with count 0 still resets the flags.
    mStream.clear();
    if (buffer == nullptr || count <= 0 || offset < 0) {
        return 0;
    }
    mStream.seekg(offset, std::ios::beg);
    mStream.read(buffer, count);
    return static_cast<int>(mStream.gcount());
}

std::string LockedFileStream::readLine() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::string line;
    if (mStream.is_open()) {
        std::getline(mStream, line);
    }
    return line;
}

int LockedFileStream::tell() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStream.is_open()) {
        return -1;
    }
    return static_cast<int>(mStream.tellp());
}

void LockedFileStream::close() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mStream.is_open()) {
        mStream.flush();
        mStream.close();
    }
}

bool LockedFileStream::good() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStream.is_open() && mStream.good();
}

int64_t LockedFileStream::totalWritten() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTotalWritten;
}
