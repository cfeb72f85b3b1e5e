/* FeaFront: one feature chain, turning 16 kHz 16-bit mono audio into the scorer's front features
 * and, for some feature types, the voiceprint's speaker features. Three stages chosen together by
 * wfea_param_feaType: static filter banks (with their mean normalisation), front features, speaker
 * features. A chain whose type or settings cannot be built has no stages; it then accepts audio
 * and produces nothing, and ready() tells its owner. Driven by one thread; no locks. */
#ifndef IVW_FEA_FRONT_H
#define IVW_FEA_FRONT_H

#include "fea_records.h"
#include "urvo_fb.h"

namespace IVW {

class FeaFront {
public:
    /* The settings must outlive the chain: the stages keep a pointer to them. */
    explicit FeaFront(const CFG_FEA* cfg);
    ~FeaFront();

    void start();
    void stop();
    void reset();
    /* One write of little-endian 16-bit samples (a trailing odd byte is dropped); flush nonzero
     * once at the end of the audio, with no data. */
    void push_wav_build_fea(const char* data, int byteCount, int flush);
    int read_front_fea(int* out, int flush);
    int read_urvo_fb(float** out);

    /* True when the chain has its stages. */
    bool ready() const { return pStaticFtr_ != nullptr; }

    template <class Static, class Delta, class Urvo>
    void register_ftr_type(const CFG_FEA* cfg);

private:
    FeaFront(const FeaFront&);
    FeaFront& operator=(const FeaFront&);
    void drop_stages();

    DeltaNNFeatureBase* pDeltaFtr_;
    StaticFeatureBase* pStaticFtr_;
    UrvoFbBase* pUrvoFb_;
};

}  // namespace IVW

#endif
