/*
 * Turns static frames into the front features that are read one at a time, by way of a ring of
 * pooled records. Each stage has a build step that pulls new frames from the static stage and pops
 * those it no longer needs, and a read step that serves the oldest ready entry and returns
 * finished records to the pool. Ring positions are absolute frame numbers, so they line up with
 * those of the static stage. The flush argument drops the wait for later frames at the end of
 * audio.
 */
#include "fea_delta.h"

#include <string.h>

#include "log/logging.h"

namespace IVW {

namespace {

const int kBands = 24;
const int kDeltaRing = 256;
const int kDeltaBlock = 64;
const int kCopyRing = 128;

}  // namespace

FeaDeltaNNBuilderFB::FeaDeltaNNBuilderFB(const CFG_FEA* cfg)
    : pcfg_fea_(cfg),
      vecDeltaFtr_(kDeltaRing),
      pDeltaPool_(new FixElementMemPool<DeltaFeatureFB>(kDeltaBlock, 1)),
      nAccOrder2Num_(0),
      nReadCursor_(0),
      pcfg_pitch_(cfg) {
    start();
}

FeaDeltaNNBuilderFB::~FeaDeltaNNBuilderFB() { delete pDeltaPool_; }

void FeaDeltaNNBuilderFB::reset() {
    nAccOrder2Num_ = 0;
    nReadCursor_ = 0;
    // The ring holds pointers into the pool, so the two are always reset together.
    pDeltaPool_->reset();
    vecDeltaFtr_.clear();
}

void FeaDeltaNNBuilderFB::build_delta_fea(StaticFeatureBase* src, int flush) {
    const int n = src->get_frame_num();
    // A first-order delta reads two frames ahead, and a second-order one reads two first-order
    // deltas ahead. With n = 10, frames 0 to 7 get the first and 0 to 5 the second.
    const int limit1 = flush ? n : n - 2;
    /* A full ring (a reader that does not drain) leaves the frames with the static stage. */
    while (vecDeltaFtr_.end_pos() < limit1 && !vecDeltaFtr_.full()) calc_acc_order1_imp(src);
    const int tail = vecDeltaFtr_.end_pos();
    const int limit2 = flush ? tail : tail - 2;
    while (nAccOrder2Num_ < limit2) {
        calc_acc_order2_imp();
        // Popping trails by two frames because the next first-order delta, at tail, still reads
        // static frame tail - 2.
        src->pop_frame();
    }
    IVW_LOG(INFO) << __FUNCTION__ << " | TimeCursor FrameDynamic1 : " << limit1 << " FrameDynamic2 : " << limit2;
}

// Fills values 0 to 23 with the frame and 24 to 47 with its deltas; 48 to 71 stay unset until
// calc_acc_order2_imp reaches the record.
void FeaDeltaNNBuilderFB::calc_acc_order1_imp(StaticFeatureBase* src) {
    const int t = vecDeltaFtr_.end_pos();
    DeltaFeatureFB* rec = pDeltaPool_->Malloc();
    const int* cmn = src->get_cmn_ftr_at(t);
    const int* am2 = src->get_static_ftr_at(t - 2);
    const int* am1 = src->get_static_ftr_at(t - 1);
    const int* ap1 = src->get_static_ftr_at(t + 1);
    const int* ap2 = src->get_static_ftr_at(t + 2);
    for (int i = 0; i < kBands; ++i) {
        rec->value[i] = cmn ? cmn[i] : 0;
        // A steady rise of 10 per frame gives a sum of 20 + 2 * 40 = 100 and a delta of 10.
        rec->value[kBands + i] = am2 ? fea_regression_delta(am2[i], am1[i], ap1[i], ap2[i]) : 0;
    }
    vecDeltaFtr_.push_back(rec);
}

void FeaDeltaNNBuilderFB::calc_acc_order2_imp() {
    const int t = nAccOrder2Num_;
    FixSizeVec<DeltaFeatureFB*>& r = vecDeltaFtr_;
    int* out = r[t]->value + 2 * kBands;
    const int* am2 = r[t - 2]->value + kBands;
    const int* am1 = r[t - 1]->value + kBands;
    const int* ap1 = r[t + 1]->value + kBands;
    const int* ap2 = r[t + 2]->value + kBands;
    for (int i = 0; i < kBands; ++i) out[i] = fea_regression_delta(am2[i], am1[i], ap1[i], ap2[i]);
    ++nAccOrder2Num_;
}

void FeaDeltaNNBuilderFB::release_oldest() {
    // The record goes back to the pool before the pop drops its pointer.
    if (!vecDeltaFtr_.empty()) pDeltaPool_->Free(vecDeltaFtr_.front());
    vecDeltaFtr_.pop_front();
}

int FeaDeltaNNBuilderFB::read_front_fea(int* out, int flush) {
    const int n = nAccOrder2Num_;
    const int c = nReadCursor_;
    // Window c reaches to c + 5, which must already have its second-order deltas; the first window
    // therefore needs 6 of them, or 10 static frames.
    const int limit = flush ? n : n - kContext;
    if (c < limit) {
        const int stride = pcfg_pitch_->wfea_param_isPitch ? kPitchDim : kDim;
        // The first window starts at position -5, so this relies on the ring's operator[] yielding
        // a record outside the range held.
        for (int j = 0; j < kWindow; ++j)
            memcpy(out + j * stride, vecDeltaFtr_[c - kContext + j]->value, sizeof(int) * kDim);
        ++nReadCursor_;
        // The next window starts at c - 4, so record c - 5 is finished; nothing is released for
        // the first five windows.
        if (c - kContext >= 0) release_oldest();
        return 1;
    }
    // After the last window up to five context records remain; this returns them to the pool, and
    // later calls find the ring empty.
    if (flush && c == n && !vecDeltaFtr_.empty()) {
        for (int k = n - kContext; k < n; ++k)
            if (k >= 0) release_oldest();
    }
    return 0;
}

template <typename T>
FeaDeltaNULL<T>::FeaDeltaNULL(const CFG_FEA* cfg)
    : pcfg_fea_(cfg),
      pcfg_fea_copy_(cfg),
      m_nNNFrameNum_(0),
      pFtrPool_(new FixElementMemPool<int>(64 * B, B)),
      vecStaticFB40Ftr_(kCopyRing) {
    reset();
}

template <typename T>
FeaDeltaNULL<T>::~FeaDeltaNULL() {
    delete pFtrPool_;
}

template <typename T>
void FeaDeltaNULL<T>::reset() {
    m_nNNFrameNum_ = 0;
    pFtrPool_->reset();
    vecStaticFB40Ftr_.clear();
}

template <typename T>
void FeaDeltaNULL<T>::build_fea(StaticFeatureBase* src, int) {
    const int n = src->get_frame_num();
    /* A full ring (a reader that does not drain) leaves the frames with the static stage. */
    for (int i = vecStaticFB40Ftr_.end_pos(); i < n && !vecStaticFB40Ftr_.full(); ++i) {
        int* frame = pFtrPool_->Malloc();
        const int* v = src->get_static_ftr_at(i);
        if (v)
            memcpy(frame, v, sizeof(int) * B);
        else
            memset(frame, 0, sizeof(int) * B);
        vecStaticFB40Ftr_.push_back(frame);
        // No later frame needs this one as context, so it is popped as soon as it is copied.
        src->pop_frame();
    }
    IVW_LOG(INFO) << __FUNCTION__ << " | m_nNNFrameNum_: " << m_nNNFrameNum_
                  << ", vecStaticFB40Ftr_ size : " << vecStaticFB40Ftr_.size();
}

template <typename T>
int FeaDeltaNULL<T>::read_front_fea(int* out, int flush) {
    const int tail = vecStaticFB40Ftr_.end_pos();
    const int limit = flush ? tail : tail - kHeld;
    if (m_nNNFrameNum_ >= limit) return 0;
    memcpy(out, vecStaticFB40Ftr_[m_nNNFrameNum_], sizeof(int) * B);
    // Each read pops one entry, so m_nNNFrameNum_ is always the front position and the frame freed
    // is the one just copied.
    pFtrPool_->Free(vecStaticFB40Ftr_.front());
    vecStaticFB40Ftr_.pop_front();
    ++m_nNNFrameNum_;
    return 1;
}

void FeaDeltaFake::build_fea(StaticFeatureBase* src, int) {
    // nDropFrame_ counts the frames already popped, so each call pops only those added since.
    while (nDropFrame_ < src->get_frame_num()) {
        src->pop_frame();
        ++nDropFrame_;
    }
}

template class FeaDeltaNULL<StaticFeatureFB40>;
template class FeaDeltaNULL<StaticFeatureFB64>;

}  // namespace IVW
