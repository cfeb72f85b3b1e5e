/* The SDK's built-in VAD front library: an integer energy VAD with a spectral noise reduction, fed
 * with 16-bit little-endian PCM in any chunking, that hands out the speech audio of the current
 * segment with the VAD's status and countdowns.
 *
 * Memory: everything lives in the caller's work buffer (URVO_FIX_FRONT_WORK_BUFFER_BYTES): the
 * instance at its start, every buffer behind it on a last-in first-out heap. The library never
 * allocates from the system heap, logs or locks. The work buffer must outlive the instance.
 * Threading: one thread at a time per instance; instances are independent.
 * Failures: statuses below. A null instance where the functions cannot report it, and misuse of
 * the heap, are programming errors that end the process with an assertion. No call writes or reads
 * outside the given bytes, the ring or the work buffer, whatever the audio or the lengths.
 */
#ifndef XELU_SPEECH_FRONT_URVO_FIX_FRONT_H
#define XELU_SPEECH_FRONT_URVO_FIX_FRONT_H

#include <cstdint>

typedef uint32_t ivSize;

/* The caller's descriptor of its work buffer. */
struct ivUserSys {
    void* pWorkBuffer;
    ivSize nWorkBufferBytes;
};

struct UrvoXELUFixFront;

#define URVO_FIX_FRONT_WORK_BUFFER_BYTES 1048576u

/* Statuses of the front-end. */
enum {
    URVO_FRONT_OK = 0,             /* new speech audio handed out */
    URVO_FRONT_BAD_ARG = 1,        /* null instance or data, zero length, unsupported rate */
    URVO_FRONT_RING_FULL = 4,      /* ring overflow (sticky until reset) */
    URVO_FRONT_SPEECH_START = 5,   /* cleared by the next write or read */
    URVO_FRONT_PAUSE = 6,          /* cleared by the next write or read */
    URVO_FRONT_SPEECH_END = 8,     /* end or speech too long (sticky) */
    URVO_FRONT_START_AND_END = 9,  /* start and end in one call; the next call turns it into 8 */
    URVO_FRONT_START_TIMEOUT = 10, /* no speech within the start time-out (sticky) */
    URVO_FRONT_NOTHING_NEW = 11,   /* read: nothing new to hand out */
    URVO_FRONT_TOO_MUCH = 12,      /* read: more than the output buffer to hand out; nothing handed out */
    URVO_FRONT_BAD_PARAM = 14      /* set-parameter: unknown code */
};

/* Set-parameter codes. */
enum {
    URVO_FRONT_PARAM_BOS_MS = 0,         /* start time-out, ms (20000) */
    URVO_FRONT_PARAM_EOS_MS = 1,         /* end silence, ms (1200) */
    URVO_FRONT_PARAM_ENERGY_MODE = 2,    /* 0 plain, 1 filtered, 2 after noise reduction (2) */
    URVO_FRONT_PARAM_SPEECH_TIMEOUT = 3, /* longest speech, ms (20000) */
    URVO_FRONT_PARAM_EARLY_START = 4,    /* the segment starts with the audio (on); takes effect at reset */
    URVO_FRONT_PARAM_SENSITIVITY = 5,    /* 1..10 (4) */
    URVO_FRONT_PARAM_ENDPOINTER = 6,     /* 0 threshold, 1 window endpointer (0) */
    URVO_FRONT_PARAM_RESERVED = 7,       /* stored only (30) */
    URVO_FRONT_PARAM_KEEP_END = 8        /* hand out audio up to the current frame (on) */
};

/* Creates an instance inside the work buffer for 16000 or 8000 Hz; 1 for another rate (the buffer is
 * not touched). */
int UrvoXELUFixFrontCreate(UrvoXELUFixFront** ppThis, const ivUserSys* pUserSys, int32_t nSampleRate);
/* 1 for a null instance, 14 for a code above 8, else 0. */
int UrvoXELUFixFrontSetParam(UrvoXELUFixFront* pThis, int32_t nCode, int32_t nValue);
/* Appends PCM bytes (low byte first; a lone last byte waits for its partner). */
int UrvoXELUFixFrontWrite(UrvoXELUFixFront* pThis, const void* pData, uint32_t nBytes);
/* Runs the VAD over every complete frame and hands out new speech audio: *ppSpeech points into the
 * instance and stays valid until the next call. Null outputs are skipped. */
int UrvoXELUFixFrontRead(UrvoXELUFixFront* pThis, const void** ppSpeech, uint32_t* pnSpeechBytes, int32_t* pbNearSpeech,
                         int32_t* pnEosPhase, int32_t* pnEosLeft, int32_t* pnBosPhase, int32_t* pnBosLeft);
/* Starts over: positions, status and the VAD; parameters stay. A null instance does nothing. */
int UrvoXELUFixFrontReset(UrvoXELUFixFront* pThis);
/* Releases the instance's buffers (the work buffer stays the caller's). Returns 0. */
int UrvoXELUFixFrontDestroy(UrvoXELUFixFront* pThis);

#endif
