/* The speaker stage: UrvoFb turns the speaker bank records (Q10 magnitudes) into float frames in
 * sample units, keeping the newest 64 (0.64 s) and dropping the oldest unread ones; UrvoFbNull
 * only releases the (empty) speaker records of chains without that bank. A frame handed out by
 * read_urvo_fb stays valid until the next build_urvo_fb. */
#ifndef IVW_FEA_URVO_FB_H
#define IVW_FEA_URVO_FB_H

#include "fea_records.h"
#include "util/circleVec.h"

namespace IVW {

class UrvoFbBase {
public:
    virtual ~UrvoFbBase() {}
    virtual void build_urvo_fb(StaticFeatureBase* src, int flush) = 0;
    /* 1 and the oldest frame (24 floats), or 0 and null when none is held. */
    virtual int read_urvo_fb(float** out) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void reset() = 0;
};

class UrvoFb : public UrvoFbBase {
public:
    enum { kDim = 24, kRing = 64 };
    UrvoFb();
    ~UrvoFb() override;
    void build_urvo_fb(StaticFeatureBase* src, int flush) override;
    int read_urvo_fb(float** out) override;
    void start() override { reset(); }
    void stop() override { reset(); }
    void reset() override;

private:
    UrvoFb(const UrvoFb&);
    UrvoFb& operator=(const UrvoFb&);

    FixSizeVec<float*> vecUrvoFb_;
    FixElementMemPool<float>* pUrvoPool_;
    int nFrameNum_;
};

class UrvoFbNull : public UrvoFbBase {
public:
    UrvoFbNull() : nFrameNum_(0) {}
    void build_urvo_fb(StaticFeatureBase* src, int flush) override;
    int read_urvo_fb(float** out) override {
        *out = nullptr;
        return 0;
    }
    void start() override { reset(); }
    void stop() override { reset(); }
    void reset() override { nFrameNum_ = 0; }

private:
    int nFrameNum_;
};

}  // namespace IVW

#endif
