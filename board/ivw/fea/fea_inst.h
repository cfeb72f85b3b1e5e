/* The feature module's instances behind the flat wIvwFea* functions (wfea_api.h).
 * IVW::FeaInst owns a feature chain (built at its first start for the settings' feature type) and a
 * scorer instance: every front frame the chain makes is pushed to the scorer at once, and kept in a
 * queue until its score frame has been read (or, in feature-only operation, until the front frame
 * itself has been read). IVW::FeaInstNull, made for feature type 7, owns only a chain for the
 * speaker features. Each keeps its own copy of the CFG_FEA settings, refreshed at stop. One thread. */
#ifndef IVW_FEA_INST_H
#define IVW_FEA_INST_H

#include <string>

#include "fea_front.h"
#include "ivw_cfg.h"
#include "util/circleVec.h"
#include "wfea_api.h"
#include "wmlp_api.h"

#define MAX_DEEP_RES_NUM 32

namespace IVW {

const int FEA_SID_SIZE = 1024;
const int FEA_QUEUE_SIZE = 256;
const int FEA_POOL_BLOCK = 64;

/* The three front-frame names a reader may ask for. */
extern const char* const g_pFeaType[3];

class FeaInstBase {
public:
    virtual ~FeaInstBase() {}
    virtual int start(const tagIVW_FEA_SET* pResSet, int nRes) = 0;
    virtual int stop() = 0;
    /* The following refuse with 20002 an instance that never started (it has no chain yet). */
    virtual int flush() = 0;
    virtual int reset() = 0;
    virtual int audioWrite(const char* samples, int byteCount) = 0;
    virtual int readMlpFea(const short** out, int count) = 0;
    virtual int readUrvoFb(void** out, const char* pFrontFeatype) = 0;
    virtual int setParam(const char* key, const char* value) = 0;
    virtual int getParm(const char* key, char* buffer, int length) = 0;
};

/* int32 values of one frame buffer for a feature type; 0 for a type the instance refuses. */
int fea_frame_size(int feaType);

/* Appends the frame's first 40 values to "<sid's file name without extension>_ftr.txt". */
void dump_ftr(const std::string& sid, const int* frame);

class FeaInst : public FeaInstBase {
public:
    FeaInst();
    ~FeaInst() override;
    int start(const tagIVW_FEA_SET* pResSet, int nRes) override;
    int stop() override;
    int flush() override;
    int reset() override;
    int audioWrite(const char* samples, int byteCount) override;
    int readMlpFea(const short** out, int count) override;
    int readUrvoFb(void** out, const char* pFrontFeatype) override;
    int setParam(const char* key, const char* value) override;
    int getParm(const char* key, char* buffer, int length) override;

    static void buildMlpResSet(const tagIVW_FEA_SET* pResSet, int nRes, MLP_RES_SET* out);

    /* For tests: the scorer, and the frames queued. */
    MlpInst* scorer() const { return mlpHandle_; }
    int queued() const { return ftrQueue_.size(); }

private:
    FeaInst(const FeaInst&);
    FeaInst& operator=(const FeaInst&);

    bool scoring() const;
    int* take_buffer();
    void queue_frame(int* frame);
    void release_oldest();
    void build_frames(int flush);

    MLP_RES_SET mlpResSet_[MAX_DEEP_RES_NUM];
    FixElementMemPool<int>* pFramePool_;
    /* A cleared frame of the pool that the last read left unwritten, handed out next instead of
     * clearing another (a frame is 3.3 KB and every write ends on one). */
    int* pSpare_;
    FixSizeVec<int*> ftrQueue_;
    int bStart_;
    FeaFront* pFeaFront_;
    CFG_FEA* pCfgFea_;
    char sid_[FEA_SID_SIZE];
    MlpInst* mlpHandle_;
    int nFeaType_;
    int nRes_;
    int nFrameSize_;
    int nDropped_;  // frames released unread because the queue was full; their score reads release nothing
};

class FeaInstNull : public FeaInstBase {
public:
    FeaInstNull();
    ~FeaInstNull() override;
    int start(const tagIVW_FEA_SET* pResSet, int nRes) override;
    int stop() override;
    int flush() override;
    int reset() override;
    int audioWrite(const char* samples, int byteCount) override;
    int readMlpFea(const short** out, int count) override;
    int readUrvoFb(void** out, const char* pFrontFeatype) override;
    int setParam(const char* key, const char* value) override;
    int getParm(const char* key, char* buffer, int length) override;

private:
    FeaInstNull(const FeaInstNull&);
    FeaInstNull& operator=(const FeaInstNull&);

    CFG_FEA* pCfgFea_;
    int bStart_;
    FeaFront* pFeaFront_;
    char sid_[FEA_SID_SIZE];
    int nFeaType_;
};

}  // namespace IVW

#endif
