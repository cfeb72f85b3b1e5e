// The model VAD engine's state (private to the library and its tests).
#ifndef XELU_SPEECH_METAVAD_META_VAD_ENGINE_H
#define XELU_SPEECH_METAVAD_META_VAD_ENGINE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "meta_vad.h"
#include "meta_vad_model.h"
#include "meta_vad_plp.h"

constexpr int kFeatureValues = 39;  // 13 static, 13 delta, 13 delta-delta
constexpr int kFeatureRingFrames = 100;
constexpr int kContextFrames = 2;
// Frames behind the newest ones that the deltas and the classifier still read (frame n - 9).
constexpr int kFeatureLookBack = 9;
// At most this many frames are framed before their deltas and decisions run, so that nothing they
// read has been overwritten in the feature ring.
constexpr int kFramesPerBatch = kFeatureRingFrames - kFeatureLookBack;
constexpr int kScoreRingFrames = 5000;
constexpr int kSegmentSlots = 5000;
// The largest write the SDK makes and up to two frames of audio still waiting to be framed fit.
constexpr uint32_t kAudioRingBytes = 32768 + 2 * 640;
// A byte counter this close to wrapping makes a reset start the audio over.
constexpr uint32_t kCounterRestart = 4294960001u;

struct MetaVadEngine {
    MetaVadFeature feature;
    uint32_t nShiftBytes = 0;
    int nContext = kContextFrames;
    std::vector<float> featureRing;  // kFeatureRingFrames x kFeatureValues
    float classifierInput[kMetaVadInputs] = {};
    std::vector<float> classifierOutput;
    std::vector<float> scoreRing;    // kScoreRingFrames
    std::vector<uint8_t> audioRing;  // kAudioRingBytes
    std::vector<int16_t> frameBuffer;
    uint32_t nReadPos = 0;
    uint32_t nWritePos = 0;
    std::shared_ptr<const MetaVadModel> model;
    std::vector<float> workA, workB;
    int bFirst = 1;
    int32_t nFeatFrames = 0;
    int nPrevState = 1;
    int nState = 1;
    int nSegPhase = 0;
    int nEvent = 0;
    int32_t nSegs = 0;
    int32_t nReadSeg = 0;
    int32_t nBegin = 0;
    int32_t nEnd = 0;
    int32_t nPrevBegin = 0;
    int32_t nPrevEnd = 0;
    int32_t nFrame = 0;
    int32_t nLastOff = 0;
    int32_t nLastOn = 0;
    std::vector<int32_t> segBegins;  // kSegmentSlots
    std::vector<int32_t> segEnds;
    float fThreshold = 0.6f;
    int32_t nRingSize = kScoreRingFrames;
    int32_t nMaxSegFrames = 3000;
    int32_t nGuardFrames = 20;
    int32_t nMinRunFrames = 15;
    int32_t nStartTimeout = -1;
    int32_t nEndTimeout = -1;
    int32_t nReduceFlow = 0;
};

#endif
