/*
 * Turns a stream of 16 kHz samples into numbered feature records. push_wav drives the work: when a
 * frame completes, build_filter_bank takes a record from each pool, has the transform fill both,
 * queues them and runs the mean normalisation over the main ring. Readers fetch records by frame
 * number, then pop them back to their pool; if they fall behind, the rings fill and new frames are
 * dropped. flush lets the normalisation finish the tail, and reset begins a new stream.
 */
#include "fea_static_fb.h"

#include <string.h>

#include "fea_fft_kernels.h"
#include "log/logging.h"

namespace IVW {

namespace {

// isNoCMN wins when isCMNRecursion is set as well. The choice is made once, at construction, so a
// later change of the settings does not swap the builder.
template <typename Main>
FeaCmnBuilderBase<Main>* make_cmn(const CFG_FEA* cfg) {
    if (cfg->wfea_param_isNoCMN) return new FeaCmnBuilderNULL<Main>();
    if (cfg->wfea_param_isCMNRecursion) return new FeaCmnBuilderRecursion<Main>();
    return new FeaCmnBuilderGlobal<Main>();
}

template <>
FeaCmnBuilderBase<StaticFeatureNULL>* make_cmn<StaticFeatureNULL>(const CFG_FEA*) {
    return new FeaCmnBuilderNULL<StaticFeatureNULL>();
}

}  // namespace

template <typename Main, typename Second>
FeaStaticFB<Main, Second>::FeaStaticFB(const CFG_FEA* cfg)
    : pcfg_fea_(cfg),
      pCmnBuilder_(nullptr),
      pStaticPool_(new FixElementMemPool<Main>(kRing, 1)),
      pPlpPool_(new FixElementMemPool<Second>(kRing, 1)),
      pFrameBuf_(nullptr),
      pFFT_(nullptr),
      wavRing_(),
      nSampleRate_(16000),
      nFrameLen_(400),
      nFrameShift_(160),
      nWavWritten_(0),
      nFrameEnd_(0) {
    pCmnBuilder_ = make_cmn<Main>(cfg);
    vecStaticFtr_.resize(kRing);
    vecPlpFtr_.resize(kRing);
    pFFT_ = new FFTFix32(FeaRecord<Main>::kDim, FeaRecord<Second>::kDim);
    pFrameBuf_ = new int[512]();
    // reset() uses the pools, the normalisation builder and the transform, so it can run only once
    // all of them exist.
    reset();
    nSampleRate_ = 16000;
    nFrameLen_ = 400;
    nFrameShift_ = 160;
    pFFT_->set_sample_rate(16000);
}

template <typename Main, typename Second>
FeaStaticFB<Main, Second>::~FeaStaticFB() {
    delete pStaticPool_;
    delete pPlpPool_;
    delete pCmnBuilder_;
    delete pFFT_;
    delete[] pFrameBuf_;
}

template <typename Main, typename Second>
void FeaStaticFB<Main, Second>::push_wav(const short* wav, int count) {
    const int L = nFrameLen_;
    const int S = nFrameShift_;
    /* The samples go into the ring in runs that end where a frame completes or the ring wraps; a
     * completed frame is built at once, from the newest L samples, oldest first. */
    int pos = static_cast<int>(nWavWritten_ % L);
    for (int i = 0; i < count;) {
        // The first frame needs 400 samples and each later one 160 more, so frames complete at
        // 400, 560, 720 and so on.
        const int64_t next = nWavWritten_ < L ? L : nFrameEnd_ + S;
        int n = count - i;
        if (n > next - nWavWritten_) n = static_cast<int>(next - nWavWritten_);
        if (n > L - pos) n = L - pos;
        memcpy(wavRing_ + pos, wav + i, sizeof(short) * n);
        i += n;
        pos = pos + n == L ? 0 : pos + n;
        nWavWritten_ += n;
        if (nWavWritten_ == next) {
            // pos now marks the oldest sample. At 560 samples pos is 160: entries 160 to 399 hold
            // the oldest 240 samples and entries 0 to 159 the newest 160, so the two copies
            // restore time order.
            fea_kernels::widen_samples(wavRing_ + pos, pFrameBuf_, L - pos);
            fea_kernels::widen_samples(wavRing_, pFrameBuf_ + (L - pos), pos);
            nFrameEnd_ = nWavWritten_;
            build_filter_bank(pFrameBuf_, L);
        }
    }
    IVW_LOG(INFO) << __FUNCTION__ << " | TimeCursor FrameWrited : " << nWavWritten_ * 100 / nSampleRate_
                  << " FrameCmned : " << pCmnBuilder_->getCMNFrameNum();
}

template <typename Main, typename Second>
void FeaStaticFB<Main, Second>::build_filter_bank(int* frame, int) {
    Main* m = pStaticPool_->Malloc();
    Second* s = pPlpPool_->Malloc();
    pFFT_->build_filterbank(frame, FeaRecord<Main>::values(m), FeaRecord<Second>::values(s));
    /* A frame that finds its ring full is lost (the ring logs it); its records go straight back. */
    if (vecStaticFtr_.full()) pStaticPool_->Free(m);
    // Both rings are tested before push_back: afterwards a ring that had just taken its last slot
    // would look full too, and a queued record would be freed.
    if (vecPlpFtr_.full()) pPlpPool_->Free(s);
    vecStaticFtr_.push_back(m);
    vecPlpFtr_.push_back(s);
    pCmnBuilder_->doFilterBankCMN(&vecStaticFtr_, 0);
}

template <typename Main, typename Second>
int* FeaStaticFB<Main, Second>::get_static_ftr_at(int frame) const {
    if (vecStaticFtr_.empty()) return nullptr;
    if (frame < vecStaticFtr_.front_pos()) frame = vecStaticFtr_.front_pos();
    return FeaRecord<Main>::values(const_cast<FixSizeVec<Main*>&>(vecStaticFtr_)[frame]);
}

template <typename Main, typename Second>
int* FeaStaticFB<Main, Second>::get_static_LPCC_at(int frame) const {
    if (vecPlpFtr_.empty()) return nullptr;
    if (frame < vecPlpFtr_.front_pos()) frame = vecPlpFtr_.front_pos();
    return FeaRecord<Second>::values(const_cast<FixSizeVec<Second*>&>(vecPlpFtr_)[frame]);
}

template <typename Main, typename Second>
void FeaStaticFB<Main, Second>::flush() {
    pCmnBuilder_->doFilterBankCMN(&vecStaticFtr_, 1);
}

template <typename Main, typename Second>
void FeaStaticFB<Main, Second>::reset() {
    nSampleRate_ = 16000;
    nFrameLen_ = 400;
    nFrameShift_ = 160;
    vecStaticFtr_.clear();
    vecPlpFtr_.clear();
    nWavWritten_ = 0;
    nFrameEnd_ = 0;
    // The rings were emptied first because they point into these pools. Record pointers fetched
    // before a reset must not be used after it.
    pStaticPool_->reset();
    pPlpPool_->reset();
    pCmnBuilder_->reset();
    pFFT_->reset();
    // The settings are read again here, so isNoCMN switched on after construction reaches the
    // builder at the next reset.
    if (pcfg_fea_->wfea_param_isNoCMN) pCmnBuilder_->disableCMN();
}

template <typename Main, typename Second>
void FeaStaticFB<Main, Second>::pop_frame() {
    if (!vecStaticFtr_.empty()) pStaticPool_->Free(vecStaticFtr_.front());
    vecStaticFtr_.pop_front();
}

template <typename Main, typename Second>
void FeaStaticFB<Main, Second>::pop_plp_frame() {
    if (vecPlpFtr_.empty()) return;
    pPlpPool_->Free(vecPlpFtr_.front());
    vecPlpFtr_.pop_front();
}

// The member definitions are in this file alone, so a pair of record types missing from this list
// would not link.
template class FeaStaticFB<StaticFeatureFB24, StaticFeatureNULL>;
template class FeaStaticFB<StaticFeatureFB24, StaticFeatureUrvoFB24>;
template class FeaStaticFB<StaticFeatureFB40, StaticFeatureNULL>;
template class FeaStaticFB<StaticFeatureFB40, StaticFeatureUrvoFB24>;
template class FeaStaticFB<StaticFeatureFB64, StaticFeatureNULL>;
template class FeaStaticFB<StaticFeatureNULL, StaticFeatureUrvoFB24>;

}  // namespace IVW
