/* IVW::IvwInst, the engine instance: one feature front-end, energy VAD, keyword decoder and
 * voiceprint instance, the resources bound while it runs, and seven result slots with their
 * callbacks. Written audio is cut into pieces of at most 320 bytes and driven through the modules
 * frame by frame (w_ivw_audio.cpp); every result reaches its slot and its callback within the call
 * whose audio completed it. The instance takes no lock: callers serialise its operations. */
#ifndef IVW_W_IVW_DEF_H
#define IVW_W_IVW_DEF_H

#include <sstream>
#include <string>

#include "ivw_cfg.h"
#include "ivw_modules.h"
#include "ivw_res_parser.h"
#include "md5.h"

namespace spIvw {

/* The bare file name of a path without its extension: "dir/name.ext" gives "name"; a path without
 * a directory or without an extension gives "". Backslashes count as separators. */
std::string pathname_to_noextname(const char* path);

}  // namespace spIvw

namespace IVW {

/* Callback names; the index selects the callback and its user pointer. */
extern const char* const CallBackFuncNameTable[7];

/* Result names and slot capacities; the index is the slot. */
class wIvwRltType {
public:
    enum { WARM_UP = 0, WAKE_UP = 1, VPR_IVEC = 2, VPR_SCORE = 3, DEC_STATE = 4, LOG_PCM = 5, PRE_WAKEUP = 6 };
    static const int kCount = 7;
    static const char* const rlt_info_table[kCount];
    /* The slot of a result name, or -1. */
    static int parser_rlt_type(const char* name);
};
extern const int wIvwRltSize[wIvwRltType::kCount];

/* One result slot: capacity, buffer, length of the text waiting (0 when none). */
struct RltBuf {
    int nSize;
    char* pBuf;
    int nLength;
};

/* Writers of the two debug dumps (in the current directory). */
void dump_mlp_out(const std::string& name, std::ostringstream& text);
void dump_ftrHtk_out(const std::string& name, const float* frames, int count);

class IvwInst : public IvwInstBase {
public:
    static const int kCallBacks = 7;
    static const int kVadBufSize = 1024;
    static const int kSidSize = 1024;
    static const int kIvectorTypeSize = 128;
    static const int kMaxStartRes = 18;
    static const int kDecListSize = 16;
    static const int kFtrHtkFrames = 1024;
    static const int kFtrHtkDim = 40;
    static const int kScratchSize = 1024;

    /* Builds the instance and its modules; on failure the module's code and no instance. */
    static int create(IvwInst** out);
    /* Stops a running instance first, then destroys its modules. */
    ~IvwInst() override;

    int wIvwSetParameter(const ivChar* param, const ivChar* paramValue) override;
    int wIvwGetParameter(const ivChar* param, ivChar* paramValue, ivInt size) override;
    int wIvwGetResult(const ivChar* rltType, ivChar* pRlt, ivInt nLen, ivInt& len) override;
    int wIvwRegisterCallBacks(const ivChar* szFuncType, PIVWCallBack pFunc, ivVoid* userParam) override;
    int wIvwUnRegisterCallBacks(const ivChar* szFuncType) override;
    int wIvwStart(const IVW_RES_SET* resSet, ivInt nRes) override;
    int wIvwStop() override;
    int wIvwWrite(const ivChar* samples, ivInt bytes, ivInt flag) override;
    int isStart() const { return bStart_; }

    int build_dec_res(tagDecResSet* list, int capacity);
    int build_vpr_res(IVW_VPR_SET* list, int capacity);
    int res_parser_stop() { return pRes_parse_->stop(); }

private:
    IvwInst();
    IvwInst(const IvwInst&);
    IvwInst& operator=(const IvwInst&);

    /* Construction steps that can fail; on failure every module made is destroyed again. */
    int init();
    int start(const IVW_RES_SET* resSet, int nRes);
    void resetCallBack();
    int process_rlt_str(const char* text, RltBuf& slot);
    void fire(int callback, const RltBuf& slot);

    int wIvwWriteData(const char* samples, int bytes, int bVad);
    int wIvwWriteVad(const char* piece, int bytes);
    int wIvwWriteNoVad(const char* piece, int bytes);
    int wIvwReadWriteFeaVad(int);
    int push();
    int vpr_push(const short* frame, const char* kind);
    int dec_one_frame(int offset, const short* frame);
    int dec_poll(int offset);
    int flush();
    int dec_flush();

    PIVWCallBack pFuncCallBack_[kCallBacks];
    void* pUserParam_[kCallBacks];
    DecInst* pDecInst_;
    int nScoreDim_;  // the bound scoring model's output count (0: not known)
    FeaInstBase* pFeaInst_;
    VadInst* pVadInst_;
    VprInst* pVprInst_;
    char* pVadBuf_;
    AesEncDecInst* pAesInst_;
    STDMD5::MD5 md5_;
    int bStart_;
    CFG_IVW* pCfg_;
    int nVadBegin_;
    char szSid_[kSidSize];
    RltBuf rltBuf_[wIvwRltType::kCount];
    char* szIvectorType_;
    IvwResParser* pRes_parse_;
    std::ostringstream mlpDumpText_;
    float* pFtrHtkBuf_;
    int nFtrHtkFrames_;
    int nIvectorType_;              // szIvectorType_ as a number (0 when it is none)
    char szScratch_[kScratchSize];  // module result texts before they reach their slot
};

}  // namespace IVW

#endif
