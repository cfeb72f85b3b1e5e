// The analysis recorder and the path helpers; see dec_analysis.h.
#include "dec_analysis.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <boost/format.hpp>

#include "dec_keyword.h"
#include "log/logging.h"

namespace IVW {

// The recorder owns the two rings it allocates here, but borrows the score store of each arc and
// the decoder itself, so the destructor leaves those alone.
DecoderAnalysis::DecoderAnalysis(KeyWordLinesDecoder* decoder)
    : pScoreRing_(new FixCircleMemPool<short>(kFrames, kScoreSlot)),
      pFillerRing_(new FixCircleMemPool<FillerResultInfo>(kFrames, 1)),
      pDecoder_(decoder) {
    for (KeyWord_ActiveArc* a : decoder->arcs()) arcRings_.push_back(a->score_store());
}

DecoderAnalysis::~DecoderAnalysis() {
    delete pScoreRing_;
    delete pFillerRing_;
}

int DecoderAnalysis::Write2Txt(std::string, int) {
    ++nWriteCount_;
    return 0;
}

// Both rings advance one slot per call, so equal slot numbers belong to the same frame. Scores
// beyond the slot's 3004 values are cut off.
void DecoderAnalysis::record(const short* scores, int n, const FillerResultInfo& filler) {
    pScoreRing_->write(scores, n);
    pFillerRing_->write(&filler, 1);
}

}  // namespace IVW

namespace spIvw {

namespace {

bool is_directory(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int path_to_dir_tree(const char* path, std::vector<std::string>& out) {
    // The log writer splits its folders by the same rule.
    return IVW::google::LogFileObject::path_to_dir_tree(path, out);
}

int create_directory(const char* path, bool failIfExists, bool recursive) {
    if (path != nullptr && is_directory(path)) return failIfExists ? -1 : 0;
    std::vector<std::string> tree;
    if (path_to_dir_tree(path, tree) != 0) return -1;
    if (!recursive && tree.size() > 1) return -1;
    // The prefixes come shortest first, so each parent exists before its child is made. On a
    // failure the directories already created stay in place.
    for (const std::string& prefix : tree) {
        if (is_directory(prefix)) continue;
        if (mkdir(prefix.c_str(), 0755) != 0) return errno;
    }
    return 0;
}

// A format must take exactly one value, otherwise Boost.Format throws; "%03d" turns 7 into "007".
std::string itostr(int value, const char* format) {
    if (format == nullptr) return std::to_string(value);
    return (boost::format(format) % value).str();
}

}  // namespace spIvw
