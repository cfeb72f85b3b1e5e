// Scripted double of the array engine. Per-handle data are touched only by the calls on that
// handle, which the caller must serialise; the double checks that it does. Script and records are
// guarded by g_lock.
#include "cae_double.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <sstream>
#include <algorithm>

#include "PlanarArrayDoaEst.h"
#include "ivCAEThreadParam.h"
#include "double_support.h"

namespace {

// Answers the array engine's C calls from a script, so that tests can decide what the engine
// reports. A script comes from LoadScript or, at a create, from the environment, and fills the
// global lists and counters that the entry points read. Audio takes a simple path: append stores
// interleaved floats in the handle, step 1 spreads the microphones into the caller's block, and
// step 2 turns that block into 16-bit output. Along the way calls are counted and requests
// recorded, which the cae_double functions return to the test. Reset clears script and records
// between tests.
constexpr int kFrames = 512;
constexpr int kInChannels = 8;
constexpr int kMics = 6;
constexpr int kOutChannels = 4;
constexpr int kBeams = 3;

// One scripted beam report, in force from status frame nFromFrame until a later matching entry in
// the list replaces it.
struct BeamScript {
    uint32_t nFromFrame;
    int pPhysical[kBeams];
    float pPower[kBeams];
    int nLoudest;  // the fixed beam with the most power
};

// What an ivHandle points to. nTag marks a live handle, pIn is interleaved by channel (sample n of
// channel c at n * 8 + c), and pOut is planar, one channel of 512 samples after another.
struct CaeDouble {
    uint32_t nTag;
    int nNumber;
    double_support::CallMarks marks;
    float pIn[kFrames * kInChannels];
    int16_t pOut[kOutChannels * kFrames];
    int nChief = -1;
    uint32_t nStatusFrames = 0;
};

std::mutex g_lock;  // guards everything below
std::condition_variable g_stallReleased;
std::condition_variable g_step1Entered;
bool g_bScriptLoaded = false;
int g_nCreated = 0;
std::vector<std::pair<int, int>> g_createFails;  // nth create, status
std::vector<BeamScript> g_beamScript;
std::vector<int> g_angles;
// Shared by both wake-up angle calls, which therefore draw from one sequence of scripted angles.
size_t g_nAngleCalls = 0;
// Number of the step-1 call that stalls, counted from 1 over all handles; 0 stalls none.
int g_nStallAt = 0;
int g_nEchoFrom = 0, g_nEchoTo = 0;  // step-1 calls that say the canceller ran
bool g_bStallReleased = false;
int g_nStep1 = 0;
int g_nStep2 = 0;
int g_nOverlaps = 0;
std::vector<std::string> g_chiefCalls;
std::vector<cae_double::DoaRequest> g_angleRequests;
std::vector<std::pair<int, float>> g_history;  // (azimuth, confidence) per hop, oldest first

// Parses "<azimuth>:<confidence>x<hops>" runs onto the history.
bool ParseHistoryRun(const std::string& run) {
    int az = 0, hops = 0;
    float conf = 0.0f;
    char colon = 0, times = 0;
    std::istringstream in(run);
    // "30:0.8x5" appends five hops of azimuth 30 with confidence 0.8. A hop count of 0 is accepted
    // and adds nothing; a negative one is refused.
    if (!(in >> az >> colon >> conf >> times >> hops) || colon != ':' || times != 'x' || hops < 0) return false;
    for (int i = 0; i < hops; ++i) g_history.emplace_back(az, conf);
    return true;
}

// The array engine's direction estimator with the scripted history; made on first use.
PlanarArrayDoaEst* ScriptedEstimator() {
    // Call with g_lock held: the lock guards both this pointer and g_history.
    static PlanarArrayDoaEst* doa = nullptr;
    if (doa == nullptr) {
        float pos[3 * kMics] = {};
        for (int i = 0; i < kMics; ++i) {
            // Six microphones 60 degrees apart on a circle of radius 0.035, as x, y, z triples
            // with z left at 0: microphone 1 is at about (0.0175, 0.0303, 0).
            pos[3 * i] = 0.035f * std::cos(i * 6.2831855f / kMics);
            pos[3 * i + 1] = 0.035f * std::sin(i * 6.2831855f / kMics);
        }
        doa = new PlanarArrayDoaEst();
        if (doa->Initialization(kMics, kFrames, pos) != 0) {
            // Dropping the failed object lets the next call try again from the start.
            delete doa;
            doa = nullptr;
            return nullptr;
        }
    }
    const int n = PlanarArrayDoaEst::kHistLen;
    // The script fills the newest slots at the end: with 5 hops, first is n - 5 and the slots
    // before it get zeros. A history longer than n gives 0, and its newest n hops are used.
    const int first = n - static_cast<int>(std::min(g_history.size(), static_cast<size_t>(n)));
    for (int t = 0; t < n; ++t) {
        const bool bSet = t >= first;
        // The subtraction may wrap, being unsigned, but adding t brings it back: with 5 hops and t
        // = n - 5 the index is 0.
        const std::pair<int, float> e = bSet ? g_history[g_history.size() - n + t] : std::make_pair(0, 0.0f);
        doa->nAzHist[t] = e.first;
        doa->fConfHist[t] = e.second;
        doa->nElHist[t] = 0;
    }
    return doa;
}

// Call with g_lock held. Commands that fill lists add to what is there, while stall_step1 and echo
// overwrite their numbers; false is returned for an unknown command or a bad history run.
void LoadScriptLocked(const std::string& text) {
    double_support::ForEachScriptCommand(text, "cae double", [](const std::string& cmd, std::istringstream& in) {
        if (cmd == "create_fail") {
            // The default status stays when the line gives none: "create_fail 2" makes the second
            // create return 1.
            int nth = 0, status = 1;
            in >> nth >> status;
            g_createFails.emplace_back(nth, status);
        } else if (cmd == "status") {
            BeamScript s{};
            in >> s.nFromFrame;
            for (int b = 0; b < kBeams; ++b) in >> s.pPhysical[b] >> s.pPower[b];
            // Unless given, the loudest output beam's fixed beam: the engine's outputs are its loudest.
            int top = 0;
            // The strict comparison keeps the lower output beam on equal power.
            for (int b = 1; b < kBeams; ++b) top = s.pPower[b] > s.pPower[top] ? b : top;
            // For "status 10 2 1.5 4 3.0 0 0.5" output beam 1 has the top power, 3.0, so nLoudest
            // becomes its fixed beam, 4. A further number at the end of the line would be taken
            // instead.
            if (!(in >> s.nLoudest)) s.nLoudest = s.pPhysical[top];
            g_beamScript.push_back(s);
        } else if (cmd == "angle") {
            int a = 0;
            in >> a;
            g_angles.push_back(a);
        } else if (cmd == "history") {
            std::string run;
            // One line may carry several runs; those before a bad one stay in the history.
            while (in >> run) {
                if (!ParseHistoryRun(run)) return false;
            }
        } else if (cmd == "stall_step1") {
            in >> g_nStallAt;
        } else if (cmd == "echo") {
            in >> g_nEchoFrom >> g_nEchoTo;
        } else {
            return false;
        }
        return true;
    });
}

void LoadEnvScriptLocked() {
    double_support::LoadEnvScriptOnce(g_bScriptLoaded, CAE_DOUBLE_SCRIPT_ENV, LoadScriptLocked);
}

// Gives the handle's data, or null for a null handle or a wrong tag. Callers test for null first,
// because that has its own error code.
CaeDouble* Valid(ivHandle h) {
    CaeDouble* d = static_cast<CaeDouble*>(h);
    return (d != nullptr && d->nTag == CAE_HANDLE_TAG) ? d : nullptr;
}

// Marks a handle in use for the duration of one call and reports overlapping calls.
class Use : public double_support::InUse {
public:
    // Create it before locking g_lock in the same function: InUse is given that mutex, which is
    // not recursive. Declared first, it is also destroyed last, after the function's own lock is
    // released.
    explicit Use(CaeDouble* d) : InUse(d->marks, g_lock, g_nOverlaps, CAE_DOUBLE_OVERLAP_LINE) {}
};

}  // namespace

namespace cae_double {

void LoadScript(const std::string& text) {
    std::lock_guard<std::mutex> lk(g_lock);
    // Set by hand, as this is the flag that LoadEnvScriptLocked passes on to tell whether a script
    // is loaded.
    g_bScriptLoaded = true;
    LoadScriptLocked(text);
}

// Handles that still exist keep their own data, including nStatusFrames, so a new script's frame
// numbers fit only handles created after the reset.
void Reset() {
    std::lock_guard<std::mutex> lk(g_lock);
    g_bScriptLoaded = false;
    g_nCreated = 0;
    g_createFails.clear();
    g_beamScript.clear();
    g_angles.clear();
    g_nAngleCalls = 0;
    g_nStallAt = 0;
    g_bStallReleased = false;
    g_nEchoFrom = g_nEchoTo = 0;
    g_nStep1 = g_nStep2 = g_nOverlaps = 0;
    g_chiefCalls.clear();
    g_angleRequests.clear();
    g_history.clear();
}

void ReleaseStall() {
    std::lock_guard<std::mutex> lk(g_lock);
    // Stays set until Reset, so a release that comes before the stalling call lets that call pass
    // straight through.
    g_bStallReleased = true;
    g_stallReleased.notify_all();
}

std::vector<std::string> ChiefBeamCalls() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_chiefCalls;
}

std::vector<DoaRequest> AngleRequests() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_angleRequests;
}

int Step1Calls() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_nStep1;
}

bool WaitStep1Calls(int n, int timeoutMs) {
    std::unique_lock<std::mutex> lk(g_lock);
    // Calls are counted on entry, so a call that is stalling already counts and a test can wait
    // for it here before acting. Returns false when the time runs out first.
    return g_step1Entered.wait_for(lk, std::chrono::milliseconds(timeoutMs), [n] { return g_nStep1 >= n; });
}

int Step2Calls() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_nStep2;
}

int Overlaps() {
    std::lock_guard<std::mutex> lk(g_lock);
    return g_nOverlaps;
}

int16_t ToPcm(float v) {
    // lround takes halves away from zero, so 2.5 gives 3. Limiting while still a long makes 40000
    // come out as 32767 instead of wrapping in the 16-bit conversion.
    long r = std::lround(v);
    if (r > 32767) r = 32767;
    if (r < -32768) r = -32768;
    return static_cast<int16_t>(r);
}

}  // namespace cae_double

extern "C" ivStatus CAECreate(ivHandle* phCAE, ivCStr sConfig) {
    if (phCAE == nullptr || sConfig == nullptr) return CAE_ERR_INVALID_PARAM;
    int number = 0;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        LoadEnvScriptLocked();
        // Failed attempts take a number too: if the second create is scripted to fail, the next
        // handle is number 3. On failure *phCAE is left as it was.
        number = ++g_nCreated;
        for (const auto& f : g_createFails) {
            if (f.first == number) return f.second;
        }
    }
    CaeDouble* d = new CaeDouble();
    memset(d->pIn, 0, sizeof(d->pIn));
    memset(d->pOut, 0, sizeof(d->pOut));
    d->nTag = CAE_HANDLE_TAG;
    d->nNumber = number;
    *phCAE = d;
    return CAE_SUCCESS;
}

// Never succeeds: valid arguments on a valid handle still get CAE_ERR_INIT.
extern "C" ivStatus CAEAddResource(ivHandle hCAE, ivInt32 nSlot, const char* pData, ivUInt32 nSize) {
    if (nSlot > 3 || hCAE == nullptr || pData == nullptr || nSize == 0) return CAE_ERR_INVALID_PARAM;
    if (Valid(hCAE) == nullptr) return CAE_ERR_INVALID_HANDLE;
    return CAE_ERR_INIT;
}

extern "C" ivStatus CAEAppendAudioData(ivHandle hCAE, ivCPointer pData, ivInt16 nFrames) {
    if (hCAE == nullptr || pData == nullptr) return CAE_ERR_INVALID_PARAM;
    CaeDouble* d = Valid(hCAE);
    if (d == nullptr) return CAE_ERR_INVALID_HANDLE;
    Use use(d);
    // At most 512 frames are taken. Each call writes from the start of pIn, so a shorter one
    // leaves the older samples behind it, and zero or fewer frames change nothing yet return
    // success.
    int n = nFrames > kFrames ? kFrames : nFrames;
    if (n > 0) memcpy(d->pIn, pData, static_cast<size_t>(n) * kInChannels * sizeof(float));
    return CAE_SUCCESS;
}

// The single-call form is refused even for a valid handle; audio goes through the two thread
// steps.
extern "C" ivStatus CAERunStep(ivHandle hCAE, ivPInt16* ppOut, ivPInt16 pnSamples, ivPInt16 pnChannels) {
    (void)pnSamples;
    (void)pnChannels;
    if (hCAE == nullptr || ppOut == nullptr) return CAE_ERR_INVALID_PARAM;
    return Valid(hCAE) == nullptr ? CAE_ERR_INVALID_HANDLE : CAE_ERR_INIT;
}

// The block carries the six microphones, planar.
extern "C" ivStatus CAERunStep_Thread1(ivHandle hCAE, ivPointer pParam) {
    if (hCAE == nullptr || pParam == nullptr) return CAE_ERR_INVALID_PARAM;
    CaeDouble* d = Valid(hCAE);
    if (d == nullptr) return CAE_ERR_INVALID_HANDLE;
    Use use(d);
    int32_t echoRan = 0;
    {
        std::unique_lock<std::mutex> lk(g_lock);
        // Kept in a local because other handles may raise g_nStep1 while this call stalls.
        int call = ++g_nStep1;
        // Both ends count: "echo 3 5" reports the canceller for calls 3, 4 and 5. With the default
        // 0 and 0 no call matches, since counting starts at 1.
        echoRan = call >= g_nEchoFrom && call <= g_nEchoTo ? 1 : 0;
        g_step1Entered.notify_all();
        // The wait gives up g_lock, so other handles and ReleaseStall can proceed, while this
        // handle stays marked in use.
        if (call == g_nStallAt) g_stallReleased.wait(lk, [] { return g_bStallReleased; });
    }
    float* block = static_cast<float*>(pParam);
    for (int c = 0; c < kMics; ++c) {
        // Sample 3 of microphone 2 moves from pIn[26] to block[1027]. Input channels 6 and 7 are
        // not passed on.
        for (int n = 0; n < kFrames; ++n) block[c * kFrames + n] = d->pIn[n * kInChannels + c];
    }
    // The block is filled as plain floats, so the flag is copied in as bytes at the offset the
    // real structure gives it.
    std::memcpy(reinterpret_cast<char*>(pParam) + offsetof(CAEThreadParam, bAecActive), &echoRan, sizeof(echoRan));
    return CAE_SUCCESS;
}

extern "C" ivStatus CAERunStep_Thread2(ivHandle hCAE, ivPointer pParam, ivPointer* ppOut, ivPInt16 pnSamples,
                                       ivPInt16 pnChannels) {
    if (hCAE == nullptr || ppOut == nullptr || pParam == nullptr) return CAE_ERR_INVALID_PARAM;
    CaeDouble* d = Valid(hCAE);
    if (d == nullptr) return CAE_ERR_INVALID_HANDLE;
    Use use(d);
    {
        std::lock_guard<std::mutex> lk(g_lock);
        ++g_nStep2;
    }
    const float* block = static_cast<const float*>(pParam);
    // Reads the first four planes of 512 floats. If the caller passes step 1's block on unchanged,
    // the outputs are microphones 0 to 3, rounded and limited.
    for (int i = 0; i < kOutChannels * kFrames; ++i) d->pOut[i] = cae_double::ToPcm(block[i]);
    *ppOut = d->pOut;
    if (pnSamples != nullptr) *pnSamples = kFrames;
    if (pnChannels != nullptr) *pnChannels = kOutChannels;
    return CAE_SUCCESS;
}

extern "C" ivStatus CAEDel(ivHandle hCAE) {
    if (hCAE == nullptr) return CAE_ERR_INVALID_PARAM;
    CaeDouble* d = Valid(hCAE);
    if (d == nullptr) return CAE_ERR_INVALID_HANDLE;
    d->nTag = 0;
    delete d;
    return CAE_SUCCESS;
}

extern "C" ivStatus CAESetParam(ivHandle hCAE, ivUInt32 nParamId, ivCPointer pValue) {
    if (hCAE == nullptr) return CAE_ERR_INVALID_PARAM;
    CaeDouble* d = Valid(hCAE);
    if (d == nullptr) return CAE_ERR_INVALID_HANDLE;
    Use use(d);
    if (nParamId == CAE_PARAM_CHIEF_BEAM && pValue != nullptr) {
        // The value is read as a 32-bit integer, so pValue must point to one.
        int v = *static_cast<const ivInt32*>(pValue);
        // A value outside -1 to 5 leaves nChief alone, yet it is still recorded and the call
        // succeeds.
        if (v >= -1 && v <= 5) d->nChief = v;
        std::lock_guard<std::mutex> lk(g_lock);
        // Recorded as "handle number:value", so beam 4 set on the first handle reads "1:4".
        g_chiefCalls.push_back(std::to_string(d->nNumber) + ":" + std::to_string(v));
    }
    return CAE_SUCCESS;
}

extern "C" ivStatus CAEGetParam(ivHandle hCAE, ivUInt32 nParamId, char* pBuf, ivUInt32 nSize) {
    if (hCAE == nullptr) return CAE_ERR_INVALID_PARAM;
    if (Valid(hCAE) == nullptr) return CAE_ERR_INVALID_HANDLE;
    // Other parameters report success without touching the buffer.
    if (nParamId != CAE_PARAM_VERSION) return CAE_SUCCESS;
    static const char kVersion[] = "cae-double";
    // The size includes the terminating NUL, so 11 bytes are needed and 10 are refused.
    if (pBuf == nullptr || nSize < sizeof(kVersion)) return CAE_ERR_INVALID_PARAM;
    memcpy(pBuf, kVersion, sizeof(kVersion));
    return CAE_SUCCESS;
}

// Reports angle and region 0 whatever the script says; either pointer may be null.
extern "C" ivStatus CAEGetAngle_Beam(ivHandle hCAE, ivInt32* pAngle, ivInt32* pRegion) {
    if (hCAE == nullptr) return CAE_ERR_INVALID_PARAM;
    if (Valid(hCAE) == nullptr) return CAE_ERR_INVALID_HANDLE;
    if (pAngle != nullptr) *pAngle = 0;
    if (pRegion != nullptr) *pRegion = 0;
    return CAE_SUCCESS;
}

extern "C" ivStatus CAEGetBeamPower(ivHandle hCAE, ivInt32 nBeam, float* pSum, float* pNewest) {
    (void)nBeam;
    if (hCAE == nullptr) return CAE_ERR_INVALID_PARAM;
    if (Valid(hCAE) == nullptr) return CAE_ERR_INVALID_HANDLE;
    if (pSum != nullptr) *pSum = 0.0f;
    if (pNewest != nullptr) *pNewest = 0.0f;
    return CAE_SUCCESS;
}

extern "C" ivStatus CAEGetBeamStatus(ivHandle hCAE, ivPointer pInfo, ivInt16 nBeam) {
    if (hCAE == nullptr || pInfo == nullptr) return CAE_ERR_INVALID_PARAM;
    CaeDouble* d = Valid(hCAE);
    if (d == nullptr) return CAE_ERR_INVALID_HANDLE;
    Use use(d);
    // Asking for beam 0 starts a new status frame, so a caller has to ask for it first in each
    // frame for all three beams to see the same script entry. The first frame is number 1.
    if (nBeam == 0) ++d->nStatusFrames;
    tagBeamInfor* info = static_cast<tagBeamInfor*>(pInfo);
    // These defaults stand when no script entry has started yet or the beam is outside 0 to 2.
    info->nPhysical = nBeam;
    info->fPower = 0.0f;
    info->beam = nBeam;
    info->is_power_max = 0;
    std::lock_guard<std::mutex> lk(g_lock);
    // There is no early exit, so the last matching entry wins: with entries from frames 1 and 10,
    // frame 12 reports the second. Entries therefore belong in rising frame order.
    for (const BeamScript& s : g_beamScript) {
        if (s.nFromFrame <= d->nStatusFrames && nBeam >= 0 && nBeam < kBeams) {
            info->nPhysical = s.pPhysical[nBeam];
            info->fPower = s.pPower[nBeam];
            // Carries the number of the loudest fixed beam, the same for each beam asked about,
            // not a yes or no.
            info->is_power_max = s.nLoudest;
        }
    }
    return CAE_SUCCESS;
}

extern "C" ivStatus CAEGetAngleByWakeUP(ivHandle hCAE, ivPointer pRequest, ivPInt16 pAngle) {
    if (hCAE == nullptr || pRequest == nullptr) return CAE_ERR_INVALID_PARAM;
    CaeDouble* d = Valid(hCAE);
    if (d == nullptr) return CAE_ERR_INVALID_HANDLE;
    Use use(d);
    const TCAEInforDOA* req = static_cast<const TCAEInforDOA*>(pRequest);
    std::lock_guard<std::mutex> lk(g_lock);
    g_angleRequests.push_back({req->Len_WakeUP, req->Len_KickOff, req->Chief_Beam});
    int angle = 0;
    // The last angle repeats once the list is used up: with 30 and 90 scripted, three calls give
    // 30, 90, 90. An empty list gives 0.
    if (!g_angles.empty()) angle = g_angles[std::min(g_nAngleCalls, g_angles.size() - 1)];
    ++g_nAngleCalls;
    if (pAngle != nullptr) *pAngle = static_cast<ivInt16>(angle);
    return CAE_SUCCESS;
}

extern "C" ivStatus CAEGetWakeUpDirection(ivHandle hCAE, ivPointer pRequest, ivPointer pResult) {
    if (hCAE == nullptr || pRequest == nullptr || pResult == nullptr) return CAE_ERR_INVALID_PARAM;
    CaeDouble* d = Valid(hCAE);
    if (d == nullptr) return CAE_ERR_INVALID_HANDLE;
    Use use(d);
    TCAEInforDOA* req = static_cast<TCAEInforDOA*>(pRequest);
    TCAEWakeDirection* out = static_cast<TCAEWakeDirection*>(pResult);
    std::lock_guard<std::mutex> lk(g_lock);
    // Recorded before the window lengths may be replaced below, so a test sees what the caller
    // asked for.
    g_angleRequests.push_back({req->Len_WakeUP, req->Len_KickOff, req->Chief_Beam});
    // With a scripted history the real estimator computes the direction; without one the scripted
    // angles answer.
    if (!g_history.empty()) {
        PlanarArrayDoaEst* doa = ScriptedEstimator();
        if (doa == nullptr) return CAE_ERR_INIT;
        // The engine's own replacement of windows outside its ranges.
        if (req->Len_WakeUP < 31 || req->Len_WakeUP > 109 || req->Len_KickOff < 1 || req->Len_KickOff > 19) {
            // One bad length replaces both, in the caller's own request: 40 and 25 become 55 and
            // 5.
            req->Len_WakeUP = 55;
            req->Len_KickOff = 5;
        }
        PlanarArrayDoaEst::WakeDirection w{};
        const int rc = doa->GetWakeUpDirection(req->Len_WakeUP, req->Len_KickOff, req->Chief_Beam, &w);
        if (rc != CAE_SUCCESS) return rc;
        // Moves negative angles into the full circle, so -30 becomes 330.
        auto full = [](int a) { return a < 0 ? a + 360 : a; };
        *out = TCAEWakeDirection{full(w.nAngle), full(w.nPeak), w.fPeak, full(w.nRival), w.fRival, w.bSector};
        return CAE_SUCCESS;
    }
    // Peak and rival repeat the scripted angle with zero strengths, as no estimate was made.
    int angle = 0;
    if (!g_angles.empty()) angle = g_angles[std::min(g_nAngleCalls, g_angles.size() - 1)];
    ++g_nAngleCalls;
    *out = TCAEWakeDirection{angle, angle, 0.0f, angle, 0.0f, 0};
    return CAE_SUCCESS;
}
