/*
 * Removes a per-band mean from the static stage's frames in place, using either a running mean or
 * one summed over the segment and blended with a prior. Both builders remember the absolute number
 * of the last frame handled, so each doFilterBankCMN call resumes there and runs to end_pos(). The
 * running builder updates and subtracts in one step; the global one sums in take_in and subtracts
 * later in release_pending. Means, sums and counters carry over between calls until reset()
 * reloads the priors.
 */
#include "fea_cmn.h"

#include <limits.h>
#include <stdint.h>

#include "fea_tables.h"
#include "log/logging.h"

namespace IVW {

template <>
const int* fea_cmn_prior<StaticFeatureFB24>() {
    return MFCC_MEAN_DEV24;
}
template <>
const int* fea_cmn_prior<StaticFeatureFB40>() {
    return MFCC_MEAN_DEV40;
}
template <>
const int* fea_cmn_prior<StaticFeatureFB64>() {
    return MFCC_MEAN_DEV64;
}
template <>
const int* fea_cmn_prior<StaticFeatureNULL>() {
    // Without priors the global builder starts from a zero mean.
    return nullptr;
}

template <typename T>
void FeaCmnBuilderRecursion<T>::reset() {
    bEnable_ = 1;
    nNextFrame_ = 0;
    nCmnFrameNum_ = 0;
    fAlpha_ = 0.985f;
    // A refusal outlasts later resets: the counters above are cleared again, but the error is
    // logged only once per object.
    if (bRefused_) return;
    if (B != 24 && B != 40) {
        /* The running mean has priors for 24 and 40 bands only. Refusing keeps the process alive;
         * the chain sees usable() false and builds no stages. */
        IVW_LOG(ERROR) << __FUNCTION__ << " | Invalid input  FILTER_BANK_DIM = " << static_cast<int>(B);
        bRefused_ = 1;
        for (int j = 0; j < (B > 0 ? B : 1); ++j) nMean_[j] = 0;
        return;
    }
    const int* prior = fea_cmn_prior<T>();
    for (int j = 0; j < B; ++j) nMean_[j] = prior[j];
}

template <typename T>
int FeaCmnBuilderRecursion<T>::step(FixSizeVec<T*>* ring, int frame) {
    int* x = FeaRecord<T>::values((*ring)[frame]);
    if (bEnable_ && x != nullptr) {
        for (int j = 0; j < B; ++j) {
            // The mean takes in x before being subtracted, and the cast drops the fraction: mean
            // 1000 and x 1500 give 1007.5, kept as 1007, so x becomes 493.
            nMean_[j] =
                static_cast<int>(fAlpha_ * static_cast<float>(nMean_[j]) + (1.0f - fAlpha_) * static_cast<float>(x[j]));
            x[j] -= nMean_[j];
        }
    }
    nNextFrame_ = frame + 1;
    nCmnFrameNum_ += 1;
    return 1;
}

template <typename T>
int FeaCmnBuilderRecursion<T>::doFilterBankCMN(FixSizeVec<T*>* ring, int) {
    if (bRefused_) return 0;
    int released = 0;
    for (int i = nNextFrame_; i < ring->end_pos(); ++i) released += step(ring, i);
    return released;
}

template <typename T>
void FeaCmnBuilderGlobal<T>::reset() {
    bEnable_ = 1;
    nLastFrame_ = -1;
    nAccFrame_ = 0;
    nCmnFrameNum_ = 0;
    nStartFrame_ = 100;
    nParam150_ = 150;
    nPriorSpan_ = 200;
    fPriorRate_ = 0.005f;
    fParam002a_ = 0.02f;
    fParam002b_ = 0.02f;
    nParam50_ = 50;
    fPriorScale_ = 0.6f;
    const int* prior = fea_cmn_prior<T>();
    for (int j = 0; j < B; ++j) {
        pnSum_[j] = 0;
        pnMean_[j] = prior ? prior[j] : 0;
    }
    dqPending_.clear();
}

// With sum and mean at zero the bias is zero too, so frames still pending are released unchanged.
// reset() enables the builder again.
template <typename T>
void FeaCmnBuilderGlobal<T>::disableCMN() {
    bEnable_ = 0;
    for (int j = 0; j < B; ++j) pnSum_[j] = pnMean_[j] = 0;
}

template <typename T>
int FeaCmnBuilderGlobal<T>::prior_weight(int n) const {
    if (n >= nPriorSpan_) return 0;
    // Falls linearly to 0 at 200 frames; n = 100 gives 100 * 0.6 * 0.005 * 256 = 76.8, cut to 76.
    return static_cast<int>(static_cast<float>(nPriorSpan_ - n) * fPriorScale_ * fPriorRate_ * 256.0f);
}

template <typename T>
void FeaCmnBuilderGlobal<T>::take_in(FixSizeVec<T*>* ring, int frame) {
    const int* x = FeaRecord<T>::values((*ring)[frame]);
    nLastFrame_ = frame;
    ++nAccFrame_;
    if (x != nullptr && bEnable_) {
        /* Saturates rather than wraps on a very long segment; the mean is then only approximate. */
        for (int j = 0; j < B; ++j) {
            const int64_t s = static_cast<int64_t>(pnSum_[j]) + x[j];
            pnSum_[j] = s > INT_MAX ? INT_MAX : (s < INT_MIN ? INT_MIN : static_cast<int>(s));
        }
    }
    dqPending_.push_back(frame);
}

template <typename T>
void FeaCmnBuilderGlobal<T>::release_pending(FixSizeVec<T*>* ring, int count) {
    // Both callers come here only with a frame unreleased, so n is at least 1 and can be divided
    // by.
    const int n = nAccFrame_;
    int bias[B > 0 ? B : 1];
    if (n < nPriorSpan_) {
        // At n = 100, k is 76: a prior of 1000 and an average of 2000 give (76000 + 360000) >> 8 =
        // 1703.
        const int k = prior_weight(n);
        for (int j = 0; j < B; ++j)
            bias[j] = static_cast<int>(
                (static_cast<int64_t>(k) * pnMean_[j] + static_cast<int64_t>(256 - k) * (pnSum_[j] / n)) >> 8);
    } else {
        for (int j = 0; j < B; ++j) bias[j] = pnSum_[j] / n;
    }
    for (int c = 0; c < count && !dqPending_.empty(); ++c) {
        const int frame = dqPending_.front();
        dqPending_.pop_front();
        // A frame that has left the ring is still popped and counted, which keeps nCmnFrameNum_ in
        // step with nAccFrame_.
        if (frame >= ring->front_pos() && frame < ring->end_pos()) {
            int* x = FeaRecord<T>::values((*ring)[frame]);
            if (x != nullptr)
                for (int j = 0; j < B; ++j) x[j] -= bias[j];
        }
        ++nCmnFrameNum_;
    }
}

template <typename T>
int FeaCmnBuilderGlobal<T>::flushFilterBankCMN(FixSizeVec<T*>* ring) {
    // While enabled, this finds work only in segments shorter than nStartFrame_.
    if (nCmnFrameNum_ >= nAccFrame_) return nCmnFrameNum_;
    release_pending(ring, nAccFrame_ - nCmnFrameNum_);
    return nCmnFrameNum_;
}

template <typename T>
int FeaCmnBuilderGlobal<T>::doFilterBankCMN(FixSizeVec<T*>* ring, int flush) {
    for (int i = nLastFrame_ + 1; i < ring->end_pos(); ++i) {
        take_in(ring, i);
        if (!bEnable_) {
            dqPending_.pop_front(); /* released as it is */
            ++nCmnFrameNum_;
        } else if (nAccFrame_ >= nStartFrame_) {
            // The 100th frame releases all 100 with one bias; later frames go out as they arrive.
            // nStartFrame_ must stay within kMaxPending, the size of dqPending_.
            release_pending(ring, nAccFrame_ - nCmnFrameNum_);
        }
    }
    if (flush) flushFilterBankCMN(ring);
    return nCmnFrameNum_;
}

template class FeaCmnBuilderRecursion<StaticFeatureFB24>;
template class FeaCmnBuilderRecursion<StaticFeatureFB40>;
template class FeaCmnBuilderRecursion<StaticFeatureFB64>;
template class FeaCmnBuilderGlobal<StaticFeatureFB24>;
template class FeaCmnBuilderGlobal<StaticFeatureFB40>;
template class FeaCmnBuilderGlobal<StaticFeatureFB64>;

}  // namespace IVW
