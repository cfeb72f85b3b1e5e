// Audio pipeline. Every queue message belongs to the thread that took it; producers never block
// and drop a frame when the next queue already holds more than ALG_QUEUE_LIMIT messages. Frames,
// step-1 blocks and messages come from the pipeline's pools, so the per-frame path never allocates. An engine
// instance is used from several threads (step 2 and the wake-word thread's queries on instance 2,
// the host's chief beam on both), so every call on an instance holds that instance's mutex.
#include "algorithm.h"

#include "board_clock.h"
#include "board_files.h"
#include "board_log.h"
#include "ivCAEThreadParam.h"
#include "protocol_catalogue.h"

#include <cjson/cJSON.h>
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#include <math.h>
#include <stddef.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <string>

std::atomic<st_algorithm_handle*> g_pHandle{nullptr};
std::atomic<int> ivwCnt{0};
std::atomic<int> ivwSendCnt{0};

namespace {

constexpr float kSampleScale = 0.00390625f;  // 2^-8: 24 significant bits to the 16-bit scale
constexpr char kCaeConfigFile[] = "cae.ini";
constexpr int kAppendOneBuf = 1;
constexpr uint32_t kFrameMs = 32;  // one frame of the pipeline
constexpr float kScoreBias = 0.01f;
constexpr float kScoreFloor = 0.1f;
constexpr float kScoreRatioMin = 0.13f;
constexpr float kPowerRatioMax = 0.19f;
constexpr int kFixedBeams = 6;  // the array engine's fixed beams, 60 degrees apart

const char* PolicyName(int policy) {
    switch (policy) {
    case SCHED_FIFO: return "FIFO";
    case SCHED_RR: return "RR";
    case SCHED_OTHER: return "OTHER";
    default: return "unknwn";
    }
}

// Log lines of a helper that report on behalf of the thread function that called it.
#define ALG_LOG_IN(func, tag, fmt, ...) \
    printf(tag fmt BOARD_LOG_SUFFIX, ##__VA_ARGS__, __LINE__, func, board_log_file_name(__FILE__))

void LogThreadStart(const char* name) {
    int policy = 0;
    struct sched_param param;
    memset(&param, 0, sizeof(param));
    pthread_getschedparam(pthread_self(), &policy, &param);
    ALG_LOG_IN(name, "[INFO] ", "%s runing at %s %d", name, PolicyName(policy), param.sched_priority);
}

void FreeRecordMessage(st_algorithm_handle* h, st_record_message* m) { h->recordPool.Give(m); }

void FreeAlgMessage(st_algorithm_handle* h, st_alg_message* m) {
    if (m == nullptr) return;
    h->step1Pool.Give(m->pStep1);
    h->messagePool.Give(m);
}

// The line of a dropped frame: the next queue is at its limit or (not expected) a pool is empty.
void LogQueueLimit(const char* limitLine, const char* func) {
    ALG_LOG_IN(func, "[ERROR] ", "%s queue message has readched its limit, limit number = %d", limitLine,
               ALG_QUEUE_LIMIT);
}

// The fill level of the queue in front of the next thread: logged at every multiple of
// ALG_QUEUE_LOG_EVERY; true when the new message must be dropped.
template <class T>
bool QueueOverLimit(FrameQueue<T>& q, const char* countLine, const char* limitLine, const char* func) {
    size_t n = q.Size();
    if (n == 0) return false;
    if (n % ALG_QUEUE_LOG_EVERY == 0) {
        ALG_LOG_IN(func, "[ERROR] ", "%s queue element num = %d", countLine, static_cast<int>(n));
    }
    if (n > ALG_QUEUE_LIMIT) {
        LogQueueLimit(limitLine, func);
        return true;
    }
    return false;
}

// Hands an algorithm message on to the next thread's queue; one that queue cannot take is given back.
void PassOn(st_algorithm_handle* h, FrameQueue<st_alg_message>& q, st_alg_message* msg, const char* countLine,
            const char* limitLine, const char* func) {
    if (QueueOverLimit(q, countLine, limitLine, func)) {
        FreeAlgMessage(h, msg);
    } else if (!q.Put(msg)) {
        FreeAlgMessage(h, msg);
    }
}

template <class T>
void ThreadEnded(st_algorithm_handle* h, FrameQueue<T>& input, void (*freeFn)(st_algorithm_handle*, T*), int bit) {
    while (T* e = input.Take()) freeFn(h, e);
    std::lock_guard<std::mutex> lk(h->stopLock);
    h->stop |= bit;
    h->stopped.notify_all();
}

// Takes the next message of q; null when the pipeline stops. The queue is closed only once `runing`
// is 0, so a null without a stop is not expected: it is logged and waited past.
template <class T>
T* NextMessage(st_algorithm_handle* h, FrameQueue<T>& q, void (*freeFn)(st_algorithm_handle*, T*), const char* nullLine,
               const char* func) {
    for (;;) {
        T* e = q.TakeWait();
        if (h->runing == 0) {
            if (e != nullptr) freeFn(h, e);
            return nullptr;
        }
        if (e != nullptr) return e;
        ALG_LOG_IN(func, "[ERROR] ", "%s", nullLine);
    }
}

// Milliseconds a stage spent, reported every ALG_TIMING_FRAMES frames.
struct StageTimer {
    uint32_t nFrames = 0;
    uint32_t nConsumedMs = 0;
    bool Add(uint32_t ms) {
        nConsumedMs += ms;
        return ++nFrames == ALG_TIMING_FRAMES;
    }
    void Restart() {
        nFrames = 0;
        nConsumedMs = 0;
    }
};

void* alg_thread_1(void* arg) {
    st_algorithm_handle* h = static_cast<st_algorithm_handle*>(arg);
    LogThreadStart(__func__);
    float* floats = static_cast<float*>(malloc(ALG_FRAME_VALUES * sizeof(float)));
    StageTimer timer;
    while (h->runing != 0) {
        st_record_message* rec = NextMessage(h, h->record_queue, FreeRecordMessage,
                                             "do not have audio record data, message is NULL", __func__);
        if (rec == nullptr) break;
        st_alg_message* msg = h->messagePool.Take();
        st_step1_block* block = h->step1Pool.Take();
        if (msg == nullptr || block == nullptr) {
            // The pools cover every message the queues can hold: this is not expected.
            h->messagePool.Give(msg);
            h->step1Pool.Give(block);
            LogQueueLimit("cae", __func__);
            FreeRecordMessage(h, rec);
            continue;
        }
        // Cleared like the fresh blocks they replace: the engine and step 2 see the same bytes.
        memset(msg, 0, sizeof(*msg));
        memset(block, 0, sizeof(*block));
        msg->pStep1 = block;
        msg->fParamter_cur = block->values;
        turn_to_float(floats, ALG_FRAME_SAMPLES, rec->micBuf);

        uint32_t t0 = GetTimeNowMs();
        pthread_mutex_lock(&h->hCAEObj_1_mutex);
        CAEAppendAudioData(h->hCAEObj_1, floats, ALG_FRAME_SAMPLES);
        ivStatus st = CAERunStep_Thread1(h->hCAEObj_1, msg->fParamter_cur);
        pthread_mutex_unlock(&h->hCAEObj_1_mutex);
        if (st != 0) {
            BOARD_LOG_ERROR("_CAERunStep_Thread1 fail %d", st);
            FreeAlgMessage(h, msg);
            FreeRecordMessage(h, rec);
            break;
        }
        if (timer.Add(GetTimeNowMs() - t0)) {
            BOARD_LOG_DEBUG("record 20000ms, do ace consume %dms", static_cast<int>(timer.nConsumedMs));
            timer.Restart();
        }
        PassOn(h, h->cae_queue, msg, "cae", "cae", __func__);
        FreeRecordMessage(h, rec);
    }
    free(floats);
    ThreadEnded(h, h->record_queue, FreeRecordMessage, ALG_STOP_THREAD_1);
    return nullptr;
}

void* alg_thread_2(void* arg) {
    st_algorithm_handle* h = static_cast<st_algorithm_handle*>(arg);
    LogThreadStart(__func__);
    int16_t* mainChannel = static_cast<int16_t*>(malloc(ALG_OUT_CHANNELS * ALG_OUT_CHANNEL_BYTES));
    StageTimer timer;
    while (h->runing != 0) {
        st_alg_message* msg =
            NextMessage(h, h->cae_queue, FreeAlgMessage, "do not have aec data, algMessage is NULL", __func__);
        if (msg == nullptr) break;
        uint32_t t0 = GetTimeNowMs();
        ivPointer output = nullptr;
        ivInt16 nsample = 0;
        ivInt16 nchannel = 0;
        // Whether step 1 found the loudspeaker playing, for the wake-word thread; read before step 2,
        // which may reuse the block.
        int32_t aecActive = 0;
        memcpy(&aecActive, reinterpret_cast<const char*>(msg->fParamter_cur) + offsetof(CAEThreadParam, bAecActive),
               sizeof(aecActive));
        msg->bEchoRan = (aecActive & kCaeEchoRan) != 0 ? 1 : 0;
        pthread_mutex_lock(&h->hCAEObj_2_mutex);
        ivStatus st = CAERunStep_Thread2(h->hCAEObj_2, msg->fParamter_cur, &output, &nsample, &nchannel);
        if (st == 0 && output != nullptr) {
            int n = nchannel < 0 ? 0 : (nchannel > ALG_OUT_CHANNELS ? ALG_OUT_CHANNELS : nchannel);
            memcpy(msg->caeOut, output, static_cast<size_t>(n) * ALG_OUT_CHANNEL_BYTES);
        }
        pthread_mutex_unlock(&h->hCAEObj_2_mutex);
        // The step-1 block is spent: back to its pool before the message waits for the wake-word thread.
        h->step1Pool.Give(msg->pStep1);
        msg->pStep1 = nullptr;
        msg->fParamter_cur = nullptr;
        if (st != 0) {
            BOARD_LOG_ERROR("CAERunStep_Thread2 fail %d", st);
            FreeAlgMessage(h, msg);
            break;
        }
        if (h->algorithmCbFuncs.recognition_data_proc != nullptr && nchannel == ALG_OUT_CHANNELS && nsample > 0 &&
            nsample <= ALG_FRAME_SAMPLES) {
            memcpy(mainChannel, msg->caeOut + ALG_MAIN_CHANNEL * ALG_FRAME_SAMPLES, ALG_OUT_CHANNEL_BYTES);
            h->algorithmCbFuncs.recognition_data_proc(reinterpret_cast<char*>(mainChannel), nsample * 2);
        }
        if (timer.Add(GetTimeNowMs() - t0)) {
            BOARD_LOG_DEBUG("record 20000ms, get ivw send consume %dms", static_cast<int>(timer.nConsumedMs));
            timer.Restart();
        }
        PassOn(h, h->ivw_queue, msg, "ivw", "cae", __func__);
    }
    free(mainChannel);
    ThreadEnded(h, h->cae_queue, FreeAlgMessage, ALG_STOP_THREAD_2);
    return nullptr;
}

void ClearWakeUps(int maxScore[ALG_BEAM_COUNT], float maxPower[ALG_BEAM_COUNT]) {
    for (int i = 0; i < ALG_BEAM_COUNT; ++i) {
        maxScore[i] = 0;
        maxPower[i] = 0.0f;
    }
}

// Logs a decision on the wake-ups in maxScore, which becomes the last one.
void LogDecision(st_algorithm_handle* h, int bDrop, const int maxScore[ALG_BEAM_COUNT]) {
    BOARD_LOG_DEBUG("dmr bDrop=%d max_score %d,%d,%d, cur=%d, last=%d, ucur=%d,ulast=%d", bDrop, maxScore[0],
                    maxScore[1], maxScore[2], static_cast<int>(h->wakeUpCurrentFrame),
                    static_cast<int>(h->wakeUpLastFrame), h->wakeUpCurrentUstart, h->wakeUpLastUstart);
    h->wakeUpLastUstart = h->wakeUpCurrentUstart;
    h->wakeUpLastFrame = h->wakeUpCurrentFrame;
}

// The repetition test on the first wake-up of a keyword: 1 when it repeats the last decision; it is
// then dropped (maxScore and maxPower cleared) and becomes the last decision itself.
int TestRepetition(st_algorithm_handle* h, int maxScore[ALG_BEAM_COUNT], float maxPower[ALG_BEAM_COUNT]) {
    const int bDrop =
        is_repeated_wakeup(h->wakeUpCurrentFrame, h->wakeUpLastFrame, h->wakeUpCurrentUstart, h->wakeUpLastUstart);
    if (bDrop) {
        LogDecision(h, bDrop, maxScore);
        ClearWakeUps(maxScore, maxPower);
    }
    return bDrop;
}

// Takes a keyword heard over the same audio as the stretch (is_same_stretch) into it: true when it
// was, and the stretch then reaches over both.
bool TakeIntoStretch(keyword_span_t& stretch, const keyword_span_t& heard) {
    if (is_same_stretch(heard, stretch) == 0) return false;
    stretch.startMs = heard.startMs < stretch.startMs ? heard.startMs : stretch.startMs;
    stretch.endMs = heard.endMs > stretch.endMs ? heard.endMs : stretch.endMs;
    return true;
}

// Drops the wake-ups in maxScore that are the keyword already reported: another beam's whose keyword
// overlaps the reported one (the beams beside the talker's often finish the same keyword some frames
// later, past the repetition span), and any beam's, the reported one's too, heard over the same
// audio as that keyword's stretch. Each of the latter widens the stretch, which can make another of
// these wake-ups the same keyword. True when a wake-up is left.
bool DropReportedKeyword(st_algorithm_handle* h, int maxScore[ALG_BEAM_COUNT], float maxPower[ALG_BEAM_COUNT]) {
    const keyword_span_t& reported = h->reportedKeyword;
    keyword_span_t& stretch = h->reportedStretch;
    for (bool bDropped = true; bDropped;) {
        bDropped = false;
        for (int i = 0; i < ALG_BEAM_COUNT; ++i) {
            if (maxScore[i] == 0) continue;
            const keyword_span_t& cur = h->wakeUpSpan[i];
            const keyword_span_t heardOver = stretch;
            if (!TakeIntoStretch(stretch, cur) && is_reported_keyword(cur, reported) == 0) continue;
            BOARD_LOG_INFO("wake-up on beam %d (keyword %llu-%llu ms, score %d) is the keyword reported on beam %d "
                           "(%llu-%llu ms, heard over %llu-%llu ms): dropped",
                           i, static_cast<unsigned long long>(cur.startMs), static_cast<unsigned long long>(cur.endMs),
                           maxScore[i], reported.beam, static_cast<unsigned long long>(reported.startMs),
                           static_cast<unsigned long long>(reported.endMs),
                           static_cast<unsigned long long>(heardOver.startMs),
                           static_cast<unsigned long long>(heardOver.endMs));
            maxScore[i] = 0;
            maxPower[i] = 0.0f;
            bDropped = true;
        }
    }
    for (int i = 0; i < ALG_BEAM_COUNT; ++i) {
        if (maxScore[i] > 0) return true;
    }
    return false;
}

// Beam choice, direction and notification of the wake-ups gathered for one keyword since firstFrame;
// maxScore and maxPower are cleared. Later wake-ups repeat it within the span from firstFrame, where
// a decision without gathering would have been taken. loudest is the fixed beam with the most power
// over the keyword.
void DecideWakeUp(st_algorithm_handle* h, const tagBeamInfor beams[ALG_BEAM_COUNT], int maxScore[ALG_BEAM_COUNT],
                  float maxPower[ALG_BEAM_COUNT], uint32_t firstFrame, int loudest) {
    LogDecision(h, 0, maxScore);
    h->wakeUpLastFrame = firstFrame;
    const int chosen = choose_wakeup_beam(maxScore, maxPower);
    if (chosen >= 0) {
        h->reportedKeyword = h->wakeUpSpan[chosen];
        // The gathered wake-ups heard over the same audio show how far the keyword reaches.
        h->reportedStretch = h->reportedKeyword;
        bool bTaken[ALG_BEAM_COUNT] = {};
        bTaken[chosen] = true;
        for (bool bWider = true; bWider;) {
            bWider = false;
            for (int i = 0; i < ALG_BEAM_COUNT; ++i) {
                if (maxScore[i] == 0 || bTaken[i] || !TakeIntoStretch(h->reportedStretch, h->wakeUpSpan[i])) continue;
                bTaken[i] = true;
                bWider = true;
            }
        }
    }
    BOARD_LOG_DEBUG("wake-up beams: physical %d,%d,%d, power %.1f,%.1f,%.1f; chosen %d",
                    static_cast<int>(beams[0].nPhysical), static_cast<int>(beams[1].nPhysical),
                    static_cast<int>(beams[2].nPhysical), static_cast<double>(maxPower[0]),
                    static_cast<double>(maxPower[1]), static_cast<double>(maxPower[2]), chosen);
    ClearWakeUps(maxScore, maxPower);
    if (chosen < 0) return;

    const ivw_handle_t& inst = h->ivw_handle[chosen];
    h->currentBeam = beams[chosen].nPhysical;
    TCAEInforDOA request;
    // The sector that settles an ambiguous search is the loudest fixed beam's. The chosen beam is
    // the one whose instance heard the keyword best, which at a low SNR can be the talker's
    // neighbour alone; its sector then holds neither candidate, and the search inside it lands
    // between them, up to 90 degrees from the talker, where the loudest beam's sector holds the
    // talker's own peak.
    request.Chief_Beam = loudest >= 0 && loudest < kFixedBeams ? loudest : beams[chosen].nPhysical;
    request.Len_WakeUP = static_cast<ivInt32>(inst.DoaLenWakeUp);
    // The keyword's end in frames of the pipeline, which counts on across wake word changes.
    const uint32_t kickOff = h->ivwClockBase[chosen] + inst.DoaLenKickOff;
    request.Len_KickOff = static_cast<ivInt32>(h->wakeUpCurrentFrame - kickOff);
    BOARD_LOG_DEBUG("dmr when wakeup doa info wakeUpCurrentFrame:%d, ivw_pcm_index=%d",
                    static_cast<int>(h->wakeUpCurrentFrame), static_cast<int>(kickOff));
    BOARD_LOG_DEBUG("dmr when wakeup doa info  Chief_Beam %d Len_WakeUP:%d, Len_KickOff:%d", request.Chief_Beam,
                    request.Len_WakeUP, request.Len_KickOff);
    // Searched over all directions: the sector decides only where the keyword's own directions leave
    // two far-apart candidates of near-equal weight, so a neighbouring beam chosen on a close call no
    // longer pulls the answer into its sector.
    TCAEWakeDirection direction;
    memset(&direction, 0, sizeof(direction));
    pthread_mutex_lock(&h->hCAEObj_2_mutex);
    CAEGetWakeUpDirection(h->hCAEObj_2, &request, &direction);
    pthread_mutex_unlock(&h->hCAEObj_2_mutex);
    const ivInt16 angle = static_cast<ivInt16>(direction.nAngle);
    BOARD_LOG_DEBUG("wake-up direction: peak %d (%.2f), rival %d (%.2f), %s", static_cast<int>(direction.nPeak),
                    static_cast<double>(direction.fPeak), static_cast<int>(direction.nRival),
                    static_cast<double>(direction.fRival), direction.bSector ? "beam's sector" : "all directions");
    BOARD_LOG_DEBUG("dmr-----hCAEObj_1------wakeUpCurrentEangle = %d", angle);

    char text[WAKEUP_INFO_SIZE];
    if (creat_wakeup_info(text, h->currentBeam, angle) == 0 && h->algorithmCbFuncs.ivw_proc != nullptr) {
        h->algorithmCbFuncs.ivw_proc(text, static_cast<int>(strlen(text)) + 1, nullptr, 0);
    }
}

void* ivw_thread(void* arg) {
    st_algorithm_handle* h = static_cast<st_algorithm_handle*>(arg);
    LogThreadStart(__func__);
    int maxScore[ALG_BEAM_COUNT] = {0, 0, 0};
    float maxPower[ALG_BEAM_COUNT] = {0.0f, 0.0f, 0.0f};
    // The beams' instances seldom finish one keyword in the same frame, and the first to finish is
    // often a beam beside the talker: the wake-ups of one keyword are gathered from its first on
    // (what the repetition test would drop) until the beam then loudest has woken too, every beam
    // has, or the repetition span is over, and only then is the beam chosen.
    bool bGathering = false;
    uint32_t firstWakeFrame = 0;
    // The beams' powers are compared in one frame: a beam's power is a sum over its last hops (about
    // one keyword long), which falls once the keyword has ended, so a beam that finished the keyword
    // a few frames later would otherwise be compared with a fainter figure than the one that
    // finished first. That frame is the one in which the keyword ended, so that the sums cover the
    // keyword itself; while it is not known (not among the kept frames), the first wake-up's frame.
    float firstPower[ALG_BEAM_COUNT] = {0.0f, 0.0f, 0.0f};
    float powerRing[ALG_POWER_FRAMES][ALG_BEAM_COUNT] = {};
    int firstLoudest = -1;
    int loudestRing[ALG_POWER_FRAMES] = {};
    StageTimer timer;
    while (h->runing != 0) {
        st_alg_message* msg =
            NextMessage(h, h->ivw_queue, FreeAlgMessage, "do not have ivw data, algMessage is NULL", __func__);
        if (msg == nullptr) break;
        uint32_t t0 = GetTimeNowMs();
        if (h->IsIvwEnable != 0) {
            h->wakeUpCurrentFrame += 1;
            tagBeamInfor beams[ALG_BEAM_COUNT];
            memset(beams, 0, sizeof(beams));
            pthread_mutex_lock(&h->hCAEObj_2_mutex);
            for (int i = 0; i < ALG_BEAM_COUNT; ++i) CAEGetBeamStatus(h->hCAEObj_2, &beams[i], static_cast<ivInt16>(i));
            pthread_mutex_unlock(&h->hCAEObj_2_mutex);
            for (int i = 0; i < ALG_BEAM_COUNT; ++i) {
                powerRing[h->wakeUpCurrentFrame % ALG_POWER_FRAMES][i] = beams[i].fPower;
            }
            loudestRing[h->wakeUpCurrentFrame % ALG_POWER_FRAMES] = beams[0].is_power_max;

            const int waive = word_tests_waived(&h->echoRun, msg->bEchoRan);
            pthread_mutex_lock(&h->ivw_write_stop_mutex);
            for (int i = 0; i < ALG_BEAM_COUNT; ++i) {
                const char* beam = reinterpret_cast<const char*>(msg->caeOut + i * ALG_FRAME_SAMPLES);
                ring_buffer_t* ring = &h->ivwRingBuffer[i];
                if (ring->write != nullptr) {
                    ring->write(ring, reinterpret_cast<const unsigned char*>(beam), ALG_OUT_CHANNEL_BYTES);
                }
                if (h->ivw_handle[i].isReset) {
                    h->ivwClockBase[i] = h->wakeUpCurrentFrame - 1;
                    h->ivw_handle[i].isReset = 0;
                    h->ivwWordTestsWaived[i] = 0;  // a restart applies them again
                }
                if (waive != h->ivwWordTestsWaived[i]) {
                    ivw_waive_word_tests(&h->ivw_handle[i], waive);
                    h->ivwWordTestsWaived[i] = waive;
                }
                ivw_write(&h->ivw_handle[i], beam, ALG_OUT_CHANNEL_BYTES);
                if (h->ivw_handle[i].isWakeup) {
                    maxScore[i] = h->ivw_handle[i].nScore;
                    maxPower[i] = beams[i].fPower;
                    BOARD_LOG_DEBUG("wake-up on beam %d (physical %d, power %.1f, loudest %d) frame %u, score %d", i,
                                    static_cast<int>(beams[i].nPhysical), static_cast<double>(beams[i].fPower),
                                    static_cast<int>(beams[i].is_power_max), h->wakeUpCurrentFrame,
                                    static_cast<int>(maxScore[i]));
                    h->ivw_handle[i].isWakeup = 0;
                    // In milliseconds of the pipeline: after a wake word change, starts the restarted
                    // instances count from 0 would compare with the last one as if said at once.
                    h->wakeUpCurrentUstart = static_cast<int>(h->ivw_handle[i].uStart + h->ivwClockBase[i] * kFrameMs);
                    h->wakeUpSpan[i] = wakeup_keyword_span(i, h->ivw_handle[i].uStart, h->ivw_handle[i].uduration,
                                                           h->ivwClockBase[i]);
                }
            }
            pthread_mutex_unlock(&h->ivw_write_stop_mutex);

            bool bWoken = false;
            for (int i = 0; i < ALG_BEAM_COUNT; ++i) bWoken = bWoken || maxScore[i] > 0;
            if (bWoken && !bGathering && TestRepetition(h, maxScore, maxPower) == 0 &&
                DropReportedKeyword(h, maxScore, maxPower)) {
                bGathering = true;
                firstWakeFrame = h->wakeUpCurrentFrame;
                for (int i = 0; i < ALG_BEAM_COUNT; ++i) firstPower[i] = beams[i].fPower;
                firstLoudest = beams[0].is_power_max;
            } else if (bWoken && bGathering && !DropReportedKeyword(h, maxScore, maxPower)) {
                // What was gathered has turned out to be the keyword already reported.
                bGathering = false;
            }
            float power[ALG_BEAM_COUNT];
            for (int i = 0; i < ALG_BEAM_COUNT; ++i) power[i] = beams[i].fPower;
            if (bGathering && wakeup_gathered(maxScore, power, h->wakeUpCurrentFrame - firstWakeFrame)) {
                uint32_t endFrame[ALG_BEAM_COUNT];
                for (int i = 0; i < ALG_BEAM_COUNT; ++i) {
                    // The frame that holds the keyword's last sample, counted like wakeUpCurrentFrame.
                    endFrame[i] = h->ivwClockBase[i] + h->ivw_handle[i].DoaLenKickOff + 1;
                }
                const uint32_t powerFrame = keyword_power_frame(maxScore, endFrame, h->wakeUpCurrentFrame);
                for (int i = 0; i < ALG_BEAM_COUNT; ++i) {
                    if (maxScore[i] == 0) continue;
                    maxPower[i] = powerFrame != 0 ? powerRing[powerFrame % ALG_POWER_FRAMES][i] : firstPower[i];
                }
                const int loudest = powerFrame != 0 ? loudestRing[powerFrame % ALG_POWER_FRAMES] : firstLoudest;
                DecideWakeUp(h, beams, maxScore, maxPower, firstWakeFrame, loudest);
                bGathering = false;
            }
        }
        if (timer.Add(GetTimeNowMs() - t0)) {
            BOARD_LOG_DEBUG("ivw thread 20000ms, consume %dms", static_cast<int>(timer.nConsumedMs));
            timer.Restart();
        }
        FreeAlgMessage(h, msg);
    }
    ThreadEnded(h, h->ivw_queue, FreeAlgMessage, ALG_STOP_IVW_THREAD);
    return nullptr;
}

bool StartDetached(void* (*fn)(void*), st_algorithm_handle* h, int* pResult) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid = 0;
    *pResult = pthread_create(&tid, &attr, fn, h);
    pthread_attr_destroy(&attr);
    return *pResult == 0 && tid != 0;
}

// Ends the threads that were started (bits in `started`) and waits until they have.
void EndThreads(st_algorithm_handle* h, int started) {
    h->runing = 0;
    h->record_queue.Close();
    h->cae_queue.Close();
    h->ivw_queue.Close();
    std::unique_lock<std::mutex> lk(h->stopLock);
    h->stopped.wait(lk, [&] { return (h->stop & started) == started; });
}

}  // namespace

int choose_wakeup_beam(const int maxScore[ALG_BEAM_COUNT], const float maxPower[ALG_BEAM_COUNT]) {
    int s = -1;
    int p = -1;
    for (int i = 0; i < ALG_BEAM_COUNT; ++i) {
        if (maxScore[i] == 0) continue;
        if (maxScore[i] > 0 && (s < 0 || maxScore[i] > maxScore[s])) s = i;
        if (maxPower[i] > 0.0f && (p < 0 || maxPower[i] > maxPower[p])) p = i;
    }
    if (s < 0) return -1;
    // Without a beam that reports power, the score alone decides.
    if (p < 0) return s;
    const float scoreS = static_cast<float>(maxScore[s]);
    const float scoreP = static_cast<float>(maxScore[p]);
    const float scoreRatio = fabsf((scoreS + kScoreBias - scoreP) / (scoreS + kScoreFloor));
    const float powerRatio = fabsf((maxPower[p] + kScoreBias - maxPower[s]) / (maxPower[p] + kScoreFloor));
    return (scoreRatio > kScoreRatioMin && powerRatio < kPowerRatioMax) ? s : p;
}

int wakeup_gathered(const int maxScore[ALG_BEAM_COUNT], const float beamPower[ALG_BEAM_COUNT],
                    uint32_t framesSinceFirst) {
    if (framesSinceFirst + 1 >= ALG_REPEAT_FRAMES) return 1;
    int loudest = -1;
    int woken = 0;
    for (int i = 0; i < ALG_BEAM_COUNT; ++i) {
        if (maxScore[i] > 0) ++woken;
        if (beamPower[i] > 0.0f && (loudest < 0 || beamPower[i] > beamPower[loudest])) loudest = i;
    }
    return (woken == ALG_BEAM_COUNT || loudest < 0 || maxScore[loudest] > 0) ? 1 : 0;
}

uint32_t keyword_power_frame(const int maxScore[ALG_BEAM_COUNT], const uint32_t endFrame[ALG_BEAM_COUNT],
                             uint32_t curFrame) {
    uint32_t latest = 0;
    for (int i = 0; i < ALG_BEAM_COUNT; ++i) {
        if (maxScore[i] != 0 && endFrame[i] > latest) latest = endFrame[i];
    }
    if (latest == 0 || latest > curFrame || curFrame - latest >= ALG_POWER_FRAMES) return 0;
    return latest;
}

int is_repeated_wakeup(uint32_t curFrame, uint32_t lastFrame, int curUstart, int lastUstart) {
    if (lastFrame == 0xFFFFFFFFu || lastUstart == -1) return 0;
    const int64_t ustartGap = static_cast<int64_t>(curUstart) - lastUstart;
    return (curFrame - lastFrame < ALG_REPEAT_FRAMES ||
            (ustartGap <= ALG_REPEAT_USTART_MS && ustartGap >= -ALG_REPEAT_USTART_MS))
               ? 1
               : 0;
}

keyword_span_t wakeup_keyword_span(int beam, uint32_t uStart, uint32_t uduration, uint32_t clockBase) {
    const uint64_t startMs = static_cast<uint64_t>(clockBase) * kFrameMs + uStart;
    return keyword_span_t{beam, startMs, startMs + uduration};
}

int is_reported_keyword(keyword_span_t cur, keyword_span_t reported) {
    if (reported.beam < 0 || cur.beam < 0 || cur.beam == reported.beam) return 0;
    return (cur.startMs < reported.endMs && reported.startMs < cur.endMs) ? 1 : 0;
}

int is_same_stretch(keyword_span_t a, keyword_span_t b) {
    if (a.beam < 0 || b.beam < 0 || a.endMs <= a.startMs || b.endMs <= b.startMs) return 0;
    const uint64_t from = a.startMs > b.startMs ? a.startMs : b.startMs;
    const uint64_t to = a.endMs < b.endMs ? a.endMs : b.endMs;
    if (to <= from) return 0;
    const uint64_t shorter = (a.endMs - a.startMs) < (b.endMs - b.startMs) ? a.endMs - a.startMs : b.endMs - b.startMs;
    return 2 * (to - from) > shorter ? 1 : 0;
}

int word_tests_waived(CAEPlaybackRun* run, int echoRan) {
    run->Count(echoRan != 0);
    return echoRan != 0 && run->PlayedPastOnset() ? 1 : 0;
}

void turn_to_float_ref(float* out, int frames, const a_data_type* in) {
    const int n = frames * ALG_CHANNELS;
    for (int i = 0; i < n; ++i) out[i] = static_cast<float>(in[i] >> 8) * kSampleScale;
}

// Four samples at a time: the shifted samples have at most 24 significant bits, so the conversion
// is exact, and the product by a power of two is exact and never subnormal, as in the scalar loop.
void turn_to_float(float* out, int frames, const a_data_type* in) {
    const int n = frames * ALG_CHANNELS;
    const float32x4_t scale = vdupq_n_f32(kSampleScale);
    int i = 0;
    for (; i + 4 <= n; i += 4) vst1q_f32(out + i, vmulq_f32(vcvtq_f32_s32(vshrq_n_s32(vld1q_s32(in + i), 8)), scale));
    for (; i < n; ++i) out[i] = static_cast<float>(in[i] >> 8) * kSampleScale;
}

void turn_to_Crisscross(int16_t* out, int sizemic, const int16_t* in) {
    for (int slot = 0; slot < sizemic; ++slot) {
        for (int ch = 0; ch < ALG_OUT_CHANNELS; ++ch) out[slot * ALG_OUT_CHANNELS + ch] = in[ch * sizemic + slot];
    }
}

int creat_wakeup_info(char* buf, int beam, int angle) {
    if (buf == nullptr) return -1;
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) return -1;
    cJSON_AddNumberToObject(root, PROTO_KEY_BEAM, beam);
    cJSON_AddNumberToObject(root, PROTO_KEY_ANGLE, angle);
    char* text = cJSON_Print(root);
    cJSON_Delete(root);
    if (text == nullptr || strlen(text) >= WAKEUP_INFO_SIZE) {
        cJSON_free(text);
        return -1;
    }
    BOARD_LOG_DEBUG("wakeup notification = %s", text);
    strcpy(buf, text);
    cJSON_free(text);
    return 0;
}

st_algorithm_handle* algorithm_start(st_algorithm_cb_funcs cbFuncs) {
    // Published (g_pHandle) only once it is whole: commands on the receive thread reach it from then on.
    st_algorithm_handle* h = new st_algorithm_handle();
    h->IsIvwEnable = CORVANE_WITH_WAKEUP ? 1 : 0;
    h->runing = 1;
    h->algorithmCbFuncs = cbFuncs;
    pthread_mutex_init(&h->ivw_write_stop_mutex, nullptr);
    pthread_mutex_init(&h->hCAEObj_1_mutex, nullptr);
    pthread_mutex_init(&h->hCAEObj_2_mutex, nullptr);

#if CORVANE_WITH_WAKEUP
    ivw_init();
    for (int i = 0; i < ALG_BEAM_COUNT; ++i) {
        ivw_handle_t* inst = &h->ivw_handle[i];
        inst->isReset = 0;
        inst->isWakeup = 0;
        inst->nScore = 0;
        inst->uduration = 0;
        inst->uStart = 0;
        char name[32];
        snprintf(name, sizeof(name), "ivw_handle_%d", i + 1);
        create_ivw_handle(inst, name);
        h->ivwAudioBuf[i] = static_cast<unsigned char*>(malloc(ALG_RING_BYTES));
        ring_buffer_init(&h->ivwRingBuffer[i], h->ivwAudioBuf[i], ALG_RING_BYTES);
    }
#else
    BOARD_LOG_INFO("wake-up is off: this daemon is built without the wake-word engine; beams are not listened to");
#endif

    char config[512];
    board_system_path(config, sizeof(config), kCaeConfigFile);
    int started = 0;
    bool ok = h->record_queue.Init(ALG_RECORD_POOL) && h->cae_queue.Init(ALG_STEP1_POOL) &&
              h->ivw_queue.Init(ALG_MESSAGE_POOL) && h->recordPool.Init(ALG_RECORD_POOL) &&
              h->step1Pool.Init(ALG_STEP1_POOL) && h->messagePool.Init(ALG_MESSAGE_POOL);
    if (!ok) BOARD_LOG_ERROR("malloc error");
    ivStatus st = ok ? CAECreate(&h->hCAEObj_1, config) : 0;
    if (st != 0) {
        BOARD_LOG_ERROR("CAECreate CAE1 fail!, iStatus = %d", st);
        h->hCAEObj_1 = nullptr;
        ok = false;
    }
    if (ok) {
        BOARD_LOG_DEBUG("CORVANE_CAE_CFG = %s", config);
        BOARD_LOG_DEBUG("APPEND_AUDIO_DATA_USE_ONE_BUF = %d", kAppendOneBuf);
        st = CAECreate(&h->hCAEObj_2, config);
        if (st != 0) {
            BOARD_LOG_ERROR("CAECreate CAE2 fail!, iStatus = %d", st);
            h->hCAEObj_2 = nullptr;
            ok = false;
        }
    }
    if (ok) {
        ivwCnt = 0;
        ivwSendCnt = 0;
        int r1 = 0;
        int r2 = 0;
        if (StartDetached(alg_thread_1, h, &r1)) started |= ALG_STOP_THREAD_1;
        if (StartDetached(alg_thread_2, h, &r2)) started |= ALG_STOP_THREAD_2;
        if ((started & (ALG_STOP_THREAD_1 | ALG_STOP_THREAD_2)) != (ALG_STOP_THREAD_1 | ALG_STOP_THREAD_2)) {
            BOARD_LOG_ERROR("thread create err, ret = %d", r1 | r2);
            ok = false;
        } else {
            int r3 = 0;
            if (StartDetached(ivw_thread, h, &r3)) {
                started |= ALG_STOP_IVW_THREAD;
            } else {
                BOARD_LOG_ERROR("ivw thread create err, ret = %d", r3);
                ok = false;
            }
        }
    }
    if (ok) {
        g_pHandle = h;
        return h;
    }
    EndThreads(h, started);
    algorithm_resource_release(h);
    return nullptr;
}

int send_audio_to_algorithm(st_algorithm_handle* handle, const char* frame) {
    if (handle == nullptr || frame == nullptr) return -1;
    // The raw stream sees every frame in capture order, also one the queue then refuses.
    if (handle->algorithmCbFuncs.ori_data_proc != nullptr) {
        handle->algorithmCbFuncs.ori_data_proc(const_cast<char*>(frame), ALG_FRAME_BYTES);
    }
    if (QueueOverLimit(handle->record_queue, "record", "record", __func__)) return -1;
    st_record_message* rec = handle->recordPool.Take();
    if (rec == nullptr) {
        // The pool covers every frame the queue can hold: this is not expected.
        LogQueueLimit("record", __func__);
        return -1;
    }
    memcpy(rec->micBuf, frame, ALG_FRAME_BYTES);
    rec->micBufLen = ALG_FRAME_VALUES;
    if (!handle->record_queue.Put(rec)) FreeRecordMessage(handle, rec);
    return 0;
}

int algorithm_put_record(st_algorithm_handle* handle, const char* buf, int len) {
    if (handle == nullptr || buf == nullptr) return -1;
    if (len <= 0 || len % ALG_FRAME_BYTES != 0) {
        BOARD_LOG_ERROR("len error, len = %d, perFrameBufSize = %d", len, ALG_FRAME_BYTES);
        return -1;
    }
    int ret = 0;
    for (int pos = 0; pos < len; pos += ALG_FRAME_BYTES) ret = send_audio_to_algorithm(handle, buf + pos);
    return ret;
}

void set_current_beam(st_algorithm_handle* handle, int beam) {
    if (handle == nullptr) return;
    handle->currentBeam = beam;
    ivInt32 value = beam;
    pthread_mutex_lock(&handle->hCAEObj_1_mutex);
    CAESetParam(handle->hCAEObj_1, CAE_PARAM_CHIEF_BEAM, &value);
    pthread_mutex_unlock(&handle->hCAEObj_1_mutex);
    pthread_mutex_lock(&handle->hCAEObj_2_mutex);
    CAESetParam(handle->hCAEObj_2, CAE_PARAM_CHIEF_BEAM, &value);
    pthread_mutex_unlock(&handle->hCAEObj_2_mutex);
}

int get_current_beam(st_algorithm_handle* handle) { return handle != nullptr ? handle->currentBeam.load() : -1; }

int algorithm_set_param(st_algorithm_handle* handle, en_algorithm_param ctrlId, int value) {
    if (handle == nullptr) return 0;
    if (ctrlId == IVW_ENABLE) {
        if (value == 0 || value == 1) {
            handle->IsIvwEnable = value;
        } else {
            BOARD_LOG_ERROR("set IVW_ENABLE value error value = %d", value);
        }
    } else {
        BOARD_LOG_ERROR("param id error ctrlId = %d", static_cast<int>(ctrlId));
    }
    return 0;
}

int algorithm_stop(st_algorithm_handle* handle) {
    if (handle == nullptr) return -1;
    EndThreads(handle, ALG_STOP_ALL);
    algorithm_resource_release(handle);
    return 0;
}

void algorithm_resource_release(st_algorithm_handle* handle) {
    if (handle == nullptr) return;
    st_algorithm_handle* expected = handle;
    g_pHandle.compare_exchange_strong(expected, nullptr);
    while (st_record_message* m = handle->record_queue.Take()) FreeRecordMessage(handle, m);
    while (st_alg_message* m = handle->cae_queue.Take()) FreeAlgMessage(handle, m);
    while (st_alg_message* m = handle->ivw_queue.Take()) FreeAlgMessage(handle, m);
    handle->recordPool.Release();
    handle->step1Pool.Release();
    handle->messagePool.Release();
    if (handle->hCAEObj_1 != nullptr) CAEDel(handle->hCAEObj_1);
    if (handle->hCAEObj_2 != nullptr) CAEDel(handle->hCAEObj_2);
    free(handle->hCAEObj_1Buf);
    free(handle->hCAEObj_2Buf);
    for (int i = 0; i < ALG_BEAM_COUNT; ++i) free(handle->ivwAudioBuf[i]);
    pthread_mutex_destroy(&handle->ivw_write_stop_mutex);
    pthread_mutex_destroy(&handle->hCAEObj_1_mutex);
    pthread_mutex_destroy(&handle->hCAEObj_2_mutex);
    delete handle;
}
