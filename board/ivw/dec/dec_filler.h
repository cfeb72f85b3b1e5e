/* Filler decoders: how well anything other than a keyword explains each score frame. The zero-gram
 * decoder takes the best of the filler net's first N scores per frame; it hands the keyword lines
 * their entry score (keyword mode) or keeps an alignment of the best arcs (filler-only mode). The
 * bigram (WFST) filler chosen by "bigrame" is in dec_bigram.h. */
#ifndef IVW_DEC_FILLER_H
#define IVW_DEC_FILLER_H

#include <vector>

#include "cfg_dec.h"
#include "res_keyword.h"
#include "wdec_api.h"

namespace IVW {

const int LZERO = -1073741823;

/* Error codes of the decoder module beyond wdec_api.h. */
const int WDEC_ERROR_NULL_HANDLE = 30005;
const int WDEC_ERROR_BUFFER = 30006;

class FillerResultInfoBase {
public:
    /* Writes the record's text into buf (len bytes with the NUL); 0 or an error code. */
    virtual int builder_str_rlt_imp(char* buf, int len, int extra) const = 0;

protected:
    ~FillerResultInfoBase() {}
};

class FillerResultInfo : public FillerResultInfoBase {
public:
    int builder_str_rlt_imp(char*, int, int) const override { return 30007; }
    int nScore = 0;
    int nLMScore = 0;
    int nAcousticScore = 0;
};

struct FaStateInfo {
    int nState;
    int nFrame;
};

class DecResultInfo : public FillerResultInfoBase {
public:
    int builder_str_rlt_imp(char* buf, int len, int extra) const override;
    std::vector<FaStateInfo> states;
};

struct ActiveInfo {
    int nAcousticScore;
    int nLMScore;
    int nScore;
};

/* Kinds of filler resources a filler decoder takes, for the start check of the decoder instance. */
enum FillerKind { FILLER_ZEROGRAM = 0, FILLER_BIGRAM = 1 };

class FillerDecoderBase {
public:
    explicit FillerDecoderBase(CFG_DEC* pcfg) : pcfg_(pcfg) {}
    virtual ~FillerDecoderBase() {}
    virtual FillerResultInfoBase* get_filler_result() = 0;
    virtual int decoder_one_frame_imp(const short* scores, int dim) = 0;
    /* Takes the filler resources; 0 when the decoder can run on them. */
    virtual int start_imp(const void** res, int nres) = 0;
    virtual void stop_imp() = 0;
    virtual void reset_imp() = 0;
    virtual int get_dim() const = 0;
    /* The widest score frame the decoder reads (largest score index + 1); 0 before a start. */
    virtual int needed_dim() const { return get_dim(); }
    virtual FillerKind kind() const = 0;

    CFG_DEC* pcfg_;
    int nFrameDecoded = 0;
    int nBestArcIndex = 0;
    int nBestArcScore = 0;
};

class FillerNoneGramDecoder : public FillerDecoderBase {
public:
    explicit FillerNoneGramDecoder(CFG_DEC* pcfg);
    FillerResultInfoBase* get_filler_result() override;
    int decoder_one_frame_imp(const short* scores, int dim) override;
    int start_imp(const void** res, int nres) override;
    void stop_imp() override {}
    void reset_imp() override;
    int get_dim() const override { return pNet_ != nullptr ? static_cast<int>(arcs_.size()) : 0; }
    FillerKind kind() const override { return FILLER_ZEROGRAM; }

private:
    const FillerNet* pNet_ = nullptr;
    std::vector<Filler_Arc> arcs_;
    ActiveInfo start_;
    ActiveInfo end_;
    FillerResultInfo rlt_;
    DecResultInfo align_;
};

}  // namespace IVW

#endif
