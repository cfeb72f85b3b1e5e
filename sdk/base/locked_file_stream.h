// One file stream guarded by its own mutex, so that several threads may write one log file: a write
// of one call is never interleaved with another's. Always binary. Two streams on one file are not
// coordinated.
#pragma once

#include <cstdint>
#include <fstream>
#include <ios>
#include <mutex>
#include <string>

class LockedFileStream {
public:
    LockedFileStream();
    explicit LockedFileStream(const std::string& baseDir);
    // Closes the file; pending output is written.
    ~LockedFileStream();
    LockedFileStream(const LockedFileStream&) = delete;
    LockedFileStream& operator=(const LockedFileStream&) = delete;

    // Not locked: set it before the stream is shared.
    void setBaseDir(const std::string& baseDir);

    // Opens (base directory +) dir + name, creating missing directories, and returns that path.
    // Output without append truncates; input and output without append keep the content and create
    // a missing file. A file already open stays open and the new open fails. Whether the open
    // succeeded is good().
    std::string open(const std::string& dir, const std::string& name, std::ios::openmode mode, bool append,
                     bool useBaseDir);
    std::string openForWrite(const std::string& dir, const std::string& name, bool append, bool useBaseDir);
    std::string openForReadWrite(const std::string& dir, const std::string& name, bool append, bool useBaseDir);
    // Closes any open file and opens this one for input; false when it does not exist, is a folder or
    // cannot be opened.
    bool openForRead(const std::string& name, bool useBaseDir);

    // Writes bytes[start, start + count) at the end of the file. False when start + count exceeds
    // length, when no file is open, when a stream flag is set (a read that reached the end blocks
    // appends until readAt), and when the write or the asked-for flush fails.
    bool append(const char* bytes, int64_t length, int64_t start, int64_t count, bool flush);
    // The same at offset from the beginning of the file.
    bool writeAt(int64_t offset, const char* bytes, int64_t length, int64_t start, int64_t count, bool flush);

    // -1 when no file is open; else the number of bytes read at the current position (0 once the
    // end has been reached, until readAt or a reopen).
    int read(char* buffer, int count);
    // -1 when no file is open; else clears the stream's flags and reads at offset from the beginning.
    int readAt(int64_t offset, char* buffer, int count);
    // The next line without its line feed; empty when no file is open or at the end.
    std::string readLine();
    // -1 when no file is open; else the write position.
    int tell();
    // When open: flushes and closes.
    void close();

    // A file is open and none of the stream's flags is set.
    bool good();
    // Bytes written by append and writeAt since construction.
    int64_t totalWritten();

private:
    bool writeLocked(int64_t offset, bool atEnd, const char* bytes, int64_t length, int64_t start, int64_t count,
                     bool flush);

    std::mutex mMutex;
    std::string mBaseDir;
    std::fstream mStream;       // guarded by mMutex
    int64_t mTotalWritten = 0;  // guarded by mMutex
};
