// Zero-gram filler decoder; see dec_filler.h.
#include "dec_filler.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "log/logging.h"

namespace IVW {

namespace {
// Reserves room ahead for the copy made in start_imp(); a net with more arcs still loads, since
// assign() grows the vector.
const int kInitialArcs = 1024;
// LZERO marks a dead score. At about half the int range, two of them still add up without
// overflow.
const ActiveInfo kDeadToken = {LZERO, LZERO, LZERO};
const ActiveInfo kZeroToken = {0, 0, 0};
}  // namespace

// States 3 and 7 with extra 5 give "3 7 ,5,<address>,0". An alignment without states returns
// WDEC_ERROR_BUFFER, just like a buffer that is too small.
int DecResultInfo::builder_str_rlt_imp(char* buf, int len, int extra) const {
    std::string text;
    text.reserve(512);
    char item[64];
    for (const FaStateInfo& s : states) {
        snprintf(item, sizeof(item), "%d ", s.nState);
        text += item;
    }
    if (text.empty()) return WDEC_ERROR_BUFFER;
    snprintf(item, sizeof(item), ",%d,%p,%d", extra, static_cast<const void*>(this), 0);
    text += item;
    if (buf == nullptr || static_cast<int>(text.size()) >= len) return WDEC_ERROR_BUFFER;
    memcpy(buf, text.c_str(), text.size() + 1);
    return 0;
}

FillerNoneGramDecoder::FillerNoneGramDecoder(CFG_DEC* pcfg)
    : FillerDecoderBase(pcfg), start_(kDeadToken), end_(kDeadToken) {
    arcs_.reserve(kInitialArcs);
}

int FillerNoneGramDecoder::start_imp(const void** res, int nres) {
    if (res == nullptr) {
        IVW_LOG(ERROR) << "FillerNoneGramDecoder pRes should should not be NULL";
        return WDEC_ERROR_RES_LIST;
    }
    if (nres < 1) {
        IVW_LOG(ERROR) << "FillerNoneGramDecoder nRes count must be equal 1, IVW_FILLER res";
        return WDEC_ERROR_RES_LIST;
    }
    const FillerNet* net = static_cast<const FillerNet*>(res[0]);
    // The first arc's penalty and the first score are always read: a net without arcs cannot run.
    if (net == nullptr || net->arcs == nullptr || net->arc_count < 1) {
        IVW_LOG(ERROR) << "start_imp | filler net without arcs"
                       << " ERROR: ret = " << WDEC_ERROR_RES_LIST;
        pNet_ = nullptr;
        return WDEC_ERROR_RES_LIST;
    }
    pNet_ = net;
    arcs_.assign(net->arcs, net->arcs + net->arc_count);
    reset_imp();
    return 0;
}

// Keyword mode restarts from a live entry score of 0 and a dead end_, so the first frame's total
// can replace end_. Filler-only mode leaves both tokens as they are.
void FillerNoneGramDecoder::reset_imp() {
    if (!pcfg_->wdec_param_bFillerDec) {
        start_ = kZeroToken;
        end_ = kDeadToken;
    }
    align_.states.clear();
}

// Returns one of two members by mode, so the caller must know the mode before casting. The object
// stays owned by the decoder and changes with later calls.
FillerResultInfoBase* FillerNoneGramDecoder::get_filler_result() {
    rlt_.nScore = start_.nScore;
    rlt_.nLMScore = start_.nLMScore;
    rlt_.nAcousticScore = start_.nAcousticScore;
    if (pcfg_->wdec_param_bFillerDec) return &align_;
    return &rlt_;
}

int FillerNoneGramDecoder::decoder_one_frame_imp(const short* scores, int) {
    if (scores == nullptr || pNet_ == nullptr) return 0;
    const int n = static_cast<int>(arcs_.size());
    int best = scores[0];
    int idx = 0;
    for (int i = 1; i < n; ++i) {
        // The strict comparison gives a tie to the lowest index.
        if (scores[i] > best) {
            best = scores[i];
            idx = i;
        }
    }
    nBestArcIndex = idx;
    // A setting of -1 selects the first arc's own penalty, negated.
    const int pen = pcfg_->wdec_param_nLMPenalty != -1 ? pcfg_->wdec_param_nLMPenalty : -arcs_[0].penalty;
    if (!pcfg_->wdec_param_bFillerDec) {
        nBestArcScore = best + pen;
        // The entry score is a running sum over up to wdec_param_reset_frame_num frames: it
        // saturates rather than wrap into a dead score.
        long long total = static_cast<long long>(start_.nScore) + best + pen;
        if (total > 0x7fffffffLL) total = 0x7fffffffLL;
        if (total > end_.nScore) end_ = {start_.nAcousticScore, start_.nLMScore, static_cast<int>(total)};
        // The entry score can rise but not fall: from 0, best 50 with penalty -20 gives 30; a next
        // frame of best 10 totals 20 and leaves 30 standing.
        if (start_.nScore < end_.nScore) start_ = end_;
    } else {
        nBestArcScore = best;
        // Arc 0 is not recorded and does not separate repeats: best arcs 0, 4, 4, 0, 4, 6 leave
        // the states 4, 6.
        if (idx != 0 && (align_.states.empty() || align_.states.back().nState != idx))
            align_.states.push_back({idx, nFrameDecoded});
    }
    return 0;
}

}  // namespace IVW
