/* Keyword decoders. KeyWordLinesDecoder follows every keyword of its keyword nets as a left-to-right
 * chain of states (one Viterbi token per state, entered from the filler) and decides wake-ups,
 * warm-ups, pre-wake-ups and log-pcm spans with their result texts; KeyWordNoneDecoder is the
 * keyword decoder of filler-only mode and does nothing. Scores are int32 sums of score-frame values
 * (1/256 natural-log units); LZERO marks a dead token. */
#ifndef IVW_DEC_KEYWORD_H
#define IVW_DEC_KEYWORD_H

#include <string>
#include <vector>

#include "dec_analysis.h"
#include "dec_filler.h"
#include "res_dec_confidence.h"
#include "util/circleVec.h"
#include "wdec_api.h"

namespace IVW {

const int kFillerRingSize = 250;
const int kFrameScoreStoreFrames = 500;

struct tagFillerScore {
    int nArcIndex;
    int nArcScore;
};

struct WakeUpResultInfo {
    int istart = -1;
    int iduration = -1;
    int nfillerscore = -1;
    int nkeywordscore = LZERO;
    int ncmThresh = -1;
    int ncm = LZERO;
    int ncm_keyword = -1;
    int ncm_filler = -1;
    int iresid = -1;
    int iresIndex = -1;
    const char* keyword = nullptr;
    int bAbsord = 0;
};

/* JSON string content: '"' and '\' escaped, so an id or label cannot break the texts parsed downstream. */
std::string json_escape(const char* text);

class KeyWordDecoderBase {
public:
    explicit KeyWordDecoderBase(const CFG_DEC* pcfg) : pcfg_(pcfg), ring_(kFillerRingSize) {}
    virtual ~KeyWordDecoderBase() {}
    /* The result operations: 1 when a whole result text was written into buf, 0 when there is none
     * or it does not fit. */
    virtual int get_is_wakeup(int begin, char* buf, int len, int flushed) = 0;
    virtual int get_fa_result(int begin, char* buf, int len, int flushed) = 0;
    virtual int get_is_warmup(int begin, char* buf, int len, int flushed) = 0;
    virtual int get_log_pcm(int begin, char* buf, int len, int flushed) = 0;
    virtual int get_pre_wakeup(int begin, char* buf, int len, int flushed) = 0;
    virtual int get_is_dec_reset() = 0;
    virtual std::string get_keyword_ncm() = 0;
    /* 0, or 30004 when a keyword does not fit the score frame or its net. */
    virtual int start_imp(const tagDecResSet* list, int n) = 0;
    virtual int stop_imp() = 0;
    virtual void reset_imp() = 0;
    virtual int decode_single_frame_imp(const short* scores, int dim, const FillerResultInfo* filler) = 0;

    const CFG_DEC* pcfg_;
    const char* sid_ = "undefine";
    int nFrameDecoded_ = 0;
    int nScoreWidth_ = 0;
    int nScoreDim_ = 0;  // the scorer's output count; 0 when the caller did not say
    int nFillerScore_ = -1;
    FixSizeVec<tagFillerScore> ring_;
};

class KeyWordNoneDecoder : public KeyWordDecoderBase {
public:
    explicit KeyWordNoneDecoder(const CFG_DEC* pcfg) : KeyWordDecoderBase(pcfg) {}
    int get_is_wakeup(int, char*, int, int) override { return 0; }
    int get_fa_result(int, char*, int, int) override { return 0; }
    int get_is_warmup(int, char*, int, int) override { return 0; }
    int get_log_pcm(int, char*, int, int) override { return 0; }
    int get_pre_wakeup(int, char*, int, int) override { return 0; }
    int get_is_dec_reset() override { return 0; }
    std::string get_keyword_ncm() override { return std::string(); }
    int start_imp(const tagDecResSet*, int) override { return 0; }
    int stop_imp() override { return 0; }
    void reset_imp() override {}
    int decode_single_frame_imp(const short*, int, const FillerResultInfo*) override { return 0; }
};

/* One keyword of a net with one token per state. */
class KeyWord_ActiveArc {
public:
    struct Token {
        int nScore;
        int nAcousticScore;
        int nLMScore;
        int nStateScore;
        int nMeanSum;
        int nInFrame;
        int nOutFrame;
        int nStateFrames;
    };

    KeyWord_ActiveArc(const KeyWord_Arc* arc, const CFG_DEC* pcfg);
    void start(int resid, int index, const char* label, int width);
    void reset();
    void resset_twopassInfo() {
        bLowActive_ = 0;
        nLowCount_ = 0;
    }
    void propagate_token_viterbi(const short* scores, const FillerResultInfo* filler, int frame);
    int get_final_score(int m) const;
    int get_final_cm(int m) const;
    int get_final_cm_filler(const FixSizeVec<tagFillerScore>& ring, int span) const;
    bool is_word_pass(int j) const;
    int get_final_step_in_nframe(int m) const { return tokens_[static_cast<size_t>(m - 1)].nInFrame; }
    /* The keyword wake test of frame; 1 for a wake. */
    int get_is_wakeup(WakeUpResultInfo& out, int frame, int cmThresh, const FixSizeVec<tagFillerScore>& ring);
    /* The keyword's own threshold, or fallback when it has none. */
    int thresh(int fallback) const { return pArc_->cm_threshold > 0 ? pArc_->cm_threshold : fallback; }

    int state_count() const { return n_; }
    const KeyWord_Arc* arc() const { return pArc_; }
    int get_resid() const { return nResId_; }
    int get_res_index() const { return nResIndex_; }
    const char* get_label() const { return pLabel_; }
    int get_is_dec_reset() const { return bDecReset_; }
    int filler_score() const { return filler_.nScore; }
    /* The newest 500 frames of per-state scores (warm-up or analysis on), else null. */
    FixCircleMemPool<Analysis_key_scores<int, 100> >* score_store() const { return frameScoreStore_; }
    ~KeyWord_ActiveArc() { delete frameScoreStore_; }
    const Token& token(int i) const { return tokens_[static_cast<size_t>(i)]; }

private:
    KeyWord_ActiveArc(const KeyWord_ActiveArc&);
    KeyWord_ActiveArc& operator=(const KeyWord_ActiveArc&);
    int* word_sums(int i) { return wordSums_.empty() ? nullptr : &wordSums_[static_cast<size_t>(i * nWords_)]; }
    const int* word_sums(int i) const {
        return wordSums_.empty() ? nullptr : &wordSums_[static_cast<size_t>(i * nWords_)];
    }

    const KeyWord_Arc* pArc_;
    int n_;
    int nWords_;
    std::vector<Token> tokens_;
    std::vector<int> wordSums_;  // nWords_ per token, when the keyword has per-word tests
    int nResId_ = -1;
    int nResIndex_ = -1;
    const char* pLabel_ = nullptr;
    FillerResultInfo filler_;
    const CFG_DEC* pcfg_;
    bool bHistory_;
    // This frame's score per state (the first 100 states; warm-up or analysis on) and the store of
    // the newest 500 of them.
    Analysis_key_scores<int, 100> frameScores_;
    FixCircleMemPool<Analysis_key_scores<int, 100> >* frameScoreStore_ = nullptr;
    int nLowCount_ = -1;
    int bLowActive_ = 0;
    int nLowStartFrame_ = -1;
    int bDecReset_ = 0;
    int nScoreWidth_ = 0;
    int nMaxStateFrames_;
};

class KeyWordLinesDecoder : public KeyWordDecoderBase {
public:
    explicit KeyWordLinesDecoder(const CFG_DEC* pcfg) : KeyWordDecoderBase(pcfg) {}
    ~KeyWordLinesDecoder() override { release(); }
    int get_is_wakeup(int begin, char* buf, int len, int flushed) override;
    int get_fa_result(int, char*, int, int) override { return 0; }
    int get_is_warmup(int begin, char* buf, int len, int flushed) override;
    int get_log_pcm(int begin, char* buf, int len, int flushed) override;
    int get_pre_wakeup(int begin, char* buf, int len, int flushed) override;
    int get_is_dec_reset() override { return bDecReset_; }
    std::string get_keyword_ncm() override;
    int start_imp(const tagDecResSet* list, int n) override;
    int stop_imp() override;
    void reset_imp() override;
    int decode_single_frame_imp(const short* scores, int dim, const FillerResultInfo* filler) override;
    void resset_twopass() {
        for (KeyWord_ActiveArc* a : arcs_) a->resset_twopassInfo();
    }
    /* The widest score frame the keywords read (largest state id + 1). */
    int needed_dim() const { return nNeededDim_; }
    const std::vector<KeyWord_ActiveArc*>& arcs() const { return arcs_; }
    /* Second-pass check of a wake-up candidate: 1 when the confidence network judges it a false
     * alarm; 0 otherwise and on every failure. */
    int is_false_wakeup(const WakeUpResultInfo& info);
    const std::vector<const DNNMemResDecConfidenceFix*>& conf_nets() const { return confNets_; }
    DecoderAnalysis* analysis() const { return analysis_; }
    FixCircleMemPool<short>* conf_frames() const { return confFrames_; }

private:
    void release();
    void gather_confidence(const KeywordNet* net, int resid);
    int current_frame() const { return nFrameDecoded_ - 1; }

    WakeUpResultInfo rlt_;
    int nFirstWakeFrame_ = -1;
    std::vector<KeyWord_ActiveArc*> arcs_;
    std::vector<const KeywordNet*> nets_;
    std::string warmupText_;
    int nWarmupBest_ = LZERO;
    int nWarmupFrame_ = -1;
    int nLastLogPcmFrame_ = -1;
    int nLastPreWakeupFrame_ = -1;
    int bDecReset_ = 0;
    int nNeededDim_ = 0;
    std::vector<const DNNMemResDecConfidenceFix*> confNets_;
    FixCircleMemPool<short>* confFrames_ = nullptr;  // the newest 256 frames of the score width (type 2)
    DecoderAnalysis* analysis_ = nullptr;
};

}  // namespace IVW

#endif
