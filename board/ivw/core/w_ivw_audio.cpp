/* The instance's audio path: pieces of at most 320 bytes through the energy VAD (when on) and the
 * feature front-end, every ready score frame to the decoder or the voiceprint by mode, the decoder
 * polled after every frame; the end of audio; the audio digest and the two debug dumps. Nothing
 * here allocates while the dumps are off. */
#include <stdio.h>
#include <string.h>

#include "log/logging.h"
#include "w_ivw_def.h"

namespace spIvw {

// Turns both kinds of separator into '/', then cuts at the last one and at the last dot after it:
// "C:\rec\day/utt.01.wav" gives "utt.01". A null path, a path without a separator and a last part
// without a dot all give an empty string, so a bare "utt.wav" yields nothing.
std::string pathname_to_noextname(const char* path) {
    if (path == nullptr) return std::string();
    const char* p = path;
    if (p[0] == '\\' && p[1] == '\\') p += 2;
    std::string norm;
    for (; *p != '\0'; ++p) {
        const bool sep = *p == '/' || *p == '\\';
        // A run of separators counts as one, but one at the very beginning starts no run.
        if (sep && !norm.empty() && norm.back() == '/' && norm.size() > 1) continue;
        norm += sep ? '/' : *p;
    }
    const size_t slash = norm.rfind('/');
    if (slash == std::string::npos) return std::string();
    const std::string base = norm.substr(slash + 1);
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos) return std::string();
    return base.substr(0, dot);
}

}  // namespace spIvw

namespace IVW {

namespace {

const int kPieceBytes = 320;
const int kReadBatch = 8;

// Front-feature kinds by the voiceprint model type.
const char* const g_pFeaType[3] = {"qh_fb24", "fb_40", "fb_64"};

// The stream is as wide as the voiceprint's front-end for the kind: 64 values for kinds 4 and 5
// (and from 7 up), 40 for the other network kinds, kind 6 included.
const char* front_kind(int t) {
    if (t == 0) return g_pFeaType[0];
    if (t == 4 || t == 5 || t >= 7) return g_pFeaType[2];
    return g_pFeaType[1];
}

// Values a front frame of the kind holds.
int front_values(const char* kind) {
    // Compares addresses, not text: kind must be an entry of g_pFeaType, as front_kind returns it.
    // An equal string stored elsewhere would fall through to 40.
    if (kind == g_pFeaType[0]) return 24;
    if (kind == g_pFeaType[2]) return 64;
    return 40;
}

// Stores the most significant byte first whatever the host's byte order; p needs four writable
// bytes. 300 becomes 00 00 01 2C.
void put_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

}  // namespace

// Appends, so successive runs under one name gather in one file. A file that cannot be opened is
// skipped without an error.
void dump_mlp_out(const std::string& name, std::ostringstream& text) {
    FILE* f = fopen(name.c_str(), "ab");
    if (f == nullptr) return;
    const std::string s = text.str();
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
}

// Writes the HTK parameter file layout: a 12-byte header, then the floats, all big-endian. frames
// must hold count * kFtrHtkDim values, frame after frame. Unlike the score text, an existing file
// is overwritten.
void dump_ftrHtk_out(const std::string& name, const float* frames, int count) {
    FILE* f = fopen(name.c_str(), "wb");
    if (f == nullptr) return;
    unsigned char header[12];
    put_be32(header, static_cast<uint32_t>(count));
    put_be32(header + 4, 100000u);  // 10 ms in 100 ns units
    // A two-byte size, high byte first. It has to stay equal to kFtrHtkDim * 4, or a reader loses
    // the frame boundaries.
    header[8] = 0;
    header[9] = 160;  // bytes per frame: 40 floats
    header[10] = 0;
    header[11] = 9;  // user-defined parameter kind
    fwrite(header, 1, sizeof(header), f);
    unsigned char be[4];
    for (int i = 0; i < count * IvwInst::kFtrHtkDim; ++i) {
        uint32_t bits;
        // The bits go through memcpy because reading a float through a uint32_t pointer would
        // break the aliasing rules.
        memcpy(&bits, &frames[i], sizeof(bits));
        put_be32(be, bits);
        fwrite(be, 1, sizeof(be), f);
    }
    fclose(f);
}

// The checks come first, so a refused call touches neither the digest nor the modules. Zero bytes
// with IVW_WRITE_STOP is a valid call that only ends the audio.
int IvwInst::wIvwWrite(const ivChar* samples, ivInt bytes, ivInt flag) {
    PerfLogRpt trace(__FUNCTION__);
    if (samples == nullptr) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | "
                       << "para "
                       << "samples"
                       << " is NULL. "
                       << "WIVW_ERROR_NULL_HANDLE"
                       << "=" << WIVW_ERROR_NULL_HANDLE;
        return WIVW_ERROR_NULL_HANDLE;
    }
    if (!bStart_) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | "
                       << "Engine hasn't init. "
                       << "WIVW_ERROR_NOT_START"
                       << "=" << WIVW_ERROR_NOT_START;
        return WIVW_ERROR_NOT_START;
    }
    if (bytes < 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | bytes = " << bytes << " ERROR: ret = " << WIVW_ERROR_INVALID_PARA_VALUE;
        return WIVW_ERROR_INVALID_PARA_VALUE;
    }
    int r;
    if (bytes != 0) {
        // The digest follows the process-wide switch, as do its reset in wIvwStart and its end in
        // wIvwStop; the VAD switch comes from the instance's own copy. It covers the bytes as the
        // caller passed them, ahead of the VAD.
        if (CFG_IVW::get_inst().wivw_param_bMd5On) md5_.update(samples, static_cast<unsigned>(bytes));
        if (!pCfg_->wivw_param_bUseAgc && (r = wIvwWriteData(samples, bytes, pCfg_->wivw_param_bVadOn)) != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | wIvwWriteData err. ret = " << r << " ERROR: ret = " << r;
            return r;
        }
    }
    if (flag == IVW_WRITE_STOP) {
        // What the VAD still holds must reach the front-end before flush() ends the audio there,
        // so the VAD is flushed and drained first.
        if (pCfg_->wivw_param_bVadOn) {
            if ((r = wIvwVadFlush_(pVadInst_)) != 0) {
                IVW_LOG(ERROR) << __FUNCTION__ << " |wVadFlust ret = " << r << " ERROR: ret = " << r;
                return r;
            }
            if ((r = wIvwReadWriteFeaVad(0)) != 0) {
                IVW_LOG(ERROR) << __FUNCTION__ << " |vIvwReadWriteFeaVad ret = " << r << " ERROR: ret = " << r;
                return r;
            }
        }
        flush();
    }
    return 0;
}

// 1000 bytes go through as pieces of 320, 320, 320 and 40. The first failing piece ends the call,
// and the pieces before it stay consumed.
int IvwInst::wIvwWriteData(const char* samples, int bytes, int bVad) {
    for (int pos = 0; pos < bytes; pos += kPieceBytes) {
        const int n = bytes - pos < kPieceBytes ? bytes - pos : kPieceBytes;
        const int r = bVad ? wIvwWriteVad(samples + pos, n) : wIvwWriteNoVad(samples + pos, n);
        if (r != 0) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | write vad err ret = " << r << " ERROR: ret = " << r;
            return r;
        }
    }
    return 0;
}

// Serves both the path without a VAD and the audio the VAD lets through. push() follows each
// write, so ready frames are taken before more audio arrives.
int IvwInst::wIvwWriteNoVad(const char* piece, int bytes) {
    const int r = wIvwFeaAudioWrite_(pFeaInst_, piece, bytes);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | wFeaAudioWrite ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    return push();
}

int IvwInst::wIvwWriteVad(const char* piece, int bytes) {
    int r = wIvwVadWrite_(pVadInst_, piece, bytes);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | wVadWrite err ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    if ((r = wIvwReadWriteFeaVad(0)) != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | wIvwReadWriteFeaVad err ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    return 0;
}

// Drains the VAD: begin, speech and end states pass their audio on and read again. Any other
// state, or a nonzero read code, ends the loop with that read's code.
int IvwInst::wIvwReadWriteFeaVad(int) {
    for (;;) {
        // A read that sets no state must not repeat the previous one: the drain ends on it.
        VadReadStatus status = {-1, -1};
        int got = 0;
        const int r = wIvwVadRead_(pVadInst_, pVadBuf_, kVadBufSize, &got, &status);
        // The reported size is forced into 0..kVadBufSize before it serves as a length into
        // pVadBuf_.
        if (got < 0) got = 0;
        if (got > kVadBufSize) got = kVadBufSize;
        switch (status.nVadState) {
        case VAD_STATE_BEGIN: {
            // Stored before the audio is written, because the decoder polls started by that write
            // pass nVadBegin_ on as their offset.
            nVadBegin_ = status.nFrameID;
            char text[64];
            snprintf(text, sizeof(text), "{\"rlt\":[\"ibegin\":%d]}", status.nFrameID);
            if (pFuncCallBack_[3] != nullptr) pFuncCallBack_[3](pUserParam_[3], text);
            wIvwWriteNoVad(pVadBuf_, got);
            break;
        }
        case VAD_STATE_SPEECH: wIvwWriteNoVad(pVadBuf_, got); break;
        case VAD_STATE_END: {
            // The segment's last audio has to be processed and its results brought out by flush()
            // before the resets drop the state. Only modes 0 and 1 start the decoder, so only they
            // reset it.
            wIvwWriteNoVad(pVadBuf_, got);
            flush();
            wIvwFeaReset_(pFeaInst_);
            const int mode = pCfg_->wivw_param_mode;
            if (mode == 0 || mode == 1) pDecInst_->wDecReset(1);
            break;
        }
        default: return r;
        }
        if (r != 0) return r;
    }
}

int IvwInst::push() {
    const char* kind = front_kind(nIvectorType_);
    const int mode = pCfg_->wivw_param_mode;
    const short* frames[kReadBatch];
    int n;
    if (mode == 1 && nIvectorType_ == 0) {
        while ((n = wIvwFeaFeatureRead_(pFeaInst_, frames, kReadBatch)) > 0) {
            // The second bound keeps i inside frames even if the read reports more than it was
            // asked for.
            for (int i = 0; i < n && i < kReadBatch; ++i) {
                // The voiceprint takes the frame first: dec_one_frame may find a wake-up, and
                // dec_poll then flushes the voiceprint, which must already hold this frame.
                vpr_push(frames[i], kind);
                dec_one_frame(nVadBegin_, frames[i]);
            }
        }
    } else if (mode == 2 && nIvectorType_ == 0) {
        while ((n = wIvwFeaFeatureRead_(pFeaInst_, frames, kReadBatch)) > 0) {
            for (int i = 0; i < n && i < kReadBatch; ++i) vpr_push(frames[i], kind);
        }
    } else if (mode == 3 && nIvectorType_ == 0) {
        // Front frames alone, with no score frame beside them. This loop does not go through
        // vpr_push, so it adds nothing to the feature dump.
        void* front = nullptr;
        while (wIvwFeaReadFrontFea_(pFeaInst_, &front, g_pFeaType[0]) != 0) wIvwVprPush_(pVprInst_, front, nullptr);
    } else if (mode == 2 || mode == 3) {
        // The other model types also get no score frame. vpr_push returns 0 once no front frame is
        // ready, which ends the loop.
        while (vpr_push(nullptr, kind) != 0) {
        }
    } else {
        const bool dump = pCfg_->wivw_param_bDumpMlpOut;
        while ((n = wIvwFeaFeatureRead_(pFeaInst_, frames, kReadBatch)) > 0) {
            for (int i = 0; i < n && i < kReadBatch; ++i) {
                if (dump) {
                    for (int d = 0; d < pCfg_->wivw_param_mlpDim; ++d) mlpDumpText_ << frames[i][d] << ' ';
                    mlpDumpText_ << '\n';
                }
                dec_one_frame(nVadBegin_, frames[i]);
            }
        }
    }
    return 0;
}

// Returns 1 after passing a front frame on and 0 when none could be read. frame may be null and
// goes to the voiceprint as it is.
int IvwInst::vpr_push(const short* frame, const char* kind) {
    void* front = nullptr;
    if (wIvwFeaReadFrontFea_(pFeaInst_, &front, kind) == 0) {
        IVW_LOG(WARNING) << __FUNCTION__ << " | wFeaLPCCRead fail.";
        return 0;
    }
    wIvwVprPush_(pVprInst_, front, frame);
    // The dump stops at its fixed capacity of kFtrHtkFrames; the voiceprint has been given the
    // frame by then in either case.
    if (pFtrHtkBuf_ != nullptr && pCfg_->wivw_param_bDumpFtrHtkOut && nFtrHtkFrames_ < kFtrHtkFrames) {
        const int32_t* values = static_cast<const int32_t*>(front);
        float* out = pFtrHtkBuf_ + nFtrHtkFrames_ * kFtrHtkDim;
        // A frame of fewer values than the dump's width leaves the rest at zero.
        const int n = front_values(kind) < kFtrHtkDim ? front_values(kind) : kFtrHtkDim;
        // The values carry 14 fractional bits, so 8192 becomes 0.5.
        for (int i = 0; i < kFtrHtkDim; ++i) out[i] = i < n ? static_cast<float>(values[i]) / 16384.0f : 0.0f;
        ++nFtrHtkFrames_;
    }
    return 1;
}

int IvwInst::dec_poll(int offset) {
    const int mode = pCfg_->wivw_param_mode;
    // Slot and callback of each decoder result, in the order they are polled.
    static const struct {
        DecRltType type;
        int slot;
        int callback;
    } polls[] = {{DEC_RLT_PRE_WAKEUP, wIvwRltType::PRE_WAKEUP, 6},
                 {DEC_RLT_LOG_PCM, wIvwRltType::LOG_PCM, 5},
                 {DEC_RLT_WARM_UP, wIvwRltType::WARM_UP, 1},
                 {DEC_RLT_WAKE_UP, wIvwRltType::WAKE_UP, 0}};
    for (const auto& p : polls) {
        szScratch_[0] = '\0';
        // Zero means no result of this kind here, whereas wDecGetResult in dec_flush returns zero
        // when there is one.
        if (pDecInst_->wDecGetCallBackResult(offset, p.type, szScratch_, kScratchSize - 1) == 0) continue;
        szScratch_[kScratchSize - 1] = '\0';
        // The slot is filled before the callback runs, so a callback that asks wIvwGetResult finds
        // the text there.
        process_rlt_str(szScratch_, rltBuf_[p.slot]);
        fire(p.callback, rltBuf_[p.slot]);
        if (p.type == DEC_RLT_WAKE_UP && mode == 1) {
            RltBuf& ivec = rltBuf_[wIvwRltType::VPR_IVEC];
            // In mode 1 a wake-up also closes the voiceprint's segment. The flush is given the
            // wake-up text, and only then are the vector and the score read.
            wIvwVprFlush_(pVprInst_, rltBuf_[p.slot].pBuf);
            wIvwVprFeatureRead_(pVprInst_, ivec.pBuf, ivec.nSize - 1, &ivec.nLength);
            if (ivec.nLength < 0 || ivec.nLength > ivec.nSize - 1) ivec.nLength = 0;
            szScratch_[0] = '\0';
            if (wIvwVprGetResult_(pVprInst_, szScratch_, kScratchSize - 1) != 0) {
                szScratch_[kScratchSize - 1] = '\0';
                process_rlt_str(szScratch_, rltBuf_[wIvwRltType::VPR_SCORE]);
                fire(4, rltBuf_[wIvwRltType::VPR_SCORE]);
            }
        }
    }
    return 0;
}

// A decoder error is logged but does not stop the audio: the poll still runs and the result is
// dec_poll's 0.
int IvwInst::dec_one_frame(int offset, const short* frame) {
    const int r = pDecInst_->wDecProcessFrame(frame, 0);
    if (r != 0) IVW_LOG(ERROR) << __FUNCTION__ << " | wDecProcessFrame ret = " << r << " ERROR: ret = " << r;
    return dec_poll(offset);
}

// The front-end flush may release more frames, so push() must drain them before the decoder or the
// voiceprint is closed.
int IvwInst::flush() {
    const int r = wIvwFeaFlush_(pFeaInst_);
    if (r != 0) IVW_LOG(ERROR) << __FUNCTION__ << " | wFeaFlush ret = " << r << " ERROR: ret = " << r;
    push();
    const int mode = pCfg_->wivw_param_mode;
    if (mode == 0 || mode == 1) return dec_flush();
    RltBuf& ivec = rltBuf_[wIvwRltType::VPR_IVEC];
    RltBuf& score = rltBuf_[wIvwRltType::VPR_SCORE];
    wIvwVprFlush_(pVprInst_, nullptr);
    wIvwVprFeatureRead_(pVprInst_, ivec.pBuf, ivec.nSize - 1, &ivec.nLength);
    // A length outside the slot counts as no vector, since wIvwGetResult later copies nLength
    // bytes.
    if (ivec.nLength < 0 || ivec.nLength > ivec.nSize - 1) ivec.nLength = 0;
    if (wIvwVprGetResult_(pVprInst_, score.pBuf, score.nSize - 1) != 0) {
        score.pBuf[score.nSize - 1] = '\0';
        score.nLength = static_cast<int>(strlen(score.pBuf));
        fire(4, score);
    }
    return 0;
}

int IvwInst::dec_flush() {
    pDecInst_->wDecFlush();
    // Flushing can complete results that no frame poll has seen, so the four kinds are polled once
    // more before the final state is read.
    dec_poll(nVadBegin_);
    szScratch_[0] = '\0';
    if (pDecInst_->wDecGetResult(szScratch_, kScratchSize - 1) == 0) {
        szScratch_[kScratchSize - 1] = '\0';
        RltBuf& slot = rltBuf_[wIvwRltType::DEC_STATE];
        // Copies the whole scratch buffer, so kScratchSize must not exceed the 1024 bytes of this
        // slot.
        memcpy(slot.pBuf, szScratch_, kScratchSize);
        slot.nLength = static_cast<int>(strlen(slot.pBuf));
        fire(2, slot);
    }
    return 0;
}

}  // namespace IVW
