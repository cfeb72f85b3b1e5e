// The scorer instance; see mlp_inst.h.
#include "mlp_inst.h"

#include <string.h>

#include <string>

#include "log/logging.h"

namespace IVW {

namespace {

// Manages one scoring session around a decoder: init creates it, start checks and attaches a
// model, decode pushes frames, and read_mlp_fea hands out the queued scores. init must succeed
// first, because the session calls use decoder_ without testing it. The decoder's nframe_ and
// nread_ counts tie these calls together, as their difference is the number of scores still owed
// to the caller. stop ends the session but keeps the decoder, so start can be called again.
const char kUndefined[] = "undefined";

// The caller's buffer as text for a log line: it need not hold a terminating zero.
std::string buffer_text(const char* buffer, int length) {
    // strnlen stops at the buffer's end when no zero is found; with a length of 0 or less the
    // buffer is not touched.
    return length > 0 ? std::string(buffer, strnlen(buffer, static_cast<size_t>(length))) : std::string();
}

void set_sid(char* sid, const char* value) {
    strncpy(sid, value, MLP_SID_SIZE - 1);
    // strncpy leaves no terminator when it cuts a long value, so the last byte is set by hand.
    sid[MLP_SID_SIZE - 1] = '\0';
}

}  // namespace

// The instance owns its own copy of the shared configuration, so set_param does not write to the
// shared one.
MlpInst::MlpInst() : cfg_(new CFG_MLP(CFG_MLP::get_inst())), task_id_(0), nres_(0), bStart_(0), decoder_(nullptr) {
    set_sid(sid_, kUndefined);
    memset(res_set_, 0, sizeof(res_set_));
}

MlpInst::~MlpInst() {
    delete decoder_;
    delete cfg_;
}

int MlpInst::init() {
    // The decoder is chosen from the mlp_type held at this moment; a later set_param or stop does
    // not replace it.
    decoder_ = make_decoder(cfg_->wmlp_param_mlp_type);
    if (decoder_ == nullptr) {
        IVW_LOG(ERROR) << __FUNCTION__ << ": mlp_type = " << cfg_->wmlp_param_mlp_type << " not support!\n"
                       << " ERROR: ret = " << WMLP_ERROR_INVALID_PARA;
        return WMLP_ERROR_INVALID_PARA;
    }
    return 0;
}

int MlpInst::start(const MLP_RES_SET* list, int count) {
    // A second start reports success but ignores the new list, leaving the running session as it
    // was.
    if (bStart_) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | Already Start! ";
        return 0;
    }
    // The instance keeps MLP_MAX_RES entries: a longer list would be copied past them.
    if (count > MLP_MAX_RES) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | nResCount = " << count << " > " << MLP_MAX_RES
                       << " ERROR: ret = " << WMLP_ERROR_INVALID_PARA_VALUE;
        return WMLP_ERROR_INVALID_PARA_VALUE;
    }
    // The model comes from a resource file: a network the decoder cannot run is refused here.
    const int bad = decoder_->check_model(count > 0 ? list[0].pData : nullptr);
    if (bad != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | model does not fit mlp_type = " << cfg_->wmlp_param_mlp_type
                       << " ERROR: ret = " << WMLP_ERROR_INVALID_PARA_VALUE;
        return WMLP_ERROR_INVALID_PARA_VALUE;
    }
    task_id_ = 0;
    bStart_ = 1;
    // This copies the entries with their pData pointers, not the model data behind them.
    memcpy(res_set_, list, sizeof(MLP_RES_SET) * static_cast<size_t>(count));
    nres_ = count;
    decoder_->nframe_ = decoder_->nread_ = decoder_->ntask_ = 0;
    decoder_->start_imp(list[0].pData);
    IVW_LOG(INFO) << __FUNCTION__ << " | Success, Inst param: " << cfg_->dump();
    return 0;
}

void MlpInst::stop() {
    bStart_ = 0;
    *cfg_ = CFG_MLP::get_inst();
    decoder_->score_queue_.clear();
    decoder_->score_queue_.shrink_to_fit();
    decoder_->nframe_ = decoder_->nread_ = decoder_->ntask_ = 0;
    decoder_->stop_imp();
    set_sid(sid_, kUndefined);
}

void MlpInst::reset() {
    decoder_->reset_imp();
    // A flush pads the last block, and its surplus score frames (beyond the frames pushed) would
    // answer the next utterance's first pushes; they sit at the back of the queue.
    const size_t owed = static_cast<size_t>(decoder_->nframe_ - decoder_->nread_);
    while (decoder_->score_queue_.size() > owed) decoder_->score_queue_.pop_back();
}

void MlpInst::flush() { decoder_->decode_imp(1); }

void MlpInst::decode(const MLPTASK& task) {
    const int stride = CFG_MLP::get_inst().wmlp_param_nframe_stride;
    // One task is kept per stride of frames, tested before the count goes up: a stride of 4 stores
    // the tasks of frames 0, 4 and 8. When the list is full the task is dropped, but its frame is
    // still counted and decoded.
    if (decoder_->nframe_ % stride == 0) {
        if (decoder_->ntask_ < MLP_MAX_TASK) {
            decoder_->tasks_[decoder_->ntask_++] = task;
        } else {
            IVW_LOG(ERROR) << __FUNCTION__ << " | task list is full, task = " << task.task_id;
        }
    }
    ++decoder_->nframe_;
    decoder_->decode_imp(0);
}

int MlpInst::read_mlp_fea(const short** out, int count) {
    if (count < 1 || decoder_->nread_ >= decoder_->nframe_) return 0;
    int n = 0;
    // Scores beyond the pushed frames stay queued even if the caller has room. Only pointers are
    // written to out, and fewer than count may come back.
    while (n < count && !decoder_->score_queue_.empty() && decoder_->nread_ < decoder_->nframe_) {
        out[n++] = decoder_->score_queue_.front();
        decoder_->score_queue_.pop_front();
        ++decoder_->nread_;
    }
    return n;
}

int MlpInst::set_param(const char* key, const char* value) {
    if (strcmp(key, "wmlp_param_nframe_stride") == 0) {
        // decode divides by the stride.
        int v = 0;
        // The value is parsed into a local first, so a refused one leaves the old stride in place.
        if (!spIvw::text_to_int(value, v) || v < 1) return WMLP_ERROR_INVALID_PARA_VALUE;
        cfg_->wmlp_param_nframe_stride = v;
        return 0;
    }
    if (strcmp(key, "wmlp_param_mlp_type") == 0 || strcmp(key, "wmlp_param_do_softmax") == 0)
        return cfg_->set_para_value(key, value) ? 0 : WMLP_ERROR_INVALID_PARA_VALUE;
    IVW_LOG(INFO) << "set_para_value"
                  << " | para not suitable for normal operation, param = " << key;
    if (strcmp(key, "wmlp_param_special_none") == 0) return WMLP_ERROR_INVALID_PARA;
    if (strcmp(key, "wmlp_param_sid") == 0) {
        // The sid lives in the instance, not in the configuration; one that is too long is cut and
        // still returns 0.
        set_sid(sid_, value);
        return 0;
    }
    IVW_LOG(ERROR) << __FUNCTION__ << " | invalid param , param = " << key << ", value = " << value
                   << " ERROR: ret = " << WMLP_ERROR_INVALID_PARA;
    return WMLP_ERROR_INVALID_PARA;
}

int MlpInst::get_parrm(const char* key, char* buffer, int length) {
    // A negative length is passed as 0, since the cast alone would turn it into a huge size.
    if (cfg_->get_para_value(key, buffer, length < 0 ? 0u : static_cast<unsigned>(length))) return 0;
    IVW_LOG(INFO) << "get_para_value"
                  << " | para not suitable for normal operation, param = " << key;
    if (strcmp(key, "wmlp_param_sid") == 0) {
        // The size includes the terminating zero: "undefined" needs 10 bytes, and with 9 nothing
        // is copied.
        const size_t need = strlen(sid_) + 1;
        if (length < 0 || static_cast<size_t>(length) < need) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | err, param = " << key << ", need buff = " << need
                           << " ERROR: ret = " << WMLP_ERROR_BUFFER_SMALL;
            return WMLP_ERROR_BUFFER_SMALL;
        }
        memcpy(buffer, sid_, need);
        return 0;
    }
    if (strcmp(key, "wmlp_param_special_none") == 0) {
        if (length < 1) return WMLP_ERROR_BUFFER_SMALL;
        IVW_LOG(ERROR) << __FUNCTION__ << " | invalid para , param = " << key
                       << ", value = " << buffer_text(buffer, length);
        return WMLP_ERROR_INVALID_PARA;
    }
    IVW_LOG(ERROR) << __FUNCTION__ << " | invalid para , param = " << key << ", value = " << buffer_text(buffer, length)
                   << " ERROR: ret = " << WMLP_ERROR_INVALID_PARA;
    return WMLP_ERROR_INVALID_PARA;
}

}  // namespace IVW
