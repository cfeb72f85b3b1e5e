// The feature module's instances; see fea_inst.h.
#include "fea_inst.h"

#include <stdio.h>
#include <string.h>

#include "ivw_ini_section.h"
#include "log/logging.h"

namespace IVW {

// Names that FeaInst::readUrvoFb accepts. The position decides: entry 0 selects the speaker
// features, entries 1 and 2 both the oldest queued front frame.
const char* const g_pFeaType[3] = {"qh_fb24", "fb_40", "fb_64"};

namespace {

const int kSidKey = 17;  // index of wfea_param_sid in fea_param_str

int key_index(const char* key, int first, int last) {
    for (int i = first; i <= last; ++i)
        if (strcmp(key, fea_param_str[i]) == 0) return i;
    return -1;
}

// The buffer may lack a terminator, so strnlen stops at length; with a length of 0 or less it is
// not touched.
std::string buffer_text(const char* buffer, int length) {
    return length > 0 ? std::string(buffer, strnlen(buffer, static_cast<size_t>(length))) : std::string();
}

int refuse(const char* condition, const char* code_name, int code) {
    IVW_LOG(ERROR) << "para " << condition << " is NULL. " << code_name << "=" << code;
    return code;
}

void copy_sid(char* sid, const char* value) {
    // strncpy writes no terminator when value fills the count, so the last byte is set by hand; a
    // longer sid is cut to FEA_SID_SIZE - 1 characters.
    strncpy(sid, value, FEA_SID_SIZE - 1);
    sid[FEA_SID_SIZE - 1] = '\0';
}

// Keys 1-9 of the table set the settings copy; a value that does not convert is refused.
// Returns 0, 20004, or -1 when the key is not one of them.
int set_copy(CFG_FEA* cfg, const char* key, const char* value) {
    if (key_index(key, 1, 9) < 0) return -1;
    return cfg->set_para_value(key, value) ? 0 : WFEA_ERROR_INVALID_PARA_VALUE;
}

// getParm of both kinds.
int get_param(const CFG_FEA* cfg, const char* sid, const char* key, char* buffer, int length) {
    // A negative length becomes 0 here, since the cast alone would turn it into a huge size.
    if (cfg->get_para_value(key, buffer, length < 0 ? 0u : static_cast<unsigned>(length))) return 0;
    // Of keys 16 to 20 only the sid has a text; the others are refused even when the buffer is
    // large enough. A sid of "abc" needs 4 bytes, so a length of 3 gives WFEA_ERROR_BUFFER_SMALL.
    const int index = key_index(key, 16, 20);
    if (index < 0) {
        IVW_LOG(ERROR) << "getParm"
                       << " | invalid para , param = " << key << ", value = " << buffer_text(buffer, length)
                       << " ERROR: ret = " << WFEA_ERROR_INVALID_PARA;
        return WFEA_ERROR_INVALID_PARA;
    }
    const char* text = index == kSidKey ? sid : "";
    int result = index == kSidKey ? 0 : WFEA_ERROR_INVALID_PARA;
    const size_t need = strlen(text) + 1;
    if (length < 0 || static_cast<size_t>(length) < need) {
        IVW_LOG(ERROR) << "getParm"
                       << " | err, param = " << key << ", need buff = " << need
                       << " ERROR: ret = " << WFEA_ERROR_BUFFER_SMALL;
        return WFEA_ERROR_BUFFER_SMALL;
    }
    if (need > 1) memcpy(buffer, text, need);
    return result;
}

}  // namespace

// Ints per front frame. 0 marks a type that FeaInst::start turns down, so a new type needs a case
// here as well as in the FeaFront constructor.
int fea_frame_size(int feaType) {
    switch (feaType) {
    case 4:
    case 5: return 40;
    case 8: return 64;
    // 11 rows of 72 values; with pitch the rows lie 75 apart, 822 values.
    case 1:
    case 2: return 825;
    default: return 0;
    }
}

// Appends one text line of 40 values, so frame must hold at least 40; build_frames calls it only
// for types 4 and 5, whose frames are that long. If the file cannot be opened the line is dropped
// without a log entry.
void dump_ftr(const std::string& sid, const int* frame) {
    const std::string name = spIvw::debug_base_name(sid.c_str()) + "_ftr.txt";
    std::string line;
    for (int i = 0; i < 40; ++i) line += std::to_string(frame[i]) + " ";
    line += "\n";
    FILE* f = fopen(name.c_str(), "ab");
    if (f == nullptr) return;
    fwrite(line.data(), 1, line.size(), f);
    fclose(f);
}

// ---- FeaInst ------------------------------------------------------------------------------------

FeaInst::FeaInst()
    : pFramePool_(nullptr),
      pSpare_(nullptr),
      ftrQueue_(FEA_QUEUE_SIZE),
      bStart_(0),
      pFeaFront_(nullptr),
      pCfgFea_(new CFG_FEA(CFG_FEA::get_inst())),
      mlpHandle_(nullptr),
      nFeaType_(-1),
      nRes_(0),
      nFrameSize_(0),
      nDropped_(0) {
    sid_[0] = '\0';
    memset(mlpResSet_, 0, sizeof(mlpResSet_));
    // If this fails the instance lives on with a null handle: setParam then refuses every key and
    // readMlpFea returns 0.
    const int r = wIvwMLPCreate(&mlpHandle_);
    if (r != 0) {
        IVW_LOG(ERROR) << "FeaInst"
                       << " | wMLPCreate_ err ret = " << r;
        mlpHandle_ = nullptr;
    }
}

FeaInst::~FeaInst() {
    // The scorer goes first because it was given pointers to frames in the pool, and the chain
    // goes before the settings it points to.
    if (mlpHandle_ != nullptr) wIvwMLPDestroy(mlpHandle_);
    delete pFeaFront_;
    delete pCfgFea_;
    delete pFramePool_;
}

void FeaInst::buildMlpResSet(const tagIVW_FEA_SET* pResSet, int nRes, MLP_RES_SET* out) {
    for (int i = 0; i < nRes; ++i) {
        out[i].pData = pResSet[i].pModel;
        out[i].nResID = pResSet[i].nResID;
    }
}

// Tells whether front frames go to the scorer. With isLogFb set they are left for readUrvoFb, even
// if a scorer was started.
bool FeaInst::scoring() const { return nRes_ > 0 && nFeaType_ != 7 && !pCfgFea_->wfea_param_isLogFb; }

int FeaInst::start(const tagIVW_FEA_SET* pResSet, int nRes) {
    if (bStart_) return refuse("!bStart_", "WFEA_ERROR_ALREADY_START", WFEA_ERROR_ALREADY_START);
    if (nRes > MAX_DEEP_RES_NUM || nRes < 0)
        return refuse("nRes <= MAX_DEEP_RES_NUM", "WFEA_ERROR_INVALID_PARA_VALUE", WFEA_ERROR_INVALID_PARA_VALUE);
    const int type = pCfgFea_->wfea_param_feaType;
    // Types without a chain (3, 6, others), 7 (which has no front frames for a scorer) and the
    // 64-band bank with the running mean (which has no priors) would build a chain that makes
    // nothing: refuse them before the scorer starts.
    const bool recursion64 = type == 8 && !pCfgFea_->wfea_param_isNoCMN && pCfgFea_->wfea_param_isCMNRecursion;
    if (fea_frame_size(type) == 0 || recursion64) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | wfea_param_feaType = " << type << " not supported"
                       << " ERROR: ret = " << WFEA_ERROR_INVALID_PARA_VALUE;
        return WFEA_ERROR_INVALID_PARA_VALUE;
    }
    // The scorer starts before the chain is built, so a failed build below has to stop it again.
    if (nRes > 0) {
        buildMlpResSet(pResSet, nRes, mlpResSet_);
        const int r = wIvwMLPStart(mlpHandle_, mlpResSet_, nRes);
        if (r != 0) {
            IVW_LOG(ERROR) << "wMLPStart_ err ret = " << r << " ERROR: ret = " << r;
            return r;
        }
    }
    // The chain and pool are kept between runs and rebuilt only when the type changes; nFeaType_
    // begins at -1, so the first start builds them. The new chain is checked before the old one is
    // deleted, so a failed build leaves the old chain, pool and type in place.
    if (type != nFeaType_) {
        FeaFront* chain = new FeaFront(pCfgFea_);
        if (!chain->ready()) {
            delete chain;
            if (nRes > 0) wIvwMLPStop(mlpHandle_);
            IVW_LOG(ERROR) << __FUNCTION__ << " | feature chain not built, feaType = " << type
                           << " ERROR: ret = " << WFEA_ERROR_INVALID_PARA_VALUE;
            return WFEA_ERROR_INVALID_PARA_VALUE;
        }
        delete pFeaFront_;
        delete pFramePool_;
        // The spare frame lay in the pool just deleted.
        pSpare_ = nullptr;
        pFeaFront_ = chain;
        nFeaType_ = type;
        nFrameSize_ = fea_frame_size(type);
        pFramePool_ = new FixElementMemPool<int>(static_cast<unsigned>(FEA_POOL_BLOCK * nFrameSize_),
                                                 static_cast<unsigned>(nFrameSize_));
    }
    nRes_ = nRes;
    nDropped_ = 0;
    pFeaFront_->start();
    bStart_ = 1;
    IVW_LOG(INFO) << "start"
                  << " | Success, Inst param: " << pCfgFea_->dump();
    return 0;
}

// Ends a run and copies the CFG_FEA::get_inst() settings back, so settings given through setParam
// last for one run. They are assigned into the same object because the kept chain still points to
// it. If the scorer fails to stop, bStart_ stays 1 and stop can be called again.
int FeaInst::stop() {
    if (!bStart_) return refuse("bStart_", "WFEA_ERROR_ALREADY_START", WFEA_ERROR_ALREADY_START);
    pFeaFront_->stop();
    // start runs the scorer whenever nRes is above 0, isLogFb or not, so scoring() would be the
    // wrong test here.
    if (nRes_ > 0 && nFeaType_ != 7) {
        const int r = wIvwMLPStop(mlpHandle_);
        if (r != 0) {
            IVW_LOG(ERROR) << "stop"
                           << " | wMLPStop err ret = " << r << " ERROR: ret = " << r;
            return r;
        }
    }
    *pCfgFea_ = CFG_FEA::get_inst();
    bStart_ = 0;
    // The queue and pSpare_ hold pointers into the pool, so they are emptied together with it.
    pFramePool_->reset();
    pSpare_ = nullptr;
    ftrQueue_.clear();
    nDropped_ = 0;
    return 0;
}

// build_frames ends with one frame more than the chain filled. It is kept in pSpare_ and handed
// out first here, so a write that completes no frame leaves it for the next one.
int* FeaInst::take_buffer() {
    if (pSpare_ != nullptr) {
        int* b = pSpare_;
        pSpare_ = nullptr;
        return b;
    }
    int* b = pFramePool_->Malloc();
    // The pitch rows leave gaps that the chain does not write.
    memset(b, 0, sizeof(int) * static_cast<size_t>(nFrameSize_));
    return b;
}

// The queue must not be empty. The frame is freed before the pop, while the queue still gives its
// address.
void FeaInst::release_oldest() {
    pFramePool_->Free(ftrQueue_.front());
    ftrQueue_.pop_front();
}

void FeaInst::queue_frame(int* frame) {
    // A reader that does not drain: the oldest frame goes (its score, if any, has long been made).
    if (ftrQueue_.full()) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | container is full, size = " << ftrQueue_.size()
                       << ", oldest frame dropped";
        release_oldest();
        // A score for the dropped frame may still be read; the count tells readMlpFea not to
        // release another frame for it.
        ++nDropped_;
    }
    ftrQueue_.push_back(frame);
}

// Drains the chain into the queue and, when scoring, to the scorer, which gets the same pointer
// the queue holds. Queueing comes first, so a release forced by a full queue is over before the
// new frame is pushed.
void FeaInst::build_frames(int flush) {
    int* buffer = take_buffer();
    const bool score = scoring();
    while (pFeaFront_->read_front_fea(buffer, flush)) {
        if (score && pCfgFea_->wfea_param_isDumpFtr && (nFeaType_ == 4 || nFeaType_ == 5)) dump_ftr(sid_, buffer);
        queue_frame(buffer);
        if (score) wIvwMLPPushTask(mlpHandle_, buffer);
        buffer = take_buffer();
    }
    /* A read that serves nothing writes nothing: the frame is still clear. */
    pSpare_ = buffer;
}

int FeaInst::audioWrite(const char* samples, int byteCount) {
    if (pFeaFront_ == nullptr) return WFEA_ERROR_ALREADY_START;
    pFeaFront_->push_wav_build_fea(samples, byteCount, 0);
    build_frames(0);
    return 0;
}

int FeaInst::flush() {
    if (pFeaFront_ == nullptr) return WFEA_ERROR_ALREADY_START;
    pFeaFront_->push_wav_build_fea(nullptr, 0, 1);
    // The order matters: the chain's last frames are queued and pushed before the scorer is
    // flushed, so that the flush covers them.
    build_frames(1);
    if (scoring()) wIvwMLPFlushTask(mlpHandle_);
    return 0;
}

int FeaInst::reset() {
    if (pFeaFront_ == nullptr) return WFEA_ERROR_ALREADY_START;
    pFeaFront_->reset();
    if (nRes_ > 0 && nFeaType_ != 7) wIvwMLPReset(mlpHandle_);
    return 0;
}

int FeaInst::readMlpFea(const short** out, int count) {
    if (pFeaFront_ == nullptr || mlpHandle_ == nullptr) return 0;
    const int n = wIvwMLPReadMlpFea(mlpHandle_, out, count);
    // One queued frame is released per score read, which keeps the two in step. Dropped frames are
    // no longer queued, so they are counted down first: with nDropped_ = 3 and n = 5, three scores
    // release nothing and two release a frame each. With isLogFb the queue is left to readUrvoFb.
    if (!pCfgFea_->wfea_param_isLogFb) {
        for (int i = 0; i < n; ++i) {
            if (nDropped_ > 0) {
                --nDropped_;
            } else if (!ftrQueue_.empty()) {
                release_oldest();
            }
        }
    }
    return n;
}

int FeaInst::readUrvoFb(void** out, const char* pFrontFeatype) {
    int kind = -1;
    for (int i = 0; i < 3 && kind < 0; ++i)
        if (strcmp(pFrontFeatype, g_pFeaType[i]) == 0) kind = i;
    if (kind < 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << " | pFrontFeatype " << pFrontFeatype << " not Found"
                       << " ERROR: ret = " << 0;
        return 0;
    }
    if (pFeaFront_ == nullptr) return 0;
    if (kind == 0) return pFeaFront_->read_urvo_fb(reinterpret_cast<float**>(out));
    if (ftrQueue_.empty()) return 0;
    *out = ftrQueue_.front();
    release_oldest();
    return 1;
}

// Works only between runs. Keys 1 to 9 change this instance's settings, 11, 12, 13 and 19 go to
// the scorer unchanged, and the sid goes to both sides. Other keys are refused, whether they are
// in the table or not.
int FeaInst::setParam(const char* key, const char* value) {
    if (bStart_) return refuse("!bStart_", "WFEA_ERROR_ALREADY_START", WFEA_ERROR_ALREADY_START);
    if (mlpHandle_ == nullptr)
        return refuse("mlpHandle_", "WFEA_ERROR_INVALID_PARA_VALUE", WFEA_ERROR_INVALID_PARA_VALUE);
    const int r = set_copy(pCfgFea_, key, value);
    if (r >= 0) return r;
    const int index = key_index(key, 0, 20);
    if (index == kSidKey) {
        // Kept here as well, since getParm and dump_ftr use it.
        copy_sid(sid_, value);
        const int m = wIvwMLPParameterSet(mlpHandle_, "wmlp_param_sid", value);
        if (m != 0)
            IVW_LOG(ERROR) << "setParam"
                           << " | invalid para , param = " << key << ", value = " << value;
        return m;
    }
    if (index == 11 || index == 12 || index == 13 || index == 19) {
        const int m = wIvwMLPParameterSet(mlpHandle_, key, value);
        if (m != 0)
            IVW_LOG(ERROR) << "wFeaSetParameter err, param = " << key << ", ret = " << m << " ERROR: ret = " << m;
        return m;
    }
    if (index >= 0) {
        IVW_LOG(ERROR) << "setParam"
                       << " | invalid para , param = " << key << ", value = " << value;
        return WFEA_ERROR_INVALID_PARA;
    }
    IVW_LOG(ERROR) << "setParam"
                   << " | invalid param , param = " << key << ", value = " << value
                   << " ERROR: ret = " << WFEA_ERROR_INVALID_PARA;
    return WFEA_ERROR_INVALID_PARA;
}

int FeaInst::getParm(const char* key, char* buffer, int length) {
    return get_param(pCfgFea_, sid_, key, buffer, length);
}

// ---- FeaInstNull --------------------------------------------------------------------------------

FeaInstNull::FeaInstNull()
    : pCfgFea_(new CFG_FEA(CFG_FEA::get_inst())), bStart_(0), pFeaFront_(nullptr), nFeaType_(-1) {
    sid_[0] = '\0';
    // Built once, here, so pFeaFront_ is never null and the audio calls need no check.
    pFeaFront_ = new FeaFront(pCfgFea_);
}

FeaInstNull::~FeaInstNull() {
    delete pFeaFront_;
    delete pCfgFea_;
}

int FeaInstNull::start(const tagIVW_FEA_SET*, int nRes) {
    if (bStart_) return refuse("!bStart_", "WFEA_ERROR_ALREADY_START", WFEA_ERROR_ALREADY_START);
    if (nRes != 0) return refuse("0==nRes", "WFEA_ERROR_INVALID_PARA_VALUE", WFEA_ERROR_INVALID_PARA_VALUE);
    nFeaType_ = pCfgFea_->wfea_param_feaType;
    // This kind has no scorer and no frame queue, so it takes only type 7, which has no front
    // frames to deliver.
    if (nFeaType_ != 7) {
        IVW_LOG(ERROR) << "start err fail."
                       << " ERROR: ret = " << WFEA_ERROR_INVALID_PARA_VALUE;
        return WFEA_ERROR_INVALID_PARA_VALUE;
    }
    pFeaFront_->start();
    bStart_ = 1;
    return 0;
}

// Unlike FeaInst::stop, this keeps the settings for the next run.
int FeaInstNull::stop() {
    if (!bStart_) return refuse("bStart_", "WFEA_ERROR_ALREADY_START", WFEA_ERROR_ALREADY_START);
    pFeaFront_->stop();
    bStart_ = 0;
    return 0;
}

int FeaInstNull::flush() {
    pFeaFront_->push_wav_build_fea(nullptr, 0, 1);
    return 0;
}

int FeaInstNull::reset() {
    pFeaFront_->reset();
    return 0;
}

int FeaInstNull::audioWrite(const char* samples, int byteCount) {
    pFeaFront_->push_wav_build_fea(samples, byteCount, 0);
    return 0;
}

int FeaInstNull::readMlpFea(const short**, int) { return 0; }

// The name is ignored, since speaker features are all this kind can return.
int FeaInstNull::readUrvoFb(void** out, const char*) {
    return pFeaFront_->read_urvo_fb(reinterpret_cast<float**>(out));
}

int FeaInstNull::setParam(const char* key, const char* value) {
    if (bStart_) return refuse("!bStart_", "WFEA_ERROR_ALREADY_START", WFEA_ERROR_ALREADY_START);
    // A result of -1 means the key is not one of the settings, and only then is the sid tried. The
    // sid is just stored, as there is no scorer to pass it to.
    const int r = set_copy(pCfgFea_, key, value);
    if (r >= 0) return r;
    if (strcmp(key, "wfea_param_sid") == 0) {
        copy_sid(sid_, value);
        return 0;
    }
    IVW_LOG(ERROR) << "setParam"
                   << " | invalid para , param = " << key << ", value = " << value;
    return WFEA_ERROR_INVALID_PARA;
}

int FeaInstNull::getParm(const char* key, char* buffer, int length) {
    return get_param(pCfgFea_, sid_, key, buffer, length);
}

}  // namespace IVW
