/* Diagnostics of the keyword decoding: FixCircleMemPool (a ring of fixed-size slots in which each
 * write overwrites the oldest), the analysis recorder DecoderAnalysis that keeps the newest score
 * frames, filler results and keyword state scores while "wdec_param_bOpenAnalysis" is on, and the
 * path and text helpers of the confidence-check dump. */
#ifndef IVW_DEC_ANALYSIS_H
#define IVW_DEC_ANALYSIS_H

#include <string.h>

#include <string>
#include <vector>

#include "dec_filler.h"

template <class T>
class FixCircleMemPool {
public:
    FixCircleMemPool(int capacity, int slot) : nCapacity_(capacity), nSlot_(slot) {
        pBuf_ = new T[static_cast<size_t>(capacity) * static_cast<size_t>(slot)]();
        pCursor_ = pBuf_;
    }
    ~FixCircleMemPool() { delete[] pBuf_; }
    /* Stores n values (at most one slot) at the cursor, wrapping it first when it is at the end. */
    void write(const T* v, int n) {
        if (pCursor_ >= end()) pCursor_ = pBuf_;
        if (n > nSlot_) n = nSlot_;
        for (int i = 0; i < n; ++i) pCursor_[i] = v[i];
        pCursor_ += nSlot_;
    }
    /* Steps the cursor back one slot (wrapping at the start) and returns that slot. */
    const T* read_back() {
        if (pCursor_ <= pBuf_) pCursor_ = end();
        pCursor_ -= nSlot_;
        return pCursor_;
    }
    T* buffer() const { return pBuf_; }
    T* cursor() const { return pCursor_; }
    int capacity() const { return nCapacity_; }
    int slot_size() const { return nSlot_; }

private:
    FixCircleMemPool(const FixCircleMemPool&);
    FixCircleMemPool& operator=(const FixCircleMemPool&);
    T* end() const { return pBuf_ + static_cast<size_t>(nCapacity_) * static_cast<size_t>(nSlot_); }

    T* pBuf_;
    T* pCursor_;
    int nCapacity_;
    int nSlot_;
};

namespace IVW {

template <class T, int N>
struct Analysis_key_scores {
    T v[N];
};

class KeyWordLinesDecoder;

class DecoderAnalysis {
public:
    static const int kFrames = 500;
    static const int kScoreSlot = 3004;

    explicit DecoderAnalysis(KeyWordLinesDecoder* decoder);
    ~DecoderAnalysis();
    /* Counts a write request of an accepted wake-up; writes nothing. */
    int Write2Txt(std::string name, int);
    /* One frame: its scores (at most one slot of them) and the filler result handed out. */
    void record(const short* scores, int n, const FillerResultInfo& filler);
    int write_count() const { return nWriteCount_; }

    FixCircleMemPool<short>* pScoreRing_;
    FixCircleMemPool<FillerResultInfo>* pFillerRing_;
    std::vector<FixCircleMemPool<Analysis_key_scores<int, 100> >*> arcRings_;
    KeyWordLinesDecoder* pDecoder_;
    int nWriteCount_ = 0;

private:
    DecoderAnalysis(const DecoderAnalysis&);
    DecoderAnalysis& operator=(const DecoderAnalysis&);
};

}  // namespace IVW

namespace spIvw {

/* Every directory prefix of path, shortest first, ending with the whole path; 0, or -1 for a null
 * or empty path. */
int path_to_dir_tree(const char* path, std::vector<std::string>& out);
/* 0 when path is a directory afterwards (-1 with failIfExists when it already was); -1 for a
 * nested path without recursive; otherwise the errno of the first creation that failed. */
int create_directory(const char* path, bool failIfExists, bool recursive);
/* The decimal text of value, or value formatted by a Boost.Format text. */
std::string itostr(int value, const char* format = nullptr);

}  // namespace spIvw

#endif
