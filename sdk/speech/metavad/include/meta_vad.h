/* The SDK's model VAD: classifies every 10 ms of 16-bit mono PCM (8 or 16 kHz) as speech or not with
 * a small network over PLP cepstra, smooths the decisions into speech segments and reports the first
 * speech, the end (end silence, start time-out, short utterance), the segments and a confidence.
 *
 * Models: one slot per rate index (0 = 8 kHz, 1 = 16 kHz), process-wide. MetaVadLoadModel copies and
 * checks the caller's bytes; a model that fails a check (an offset or size outside the file, a layer
 * count outside 1..6, layers that do not chain from 195 inputs) is refused with -1 and the slot keeps
 * what it had. An engine holds a reference to the model it was created with, so unloading or
 * replacing a slot never pulls the weights from under a live engine.
 * Memory: the system heap, all of it allocated by MetaVadCreate; nothing per frame.
 * Threading: none of its own and no locks. One thread at a time per engine; the model slots are
 * loaded, unloaded and read by engine creation from one thread at a time.
 * Failures: the codes below; a failed call changes nothing. Writes of any length are framed without
 * overwriting audio not yet framed.
 */
#ifndef XELU_SPEECH_METAVAD_META_VAD_H
#define XELU_SPEECH_METAVAD_META_VAD_H

#include <cstdint>

struct MetaVadEngine;

/* What MetaVadRead hands out: positions in bytes (frame x 320 at both rates); kind 0 the first
 * segment, 1 a further one, 2 the last one (only after the end). */
struct MetaVadSegment {
    int32_t begin;
    int32_t end;
    int32_t kind;
};

enum { META_VAD_RATE_8K = 0, META_VAD_RATE_16K = 1 };

enum {
    META_VAD_OK = 0,
    META_VAD_SPEECH_BEGAN = 1, /* write: the first segment opened during this call */
    META_VAD_END = 4,          /* write: the end came during this call (sticky until reset) */
    META_VAD_SEGMENT = 5,      /* read: a segment was handed out */
    META_VAD_NO_SEGMENT = 6,   /* read: nothing to hand out */
    META_VAD_NULL = 4096,      /* confidence: null engine or output */
    META_VAD_BAD_CALL = 4097,  /* null engine, data or output, zero bytes, unknown parameter */
    META_VAD_BAD_RATE = 4098   /* create: rate index other than 0 or 1, or no model loaded for it */
};

/* Copies and checks a model file into the slot of the rate index: 0, or -1 for null data, size 0 or a
 * model that fails a check. Other indices do nothing and return 0. */
int MetaVadLoadModel(int nRateIndex, const void* pData, uint32_t nSize);
/* Clears the slot: 0, -1 when it was empty; other indices 0. */
int MetaVadUnloadModel(int nRateIndex);
/* Builds an engine over the slot's model with the default settings (threshold 0.6, no time-outs). */
int MetaVadCreate(MetaVadEngine** ppEngine, int nRateIndex);
int MetaVadDestroy(MetaVadEngine* pEngine);
/* Restarts the segmentation; the audio and feature context and the parameters carry over. */
int MetaVadReset(MetaVadEngine* pEngine);
/* "vad_threshold" (a number), "vad_starttimeout" and "vad_endtimeout" (ms, -1 none),
 * "vad_reduce_flow" (0 or 1). 4097 for any other name; parameters survive reset. */
int MetaVadSetParam(MetaVadEngine* pEngine, const char* pName, const char* pValue);
/* Feeds PCM (low byte first). *pLevel gets the chunk's level, the integer part of log10 of its sample
 * variance (0 below 0.5). bLast is accepted and ignored. */
int MetaVadWrite(MetaVadEngine* pEngine, const void* pData, uint32_t nBytes, int bLast, int32_t* pLevel);
/* Hands out the next closed segment; the most recent one is held back until the end. */
int MetaVadRead(MetaVadEngine* pEngine, MetaVadSegment* pSegment);
/* (*pValue + the scores of every frame of every closed segment) / their frame count; 0 when no segment
 * has closed. */
int MetaVadConfidence(MetaVadEngine* pEngine, float* pValue);

#endif
