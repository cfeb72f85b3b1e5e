/* Mean normalisation between the static stage's ring of main records and its consumers: each
 * builder may subtract a mean vector from the frames in place and counts the frames it has
 * released for reading. FeaCmnBuilderNULL releases every frame at once (the default);
 * FeaCmnBuilderRecursion follows a running mean from a prior; FeaCmnBuilderGlobal holds frames
 * back and subtracts the prior-weighted mean of what it has seen. Templates over the main record
 * type; the builders only adjust values, the static stage owns the records. */
#ifndef IVW_FEA_CMN_H
#define IVW_FEA_CMN_H

#include "fea_records.h"
#include "util/circleVec.h"

namespace IVW {

template <typename T>
class FeaCmnBuilderBase {
public:
    virtual ~FeaCmnBuilderBase() {}
    virtual void reset() = 0;
    /* Handles the frames pushed onto ring since the last call; flush nonzero at the end of audio. */
    virtual int doFilterBankCMN(FixSizeVec<T*>* ring, int flush) = 0;
    virtual int getCMNFrameNum() const = 0;
    virtual void disableCMN() = 0;
    /* False when the builder refused its record type at construction; such a builder releases
     * nothing and its stage must not be used. */
    virtual bool usable() const { return true; }
};

/* The prior band means of a record type (null for a type without priors). */
template <typename T>
const int* fea_cmn_prior();

template <typename T>
class FeaCmnBuilderNULL : public FeaCmnBuilderBase<T> {
public:
    FeaCmnBuilderNULL() : nCmnFrameNum_(0) { reset(); }
    void reset() override { nCmnFrameNum_ = 0; }
    int doFilterBankCMN(FixSizeVec<T*>* ring, int) override {
        const int grown = ring->end_pos() - nCmnFrameNum_;
        nCmnFrameNum_ = ring->end_pos();
        return grown;
    }
    int getCMNFrameNum() const override { return nCmnFrameNum_; }
    void disableCMN() override {}

private:
    int nCmnFrameNum_;
};

/* Running mean per band: mean = alpha mean + (1 - alpha) x, then x - mean; every frame is released
 * as soon as it is handled. Built for 24 and 40 bands; any other record type is refused (logged
 * at error level) and releases nothing. */
template <typename T>
class FeaCmnBuilderRecursion : public FeaCmnBuilderBase<T> {
public:
    enum { B = FeaRecord<T>::kDim };
    FeaCmnBuilderRecursion() : bEnable_(1), nNextFrame_(0), nCmnFrameNum_(0), fAlpha_(0.985f), bRefused_(0) { reset(); }
    void reset() override;
    int doFilterBankCMN(FixSizeVec<T*>* ring, int flush) override;
    int getCMNFrameNum() const override { return nCmnFrameNum_; }
    void disableCMN() override { bEnable_ = 0; }
    bool usable() const override { return !bRefused_; }

private:
    int step(FixSizeVec<T*>* ring, int frame);

    int bEnable_;
    int nNextFrame_;
    int nCmnFrameNum_;
    float fAlpha_;
    int nMean_[B > 0 ? B : 1];
    int bRefused_;
};

/* Sums the frames it takes in and holds them until nStartFrame_ have arrived; from then on it
 * releases each pending frame with the bias that the end-of-audio flush would use at that moment
 * (the prior mean blended with the mean so far). The flush releases whatever is still pending. */
template <typename T>
class FeaCmnBuilderGlobal : public FeaCmnBuilderBase<T> {
public:
    enum { B = FeaRecord<T>::kDim };
    FeaCmnBuilderGlobal() : pnMean_(new int[B]), pnSum_(new int[B]), dqPending_(kMaxPending) { reset(); }
    ~FeaCmnBuilderGlobal() override {
        delete[] pnMean_;
        delete[] pnSum_;
    }
    void reset() override;
    int doFilterBankCMN(FixSizeVec<T*>* ring, int flush) override;
    int flushFilterBankCMN(FixSizeVec<T*>* ring);
    int getCMNFrameNum() const override { return nCmnFrameNum_; }
    void disableCMN() override;

    /* The share of the prior mean in the bias after n frames, in 1/256. */
    int prior_weight(int n) const;

private:
    FeaCmnBuilderGlobal(const FeaCmnBuilderGlobal&);
    FeaCmnBuilderGlobal& operator=(const FeaCmnBuilderGlobal&);

    void take_in(FixSizeVec<T*>* ring, int frame);
    void release_pending(FixSizeVec<T*>* ring, int count);

    int bEnable_;
    int nLastFrame_;
    int nAccFrame_;
    int nCmnFrameNum_;
    int nStartFrame_; /* frames gathered before the first release */
    int nParam150_;   /* not read */
    int nPriorSpan_;
    float fPriorRate_;
    float fParam002a_; /* not read */
    float fParam002b_; /* not read */
    int nParam50_;     /* not read */
    float fPriorScale_;
    int* pnMean_;
    int* pnSum_;
    /* Frames taken in, not yet released; all of them are still in the static stage's ring. */
    FixSizeVec<int> dqPending_;

    static const int kMaxPending = 128;
};

}  // namespace IVW

#endif
