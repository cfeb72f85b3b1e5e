// The model VAD engine: framing over the audio ring, PLP features with deltas in a ring of 100
// frames, one network decision per frame once two frames of context (and their deltas) exist, and the
// decision machine that turns frame scores into segments and the end.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "meta_vad_engine.h"

namespace {

// Turns a stream of 16-bit audio into speech segments. MetaVadWrite puts bytes into the audio
// ring, cuts overlapping frames from it and computes their features; Classify scores the frames
// whose context is complete, and Decide turns the scores into segment slots and events that
// MetaVadRead and MetaVadConfidence use later. A model must be loaded for a rate before
// MetaVadCreate accepts that rate. Two counts run side by side: nFeatFrames numbers feature frames
// and carries on across an ordinary reset, while nFrame numbers decisions since the reset and is
// the unit of the segment bounds.
std::shared_ptr<const MetaVadModel> g_models[2];  // per rate index

enum { kNonSpeech = 1, kSpeech = 2 };
enum { kNoSegment = 0, kSegmentOpen = 1, kSegmentClosed = 2 };
enum { kEventNone = 0, kEventFirstSegment = 3, kEventEnd = 4 };

// The second modulo keeps negative frame numbers in range, which the frames before the start need:
// frame -9 maps to slot 91.
int Slot(int32_t frame) { return ((frame % kFeatureRingFrames) + kFeatureRingFrames) % kFeatureRingFrames; }
float* FeatureAt(MetaVadEngine* e, int32_t frame) { return e->featureRing.data() + Slot(frame) * kFeatureValues; }

// Leaves the threshold, the timeouts and the reduce-flow setting alone, so values given through
// MetaVadSetParam survive a reset.
void ClearSegmentation(MetaVadEngine* e) {
    e->nSegPhase = kNoSegment;
    e->nEvent = kEventNone;
    e->nSegs = 0;
    e->nReadSeg = 0;
    e->nBegin = e->nEnd = e->nPrevBegin = e->nPrevEnd = 0;
    e->nLastOff = e->nLastOn = 0;
    e->nFrame = 0;
    std::fill(e->segBegins.begin(), e->segBegins.end(), 0);
    std::fill(e->segEnds.begin(), e->segEnds.end(), 0);
    e->nPrevState = e->nState = kNonSpeech;
    e->nMaxSegFrames = 3000;
    e->nRingSize = kScoreRingFrames;
    e->nGuardFrames = 20;
    e->nMinRunFrames = 15;
}

// Drops unread audio and all feature history. Setting bFirst makes the next batch fill the
// look-back frames again, since the zeroed ring holds no real past.
void RestartAudio(MetaVadEngine* e) {
    e->nReadPos = e->nWritePos = 0;
    e->nFeatFrames = 0;
    e->bFirst = 1;
    std::fill(e->featureRing.begin(), e->featureRing.end(), 0.0f);
    std::fill(e->scoreRing.begin(), e->scoreRing.end(), 0.0f);
    std::fill(e->audioRing.begin(), e->audioRing.end(), 0);
}

// Returns the whole part of log10 of the sample variance, so a constant offset does not count as
// level. Samples swinging between -50 and 50 have variance 2500 and give 3. An odd last byte is
// ignored, and near silence gives 0 instead of a large negative logarithm.
int32_t Level(const uint8_t* p, uint32_t nBytes) {
    const uint32_t n = nBytes / 2;
    if (n == 0) return 0;
    double sum = 0.0;
    for (uint32_t i = 0; i < n; ++i) sum += static_cast<int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    const double m = sum / n;
    double var = 0.0;
    for (uint32_t i = 0; i < n; ++i) {
        const double d = static_cast<int16_t>(p[2 * i] | (p[2 * i + 1] << 8)) - m;
        var += d * d;
    }
    var /= n;
    return var < 0.5 ? 0 : static_cast<int32_t>(std::log10(var));
}

void CloseSegment(MetaVadEngine* e) {
    e->nSegPhase = kSegmentClosed;
    e->nSegs += 1;
}

// One decision with the score of frame nFrame.
void Decide(MetaVadEngine* e, float s) {
    const int32_t f = e->nFrame;
    // Slots are reused in turn, so nSegs itself can grow past kSegmentSlots.
    const int seg = e->nSegs % kSegmentSlots;
    e->nPrevState = e->nState;
    if (e->nState == kNonSpeech) {
        if (s > e->fThreshold) {
            e->nState = kSpeech;
            // The old start is kept because this run may prove too short, in which case both
            // bounds are put back.
            e->nPrevBegin = e->nBegin;
            e->nBegin = f;
            // Speech that resumes before the segment has closed extends it over the pause.
            if (e->nSegPhase == kSegmentOpen) e->segEnds[seg] = f;
            if (f - e->nLastOff <= 3) e->nBegin = e->nLastOn;  // a short gap is bridged
            e->nLastOn = f;
        } else if (e->nSegPhase == kSegmentOpen) {
            // nEnd is the first quiet frame after the last run that counted. With nEnd 130 and a
            // minimum of 15, the segment closes at frame 144.
            if (f - e->nEnd + 1 >= e->nMinRunFrames) CloseSegment(e);
        } else if (e->nSegs > 0 && e->nEndTimeout >= 0) {
            // With reduce-flow on, a short last run ends the session early: nBegin 100 and nEnd
            // 125 give the end at frame 174, whatever longer end timeout is set.
            if (e->nReduceFlow != 0 && e->nEnd - e->nBegin <= 29 && f - e->nEnd > 48) e->nEvent = kEventEnd;
            if (f - e->nEnd + 1 >= e->nEndTimeout) e->nEvent = kEventEnd;
        } else if (e->nSegs == 0 && e->nStartTimeout >= 0 && f - e->nEnd + 1 >= e->nStartTimeout) {
            // Before any segment, nEnd starts at 0 and too short runs do not move it, so brief
            // noises do not restart this wait. A timeout of 300 frames is reached at frame 299.
            e->nEvent = kEventEnd;
        }
        return;
    }
    if (s <= e->fThreshold) {
        e->nState = kNonSpeech;
        e->nLastOff = f;
        e->nPrevEnd = e->nEnd;
        e->nEnd = f;
        // The quiet frame f is counted too: a run from 100 that turns quiet at 105 measures 6,
        // below 15, and is undone. Restoring nEnd lets the silence count go on as if the run had
        // not happened.
        if (f - e->nBegin + 1 < e->nMinRunFrames) {  // too short to count as a run
            e->nEnd = e->nPrevEnd;
            e->nBegin = e->nPrevBegin;
        }
    } else if (e->nSegPhase == kSegmentOpen) {
        e->segEnds[seg] = f;
        // With the defaults, a segment is cut at 3000 - 2 * 20 = 2960 frames. Forcing the state to
        // non-speech makes a following loud frame count as a new onset, so long speech continues
        // in a further segment.
        if (f - e->segBegins[seg] + 1 >= e->nMaxSegFrames - 2 * e->nGuardFrames) {
            CloseSegment(e);
            e->nState = kNonSpeech;
        }
    } else if (f - e->nBegin + 1 >= e->nMinRunFrames) {
        // The segment opens only now but starts at the run's first frame, so the frames spent
        // confirming it are not lost.
        e->segBegins[seg] = e->nBegin;
        e->segEnds[seg] = f;
        e->nSegPhase = kSegmentOpen;
        if (e->nSegs == 0) e->nEvent = kEventFirstSegment;
    }
}

// Deltas, then delta-deltas, of frames first..last (each over frames two either side).
void Deltas(MetaVadEngine* e, int32_t first, int32_t last) {
    for (int pass = 0; pass < 2; ++pass) {
        const int from = pass * kPlpStatics;
        const int to = from + kPlpStatics;
        for (int32_t j = first; j <= last; ++j) {
            const float* m2 = FeatureAt(e, j - 2) + from;
            const float* m1 = FeatureAt(e, j - 1) + from;
            const float* p1 = FeatureAt(e, j + 1) + from;
            const float* p2 = FeatureAt(e, j + 2) + from;
            float* d = FeatureAt(e, j) + to;
            for (int i = 0; i < kPlpStatics; ++i) d[i] = 0.1f * (p1[i] - m1[i]) + 0.2f * (p2[i] - m2[i]);
        }
    }
}

// Classifies frames first..last; returns the event that stopped it (kEventEnd) or whether the first
// segment opened.
int Classify(MetaVadEngine* e, int32_t first, int32_t last, bool* began) {
    const MetaVadModel& model = *e->model;
    for (int32_t k = first; k <= last; ++k) {
        // Lays the frames k-2..k+2 side by side, oldest first, giving 5 x 39 = 195 inputs.
        for (int b = 0; b < 2 * e->nContext + 1; ++b)
            std::memcpy(e->classifierInput + b * kFeatureValues, FeatureAt(e, k - e->nContext + b),
                        sizeof(float) * kFeatureValues);
        MetaVadForward(model, e->classifierInput, e->workA.data(), e->workB.data(), e->classifierOutput.data());
        const float s = e->classifierOutput[0];
        e->scoreRing[e->nFrame % kScoreRingFrames] = s;
        Decide(e, s);
        if (e->nEvent == kEventFirstSegment) {
            // The opening is a one-time event, so it is cleared here. The end event is left set,
            // because MetaVadRead needs it to release the last segment.
            e->nEvent = kEventNone;
            *began = true;
        } else if (e->nEvent == kEventEnd) {
            return kEventEnd;
        }
        e->nFrame += 1;
    }
    return kEventNone;
}

// The caller must make sure that n fits in the free space, as nothing here stops unread bytes from
// being overwritten. The counters run on freely and are reduced to a ring offset on use; bytes are
// copied in up to two pieces where the ring wraps.
void AppendAudio(MetaVadEngine* e, const uint8_t* p, uint32_t n) {
    uint32_t at = e->nWritePos % kAudioRingBytes;
    while (n > 0) {
        const uint32_t part = std::min(n, kAudioRingBytes - at);
        std::memcpy(e->audioRing.data() + at, p, part);
        p += part;
        n -= part;
        at = (at + part) % kAudioRingBytes;
        e->nWritePos += part;
    }
}

// Reads two shifts but advances by one, so neighbouring frames overlap by half: at 16 kHz, 640
// bytes are read and 320 consumed. Working byte by byte lets a sample be joined even if it arrived
// in two writes.
void ReadFrame(MetaVadEngine* e) {
    const uint32_t bytes = 2 * e->nShiftBytes;
    uint32_t at = e->nReadPos % kAudioRingBytes;
    for (uint32_t i = 0; i < bytes / 2; ++i) {
        const uint8_t lo = e->audioRing[at];
        at = at + 1 == kAudioRingBytes ? 0 : at + 1;
        const uint8_t hi = e->audioRing[at];
        at = at + 1 == kAudioRingBytes ? 0 : at + 1;
        e->frameBuffer[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    }
    e->nReadPos += e->nShiftBytes;
}

}  // namespace

int MetaVadLoadModel(int nRateIndex, const void* pData, uint32_t nSize) {
    if (pData == nullptr || nSize == 0) return -1;
    if (nRateIndex != META_VAD_RATE_8K && nRateIndex != META_VAD_RATE_16K) return 0;
    std::shared_ptr<MetaVadModel> model = MetaVadParseModel(static_cast<const uint8_t*>(pData), nSize);
    if (!model) return -1;
    // Reached only after a successful parse, so a bad file leaves the earlier model in place.
    // Engines already created keep the model they hold.
    g_models[nRateIndex] = std::move(model);
    return 0;
}

int MetaVadUnloadModel(int nRateIndex) {
    if (nRateIndex != META_VAD_RATE_8K && nRateIndex != META_VAD_RATE_16K) return 0;
    if (!g_models[nRateIndex]) return -1;
    g_models[nRateIndex].reset();
    return 0;
}

int MetaVadCreate(MetaVadEngine** ppEngine, int nRateIndex) {
    if (ppEngine == nullptr) return META_VAD_BAD_CALL;
    if (nRateIndex != META_VAD_RATE_8K && nRateIndex != META_VAD_RATE_16K) return META_VAD_BAD_RATE;
    if (!g_models[nRateIndex]) return META_VAD_BAD_RATE;  // nothing to classify with
    MetaVadEngine* e = new MetaVadEngine;
    MetaVadFeatureInit(&e->feature, nRateIndex == META_VAD_RATE_16K ? 16000 : 8000);
    // Two bytes per sample; ReadFrame and the loops of MetaVadWrite derive the frame length from
    // this as twice the shift.
    e->nShiftBytes = static_cast<uint32_t>(e->feature.nShiftSamples) * 2u;
    e->model = g_models[nRateIndex];
    e->featureRing.assign(kFeatureRingFrames * kFeatureValues, 0.0f);
    e->classifierOutput.assign(e->model->nOutputs, 0.0f);
    e->scoreRing.assign(kScoreRingFrames, 0.0f);
    e->audioRing.assign(kAudioRingBytes, 0);
    e->frameBuffer.assign(e->feature.nFrameSamples, 0);
    e->workA.assign(e->model->nWorkFloats, 0.0f);
    e->workB.assign(e->model->nWorkFloats, 0.0f);
    e->segBegins.assign(kSegmentSlots, 0);
    e->segEnds.assign(kSegmentSlots, 0);
    ClearSegmentation(e);
    *ppEngine = e;
    return META_VAD_OK;
}

int MetaVadDestroy(MetaVadEngine* pEngine) {
    if (pEngine == nullptr) return META_VAD_BAD_CALL;
    delete pEngine;
    return META_VAD_OK;
}

int MetaVadReset(MetaVadEngine* pEngine) {
    if (pEngine == nullptr) return META_VAD_BAD_CALL;
    ClearSegmentation(pEngine);
    // The ring size does not divide 2^32, so a counter that wrapped would jump to an unrelated
    // ring offset. Restarting near the limit avoids that. Otherwise unread audio and features
    // stay, and the first decisions after a reset fall on frames already buffered.
    if (pEngine->nReadPos >= kCounterRestart || pEngine->nWritePos >= kCounterRestart) RestartAudio(pEngine);
    return META_VAD_OK;
}

int MetaVadSetParam(MetaVadEngine* pEngine, const char* pName, const char* pValue) {
    if (pEngine == nullptr || pName == nullptr || pValue == nullptr) return META_VAD_BAD_CALL;
    const std::string name = pName;
    if (name == "vad_threshold") {
        pEngine->fThreshold = static_cast<float>(std::strtod(pValue, nullptr));
    } else if (name == "vad_starttimeout") {
        // Milliseconds become 10 ms frames, rounding toward zero: "495" gives 49. Text that is not
        // a number gives 0.
        pEngine->nStartTimeout = static_cast<int32_t>(std::strtol(pValue, nullptr, 10) / 10);
    } else if (name == "vad_endtimeout") {
        pEngine->nEndTimeout = static_cast<int32_t>(std::strtol(pValue, nullptr, 10) / 10);
    } else if (name == "vad_reduce_flow") {
        pEngine->nReduceFlow = static_cast<int32_t>(std::strtol(pValue, nullptr, 10));
    } else {
        return META_VAD_BAD_CALL;
    }
    return META_VAD_OK;
}

int MetaVadWrite(MetaVadEngine* pEngine, const void* pData, uint32_t nBytes, int bLast, int32_t* pLevel) {
    (void)bLast;
    if (pEngine == nullptr || pData == nullptr || nBytes == 0 || pLevel == nullptr) return META_VAD_BAD_CALL;
    MetaVadEngine* e = pEngine;
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    *pLevel = Level(p, nBytes);
    const uint32_t frameBytes = 2 * e->nShiftBytes;
    bool began = false;
    bool ended = false;
    uint32_t done = 0;
    // A write larger than the ring's free space goes in parts, each framed before the next one lands.
    while (done < nBytes) {
        // The inner loop leaves at most one frame length unread, so there is room for at least one
        // byte on every pass and the loop ends.
        const uint32_t part = std::min(nBytes - done, kAudioRingBytes - (e->nWritePos - e->nReadPos));
        AppendAudio(e, p + done, part);
        done += part;
        while (e->nWritePos - e->nReadPos > frameBytes) {
            int32_t c = 0;
            // The batch limit of 91 new frames plus 9 older ones exactly fills the 100-frame ring;
            // a larger batch would overwrite history that the deltas still read.
            for (; c < kFramesPerBatch && e->nWritePos - e->nReadPos > frameBytes; ++c) {
                ReadFrame(e);
                MetaVadFeatureFrame(&e->feature, e->frameBuffer.data(), FeatureAt(e, e->nFeatFrames + c));
            }
            if (e->bFirst) {  // frames -9..-1 repeat frame 0
                for (int32_t j = -kFeatureLookBack; j < 0; ++j)
                    std::memcpy(FeatureAt(e, j), FeatureAt(e, 0), sizeof(float) * kFeatureValues);
                e->bFirst = 0;
            }
            // A delta needs two later frames, a delta-delta two more, and the context another two,
            // so decisions trail the newest frame by six. With 20 frames done and 5 new, deltas
            // run over 13..22 and decisions over 14..18. Delta-deltas of the newest frames are
            // incomplete on the first pass, hence the overlap that recomputes them in the next
            // batch.
            Deltas(e, e->nFeatFrames - 7, e->nFeatFrames + c - 3);
            // After the end no further frame of this write is classified.
            if (!ended)
                ended = Classify(e, std::max(e->nFeatFrames - 6, 0), e->nFeatFrames + c - 7, &began) == kEventEnd;
            e->nFeatFrames += c;
        }
    }
    if (ended) return META_VAD_END;
    return began ? META_VAD_SPEECH_BEGAN : META_VAD_OK;
}

int MetaVadRead(MetaVadEngine* pEngine, MetaVadSegment* pSegment) {
    if (pEngine == nullptr || pSegment == nullptr) return META_VAD_BAD_CALL;
    MetaVadEngine* e = pEngine;
    const int32_t frameBytes = 320;
    // The newest closed segment is held back, since only the end event shows whether it is the
    // last. With three closed, two calls return kinds 0 and 1, and the third is released after the
    // end with kind 2.
    if (e->nReadSeg < e->nSegs - 1) {
        const int slot = e->nReadSeg % kSegmentSlots;
        pSegment->begin = e->segBegins[slot] * frameBytes;
        pSegment->end = e->segEnds[slot] * frameBytes;
        pSegment->kind = e->nReadSeg == 0 ? 0 : 1;
        e->nReadSeg += 1;
        return META_VAD_SEGMENT;
    }
    if (e->nEvent == kEventEnd && e->nReadSeg == e->nSegs - 1) {
        const int slot = e->nReadSeg % kSegmentSlots;
        pSegment->begin = e->segBegins[slot] * frameBytes;
        pSegment->end = e->segEnds[slot] * frameBytes;
        pSegment->kind = 2;
        e->nReadSeg = e->nSegs;
        return META_VAD_SEGMENT;
    }
    return META_VAD_NO_SEGMENT;
}

int MetaVadConfidence(MetaVadEngine* pEngine, float* pValue) {
    if (pEngine == nullptr || pValue == nullptr) return META_VAD_NULL;
    MetaVadEngine* e = pEngine;
    // The sum starts from the value passed in, so the result is a plain mean only when the caller
    // passes 0.
    float sum = *pValue;
    int64_t frames = 0;
    const int32_t first = std::max(0, e->nSegs - kSegmentSlots);
    for (int32_t i = first; i < e->nSegs; ++i) {
        const int slot = i % kSegmentSlots;
        // Both bounds are inclusive and each frame weighs the same, so long segments dominate the
        // mean.
        for (int32_t f = e->segBegins[slot]; f <= e->segEnds[slot]; ++f) {
            sum += e->scoreRing[f % kScoreRingFrames];
            ++frames;
        }
    }
    // Without a closed segment there is nothing to average.
    *pValue = frames > 0 ? sum / static_cast<float>(frames) : 0.0f;
    return META_VAD_OK;
}
