/* The front-feature stages: FeaDeltaNNBuilderFB appends first- and second-order regression deltas
 * to each 24-band frame and serves windows of 11 frames (5 of context on each side);
 * FeaDeltaNULL copies each 40- or 64-band frame and serves single frames, holding the newest 4
 * back until the end of the audio; FeaDeltaFake releases frames and serves nothing. Records come
 * from pools owned by the stage; nothing is allocated per frame once running. */
#ifndef IVW_FEA_DELTA_H
#define IVW_FEA_DELTA_H

#include "fea_records.h"
#include "util/circleVec.h"

namespace IVW {

/* Frame values (after mean normalisation), their deltas and the deltas of those. */
struct DeltaFeatureFB {
    int value[72];
};

/* ((a(t+1) - a(t-1)) + 2 (a(t+2) - a(t-2))) / 10, as 3277/32768 rounded down. */
inline int fea_regression_delta(int am2, int am1, int ap1, int ap2) {
    const int sum = (ap1 - am1) + 2 * (ap2 - am2);
    return static_cast<int>((static_cast<long long>(sum) * 3277) >> 15);
}

class FeaDeltaNNBuilderFB : public DeltaNNFeatureBase {
public:
    enum { kWindow = 11, kContext = 5, kDim = 72, kPitchDim = 75 };
    explicit FeaDeltaNNBuilderFB(const CFG_FEA* cfg);
    ~FeaDeltaNNBuilderFB() override;

    void build_fea(StaticFeatureBase* src, int flush) override { build_delta_fea(src, flush); }
    /* One window of 11 frames of 72 values (75 apart with pitch on; the last 3 left as they are). */
    int read_front_fea(int* out, int flush) override;
    void start() override { reset(); }
    void stop() override { reset(); }
    void reset() override;

    void build_delta_fea(StaticFeatureBase* src, int flush);
    int get_acc_order1_num() const { return vecDeltaFtr_.end_pos(); }
    void calc_acc_order1_imp(StaticFeatureBase* src);
    void calc_acc_order2_imp();

private:
    FeaDeltaNNBuilderFB(const FeaDeltaNNBuilderFB&);
    FeaDeltaNNBuilderFB& operator=(const FeaDeltaNNBuilderFB&);
    void release_oldest();

    const CFG_FEA* pcfg_fea_;
    FixSizeVec<DeltaFeatureFB*> vecDeltaFtr_;
    FixElementMemPool<DeltaFeatureFB>* pDeltaPool_;
    int nAccOrder2Num_;
    int nReadCursor_;
    const CFG_FEA* pcfg_pitch_;
};

/* T is StaticFeatureFB40 or StaticFeatureFB64. */
template <typename T>
class FeaDeltaNULL : public DeltaNNFeatureBase {
public:
    enum { B = FeaRecord<T>::kDim, kHeld = 4 };
    explicit FeaDeltaNULL(const CFG_FEA* cfg);
    ~FeaDeltaNULL() override;

    void build_fea(StaticFeatureBase* src, int flush) override;
    int read_front_fea(int* out, int flush) override;
    void start() override { reset(); }
    void stop() override { reset(); }
    void reset() override;

private:
    FeaDeltaNULL(const FeaDeltaNULL&);
    FeaDeltaNULL& operator=(const FeaDeltaNULL&);

    const CFG_FEA* pcfg_fea_;
    const CFG_FEA* pcfg_fea_copy_;
    int m_nNNFrameNum_;
    FixElementMemPool<int>* pFtrPool_;
    FixSizeVec<int*> vecStaticFB40Ftr_;
};

class FeaDeltaFake : public DeltaNNFeatureBase {
public:
    explicit FeaDeltaFake(const CFG_FEA* cfg) : pcfg_fea_(cfg), nDropFrame_(0) {}
    void build_fea(StaticFeatureBase* src, int flush) override;
    int read_front_fea(int*, int) override { return 0; }
    void start() override { reset(); }
    void stop() override { reset(); }
    void reset() override { nDropFrame_ = 0; }

private:
    const CFG_FEA* pcfg_fea_;
    int nDropFrame_;
};

}  // namespace IVW

#endif
