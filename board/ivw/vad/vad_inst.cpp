// The energy VAD instance; see vad_inst.h.
#include "vad_inst.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "ivw_ini_section.h"
#include "log/logging.h"

namespace IVW {

namespace {

const int kStartWindow = 10;  // frames the start test looks back on
const int kStartLoud = 5;     // loud frames among them that are not yet speech
const int kBackOff = 15;      // a segment is reported this many frames before its start frame
const int kRingSamples = VAD_FRAME_SAMPLES * VAD_RING_FRAMES;

// The caller's buffer need not hold a zero, so the search for one stops at length. A zero or
// negative length gives an empty text and the buffer is not touched.
std::string buffer_text(const char* buffer, int length) {
    return length > 0 ? std::string(buffer, strnlen(buffer, static_cast<size_t>(length))) : std::string();
}

}  // namespace

// Copies the process-wide settings, so later changes through set_param stay within this instance
// until stop. The instance owns the copy and the speech file.
VadInst::VadInst() : pCfgVad_(new CFG_VAD(CFG_VAD::get_inst())), bStart_(0), pOutFile_(nullptr) {
    sid_[0] = '\0';
    memset(wavRing_, 0, sizeof(wavRing_));
    clear();
}

VadInst::~VadInst() {
    if (pOutFile_ != nullptr) fclose(pOutFile_);
    delete pCfgVad_;
}

// Leaves the settings, the id and the samples in the ring alone; with nWavWritten_ at 0 old
// samples are not read before they are overwritten. -1 means no open segment in nSpeechStart_ and
// no flush yet in nEndFrame_, as no frame number can match it.
void VadInst::clear() {
    nWavWritten_ = 0;
    nSpeechStart_ = -1;
    nReadFrame_ = 0;
    nEnergyFrames_ = 0;
    nDelayFrames_ = 0;
    nEndFrame_ = -1;
    memset(nLoudCum_, 0, sizeof(nLoudCum_));
    strEnergy_.clear();
    vecSegment_.clear();
}

void VadInst::start() {
    clear();
    bStart_ = 1;
    IVW_LOG(INFO) << __FUNCTION__ << " | Success, Inst param: " << pCfgVad_->dump();
    // The switch is looked at here, so setting it after start opens no file. A file still open
    // from an earlier start is kept.
    if (pCfgVad_->wvad_param_isLogVadFileOut && pOutFile_ == nullptr) {
        char tag[16];
        snprintf(tag, sizeof(tag), "%x", static_cast<unsigned>(rand()));
        const std::string name = std::string("out_") + tag + "_" + spIvw::debug_base_name(sid_);
        pOutFile_ = fopen(name.c_str(), "ab");
        if (pOutFile_ == nullptr) IVW_LOG(ERROR) << __FUNCTION__ << " | open file " << name << " failed";
    }
}

void VadInst::stop() {
    // The debug line has to be written before the settings are restored below, since that may
    // switch isDebugOn off again.
    if (pCfgVad_->wvad_param_isDebugOn) {
        FILE* f = fopen("vad_debug.txt", "a");
        if (f != nullptr) {
            std::string line = std::string(sid_) + "|vad:";
            for (int v : vecSegment_) line += std::to_string(v) + " ";
            line += "|energy:" + strEnergy_ + "\n";
            fwrite(line.data(), 1, line.size(), f);
            fclose(f);
        }
    }
    if (pOutFile_ != nullptr) {
        fclose(pOutFile_);
        pOutFile_ = nullptr;
    }
    *pCfgVad_ = CFG_VAD::get_inst();
    bStart_ = 0;
}

int VadInst::push_wav(const char* samples, int byteCount) {
    // An odd last byte is dropped: 5 bytes give 2 samples.
    const long long n = byteCount > 0 ? byteCount / 2 : 0;
    const long long after = nWavWritten_ + n;
    // The rings hold 40 frames. The next judgements look back max(gap, 10) frames on the loud
    // counts, and a start hands out the 14 frames before its frame: overwriting either would judge
    // or deliver the wrong audio.
    const int gap = pCfgVad_->wvad_param_nEndGap;
    const long long look = gap > kStartWindow ? gap : kStartWindow;
    // With 40 frames read and a gap of 30 the counts are needed from frame 10 on, so at most 50
    // frames may have been written in all.
    const long long countOldest = nReadFrame_ - look > 0 ? nReadFrame_ - look : 0;
    long long wavOldest = nReadFrame_ - (nDelayFrames_ > kBackOff - 1 ? nDelayFrames_ : kBackOff - 1);
    if (wavOldest < 0) wavOldest = 0;
    // Counts are stored per whole frame, but audio is overwritten sample by sample, so the second
    // limit is in samples. A refused write changes nothing, and the caller can repeat it after
    // reading.
    if (after / VAD_FRAME_SAMPLES > countOldest + VAD_RING_FRAMES ||
        after > wavOldest * VAD_FRAME_SAMPLES + kRingSamples) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | write of " << byteCount << " bytes runs ahead of the reads, frame "
                       << nReadFrame_ << " ERROR: ret = " << WVAD_ERROR_INVALID_PARA;
        return WVAD_ERROR_INVALID_PARA;
    }
    // Unsigned bytes keep a low byte of 0x80 or more from spreading its sign into the high byte.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(samples);
    for (long long i = 0; i < n; ++i) {
        wavRing_[(nWavWritten_ + i) % kRingSamples] = static_cast<int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    }
    const long long before = nWavWritten_ / VAD_FRAME_SAMPLES;
    nWavWritten_ = after;
    // Only frames this write completed are measured; a partial frame waits in the ring for the
    // rest of its samples.
    build_energy(before, after / VAD_FRAME_SAMPLES);
    return 0;
}

// Turns each new frame into a log energy and a running total of loud frames, so that the number in
// a window is later the difference of two totals.
void VadInst::build_energy(long long from, long long to) {
    for (long long k = from; k < to; ++k) {
        const int16_t* s = wavRing_ + (k % VAD_RING_FRAMES) * VAD_FRAME_SAMPLES;
        int64_t sum = 0;
        for (int i = 0; i < VAD_FRAME_SAMPLES; ++i) sum += static_cast<int64_t>(s[i]) * s[i];
        const float e = logf(static_cast<float>(sum) / 160.0f);
        if (pCfgVad_->wvad_param_isDebugOn) {
            char text[32];
            snprintf(text, sizeof(text), "%.1f ", static_cast<double>(e));
            strEnergy_ += text;
        }
        // The threshold is applied when the audio is written, so a new one does not change frames
        // already in the ring. A silent frame has energy -inf and is never loud.
        const int loud = e > static_cast<float>(pCfgVad_->wvad_param_nEnergyThreshold) ? 1 : 0;
        nLoudCum_[k % VAD_RING_FRAMES] = (k > 0 ? nLoudCum_[(k + VAD_RING_FRAMES - 1) % VAD_RING_FRAMES] : 0) + loud;
        ++nEnergyFrames_;
    }
}

// At frame 20 this counts the loud frames in 11-20 and needs six. Early on the window is shorter:
// frame 6 counts 1-6.
bool VadInst::is_a_start_frame(long long t) const {
    const long long back = t - kStartWindow > 0 ? t - kStartWindow : 0;
    return loud_count(t) - loud_count(back) > kStartLoud;
}

bool VadInst::is_a_end_frame(long long t) const {
    const int gap = pCfgVad_->wvad_param_nEndGap;
    // The first condition keeps t - gap above 0, and a gap of at most 39 keeps that frame's total
    // in the ring.
    return t > gap && loud_count(t) - loud_count(t - gap) == 0;
}

// Judges frame t and sets how many frames, counted back from the one after t, are due for
// delivery. It must see each frame once and in order, because it opens and closes the segment as
// it goes.
int VadInst::parse_frame_status(long long t) {
    if (nSpeechStart_ < 0) {
        if (!is_a_start_frame(t)) return VAD_STATE_NONE;
        nSpeechStart_ = t - kBackOff > 0 ? t - kBackOff : 0;
        // A start at frame 20 reports 5 and sets 15 frames due; read_wav has then moved on to 21,
        // so frames 6-20 go out.
        nDelayFrames_ = t - nSpeechStart_;
        return VAD_STATE_BEGIN;
    }
    nDelayFrames_ = 1;
    // After a flush the last whole frame ends the segment even when the gap has not passed.
    // Without a flush nEndFrame_ - 1 is -2, which no frame equals.
    if (is_a_end_frame(t) || t == nEndFrame_ - 1) {
        if (pCfgVad_->wvad_param_isDebugOn) {
            vecSegment_.push_back(static_cast<int>(nSpeechStart_));
            vecSegment_.push_back(static_cast<int>(t));
        }
        nSpeechStart_ = -1;
        return VAD_STATE_END;
    }
    return VAD_STATE_SPEECH;
}

int VadInst::read_delay(long long room, char* out) {
    int copied = 0;
    // The comparison is strict: room for 1024 bytes gives three frames and room for 320 none. What
    // does not fit stays counted in nDelayFrames_.
    for (long long k = 1; nDelayFrames_ >= 1 && VAD_FRAME_BYTES * k < room; ++k) {
        const long long f = nReadFrame_ - nDelayFrames_;
        memcpy(out + copied, wavRing_ + (f % VAD_RING_FRAMES) * VAD_FRAME_SAMPLES, VAD_FRAME_BYTES);
        copied += VAD_FRAME_BYTES;
        --nDelayFrames_;
    }
    return copied;
}

// Called when no frames are left after a flush: an open segment is ended first, and a further read
// then reports VAD_STATE_FLUSHED. The end noted here is the number of frames read, one past the
// last frame.
void VadInst::flush_end_finish(VadReadStatus& status) {
    if (nSpeechStart_ >= 0) {
        if (pCfgVad_->wvad_param_isDebugOn) {
            vecSegment_.push_back(static_cast<int>(nSpeechStart_));
            vecSegment_.push_back(static_cast<int>(nReadFrame_));
        }
        nSpeechStart_ = -1;
        status.nVadState = VAD_STATE_END;
    } else {
        status.nVadState = VAD_STATE_FLUSHED;
    }
}

void VadInst::read_wav(char* buffer, int length, int& delivered, VadReadStatus& status) {
    status.nFrameID = -1;
    status.nVadState = VAD_STATE_NONE;
    delivered = 0;
    const long long frames = nWavWritten_ / VAD_FRAME_SAMPLES;
    // Frames left over from an earlier read go first. The loop below is entered only once they are
    // all out, so parse_frame_status can overwrite nDelayFrames_ without losing any.
    int len = read_delay(length, buffer);
    if (len > 0) status.nVadState = VAD_STATE_SPEECH;
    while (nReadFrame_ < frames && len + VAD_FRAME_BYTES < length) {
        const int st = parse_frame_status(nReadFrame_);
        ++nReadFrame_;
        const int got = read_delay(length - len, buffer + len);
        if (got > 0) {
            // The state is that of the last frame that delivered audio, so quiet frames after an
            // end leave VAD_STATE_END in place. nFrameID keeps the latest start or end found in
            // this read.
            status.nVadState = st;
            if (st == VAD_STATE_BEGIN) status.nFrameID = static_cast<int>(nSpeechStart_);
            if (st == VAD_STATE_END) status.nFrameID = static_cast<int>(nReadFrame_ - 1);
            len += got;
        }
    }
    delivered = len;
    if (status.nVadState == VAD_STATE_NONE && nReadFrame_ == nEndFrame_) flush_end_finish(status);
    if (pCfgVad_->wvad_param_isLogVadFileOut && pOutFile_ != nullptr && len > 0)
        fwrite(buffer, 1, static_cast<size_t>(len), pOutFile_);
}

// Samples of an incomplete last frame are not counted: after 400 samples the end is frame 2.
void VadInst::flush() { nEndFrame_ = nWavWritten_ / VAD_FRAME_SAMPLES; }

int VadInst::set_param(const char* key, const char* value) {
    // The range is checked before the general store below, which only asks that the text converts.
    if (strcmp(key, "wvad_param_nEndGap") == 0) {
        int gap = 0;
        if (!spIvw::text_to_int(value, gap) || gap < VAD_MIN_END_GAP || gap > VAD_MAX_END_GAP)
            return WVAD_ERROR_INVALID_PARA_VALUE;
    }
    // Keys 1-6 of the table: stored when the text converts.
    for (int i = 1; i <= 6; ++i) {
        if (strcmp(key, vad_param_str[i]) == 0)
            return pCfgVad_->set_para_value(key, value) ? 0 : WVAD_ERROR_INVALID_PARA_VALUE;
    }
    IVW_LOG(INFO) << "set_para_value"
                  << " | para not suitable for normal operation, param = " << key;
    if (strcmp(key, "wvad_param_sid") == 0) {
        strncpy(sid_, value, VAD_SID_SIZE - 1);
        // strncpy writes no zero when the value fills the space, so a long id is cut and closed
        // here.
        sid_[VAD_SID_SIZE - 1] = '\0';
        return 0;
    }
    if (strcmp(key, "wvad_param_special_none") == 0) {
        IVW_LOG(ERROR) << "wIvwVadSetParameter"
                       << " | invalid para , param = " << key << ", value = " << value;
        return WVAD_ERROR_INVALID_PARA;
    }
    IVW_LOG(ERROR) << "wIvwVadSetParameter"
                   << " | invalid param , param = " << key << ", value = " << value
                   << " ERROR: ret = " << WVAD_ERROR_INVALID_PARA;
    return WVAD_ERROR_INVALID_PARA;
}

int VadInst::get_param(const char* key, char* buffer, int length) {
    // A normal key whose buffer is too short also fails here and falls through to the general
    // error at the end.
    if (pCfgVad_->get_para_value(key, buffer, length < 0 ? 0u : static_cast<unsigned>(length))) return 0;
    if (strcmp(key, "wvad_param_sid") == 0) {
        const size_t need = strlen(sid_) + 1;
        if (length < 0 || static_cast<size_t>(length) < need) {
            IVW_LOG(ERROR) << "wIvwVadGetParameter"
                           << " | err, param = " << key << ", need buff = " << need
                           << " ERROR: ret = " << WVAD_ERROR_BUFFER_SMALL;
            return WVAD_ERROR_BUFFER_SMALL;
        }
        memcpy(buffer, sid_, need);
        return 0;
    }
    if (strcmp(key, "wvad_param_special_none") == 0) {
        if (length < 1) return WVAD_ERROR_BUFFER_SMALL;
        IVW_LOG(ERROR) << "wIvwVadGetParameter"
                       << " | invalid para , param = " << key << ", value = " << buffer_text(buffer, length);
        return WVAD_ERROR_INVALID_PARA;
    }
    IVW_LOG(ERROR) << "wIvwVadGetParameter"
                   << " | invalid para , param = " << key << ", value = " << buffer_text(buffer, length)
                   << " ERROR: ret = " << WVAD_ERROR_INVALID_PARA;
    return WVAD_ERROR_INVALID_PARA;
}

}  // namespace IVW
