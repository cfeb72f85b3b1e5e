/*
 * Copies records from a feature source into pooled float frames queued oldest first; nFrameNum_
 * marks how far the source has been consumed, and each record is released there once copied.
 */
#include "urvo_fb.h"

namespace IVW {

UrvoFb::UrvoFb() : vecUrvoFb_(kRing), pUrvoPool_(new FixElementMemPool<float>(kRing * kDim, kDim)), nFrameNum_(0) {}

UrvoFb::~UrvoFb() { delete pUrvoPool_; }

void UrvoFb::reset() {
    pUrvoPool_->reset();
    vecUrvoFb_.clear();
    nFrameNum_ = 0;
}

void UrvoFb::build_urvo_fb(StaticFeatureBase* src, int) {
    const int n = src->get_frame_num();
    for (int i = nFrameNum_; i < n; ++i) {
        // The pool holds 64 frames, so when the queue is full the oldest goes back before Malloc
        // takes another.
        if (vecUrvoFb_.size() >= kRing) {
            pUrvoPool_->Free(vecUrvoFb_.front());
            vecUrvoFb_.pop_front();
        }
        float* frame = pUrvoPool_->Malloc();
        const int* v = src->get_static_LPCC_at(i);
        // Scaling by 1/1024 turns 1536 into 1.5; a null record becomes a frame of zeros.
        for (int j = 0; j < kDim; ++j) frame[j] = v ? static_cast<float>(v[j]) * 0.0009765625f : 0.0f;
        vecUrvoFb_.push_back(frame);
        src->pop_plp_frame();
    }
    if (n > nFrameNum_) nFrameNum_ = n;
}

int UrvoFb::read_urvo_fb(float** out) {
    if (vecUrvoFb_.empty()) {
        *out = nullptr;
        return 0;
    }
    *out = vecUrvoFb_.front();
    pUrvoPool_->Free(vecUrvoFb_.front());
    vecUrvoFb_.pop_front();
    return 1;
}

void UrvoFbNull::build_urvo_fb(StaticFeatureBase* src, int) {
    while (nFrameNum_ < src->get_frame_num()) {
        src->pop_plp_frame();
        ++nFrameNum_;
    }
}

}  // namespace IVW
