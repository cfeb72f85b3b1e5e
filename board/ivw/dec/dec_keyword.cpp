// Keyword-line decoder and its results; see dec_keyword.h.
#include "dec_keyword.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "dec_confidence.h"
#include "log/logging.h"
#include "ivw_ini_section.h"

namespace IVW {

namespace {

// Matches the limit of 255 in is_false_wakeup(): the newest frame plus up to 255 before it fill
// exactly 256 slots.
const int kConfFrames = 256;
const char* const kEngineVersion = "3.1.2.0";

// The WFST filler charges its keywords a penalty per word boundary.
bool bigram_filler() { return CFG_DEC::get_inst().wdec_param_filler_decoder_type == "bigrame"; }

// Results are written with a limit of len - 1 bytes including the NUL. A text cut at that limit
// would reach its reader as another result (a JSON text without its end, a shorter keyword or span),
// and the result codes say only "written" or "nothing": a text that does not fit is not reported.
bool write_result(const char* fn, char* buf, int len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// Returns true only when the whole text is in buf. With len 100, vsnprintf gets a limit of 99, so
// 98 characters are the longest text accepted. On a misfit buf is left as an empty string.
bool write_result(const char* fn, char* buf, int len, const char* fmt, ...) {
    if (buf == nullptr || len < 2) return false;
    va_list ap;
    va_start(ap, fmt);
    const int r = vsnprintf(buf, static_cast<size_t>(len - 1), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, or a negative value on an
    // encoding error, so both a cut text and a failed one drop through to the error path.
    if (r >= 0 && r < len - 1) return true;
    buf[0] = '\0';
    IVW_LOG(ERROR) << fn << " | result text of " << r + 1 << " bytes does not fit " << len - 1
                   << ", not reported";
    return false;
}

}  // namespace

// Puts a backslash before quotes and backslashes, so that a label such as a"b cannot end its JSON
// string early. Other bytes pass through unchanged, and null gives an empty string.
std::string json_escape(const char* text) {
    std::string out;
    if (text == nullptr) return out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') out += '\\';
        out += *p;
    }
    return out;
}

// ---- one keyword -------------------------------------------------------------------------------

KeyWord_ActiveArc::KeyWord_ActiveArc(const KeyWord_Arc* arc, const CFG_DEC* pcfg)
    : pArc_(arc), n_(arc->state_count), nWords_(arc->word_count), pcfg_(pcfg),
      nMaxStateFrames_(pcfg->wdec_param_nMaxStateFrames) {
    tokens_.resize(static_cast<size_t>(n_));
    // One row of nWords_ running sums per state, allocated only if the keyword has word tests.
    // Code that asks for a row must therefore expect null.
    if (arc->word_check_count > 0 && nWords_ > 0) wordSums_.assign(static_cast<size_t>(n_ * nWords_), 0);
    // The same flag guards the allocation below and the write in propagate_token_viterbi(), so the
    // store exists whenever it is written.
    bHistory_ = pcfg->wdec_param_bWarmup || pcfg->wdec_param_bOpenAnalysis;
    for (int& v : frameScores_.v) v = LZERO;
    if (bHistory_) frameScoreStore_ = new FixCircleMemPool<Analysis_key_scores<int, 100> >(kFrameScoreStoreFrames, 1);
    reset();
}

// The low-threshold fields are set here and not in reset(). A first low pass is therefore still
// remembered after the decoder's tokens have been cleared.
void KeyWord_ActiveArc::start(int resid, int index, const char* label, int width) {
    nResId_ = resid;
    nResIndex_ = index;
    pLabel_ = label;
    nScoreWidth_ = width;
    nLowCount_ = -1;
    bLowActive_ = 0;
    bDecReset_ = 0;
}

void KeyWord_ActiveArc::reset() {
    for (Token& t : tokens_) t = {LZERO, LZERO, LZERO, LZERO, LZERO, 0, 0, 0};
    for (int& w : wordSums_) w = 0;
}

// One Viterbi step for a left-to-right chain: each state keeps its own token or takes over its
// left neighbour's if that scores higher, then adds the frame's score. State 0 is fed from the
// filler's entry score instead of a neighbour.
void KeyWord_ActiveArc::propagate_token_viterbi(const short* scores, const FillerResultInfo* filler, int frame) {
    if (bHistory_) {
        for (int& v : frameScores_.v) v = LZERO;
    }
    // Copied before the null check, so that the wake-up tests compare against the current filler
    // score even on a frame without scores, which leaves the tokens untouched.
    filler_.nScore = filler->nScore;
    filler_.nLMScore = filler->nLMScore;
    filler_.nAcousticScore = filler->nAcousticScore;
    if (scores == nullptr) return;
    const int16_t* s = pArc_->states;
    auto take = [&](int i) {
        Token& t = tokens_[static_cast<size_t>(i)];
        // Dead tokens take no score; otherwise positive frames would slowly lift them above LZERO
        // and they would look alive.
        if (t.nScore <= LZERO) return;
        const int v = scores[s[i]];
        t.nScore += v;
        t.nAcousticScore += v;
        t.nStateScore += v;
        t.nStateFrames += 1;
        // With a limit of 50, the token dies on its 51st frame in the same state. Only nScore is
        // cleared; the state becomes usable again when a better token enters it.
        if (t.nStateFrames > nMaxStateFrames_) t.nScore = LZERO;
        if (bHistory_ && i < 100) frameScores_.v[i] = t.nScore;  // larger keywords: the first 100 states
    };
    // Runs from the last state down so that state i reads its neighbour's token before this frame
    // changes it. Going upwards, one token could run through several states on a single frame.
    for (int i = n_ - 1; i >= 1; --i) {
        Token& t = tokens_[static_cast<size_t>(i)];
        const Token& p = tokens_[static_cast<size_t>(i - 1)];
        if (t.nScore < p.nScore) {
            // The average score per frame of the state being left. Summing averages gives each
            // state equal weight however long it lasted: 30 over 3 frames, then 40 over 2, make an
            // nMeanSum of 10 + 20 = 30.
            const int mean = p.nStateFrames != 0 ? p.nStateScore / p.nStateFrames : 0;
            t.nScore = p.nScore;
            t.nAcousticScore = p.nAcousticScore;
            t.nLMScore = p.nLMScore;
            t.nInFrame = p.nInFrame;
            t.nMeanSum = p.nMeanSum + mean;
            t.nStateScore = 0;
            t.nStateFrames = 0;
            int* ws = word_sums(i);
            const int* pws = word_sums(i - 1);
            for (int j = 0; ws != nullptr && j < nWords_; ++j) {
                // For a word begun at or before state i, ws[j] sums the means of the states left
                // since its start. With words starting at 0 and 3 and state means 10, 12, 14, 20,
                // entering state 3 gives 36 and 0, and entering state 4 gives 56 and 20.
                if (pArc_->word_starts[j] == i)
                    ws[j] = 0;
                else if (pArc_->word_starts[j] < i)
                    ws[j] = pws[j] + mean;
            }
        }
        take(i);
    }
    Token& t0 = tokens_[0];
    // State 0 comes last, after state 1 has read its old token. A better filler score starts a new
    // attempt here, and nInFrame records its frame; later states inherit that value, which is how
    // the final state knows where the keyword began.
    if (t0.nScore < filler->nScore) {
        t0.nScore = filler->nScore;
        t0.nAcousticScore = filler->nAcousticScore;
        t0.nLMScore = filler->nLMScore;
        t0.nMeanSum = 0;
        t0.nInFrame = frame;
        t0.nStateScore = 0;
        t0.nStateFrames = 0;
        if (int* ws = word_sums(0)) ws[0] = 0;
    }
    take(0);
    if (bHistory_) frameScoreStore_->write(&frameScores_, 1);
}

// Scores the first m states as if they were the whole keyword; m must be at least 1. If an earlier
// state scores strictly higher, the end is not yet the best hypothesis and LZERO is returned,
// which cannot beat a live filler score.
int KeyWord_ActiveArc::get_final_score(int m) const {
    const int last = tokens_[static_cast<size_t>(m - 1)].nScore;
    for (int k = 0; k < m - 1; ++k) {
        if (tokens_[static_cast<size_t>(k)].nScore > last) return LZERO;
    }
    return last;
}

// The mean of the per-state means over the first m states, with the state still in progress
// counted by its mean so far. For nMeanSum 30, 45 points over 3 frames and m = 3 this is (30 + 15)
// / 3 = 15. A token without frames yields LZERO / m, still far below real scores.
int KeyWord_ActiveArc::get_final_cm(int m) const {
    const Token& t = tokens_[static_cast<size_t>(m - 1)];
    const int num = t.nStateFrames == 0 ? LZERO : t.nMeanSum + t.nStateScore / t.nStateFrames;
    return num / m;
}

// Averages the best filler arc scores over the newest span entries, or over the ring size if that
// is smaller. Frames whose best arc is one of this keyword's own states add nothing but still
// count in the divisor: 20, 30 (own), 10, 20 give 50 / 4 = 12.
int KeyWord_ActiveArc::get_final_cm_filler(const FixSizeVec<tagFillerScore>& ring, int span) const {
    if (span <= 0) return 0;
    const int k = span < kFillerRingSize ? span : kFillerRingSize;
    long long sum = 0;
    for (int p = ring.end_pos() - k; p < ring.end_pos(); ++p) {
        if (p < ring.front_pos()) continue;  // older than the ring holds: nothing to add
        const tagFillerScore& e = ring[p];
        bool own = false;
        for (int i = 0; i < n_ && !own; ++i) own = e.nArcIndex == pArc_->states[i];
        if (!own) sum += e.nArcScore;
    }
    return static_cast<int>(sum / k);
}

// Fails when there are no sums, when the word index is out of range, or when the word's sum is 0.
// The threshold must be exceeded, not just met.
bool KeyWord_ActiveArc::is_word_pass(int j) const {
    const int w = pArc_->word_checks[j].word;
    const int* ws = word_sums(n_ - 1);
    if (ws == nullptr || w < 0 || w >= nWords_ || ws[w] == 0) return false;
    const Token& last = tokens_[static_cast<size_t>(n_ - 1)];
    long long e = static_cast<long long>(ws[w]) + (last.nStateFrames != 0 ? last.nStateScore / last.nStateFrames : 0);
    int states;
    // The last word has no following boundary, so its state count runs to n_. A stored sum of 36
    // plus a last-state mean of 12 over 4 states gives 12.
    if (w == nWords_ - 1) {
        states = n_ - pArc_->word_starts[w];
    } else {
        e -= ws[w + 1];
        // Boundaries at 0 and 3 make the first word 3 states long.
        states = pArc_->word_starts[w + 1] - pArc_->word_starts[w];
    }
    // A word without states (a boundary at the end, or repeated boundaries) cannot pass.
    if (states <= 0) return false;
    return e / states > pArc_->word_checks[j].threshold;
}

// Wakes in one of two ways: at once when the normalised confidence exceeds the threshold, or on a
// repeated pass within pass2_margin below it. Must be called once for every frame, because
// nLowCount_ advances by calls.
int KeyWord_ActiveArc::get_is_wakeup(WakeUpResultInfo& out, int frame, int cmThresh,
                                     const FixSizeVec<tagFillerScore>& ring) {
    bDecReset_ = 0;
    const int th = thresh(cmThresh);
    const int low = pArc_->pass2_margin;
    const int F = filler_.nScore;
    int K = get_final_score(n_);
    if (bigram_filler()) {
        // Two words at weight 1.0 cost 2 * 1.0 * 256 * 13 = 6656 points before the comparison with
        // the filler.
        K = static_cast<int>(static_cast<float>(K) -
                             ((static_cast<float>(nWords_) * pcfg_->wdec_param_keyword_weight) * 256.0f) * 13.0f);
    }
    const Token& last = tokens_[static_cast<size_t>(n_ - 1)];
    // The keyword is taken to start on the frame after the token entered. Entry at 100 and current
    // frame 160 give start 101 and duration 59; an entry on the current frame gives duration -1,
    // for which the filler confidence is 0.
    const int istart = last.nInFrame + 1;
    const int iduration = frame - istart;
    int ncm = LZERO, ck = -1, cf = -1;
    bool wake = false;
    // Confidences are computed only after the keyword beats the filler. Otherwise ncm stays at
    // LZERO and the keyword does not stand out as a candidate.
    bool tested = K > F;
    if (tested) {
        ck = get_final_cm(n_);
        cf = get_final_cm_filler(ring, iduration);
        ncm = ck - cf;
        if (!pcfg_->bWaiveWordTests)
            for (int j = 0; j < pArc_->word_check_count && tested; ++j) tested = is_word_pass(j);
    }
    if (tested) {
        if (ncm > th) {
            wake = true;
        } else if (ncm > th - low) {
            // A first low pass, or one after the old window has fully run out, opens a new window
            // and does not wake by itself.
            if (!bLowActive_ || nLowCount_ > pcfg_->wdec_param_nMaxIntervalFrame + pcfg_->wdec_param_nContinueFrame) {
                nLowStartFrame_ = frame;
                nLowCount_ = 0;
                bLowActive_ = 1;
            } else {
                // Asks for a decoder reset exactly nLThreshContinueFrame frames after the first
                // low pass, so that the repeat is decoded from fresh tokens.
                if (frame - nLowStartFrame_ == pcfg_->wdec_param_nLThreshContinueFrame) bDecReset_ = 1;
                // Both limits are exclusive: with a minimum of 20 and a maximum of 200, the second
                // low pass wakes at counts 21 to 199. A pass from the maximum up to nContinueFrame
                // beyond it neither wakes nor opens a new window.
                wake = pcfg_->wdec_param_nMinIntervalFrame < nLowCount_ &&
                       nLowCount_ < pcfg_->wdec_param_nMaxIntervalFrame;
            }
        }
    }
    // Advances on failed tests too, which makes it the distance in calls from the first low pass.
    if (bLowActive_) ++nLowCount_;
    // Filled in even without a wake-up: the decoder uses these three values to track the strongest
    // candidate.
    out.istart = istart;
    out.iduration = iduration;
    out.ncm = ncm;
    if (!wake) return 0;
    out.nfillerscore = F;
    out.nkeywordscore = K;
    out.ncm_keyword = ck;
    out.ncm_filler = cf;
    out.ncmThresh = th;
    out.bAbsord = pArc_->absorb != 0 ? 1 : 0;
    return 1;
}

// ---- the decoder -------------------------------------------------------------------------------

void KeyWordLinesDecoder::release() {
    // The keywords, the frame history and the analysis are owned and deleted here. The keyword and
    // confidence nets belong to the resources, so only the pointers to them are dropped.
    for (KeyWord_ActiveArc* a : arcs_) delete a;
    arcs_.clear();
    nets_.clear();
    confNets_.clear();
    delete confFrames_;
    confFrames_ = nullptr;
    delete analysis_;
    analysis_ = nullptr;
}

// Loads all keywords or none: any refused one releases those already built. The nets must outlive
// the decoder's use of them, as each keyword keeps pointers to its arc and label.
int KeyWordLinesDecoder::start_imp(const tagDecResSet* list, int n) {
    // Keywords left by a refused stop point into nets that may be gone: they go first.
    release();
    nNeededDim_ = 0;
    for (int e = 0; e < n; ++e) {
        const KeywordNet* net = static_cast<const KeywordNet*>(list[e].pData);
        if (net == nullptr) {
            // An empty IVW_SPEECH entry is tolerated and skipped; any other resource type without
            // data fails the start.
            if (strncmp(list[e].szType, "IVW_SPEECH", IVW_SET_TYPE_SIZE) == 0) {
                IVW_LOG(WARNING) << "start_imp"
                                 << " | IVW_SPEECH with pRes = NULL";
                continue;
            }
            IVW_LOG(ERROR) << "start_imp | keyword res without net"
                           << " ERROR: ret = " << WDEC_ERROR_RES_LIST;
            release();
            return WDEC_ERROR_RES_LIST;
        }
        nets_.push_back(net);
        gather_confidence(net, list[e].nResID);
        for (int k = 0; k < net->arc_count; ++k) {
            const KeyWord_Arc& arc = net->arcs[k];
            const char* why = nullptr;
            if (arc.state_count < 1 || arc.state_count > kKeywordMaxStates) why = "state count";
            if (arc.word_count < 0 || arc.word_count > kKeywordMaxWords) why = "word count";
            if (arc.word_check_count < 0 || arc.word_check_count > kKeywordMaxWords) why = "word test count";
            if (arc.label_index < 0 || arc.label_index >= net->label_count || net->labels == nullptr) why = "label";
            // Runs only if the counts passed, since state_count bounds the reads from arc.states.
            // With nScoreDim_ at 0 the upper limit is unknown and only negative ids are refused. A
            // highest id of 57 makes nNeededDim_ 58.
            for (int i = 0; why == nullptr && i < arc.state_count; ++i) {
                if (arc.states[i] < 0 || (nScoreDim_ > 0 && arc.states[i] >= nScoreDim_))
                    why = "state id";
                else if (arc.states[i] + 1 > nNeededDim_)
                    nNeededDim_ = arc.states[i] + 1;
            }
            if (why != nullptr) {
                IVW_LOG(ERROR) << "start_imp | keyword " << k << " err " << why << ", score dim = " << nScoreDim_
                               << " ERROR: ret = " << WDEC_ERROR_RES_LIST;
                release();
                return WDEC_ERROR_RES_LIST;
            }
            KeyWord_ActiveArc* a = new KeyWord_ActiveArc(&arc, pcfg_);
            a->start(list[e].nResID, k, net->labels[arc.label_index], nScoreWidth_);
            arcs_.push_back(a);
        }
    }
    // Without this history is_false_wakeup() lets every wake-up stand, so both the type and a
    // known score width matter here.
    if (pcfg_->wdec_param_decConfidenceType == 2 && nScoreWidth_ > 0)
        confFrames_ = new FixCircleMemPool<short>(kConfFrames, nScoreWidth_);
    if (pcfg_->wdec_param_bOpenAnalysis) analysis_ = new DecoderAnalysis(this);
    warmupText_.clear();
    nWarmupFrame_ = -1;
    nWarmupBest_ = LZERO;
    rlt_ = WakeUpResultInfo();
    nFirstWakeFrame_ = nLastLogPcmFrame_ = nLastPreWakeupFrame_ = -1;
    bDecReset_ = 0;
    ring_.clear();
    return 0;
}

// While a warmup text is pending nothing is released, and the return value is 0 either way.
// Delivering the text through get_is_warmup() or calling reset_imp() clears the pending state.
int KeyWordLinesDecoder::stop_imp() {
    if (nWarmupFrame_ != -1) {
        IVW_LOG(ERROR) << "stop_imp"
                       << " | error";
        return 0;
    }
    release();
    rlt_ = WakeUpResultInfo();
    nFirstWakeFrame_ = nLastLogPcmFrame_ = nLastPreWakeupFrame_ = -1;
    ring_.clear();
    return 0;
}

// Returns to the state before the first frame but keeps the loaded nets, the score history and
// each keyword's low-threshold window.
void KeyWordLinesDecoder::reset_imp() {
    for (KeyWord_ActiveArc* a : arcs_) a->reset();
    warmupText_.clear();
    rlt_ = WakeUpResultInfo();
    nWarmupBest_ = LZERO;
    nWarmupFrame_ = nFirstWakeFrame_ = nLastLogPcmFrame_ = nLastPreWakeupFrame_ = -1;
    ring_.clear();
}

// Takes the filler's result for the same frame, so the filler has to be run first. A null scores
// pointer still passes the filler scores on to the keywords but records nothing.
int KeyWordLinesDecoder::decode_single_frame_imp(const short* scores, int, const FillerResultInfo* filler) {
    for (KeyWord_ActiveArc* a : arcs_) a->propagate_token_viterbi(scores, filler, nFrameDecoded_);
    if (scores != nullptr && analysis_ != nullptr) {
        // The frame's own values: the scorer's width when known, else what the keywords read.
        const int n = nScoreDim_ > 0 ? nScoreDim_ : std::max(nNeededDim_, nScoreWidth_);
        analysis_->record(scores, n, *filler);
    }
    // Copies nScoreWidth_ values, so scores must hold at least that many.
    if (scores != nullptr && confFrames_ != nullptr) confFrames_->write(scores, nScoreWidth_);
    return 0;
}

// A pass is not reported at once. The best result is held in rlt_ while nContinueFrame frames go
// by, so that a stronger keyword or a better alignment can replace it; then it goes through the
// second pass and is written as JSON. Returns 1 only if a text was written.
int KeyWordLinesDecoder::get_is_wakeup(int begin, char* buf, int len, int flushed) {
    bDecReset_ = 0;
    const int c = current_frame();
    WakeUpResultInfo best, cand;
    int bestIndex = -1;
    for (size_t k = 0; k < arcs_.size(); ++k) {
        KeyWord_ActiveArc* a = arcs_[k];
        WakeUpResultInfo rec;
        // Called for every keyword even after one has passed, because the call also advances that
        // keyword's low-threshold window.
        const int woke = a->get_is_wakeup(rec, c, pcfg_->wdec_param_nCmThreshold, ring_);
        rec.iresid = a->get_resid();
        rec.iresIndex = a->get_res_index();
        rec.keyword = a->get_label();
        if (woke) {
            if (nFirstWakeFrame_ == -1) nFirstWakeFrame_ = c;
            if (rec.ncm > best.ncm) {
                best = rec;
                bestIndex = static_cast<int>(k);
            }
        }
        // Tracks the highest confidence among all keywords, woken or not, with only the fields the
        // second pass needs.
        if (rec.ncm > cand.ncm) {
            cand = WakeUpResultInfo();
            cand.istart = rec.istart;
            cand.iduration = rec.iduration;
            cand.ncm = rec.ncm;
            cand.iresid = rec.iresid;
            cand.iresIndex = rec.iresIndex;
            cand.keyword = rec.keyword;
        }
        if (a->get_is_dec_reset()) bDecReset_ = 1;
    }
    // The held result changes only for a strictly higher confidence. If it stays, it also becomes
    // the candidate that the second pass judges.
    if (best.ncm > rlt_.ncm)
        rlt_ = best;
    else
        cand = rlt_;
    // A pass at frame 0 counts like any other: -1 means none.
    if (nFirstWakeFrame_ == -1) return 0;
    // With a first pass at frame 500 and nContinueFrame 20, the result is due at frame 520, or
    // earlier when the input is flushed.
    if (!(c >= nFirstWakeFrame_ + pcfg_->wdec_param_nContinueFrame || flushed)) return 0;
    // Raised before the outcome is known, so absorbed and rejected wake-ups restart the decoder
    // too. reset_imp() is what sets rlt_ and nFirstWakeFrame_ back to none.
    bDecReset_ = 1;
    resset_twopass();
    int bFalse = 0;
    if (pcfg_->wdec_param_decConfidenceType != 0) {
        bFalse = is_false_wakeup(cand);
        IVW_LOG(INFO) << "bFalseWakeup = " << bFalse;
    }
    if (rlt_.bAbsord || bFalse) return 0;
    const std::string sid = json_escape(sid_);
    const std::string label = json_escape(rlt_.keyword);
    // Like an absorbed wake-up, one that cannot be reported whole still resets the decoder.
    if (!write_result("get_is_wakeup", buf, len,
                      "{\"rlt\":[{\"sid\":\"%s\",\"istart\":%d,\"iresid\":%d,\"iresIndex\":%d,\"iduration\":%d,"
                      "\"nfillerscore\":%d,\"nkeywordscore\":%d,\"ncm_keyword\":%d,\"ncm_filler\":%d,\"ncm\":%d,"
                      "\"ncmThresh\":%d,\"keyword\":\"%s\"}]}",
                      sid.c_str(), begin + rlt_.istart, rlt_.iresid, rlt_.iresIndex, rlt_.iduration, rlt_.nfillerscore,
                      rlt_.nkeywordscore, rlt_.ncm_keyword, rlt_.ncm_filler, rlt_.ncm, rlt_.ncmThresh, label.c_str()))
        return 0;
    IVW_LOG(INFO) << "get_is_wakeup"
                  << " | Timecursor FrameWakeUpSt : " << rlt_.istart
                  << " FrameWakeUpEd : " << rlt_.istart + rlt_.iduration + 1;
    // bestIndex refers to this call's frame: it is -1 when no keyword passed now and the report
    // rests on an earlier one.
    if (analysis_ != nullptr) analysis_->Write2Txt(sid_, bestIndex);
    return 1;
}

// Holds the text of the best lead over the filler until it has gone 40 frames without improvement.
// A best found at frame 100 is delivered at 141, or on a flush.
int KeyWordLinesDecoder::get_is_warmup(int begin, char* buf, int len, int flushed) {
    const int c = current_frame();
    for (KeyWord_ActiveArc* a : arcs_) {
        const int n = a->state_count();
        const int fin = a->get_final_score(n);
        if (!(fin > a->filler_score())) continue;
        const int d = fin - nFillerScore_;
        if (d > nWarmupBest_) {
            nWarmupBest_ = d;
            // The start frame is shifted by begin, while iframecur is the plain count of decoded
            // frames.
            warmupText_ = "warmup=iframestart:" + std::to_string(begin + a->get_final_step_in_nframe(n)) +
                          ",iframecur:" + std::to_string(nFrameDecoded_);
            nWarmupFrame_ = c;
        }
    }
    if ((c > nWarmupFrame_ + 40 || flushed) && !warmupText_.empty()) {
        // Up to len - 1 characters and the NUL at len - 1; a longer text is dropped, not cut.
        const bool fits = buf != nullptr && len > 0 && warmupText_.size() <= static_cast<size_t>(len - 1);
        if (fits) {
            memcpy(buf, warmupText_.data(), warmupText_.size());
            buf[warmupText_.size()] = '\0';
        } else {
            if (buf != nullptr && len > 0) buf[0] = '\0';
            IVW_LOG(ERROR) << "get_is_warmup | result text of " << warmupText_.size() + 1 << " bytes does not fit "
                           << len << ", not reported";
        }
        // Cleared whether or not the text fitted, so the same warmup is not tried again and
        // stop_imp() is no longer held back.
        warmupText_.clear();
        nWarmupFrame_ = -1;
        nWarmupBest_ = LZERO;
        return fits ? 1 : 0;
    }
    return 0;
}

// Reports a likely keyword before its end by scoring only its leading states. It compares the
// plain keyword confidence with its own threshold, without subtracting a filler confidence.
int KeyWordLinesDecoder::get_pre_wakeup(int begin, char* buf, int len, int) {
    const int c = current_frame();
    const int L = nLastPreWakeupFrame_;
    if (!(L == -1 || c - L > pcfg_->wdec_param_nLogContinueResetFrame)) return 0;
    const int scale = pcfg_->wdec_param_nPreWakeupAdvanceScale;
    WakeUpResultInfo best;
    for (KeyWord_ActiveArc* a : arcs_) {
        const int n = a->state_count();
        // With 20 states and scale 2, 20 - 5 = 15 states are tested. Scale 0 leaves none, so the
        // keyword is skipped. Values outside 0 to 31 would be undefined as a shift of an int and
        // mean the whole keyword.
        const int m = (scale < 0 || scale >= 32) ? n : n - (n >> scale);
        if (m <= 0) continue;
        const int fin = a->get_final_score(m);
        const int cm = a->get_final_cm(m);
        if (!(fin > a->filler_score() && cm > pcfg_->wdec_param_nPreWakeupThresh)) continue;
        if (!(cm > best.ncm)) continue;
        best.istart = a->get_final_step_in_nframe(m) + 1;
        best.iduration = c - best.istart;
        best.nfillerscore = a->filler_score();
        best.nkeywordscore = fin;
        best.ncm = cm;
        best.iresid = a->get_resid();
        best.keyword = a->get_label();
    }
    if (best.keyword == nullptr) return 0;
    // Set before writing, so a text that does not fit also starts the waiting time of
    // nLogContinueResetFrame frames.
    nLastPreWakeupFrame_ = c;
    const std::string sid = json_escape(sid_);
    const std::string label = json_escape(best.keyword);
    return write_result("get_pre_wakeup", buf, len,
                        "{\"rlt\":[{\"sid\":\"%s\",\"version\":%s,\"istart\":%d,\"iresid\":%d,\"iduration\":%d,"
                        "\"nfillerscore\":%d,\"nkeywordscore\":%d,\"ncm\":%d,\"keyword\":\"%s\"}]}",
                        sid.c_str(), kEngineVersion, begin + best.istart, best.iresid, best.iduration,
                        best.nfillerscore, best.nkeywordscore, best.ncm, label.c_str())
               ? 1
               : 0;
}

// Picks out audio worth logging: the full keyword must beat the filler, but its confidence is held
// against the wake-up threshold scaled by nLogCM. A threshold of 400 with nLogCM 0.5 needs more
// than 200.
int KeyWordLinesDecoder::get_log_pcm(int begin, char* buf, int len, int) {
    const int c = current_frame();
    const int L = nLastLogPcmFrame_;
    if (!(L == -1 || c - L > pcfg_->wdec_param_nLogContinueResetFrame)) return 0;
    WakeUpResultInfo best;
    for (KeyWord_ActiveArc* a : arcs_) {
        const int n = a->state_count();
        const int K = a->get_final_score(n);
        if (!(K > a->filler_score())) continue;
        const int t =
            static_cast<int>(static_cast<float>(a->thresh(pcfg_->wdec_param_nCmThreshold)) * pcfg_->wdec_param_nLogCM);
        const int cm = a->get_final_cm(n);
        if (!(cm > t) || !(cm > best.ncm)) continue;
        best.istart = a->get_final_step_in_nframe(n) + 1;
        best.iduration = c - best.istart;
        best.nfillerscore = a->filler_score();
        best.nkeywordscore = K;
        best.ncm = cm;
        best.iresid = a->get_resid();
        best.keyword = a->get_label();
    }
    if (best.keyword == nullptr) return 0;
    nLastLogPcmFrame_ = c;
    int start, duration;
    // Short keywords get 30 frames on either side: start 500 and duration 80, with begin 0, become
    // 470 and 140. A start clamped to 0 keeps its full duration.
    if (best.iduration <= 200) {
        start = begin + best.istart - 30;
        if (start < 0) start = 0;
        duration = best.iduration + 60;
    } else {
        // Long ones keep their last 200 frames plus 30 after the end: start 500 and duration 300,
        // with begin 0, become 600 and 230, which reaches frame 830.
        start = begin + best.istart + best.iduration - 200;
        duration = 230;
    }
    const std::string sid = json_escape(sid_);
    const std::string label = json_escape(best.keyword);
    return write_result("get_log_pcm", buf, len,
                        "{\"rlt\":[{\"sid\":\"%s\",\"version\":%s,\"istart\":%d,\"iresid\":%d,\"iduration\":%d,"
                        "\"nfillerscore\":%d,\"nkeywordscore\":%d,\"ncm\":%d,\"keyword\":\"%s\"}]}",
                        sid.c_str(), kEngineVersion, start, best.iresid, duration, best.nfillerscore,
                        best.nkeywordscore, best.ncm, label.c_str())
               ? 1
               : 0;
}

// Lists the plain keyword confidence of each keyword, without the filler part and whether or not
// it leads. A keyword whose last state has not been reached shows a very large negative number.
// With no keywords loaded the list is empty.
std::string KeyWordLinesDecoder::get_keyword_ncm() {
    std::string out = "{\"rlt\":[";
    char item[1024];
    for (size_t k = 0; k < arcs_.size(); ++k) {
        const KeyWord_ActiveArc* a = arcs_[k];
        const std::string label = json_escape(a->get_label());
        snprintf(item, sizeof(item), "{\"iresid\":%d,\"iresIndex\":%d,\"ncm\":%d,\"keyword\":\"%s\"}", a->get_resid(),
                 a->get_res_index(), a->get_final_cm(a->state_count()), label.c_str());
        if (k > 0) out += ',';
        out += item;
    }
    out += "]}";
    return out;
}

// ---- second pass --------------------------------------------------------------------------------

void KeyWordLinesDecoder::gather_confidence(const KeywordNet* net, int resid) {
    // A network that is absent or refused does not fail the start; keyword spotting goes on
    // without it.
    if (net->confidence == nullptr) return;
    // Only the int8 form can be run; a float network is never read through its layout.
    const DNNMemResDecConfidenceFix* fix = dynamic_cast<const DNNMemResDecConfidenceFix*>(net->confidence);
    if (fix == nullptr) {
        IVW_LOG(WARNING) << "start_imp | confidence network of res " << resid << " is not int8, not used";
        return;
    }
    // Checked against nScoreWidth_ because is_false_wakeup() later runs the network on that many
    // maxima.
    if (const char* why = confidence_net_fault(fix, nScoreWidth_)) {
        IVW_LOG(ERROR) << "start_imp | confidence network of res " << resid << " not used: " << why
                       << ", score width = " << nScoreWidth_ << " ERROR: ret = " << 0;
        return;
    }
    confNets_.push_back(fix);
}

namespace {

void dump_max_state(const char* sid, const WakeUpResultInfo& info, const int32_t* x, int n) {
    const char* dir = "./posterior_probability";
    spIvw::create_directory(dir, false, true);  // a failure shows as a file that does not open
    const std::string name = std::string(dir) + "/" + spIvw::debug_base_name(sid) + "_start" +
                             spIvw::itostr(info.istart) + "_duration" + spIvw::itostr(info.iduration) + "_resId" +
                             spIvw::itostr(info.iresid) + "_resIndex" + spIvw::itostr(info.iresIndex) +
                             "_max_fea_state.txt";
    // Opened for appending, so another candidate that yields the same name adds to the existing
    // values.
    FILE* f = fopen(name.c_str(), "a");
    if (f == nullptr) return;
    for (int j = 0; j < n; ++j) fprintf(f, j == 0 ? "%d" : " %d", x[j]);
    fclose(f);
}

}  // namespace

// Returns 1 to reject the wake-up. Each condition that keeps the network from running returns 0,
// so a missing or unsuitable resource lets the first pass decide.
int KeyWordLinesDecoder::is_false_wakeup(const WakeUpResultInfo& info) {
    if (confNets_.empty()) {
        IVW_LOG(ERROR) << "is_false_wakeup"
                       << " | have not dec confidenceRes"
                       << " ERROR: ret = " << 0;
        return 0;
    }
    // The window needs iduration + 1 frames, and the history holds kConfFrames of them.
    if (info.iduration > 255) {
        IVW_LOG(ERROR) << "is_false_wakeup"
                       << " | duration too big, is " << info.iduration << " ERROR: ret = " << 0;
        return 0;
    }
    bool listed = false;
    for (const DNNMemResDecConfidenceFix* net : confNets_) {
        // The comparison stops at the size of the name field, so a name that fills it without a
        // NUL is not read past its end.
        for (int k = 0; !listed && info.keyword != nullptr && k < net->keyword_count && k < kDecConfidenceKeywords; ++k)
            listed = strncmp(net->keywords[k], info.keyword, sizeof(net->keywords[k])) == 0;
    }
    if (!listed) {
        IVW_LOG(ERROR) << "keyword not in decConfidence res"
                       << " ERROR: ret = " << 0;
        return 0;
    }
    if (pcfg_->wdec_param_decConfidenceType != 2 || confFrames_ == nullptr) {
        IVW_LOG(ERROR) << "is_false_wakeup"
                       << " | dec confidence type err"
                       << " ERROR: ret = " << 0;
        return 0;
    }
    const int N = nScoreWidth_;
    std::vector<int32_t> x(static_cast<size_t>(N));
    // A duration of 0 or less reduces the window to the newest frame alone.
    buildInput_max_state_neon(*confFrames_, info.iduration > 0 ? info.iduration : 0, N, x.data());
    // Has to come before run_confidence_net(), which overwrites x as its work space.
    if (pcfg_->wdec_param_bDumpDecStateMeanMaxScore) dump_max_state(sid_, info, x.data(), N);
    const DNNMemResDecConfidenceFix* net = confNets_.front();
    // Sized by the output count of the last layer, as that is how many probabilities the network
    // writes.
    std::vector<float> p(static_cast<size_t>(net->layer_out[net->nlayers - 1]));
    return run_confidence_net(net, x.data(), N, p.data());
}

}  // namespace IVW
