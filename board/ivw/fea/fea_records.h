/* The frame records of the feature chain and the interfaces of its three stages: the static
 * filter-bank stage cuts audio into frames and holds their records until the consumers release
 * them; the front-feature stage and the speaker stage consume the released frames. Records come
 * from the static stage's pools, never one by one; a feature a chain does not compute is a
 * StaticFeatureNULL record, whose values pointer is null. Nothing here locks: a chain belongs to
 * one feature instance and its writing thread. */
#ifndef IVW_FEA_RECORDS_H
#define IVW_FEA_RECORDS_H

#include "ivw_cfg.h"

namespace IVW {

/* Main bank values, natural log in Q14 (or PCEN values); speaker bank magnitudes in Q10. */
struct StaticFeatureFB24 {
    int value[24];
};
struct StaticFeatureFB40 {
    int value[40];
};
struct StaticFeatureFB64 {
    int value[64];
};
struct StaticFeatureUrvoFB24 {
    int value[24];
};
struct StaticFeatureNULL {
    int* value = nullptr;
};

/* Channel count of a record and the pointer a stage hands out for it (null for none). */
template <typename T>
struct FeaRecord;
template <>
struct FeaRecord<StaticFeatureFB24> {
    enum { kDim = 24 };
    static int* values(StaticFeatureFB24* r) { return r->value; }
};
template <>
struct FeaRecord<StaticFeatureFB40> {
    enum { kDim = 40 };
    static int* values(StaticFeatureFB40* r) { return r->value; }
};
template <>
struct FeaRecord<StaticFeatureFB64> {
    enum { kDim = 64 };
    static int* values(StaticFeatureFB64* r) { return r->value; }
};
template <>
struct FeaRecord<StaticFeatureUrvoFB24> {
    enum { kDim = 24 };
    static int* values(StaticFeatureUrvoFB24* r) { return r->value; }
};
template <>
struct FeaRecord<StaticFeatureNULL> {
    enum { kDim = 0 };
    static int* values(StaticFeatureNULL* r) { return r->value; }
};

/* The static filter-bank stage. Frame numbers count from 0 at the last reset; the getters take
 * an absolute frame number, clamped to the frames held. */
class StaticFeatureBase {
public:
    virtual ~StaticFeatureBase() {}
    /* Appends count samples and builds every frame that becomes complete. */
    virtual void push_wav(const short* wav, int count) = 0;
    virtual int* get_static_ftr_at(int frame) const = 0;
    /* The speaker bank of a frame; null when the chain has none. */
    virtual int* get_static_LPCC_at(int frame) const = 0;
    /* The main bank after mean normalisation (in place, so the same record). */
    virtual int* get_cmn_ftr_at(int frame) const = 0;
    /* End of audio: the mean normalisation releases every pending frame. */
    virtual void flush() = 0;
    virtual void reset() = 0;
    /* Release the oldest main (speaker) record still held; each exactly once, oldest first. */
    virtual void pop_frame() = 0;
    virtual void pop_plp_frame() = 0;
    /* Frames released by the mean normalisation since the last reset: 0 .. n - 1 may be read. */
    virtual int get_frame_num() const = 0;
};

/* The front-feature stage: consumes released main records, serves the scorer's frames. */
class DeltaNNFeatureBase {
public:
    virtual ~DeltaNNFeatureBase() {}
    /* Takes in the frames src has released so far; flush nonzero at the end of the audio. */
    virtual void build_fea(StaticFeatureBase* src, int flush) = 0;
    /* Writes the next front-feature frame into out; nonzero when one was written. */
    virtual int read_front_fea(int* out, int flush) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void reset() = 0;
};

}  // namespace IVW

#endif
