// The decoder instance, its factory and the module's entry points; see wdec_inst.h.
#include "wdec_inst.h"

#include <string.h>

#include "ivw_type.h"
#include "log/logging.h"

namespace IVW {

namespace {

// wDecStart reads at most this many entries and sizes its local arrays with it, so the per-entry
// writes stay in range. One filler and 16 keyword resources fill it exactly.
const int kMaxListEntries = 17;
const int kMaxKeywordRes = 16;

// Runs once, at construction, so the kind of filler decoder is fixed for the life of the instance.
// An unknown type is logged and still yields the zero-gram decoder, so the caller gets a usable
// object in every case.
FillerDecoderBase* make_filler(CFG_DEC* cfg) {
    const std::string& type = CFG_DEC::get_inst().wdec_param_filler_decoder_type;
    if (type == "bigrame") return new FillerBIGramDecoder(cfg);
    if (type != "0grame") IVW_LOG(ERROR) << "wdec_param_filler_decoder_type param set error, type = " << type;
    return new FillerNoneGramDecoder(cfg);
}

}  // namespace

// The instance takes a private copy of the global settings and hands its address to all three
// decoders, so a later wDecSetParameter reaches them without rebuilding. Both keyword decoders
// exist from the outset and wDecStart picks one; pKeyword_ already points at one before that, so a
// reset or query ahead of the first start has an object to work on.
wDecDecoder::wDecDecoder() {
    pCfg_ = new CFG_DEC(CFG_DEC::get_inst());
    pFiller_ = make_filler(pCfg_);
    pLines_ = new KeyWordLinesDecoder(pCfg_);
    pNone_ = new KeyWordNoneDecoder(pCfg_);
    pKeyword_ = pLines_;
    strcpy(szSid_, "undefine");
}

// pKeyword_ is an alias of pLines_ or pNone_ and must not be deleted as well. The settings go last
// because the decoders hold a pointer to them.
wDecDecoder::~wDecDecoder() {
    delete pFiller_;
    delete pLines_;
    delete pNone_;
    delete pCfg_;
}

// Zero or a negative value is stored as 0, meaning the width is unknown, which turns off the width
// check in wDecStart. The value takes effect at the next start and survives a stop.
int wDecDecoder::wDecSetScoreDim(int dim) {
    nScoreDim_ = dim > 0 ? dim : 0;
    return 0;
}

// Sorts the resource list into filler and keyword parts, then starts the filler decoder before the
// keyword decoder, because the latter takes its score width from the former. A failure after the
// filler has started must stop it again. bStarted_ is set as the last step, so a failed start can
// be retried without a stop.
int wDecDecoder::wDecStart(tagDecResSet* list, int n) {
    if (n < 2 || list == nullptr) {
        IVW_LOG(ERROR) << "wDecStart"
                       << " | Keyword & filler res num = " << n << " ERROR: ret = " << WDEC_ERROR_RES_NUM;
        return WDEC_ERROR_RES_NUM;
    }
    if (bStarted_) {
        IVW_LOG(ERROR) << "wDecStart | already started"
                       << " ERROR: ret = " << WDEC_ERROR_ALREADY_START;
        return WDEC_ERROR_ALREADY_START;
    }
    const void* fillers[kMaxListEntries];
    int kinds[kMaxListEntries];
    int nFiller = 0;
    tagDecResSet keywords[kMaxListEntries];
    int nKeyword = 0;
    const int m = n < kMaxListEntries ? n : kMaxListEntries;
    for (int i = 0; i < m; ++i) {
        // The type field may be filled to its last byte with no terminator, so it is copied into a
        // buffer one byte longer and terminated there.
        char name[IVW_SET_TYPE_SIZE + 1];
        memcpy(name, list[i].szType, IVW_SET_TYPE_SIZE);
        name[IVW_SET_TYPE_SIZE] = '\0';
        const WDEC_RES_TYPE kind = DecResParserSingleton::get_inst().parser(name);
        // List order is kept, and the bigram check below depends on it: the graph must come before
        // its map, and the reverse order is refused.
        if (kind == IVW_FILLER || kind == WFST_NET || kind == RES_MAP) {
            kinds[nFiller] = kind;
            fillers[nFiller++] = list[i].pData;
        } else if (kind == IVW_KEYWORD || kind == IVW_SPEECH || kind == IVW_CONTENT) {
            if (nKeyword < kMaxListEntries) keywords[nKeyword] = list[i];
            ++nKeyword;
        } else {
            IVW_LOG(ERROR) << "wDecStart"
                           << " | wDecStart err res type  " << name << " ERROR: ret = " << WDEC_ERROR_RES_LIST;
            // One unsuitable entry rejects the whole list. IVW_MAP and IVW_UNDEFINE end here too,
            // although their names are registered.
            return WDEC_ERROR_RES_LIST;
        }
    }
    if (nFiller == 0) {
        IVW_LOG(ERROR) << "wDecStart"
                       << " | wDecStart err no wfst res "
                       << " ERROR: ret = " << WDEC_ERROR_RES_LIST;
        return WDEC_ERROR_RES_LIST;
    }
    if (nKeyword > kMaxKeywordRes) {
        IVW_LOG(ERROR) << "wDecStart"
                       << " | nKeywordNum err. too more keyword res" << nKeyword
                       << " ERROR: ret = " << WDEC_ERROR_RES_LIST;
        return WDEC_ERROR_RES_LIST;
    }
    // The filler decoder must get the kinds it reads: the filler net for the zero-gram decoder,
    // the graph and its map for the bigram one.
    bool fits;
    // The zero-gram decoder is judged by its first filler entry; further ones are passed along
    // unchecked.
    if (pFiller_->kind() == FILLER_ZEROGRAM) {
        fits = kinds[0] == IVW_FILLER && fillers[0] != nullptr;
    } else {
        fits = nFiller >= 2 && kinds[0] == WFST_NET && kinds[1] == RES_MAP;
    }
    if (!fits) {
        IVW_LOG(ERROR) << "wDecStart | filler res does not fit the filler decoder type "
                       << pCfg_->wdec_param_filler_decoder_type << " ERROR: ret = " << WDEC_ERROR_RES_LIST;
        return WDEC_ERROR_RES_LIST;
    }
    pFiller_->nFrameDecoded = 0;
    // A filler decoder that did not start is not running: answer the start, nothing to stop.
    if (pFiller_->start_imp(fillers, nFiller) != 0) return WDEC_ERROR_RES_LIST;
    // Checked after the filler has started, since its needs are asked of the running decoder. With
    // a declared width of 0 the test is skipped and wDecProcessFrame compares the width of the
    // frames instead.
    if (nScoreDim_ > 0 && pFiller_->needed_dim() > nScoreDim_) {
        IVW_LOG(ERROR) << "wDecStart | filler reads " << pFiller_->needed_dim() << " scores, score dim " << nScoreDim_
                       << " ERROR: ret = " << WDEC_ERROR_RES_LIST;
        pFiller_->stop_imp();
        return WDEC_ERROR_RES_LIST;
    }
    int r;
    // The cast gives the two branches a common pointer type, which the sibling classes do not have
    // by themselves.
    pKeyword_ = pCfg_->wdec_param_bFillerDec ? static_cast<KeyWordDecoderBase*>(pNone_) : pLines_;
    // These fields must be in place before start_imp runs: with a score width of 0, for example,
    // the line decoder turns away its confidence networks.
    pKeyword_->nScoreWidth_ = pFiller_->get_dim();
    pKeyword_->nScoreDim_ = nScoreDim_;
    pKeyword_->nFrameDecoded_ = 0;
    pKeyword_->sid_ = szSid_;
    if ((r = pKeyword_->start_imp(keywords, nKeyword)) != 0) {
        pFiller_->stop_imp();
        return WDEC_ERROR_RES_LIST;
    }
    // The minimum frame width is the larger of the two needs: a filler that reads 40 scores and
    // keywords that read 60 give 60. In filler-only mode the keyword side reads nothing, so the
    // filler's need stands alone.
    nNeededDim_ = pFiller_->needed_dim();
    if (pKeyword_ == pLines_ && pLines_->needed_dim() > nNeededDim_) nNeededDim_ = pLines_->needed_dim();
    bDimLogged_ = false;
    bFlushed_ = 0;
    nFramesSinceReset_ = 0;
    bStarted_ = 1;
    return 0;
}

// Besides stopping both decoders, this replaces the private settings with the global ones and
// resets the sid, so parameters must be set again before the next start. The declared score width
// is kept. A missing flush is logged but does not prevent the stop.
int wDecDecoder::wDecStop() {
    if (!bFlushed_) IVW_LOG(ERROR) << "wDecDecoder::wDecStop | not Flush";
    pFiller_->stop_imp();
    pKeyword_->stop_imp();
    *pCfg_ = CFG_DEC::get_inst();
    bStarted_ = 0;
    strcpy(szSid_, "undefine");
    return 0;
}

// Keys are tried in a fixed order: the word-test switch, which is open at any time, then the
// general settings, then the sid. All but the first are refused once started, because values such
// as wdec_param_bFillerDec are read both at the start and on later frames and must agree.
int wDecDecoder::wDecSetParameter(const char* key, const char* value) {
    if (key == nullptr || value == nullptr) {
        IVW_LOG(ERROR) << "para " << (key == nullptr ? "param" : "value") << " is NULL. "
                       << "WDEC_ERROR_INVALID_PARA"
                       << "=" << WDEC_ERROR_RES_NUM;
        return WDEC_ERROR_RES_NUM;
    }
    // Taken started or not; a stop clears it with the rest of the settings.
    if (strcmp(key, WIVW_PARAM_WAIVE_WORD_TESTS) == 0) {
        if (strcmp(value, "0") != 0 && strcmp(value, "1") != 0) {
            IVW_LOG(ERROR) << "wDecSetParameter | invalid value, param = " << key << ", value = " << value;
            return WDEC_ERROR_RES_NUM;
        }
        // The value is known to be exactly "0" or "1" here, so its first character decides.
        pCfg_->bWaiveWordTests = value[0] == '1';
        return 0;
    }
    if (bStarted_) {
        IVW_LOG(ERROR) << "Engine hasn't init. "
                       << "WDEC_ERROR_ALREADY_START"
                       << "=" << WDEC_ERROR_ALREADY_START;
        return WDEC_ERROR_ALREADY_START;
    }
    if (pCfg_->set_para_value(key, value)) return 0;
    if (strcmp(key, "wdec_param_sid") == 0) {
        // strncpy writes no terminator when the text fills the space, hence the explicit one; a
        // longer sid is cut to fit.
        strncpy(szSid_, value, sizeof(szSid_) - 1);
        szSid_[sizeof(szSid_) - 1] = '\0';
        return 0;
    }
    // These names are known but cannot be set. The keyword score can be read through
    // wDecGetParameter.
    if (strcmp(key, "wdec_param_special_none") == 0 || strcmp(key, "wdec_param_keyword_score") == 0) {
        IVW_LOG(ERROR) << "wDecSetParameter"
                       << " | invalid para , param = " << key << ", value = " << value;
        return WDEC_ERROR_RES_NUM;
    }
    IVW_LOG(ERROR) << "wDecSetParameter"
                   << " | invalid para , param = " << key << ", value = " << value
                   << " ERROR: ret = " << WDEC_ERROR_RES_NUM;
    return WDEC_ERROR_RES_NUM;
}

// Looks in the general settings first and then at two values held outside them, the sid and the
// keyword decoder's score text. The buffer is cleared beforehand, so an unknown key leaves an
// empty string when the length is positive.
int wDecDecoder::wDecGetParameter(const char* key, char* value, int len) {
    if (value == nullptr || key == nullptr) {
        IVW_LOG(ERROR) << (value == nullptr ? "value" : "para ") << (value == nullptr ? " handle is NULL. " : "param")
                       << (value == nullptr ? "" : " is NULL. ") << "WDEC_ERROR_NULL_HANDLE"
                       << "=" << WDEC_ERROR_NULL_HANDLE;
        return WDEC_ERROR_NULL_HANDLE;
    }
    if (len > 0) memset(value, 0, static_cast<size_t>(len));
    // A negative length must not reach the unsigned conversion, where it would turn into a huge
    // buffer size.
    if (len >= 0 && pCfg_->get_para_value(key, value, static_cast<unsigned>(len))) return 0;
    std::string text;
    if (strcmp(key, "wdec_param_sid") == 0) {
        text = szSid_;
    } else if (strcmp(key, "wdec_param_keyword_score") == 0) {
        text = pKeyword_->get_keyword_ncm();
    } else {
        IVW_LOG(ERROR) << "wDecGetParameter"
                       << " | invalid para , param = " << key << ", paramValue = "
                       << (strcmp(key, "wdec_param_special_none") == 0 ? "" : " ERROR: ret = 30003");
        return WDEC_ERROR_RES_NUM;
    }
    // Nothing is truncated: "undefine" needs 9 bytes with its terminator, so a length of 8 is
    // refused. Widening to a signed type keeps a negative length negative in the comparison, so it
    // is refused too.
    if (static_cast<long long>(text.size()) + 1 > len) {
        IVW_LOG(ERROR) << "wDecGetParameter"
                       << " | err, param = " << key << ", need buff = " << text.size() + 1
                       << " ERROR: ret = " << WDEC_ERROR_BUFFER;
        return WDEC_ERROR_BUFFER;
    }
    memcpy(value, text.c_str(), text.size() + 1);
    return 0;
}

// Runs the filler on the frame first, because the keyword decoder needs the filler score of that
// same frame. Before a start it returns 0 and does nothing. A dim of 0 skips the width check, and
// the caller then has to supply at least nNeededDim_ values.
int wDecDecoder::wDecProcessFrame(const short* scores, int dim) {
    if (!bStarted_) return 0;
    // A frame narrower than the keywords and the filler read is not decoded.
    if (scores == nullptr || (dim > 0 && dim < nNeededDim_)) {
        // Logged once per start to keep a steady stream of narrow frames from flooding the log;
        // the error code is still returned for every one.
        if (!bDimLogged_) {
            IVW_LOG(ERROR) << "wDecProcessFrame | score frame of " << dim << " values, " << nNeededDim_
                           << " needed ERROR: ret = " << WDEC_ERROR_RES_NUM;
            bDimLogged_ = true;
        }
        return WDEC_ERROR_RES_NUM;
    }
    pFiller_->decoder_one_frame_imp(scores, dim);
    pFiller_->nFrameDecoded += 1;
    IVW_LOG(INFO) << "decode_single_frame"
                  << " | TimeCursor FrameDecoded : " << pFiller_->nFrameDecoded;
    FillerResultInfoBase* r = pFiller_->get_filler_result();
    FixSizeVec<tagFillerScore>& ring = pKeyword_->ring_;
    // When the ring is full its oldest entry makes room. The push precedes the keyword step, so
    // the ring already includes the current frame when that step runs.
    if (ring.full()) ring.pop_front();
    ring.push_back({pFiller_->nBestArcIndex, pFiller_->nBestArcScore});
    // In filler-only mode the result is the alignment record and the no-op keyword decoder ignores it.
    const FillerResultInfo* fr = pCfg_->wdec_param_bFillerDec ? nullptr : static_cast<FillerResultInfo*>(r);
    // A shared default result stands in when there is no filler record to pass, so the reads below
    // have an object to refer to.
    static const FillerResultInfo kNone;
    if (fr == nullptr) fr = &kNone;
    pKeyword_->nFillerScore_ = fr->nScore;
    pKeyword_->decode_single_frame_imp(scores, dim, fr);
    pKeyword_->nFrameDecoded_ += 1;
    IVW_LOG(INFO) << "decode_single_frame"
                  << " | TimeCursor FrameDecoded : " << pKeyword_->nFrameDecoded_;
    // Counts decoded frames, as refused ones returned earlier. With a setting of 3 the third frame
    // triggers the reset and the count restarts; 0 or 1 resets after every frame.
    if (++nFramesSinceReset_ >= pCfg_->wdec_param_reset_frame_num) wDecReset(0);
    return 0;
}

int wDecDecoder::wDecGetCallBackResult(int begin, DecRltType type, char* buf, int len) {
    // Guarantees room for at least one character, which the handlers rely on when they write the
    // empty string. The answer 0 looks the same as "no event".
    if (buf == nullptr || len < 1) return 0;
    switch (type) {
    case DEC_RLT_WARM_UP: return wDecGetIsWarmUp(begin, buf, len);
    case DEC_RLT_WAKE_UP: return wDecGetIsWakeUp(begin, buf, len);
    case DEC_RLT_LOG_PCM: return wDecGetLogPcm(begin, buf, len);
    case DEC_RLT_PRE_WAKEUP: return wDecGetPreWakeUp(begin, buf, len);
    case DEC_RLT_FA: return wDecRltFADec(begin, buf, len);
    default:
        IVW_LOG(ERROR) << "wDecGetCallBackResult"
                       << "CallBack Type Error, type = " << static_cast<int>(type);
        return 0;
    }
}

// The text is written and the return value held before the reset, which can therefore clear the
// decoders without losing the result. The reset depends on the keyword decoder's request and not
// on whether a wake-up was found.
int wDecDecoder::wDecGetIsWakeUp(int begin, char* buf, int len) {
    buf[0] = '\0';
    const int r = pKeyword_->get_is_wakeup(begin, buf, len, bFlushed_);
    if (pKeyword_->get_is_dec_reset()) wDecReset(0);
    return r;
}

int wDecDecoder::wDecRltFADec(int begin, char* buf, int len) {
    buf[0] = '\0';
    const int r = pKeyword_->get_fa_result(begin, buf, len, bFlushed_);
    if (pKeyword_->get_is_dec_reset()) wDecReset(0);
    return r;
}

// Unlike its siblings it does not empty the buffer itself, and it resets on the setting
// wdec_param_bWarmup instead of asking the decoder.
int wDecDecoder::wDecGetIsWarmUp(int begin, char* buf, int len) {
    if (pKeyword_->get_is_warmup(begin, buf, len, bFlushed_) == 0) return 0;
    if (pCfg_->wdec_param_bWarmup) wDecReset(0);
    return 1;
}

// Reduces the decoder's answer to 0 or 1 and leaves the decoding state alone, as does
// wDecGetPreWakeUp.
int wDecDecoder::wDecGetLogPcm(int begin, char* buf, int len) {
    buf[0] = '\0';
    return pKeyword_->get_log_pcm(begin, buf, len, bFlushed_) != 0 ? 1 : 0;
}

int wDecDecoder::wDecGetPreWakeUp(int begin, char* buf, int len) {
    buf[0] = '\0';
    return pKeyword_->get_pre_wakeup(begin, buf, len, bFlushed_) != 0 ? 1 : 0;
}

// Sends both decoders a null frame as the end of input, again filler first. It counts as a decoded
// frame but adds nothing to the ring and does not advance the periodic reset. The flag is set even
// when not started; the next start clears it, and until then the result queries receive it.
int wDecDecoder::wDecFlush() {
    if (bStarted_) {
        pFiller_->decoder_one_frame_imp(nullptr, 0);
        pFiller_->nFrameDecoded += 1;
        FillerResultInfoBase* r = pFiller_->get_filler_result();
        static const FillerResultInfo kNone;
        const FillerResultInfo* fr = pCfg_->wdec_param_bFillerDec ? &kNone : static_cast<FillerResultInfo*>(r);
        pKeyword_->nFillerScore_ = fr->nScore;
        pKeyword_->decode_single_frame_imp(nullptr, 0, fr);
        pKeyword_->nFrameDecoded_ += 1;
    }
    bFlushed_ = 1;
    return 0;
}

// Restarts both decoders without ending the session. The filler's frame count returns to 0, while
// the keyword's runs on unless full is set: after 500 frames, wDecReset(0) leaves them at 0 and
// 500.
int wDecDecoder::wDecReset(int full) {
    pFiller_->nFrameDecoded = 0;
    pFiller_->reset_imp();
    pKeyword_->reset_imp();
    if (full) pKeyword_->nFrameDecoded_ = 0;
    nFramesSinceReset_ = 0;
    return 0;
}

// Lets the current filler result write itself as text, which in filler-only mode is the alignment
// record.
int wDecDecoder::wDecGetResult(char* buf, int len) {
    FillerResultInfoBase* r = pFiller_->get_filler_result();
    if (buf == nullptr) return WDEC_ERROR_NULL_BUFFER;
    return r->builder_str_rlt_imp(buf, len, pCfg_->wdec_param_speech_door);
}

// The caller owns the instance and gives it back through wDecDestroy. It copies the global
// settings as they are now, so wIvwDecInitialize has to come first for the file's values to apply.
int wDecInterfaceMgr::wDecCreate(DecInst** out) {
    if (out == nullptr) return WDEC_ERROR_NULL_HANDLE;
    *out = new wDecDecoder();
    return 0;
}

int wDecInterfaceMgr::wDecDestroy(DecInst* inst) {
    delete inst;
    return 0;
}

}  // namespace IVW

// Loads the global settings, registers the resource type names and creates the manager, which the
// caller returns through wIvwDecUninitialize.
int wIvwDecInitialize(DecInterface** out, const char* path) {
    if (out == nullptr) return IVW::WDEC_ERROR_NULL_HANDLE;
    CFG_DEC& cfg = CFG_DEC::get_inst();
    cfg.init(path);
    // The position of a name is cast to its WDEC_RES_TYPE value, so this order must match the
    // enumeration: "IVW_KEYWORD" at index 2 becomes the value 2.
    static const char* const kNames[8] = {"IVW_MAP",     "IVW_FILLER", "IVW_KEYWORD", "IVW_SPEECH",
                                          "IVW_CONTENT", "WFST_NET",   "RES_MAP",     "IVW_UNDEFINE"};
    std::map<std::string, IVW::WDEC_RES_TYPE>& map = IVW::DecResParserSingleton::get_inst().res_map_;
    // insert leaves existing keys alone, so initialising twice does not change the table.
    for (int i = 0; i < 8; ++i) map.insert(std::make_pair(std::string(kNames[i]), static_cast<IVW::WDEC_RES_TYPE>(i)));
    *out = new IVW::wDecInterfaceMgr();
    IVW_LOG(INFO) << "wIvwDecInitialize"
                  << " | Success, param:" << cfg.dump();
    return 0;
}

// The name table is shared by the whole process and is emptied here, so call this after the last
// wDecStart. The global settings keep their values.
int wIvwDecUninitialize(DecInterface* mgr) {
    delete mgr;
    IVW::DecResParserSingleton::get_inst().res_map_.clear();
    return 0;
}
