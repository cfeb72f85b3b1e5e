/* FeaStaticFB: the static filter-bank stage. Keeps the newest 400 samples of the stream, builds a
 * 25 ms frame every 10 ms whatever the sizes of the writes, has the filter banks fill one main and
 * one speaker record per frame, holds up to 128 of each until the consumers release them, and
 * lets its mean normalisation decide which frames may be read. Main is StaticFeatureFB24/40/64 or
 * StaticFeatureNULL, Second StaticFeatureUrvoFB24 or StaticFeatureNULL. */
#ifndef IVW_FEA_STATIC_FB_H
#define IVW_FEA_STATIC_FB_H

#include <stdint.h>

#include "fea_cmn.h"
#include "fea_records.h"
#include "fft_fix32.h"
#include "util/circleVec.h"

namespace IVW {

template <typename Main, typename Second>
class FeaStaticFB : public StaticFeatureBase {
public:
    /* The settings must outlive the stage (read at construction and at every reset). */
    explicit FeaStaticFB(const CFG_FEA* cfg);
    ~FeaStaticFB() override;

    void push_wav(const short* wav, int count) override;
    int* get_static_ftr_at(int frame) const override;
    int* get_static_LPCC_at(int frame) const override;
    int* get_cmn_ftr_at(int frame) const override { return get_static_ftr_at(frame); }
    void flush() override;
    void reset() override;
    void pop_frame() override;
    void pop_plp_frame() override;
    int get_frame_num() const override { return pCmnBuilder_->getCMNFrameNum(); }

    void build_filter_bank(int* frame, int length);
    /* False when the mean normalisation refused this record type. */
    bool usable() const { return pCmnBuilder_->usable(); }

private:
    FeaStaticFB(const FeaStaticFB&);
    FeaStaticFB& operator=(const FeaStaticFB&);

    static const int kRing = 128;

    const CFG_FEA* pcfg_fea_;
    FeaCmnBuilderBase<Main>* pCmnBuilder_;
    FixElementMemPool<Main>* pStaticPool_;
    FixSizeVec<Main*> vecStaticFtr_;
    FixElementMemPool<Second>* pPlpPool_;
    FixSizeVec<Second*> vecPlpFtr_;
    int* pFrameBuf_;
    FFTFix32* pFFT_;
    short wavRing_[400];
    int nSampleRate_;
    int nFrameLen_;
    int nFrameShift_;
    int64_t nWavWritten_;
    int64_t nFrameEnd_;
};

}  // namespace IVW

#endif
