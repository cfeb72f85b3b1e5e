// Scripted doubles of the engine's modules; see ivw_module_doubles.h.
#include "ivw_module_doubles.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>

namespace ivw_doubles {

namespace {

// One scripted failure: the next skip calls pass, the following count calls return code, and after
// that it is spent. With skip 2 and count 1, calls one and two return 0, the third returns code
// and the fourth returns 0 again.
struct Failure {
    int code;
    int skip;
    int count;
};

// A decoder result to deliver. A positive frame means that one frame, a negative one means every
// -frame frames, and 0 is never due. The text is a printf format that receives the caller's offset
// plus start.
struct DecEvent {
    int type;
    int frame;
    int start;
    std::string text;
};

// Everything the tests script and everything the doubles record, shared by all the modules.
// Keeping it in one struct lets reset() restore the defaults with a single assignment.
struct State {
    std::map<std::string, std::vector<Failure>> failures;
    bool recording = false;
    std::vector<std::string> trace;
    std::vector<DecEvent> dec_events;
    std::string dec_state = "{\"dec_state\":\"end\"}";
    std::vector<std::vector<ListEntry>> dec_starts;
    std::vector<std::vector<ListEntry>> vpr_starts;
    std::vector<ListEntry> fea_starts;
    std::vector<VadStep> vad_steps;
    // Position in vad_steps. It belongs to the shared state, not to an instance, so the script
    // runs on across VAD restarts and instances.
    size_t vad_next = 0;
    std::string vpr_type = "0";
    std::vector<float> vpr_vector;
    std::string vpr_result;
    int live = 0;
    bool fea_init = false, vad_init = false, vpr_init = false, dec_init = false;
};

// Built on first use, so it is ready even for a caller that runs during static initialisation.
State& g() {
    static State s;
    return s;
}

// The scripted failure of a call, or 0. Nothing is looked up (or allocated) while none is scripted.
int failure(const char* call) {
    State& s = g();
    if (s.failures.empty()) return 0;
    auto it = s.failures.find(call);
    if (it == s.failures.end()) return 0;
    // Failures scripted for the same call take effect one after another, because an entry that
    // still has skips uses up the call and returns. With (code 5, skip 1, count 1) followed by
    // (code 7, skip 1, count 1), four calls return 0, 5, 0 and 7.
    for (Failure& f : it->second) {
        if (f.skip > 0) {
            --f.skip;
            return 0;
        }
        if (f.count > 0) {
            --f.count;
            return f.code;
        }
    }
    return 0;
}

void note(const std::string& line) {
    if (g().recording) g().trace.push_back(line);
}
// Calls made per frame or per chunk ask this first, so that no trace text is built while recording
// is off.
bool recording() { return g().recording; }

// The length is bounded because a type name may fill its field with no terminator.
void copy_type(const char* src, std::string& out) { out.assign(src, strnlen(src, IVW_SET_TYPE_SIZE)); }

}  // namespace

// The mask keeps the value within 0 to 32767: frame 1000 with i = 39 gives 40000, which becomes
// 7232. Element 0 is the frame number itself up to 32767, so a traced first element tells which
// frame was passed on.
short score_value(int frame, int i) { return static_cast<short>((frame * (i + 1)) & 0x7fff); }
// Yields both signs: for element 0, frame 1 gives (997 - 20000) * 13 = -247039, and the values
// turn positive at frame 21 with 12181.
int front_value(int frame, int i) { return (frame * 997 + i * 131 - 20000) * 13; }

// This and scripted_failure give code outside this file the same trace and the same failure script
// as the doubles use.
void note_call(const std::string& line) { note(line); }
int scripted_failure(const char* call) { return failure(call); }

// Clears scripts and recordings and turns recording off, but keeps the instance count and the
// module flags, because what they describe still exists. Zeroing the count would make it negative
// once an earlier instance is destroyed.
void reset() {
    State& s = g();
    const int live = s.live;
    const bool fi = s.fea_init, vi = s.vad_init, pi = s.vpr_init, di = s.dec_init;
    s = State();
    s.live = live;
    s.fea_init = fi;
    s.vad_init = vi;
    s.vpr_init = pi;
    s.dec_init = di;
}

// Appended behind earlier failures of the same call, which are used up first. The call name must
// match the text that the double passes to failure().
void fail(const std::string& call, int code, int skip, int count) { g().failures[call].push_back({code, skip, count}); }
void record(bool on) { g().recording = on; }
// Returns a copy, so a test can keep it while later calls add to the trace.
std::vector<std::string> trace() { return g().trace; }
void clear_trace() { g().trace.clear(); }
// The text is used as a printf format with one int argument, so a literal percent sign has to be
// doubled.
void dec_result(int type, int frame, int start, const std::string& text) {
    g().dec_events.push_back({type, frame, start, text});
}
// The period is stored negated to tell it from a single frame: 5 becomes -5 and is due at frames
// 5, 10, 15 and so on. It must be positive.
void dec_result_every(int type, int period, int start, const std::string& text) {
    g().dec_events.push_back({type, -period, start, text});
}
void dec_state(const std::string& text) { g().dec_state = text; }
std::vector<std::vector<ListEntry>> dec_starts() { return g().dec_starts; }
std::vector<std::vector<ListEntry>> vpr_starts() { return g().vpr_starts; }
std::vector<ListEntry> fea_starts() { return g().fea_starts; }
// Replaces the script and rewinds it; without the rewind the new steps would start at the old
// position.
void vad_steps(const std::vector<VadStep>& steps) {
    g().vad_steps = steps;
    g().vad_next = 0;
}
void vpr_type(const std::string& text) { g().vpr_type = text; }
void vpr_vector(const std::vector<float>& vec) { g().vpr_vector = vec; }
void vpr_result(const std::string& text) { g().vpr_result = text; }
int live_instances() { return g().live; }
int live_modules() { return g().fea_init + g().vad_init + g().vpr_init + g().dec_init; }

}  // namespace ivw_doubles

using namespace ivw_doubles;

// Without IVW_DOUBLES_NO_FEA_VAD: the feature and VAD doubles; with it, the real modules stand in.
#ifndef IVW_DOUBLES_NO_FEA_VAD
// ---- features ----------------------------------------------------------------------------------

namespace IVW {
// Only counts audio bytes and invents the frames from their number, so the samples' content has no
// influence. The score and front streams each have their own cursor over the same made frames.
class FeaInstBase {
public:
    bool started = false;
    int held = 0;  // bytes not yet a frame
    int made = 0;  // frames made since start
    int score_taken = 0;
    int front_taken = 0;
    // The frame pointers handed out by wIvwFeaFeatureRead point in here, so the next read
    // overwrites the frames of the last one.
    short score[8][kScoreDim];
    int32_t front[kFrontDim];
};
}  // namespace IVW

// The call is traced before the scripted failure is looked up, so a failed attempt shows in the
// trace too. A failed start leaves the module counted as down.
int wIvwFeaInitialize(const char*) {
    note("fea_init");
    if (int f = failure("wIvwFeaInitialize")) return f;
    g().fea_init = true;
    return 0;
}
// The flag is cleared even when a failure is scripted, so live_modules() drops whatever code is
// returned.
int wIvwFeaUninitialize() {
    note("fea_uninit");
    g().fea_init = false;
    return failure("wIvwFeaUninitialize");
}
int wIvwFeaSetParam(const char* name, const char* value) {
    if (name == nullptr) return WFEA_ERROR_INVALID_PARA;
    if (value == nullptr) return WFEA_ERROR_INVALID_PARA_VALUE;
    note(std::string("fea_set_param ") + name + " " + value);
    return failure("wIvwFeaSetParam");
}
int wIvwFeaGetParam(const char* name, char* value, int size) {
    if (name == nullptr) return WFEA_ERROR_INVALID_PARA;
    if (value == nullptr) return WFEA_ERROR_INVALID_PARA_VALUE;
    note(std::string("fea_get_param ") + name);
    if (int f = failure("wIvwFeaGetParam")) return f;
    // A negative size is turned into 0, with which snprintf writes nothing; converted directly it
    // would become a huge limit.
    snprintf(value, static_cast<size_t>(size > 0 ? size : 0), "fea:%s", name);
    return 0;
}
int wIvwFeaCreateInst(FeaInstBase** out) {
    if (out == nullptr) return WFEA_ERROR_NULL_HANDLE;
    // A scripted failure returns before the allocation, leaving *out and the live count alone, and
    // "fea_create" is traced only for an instance that was made.
    if (int f = failure("wIvwFeaCreateInst")) return f;
    *out = new FeaInstBase();
    ++g().live;
    note("fea_create");
    return 0;
}
int wIvwFeaDestroyInst(FeaInstBase* inst) {
    if (inst == nullptr) return WFEA_ERROR_NULL_HANDLE;
    note("fea_destroy");
    // The instance is gone even when a failure code is returned, so a caller must not use or
    // destroy it again.
    delete inst;
    --g().live;
    return failure("wIvwFeaDestroyInst");
}
int wIvwFeaStart(FeaInstBase* inst, const tagIVW_FEA_SET* list, int count) {
    if (inst == nullptr) return WFEA_ERROR_NULL_HANDLE;
    if (list == nullptr) return WFEA_ERROR_INVALID_PARA_VALUE;
    note("fea_start " + std::to_string(count));
    if (int f = failure("wIvwFeaStart")) return f;
    // The entries of successive starts are added to one flat list, unlike the decoder and
    // voiceprint lists, which keep one group per start.
    for (int i = 0; i < count; ++i) {
        ListEntry e;
        copy_type(list[i].szType, e.kind);
        e.id = list[i].nResID;
        e.data = const_cast<void*>(list[i].pModel);
        g().fea_starts.push_back(e);
    }
    *inst = FeaInstBase();
    // The instance was just replaced by a fresh one, so carried bytes are dropped and frame
    // numbers begin at 1 again after each start.
    inst->started = true;
    return 0;
}
int wIvwFeaStop(FeaInstBase* inst) {
    if (inst == nullptr) return WFEA_ERROR_NULL_HANDLE;
    note("fea_stop");
    // A scripted failure leaves the instance started; stopping one that is not started returns 1.
    if (int f = failure("wIvwFeaStop")) return f;
    if (!inst->started) return 1;
    inst->started = false;
    return 0;
}
int wIvwFeaAudioWrite(FeaInstBase* inst, const char* samples, int bytes) {
    if (inst == nullptr) return WFEA_ERROR_NULL_HANDLE;
    if (samples == nullptr) return WFEA_ERROR_INVALID_PARA;
    if (recording()) note("fea_write " + std::to_string(bytes));
    if (int f = failure("wIvwFeaAudioWrite")) return f;
    // Bytes short of a frame are carried to the next write, so the frame total does not depend on
    // the chunk sizes. If a frame were 320 bytes, writing 500 makes one frame and holds 180, and
    // 200 more makes another and holds 60.
    inst->held += bytes;
    inst->made += inst->held / kFrameBytes;
    inst->held %= kFrameBytes;
    return 0;
}
// Returns a number of frames, not an error code, so null arguments give 0. At most 8 frames come
// per call, and a caller with a larger backlog has to read until it gets 0.
int wIvwFeaFeatureRead(FeaInstBase* inst, const short** frames, int max) {
    if (inst == nullptr || frames == nullptr) return 0;
    int n = 0;
    while (n < max && n < 8 && inst->score_taken < inst->made) {
        const int frame = ++inst->score_taken;
        for (int i = 0; i < kScoreDim; ++i) inst->score[n][i] = score_value(frame, i);
        frames[n] = inst->score[n];
        ++n;
    }
    if (recording()) note("fea_read " + std::to_string(n));
    return n;
}
// Returns 1 with a frame or 0 without. The three accepted kinds share one cursor and the same
// values, so reading one kind uses up the frame for the others. The buffer is reused by the next
// successful read.
int wIvwFeaReadFrontFea(FeaInstBase* inst, void** frame, const char* kind) {
    if (inst == nullptr || frame == nullptr || kind == nullptr) return 0;
    if (strcmp(kind, "qh_fb24") != 0 && strcmp(kind, "fb_40") != 0 && strcmp(kind, "fb_64") != 0) return 0;
    if (inst->front_taken >= inst->made) {
        if (recording()) note(std::string("fea_front ") + kind + " 0");
        return 0;
    }
    const int n = ++inst->front_taken;
    for (int i = 0; i < kFrontDim; ++i) inst->front[i] = front_value(n, i);
    *frame = inst->front;
    if (recording()) note(std::string("fea_front ") + kind + " " + std::to_string(n));
    return 1;
}
int wIvwFeaFlush(FeaInstBase* inst) {
    if (inst == nullptr) return WFEA_ERROR_NULL_HANDLE;
    note("fea_flush");
    if (int f = failure("wIvwFeaFlush")) return f;
    // A partial frame counts as a whole one. Dropping the carried bytes afterwards means that a
    // second flush adds nothing.
    if (inst->held > 0) ++inst->made;
    inst->held = 0;
    return 0;
}
int wIvwFeaReset(FeaInstBase* inst) {
    if (inst == nullptr) return WFEA_ERROR_NULL_HANDLE;
    note("fea_reset");
    inst->held = 0;
    // Unread frames are skipped, but numbering goes on: with 10 frames made and 7 read, the next
    // frame delivered after the reset is 11.
    inst->score_taken = inst->front_taken = inst->made;
    return failure("wIvwFeaReset");
}
int wIvwFeaSetParameter(FeaInstBase* inst, const char* key, const char* value) {
    if (inst == nullptr) return WFEA_ERROR_NULL_HANDLE;
    if (key == nullptr) return WFEA_ERROR_INVALID_PARA;
    if (value == nullptr) return WFEA_ERROR_INVALID_PARA_VALUE;
    note(std::string("fea_set ") + key + " " + value);
    return failure("wIvwFeaSetParameter");
}
int wIvwFeaGetParameter(FeaInstBase* inst, const char* key, char* buffer, int size) {
    if (inst == nullptr) return WFEA_ERROR_NULL_HANDLE;
    if (key == nullptr) return WFEA_ERROR_INVALID_PARA;
    if (buffer == nullptr) return WFEA_ERROR_INVALID_PARA_VALUE;
    note(std::string("fea_get ") + key);
    if (int f = failure("wIvwFeaGetParameter")) return f;
    snprintf(buffer, static_cast<size_t>(size > 0 ? size : 0), "fea:%s", key);
    return 0;
}

// ---- VAD ---------------------------------------------------------------------------------------

namespace IVW {
// Queues audio at the front of bytes, with pending as its length. The speech and flush flags
// decide what wIvwVadRead reports once the scripted steps run out.
class VadInst {
public:
    bool started = false;
    bool in_speech = false;
    bool flushed = false;
    int pending = 0;
    char bytes[4096];
};
}  // namespace IVW

int wIvwVadInitialize(const char*) {
    note("vad_init");
    // Unlike the other modules, a second initialisation is refused, and it does not use up a
    // scripted failure.
    if (g().vad_init) return WVAD_ERROR_ALREADY_INIT;
    if (int f = failure("wIvwVadInitialize")) return f;
    g().vad_init = true;
    return 0;
}
int wIvwVadUninitialize() {
    note("vad_uninit");
    g().vad_init = false;
    return failure("wIvwVadUninitialize");
}
int wIvwVadCreateInst(VadInst** out) {
    if (out == nullptr) return WVAD_ERROR_NULL_OUT;
    if (int f = failure("wIvwVadCreateInst")) return f;
    *out = new VadInst();
    ++g().live;
    note("vad_create");
    return 0;
}
int wIvwVadDestroyInst(VadInst* inst) {
    if (inst == nullptr) return WVAD_ERROR_NULL_HANDLE;
    note("vad_destroy");
    delete inst;
    --g().live;
    return failure("wIvwVadDestroyInst");
}
int wIvwVadSetParameter(VadInst* inst, const char* key, const char* value) {
    if (inst == nullptr) return WVAD_ERROR_NULL_OUT;
    if (key == nullptr || value == nullptr) return WVAD_ERROR_INVALID_PARA;
    note(std::string("vad_set ") + key + " " + value);
    return failure("wIvwVadSetParameter");
}
int wIvwVadGetParameter(VadInst* inst, const char* key, char* buffer, int size) {
    if (inst == nullptr) return WVAD_ERROR_NULL_OUT;
    if (key == nullptr || buffer == nullptr) return WVAD_ERROR_INVALID_PARA;
    if (int f = failure("wIvwVadGetParameter")) return f;
    // snprintf returns the length the full text needs without its terminator, so a result equal to
    // size already means it was cut: "vad:abc" has 7 characters and needs a size of 8.
    if (snprintf(buffer, static_cast<size_t>(size > 0 ? size : 0), "vad:%s", key) >= size)
        return WVAD_ERROR_BUFFER_SMALL;
    return 0;
}
int wIvwVadStart(VadInst* inst) {
    if (inst == nullptr) return WVAD_ERROR_NULL_HANDLE;
    note("vad_start");
    if (inst->started) return WVAD_ERROR_ALREADY_START;
    if (int f = failure("wIvwVadStart")) return f;
    inst->started = true;
    // The instance starts empty and outside speech, but the position in the scripted steps is not
    // rewound here; vad_steps() does that.
    inst->in_speech = inst->flushed = false;
    inst->pending = 0;
    return 0;
}
int wIvwVadStop(VadInst* inst) {
    if (inst == nullptr) return WVAD_ERROR_NULL_HANDLE;
    note("vad_stop");
    if (!inst->started) return WVAD_ERROR_NOT_START;
    if (int f = failure("wIvwVadStop")) return f;
    inst->started = false;
    return 0;
}
int wIvwVadWrite(VadInst* inst, const char* samples, int bytes) {
    if (!g().vad_init) return WVAD_ERROR_NOT_INIT;
    if (samples == nullptr) return WVAD_ERROR_INVALID_PARA;
    if (inst == nullptr) return WVAD_ERROR_NULL_HANDLE;
    if (recording()) note("vad_write " + std::to_string(bytes));
    if (int f = failure("wIvwVadWrite")) return f;
    // Only the bytes that fit in the 4096 byte queue are kept, and the call still returns 0: with
    // 4000 pending, 96 of a 200 byte write are stored.
    const int room = static_cast<int>(sizeof(inst->bytes)) - inst->pending;
    const int n = bytes < room ? bytes : room;
    memcpy(inst->bytes + inst->pending, samples, static_cast<size_t>(n));
    inst->pending += n;
    return 0;
}
int wIvwVadFlush(VadInst* inst) {
    if (inst == nullptr) return WVAD_ERROR_NULL_HANDLE;
    note("vad_flush");
    if (int f = failure("wIvwVadFlush")) return f;
    // Only marks the end of the audio; the following reads report the end of speech and then the
    // flushed state.
    inst->flushed = true;
    return 0;
}
// Takes the next scripted step if there is one and otherwise derives a state from the instance's
// flags, then moves the step's bytes from the front of the queue to the caller.
int wIvwVadRead(VadInst* inst, char* buffer, int capacity, int* got, VadReadStatus* status) {
    if (!g().vad_init) return WVAD_ERROR_NOT_INIT;
    if (buffer == nullptr || got == nullptr || status == nullptr) return WVAD_ERROR_INVALID_PARA;
    if (inst == nullptr) return WVAD_ERROR_NULL_HANDLE;
    // Returns before a step is taken, so a scripted failure does not lose a step and the next read
    // gets it.
    if (int f = failure("wIvwVadRead")) return f;
    State& s = g();
    VadStep step = {VAD_STATE_NONE, 0, 0};
    if (s.vad_next < s.vad_steps.size()) {
        step = s.vad_steps[s.vad_next++];
    } else if (inst->flushed) {
        // After a flush inside speech, the first read ends the speech with what is pending. That
        // clears in_speech below, so the read after it reports the flushed state.
        step = inst->in_speech ? VadStep{VAD_STATE_END, 0, -1} : VadStep{VAD_STATE_FLUSHED, 0, 0};
    } else if (inst->in_speech && inst->pending > 0) {
        step = VadStep{VAD_STATE_SPEECH, 0, -1};
    }
    // Scripted steps set the flag too, so once a script that began speech runs out, later reads go
    // on delivering pending audio as speech.
    if (step.state == VAD_STATE_BEGIN || step.state == VAD_STATE_SPEECH) inst->in_speech = true;
    if (step.state == VAD_STATE_END) inst->in_speech = false;
    // A negative byte count means everything pending, and a larger one is cut to what is there:
    // with 500 pending, 200 gives 200, while -1 and 900 both give 500.
    int n = step.bytes < 0 ? inst->pending : (step.bytes < inst->pending ? step.bytes : inst->pending);
    // These two states carry no audio, whatever the step asked for, and the pending bytes stay
    // queued.
    if (step.state == VAD_STATE_NONE || step.state == VAD_STATE_FLUSHED) n = 0;
    if (n > capacity) n = capacity;
    memcpy(buffer, inst->bytes, static_cast<size_t>(n));
    // The rest moves to the front of the same array; source and target can overlap, which memcpy
    // does not allow.
    memmove(inst->bytes, inst->bytes + n, static_cast<size_t>(inst->pending - n));
    inst->pending -= n;
    *got = n;
    status->nFrameID = step.frame;
    status->nVadState = step.state;
    if (recording()) note("vad_read " + std::to_string(step.state) + " " + std::to_string(n));
    return 0;
}

#endif  // IVW_DOUBLES_NO_FEA_VAD

// ---- voiceprint --------------------------------------------------------------------------------

namespace IVW {
// has_result is raised by a flush and lowered by reading the result or by a reset, so one flush
// yields at most one result.
class VprInst {
public:
    bool started = false;
    bool has_result = false;
};
}  // namespace IVW

int wIvwVprInitialize(const char*) {
    note("vpr_init");
    if (int f = failure("wIvwVprInitialize")) return f;
    g().vpr_init = true;
    return 0;
}
int wIvwVprUninitialize() {
    note("vpr_uninit");
    g().vpr_init = false;
    return failure("wIvwVprUninitialize");
}
int wIvwVprCreateInst(VprInst** out) {
    if (out == nullptr) return WVPR_ERROR_NULL_HANDLE;
    if (int f = failure("wIvwVprCreateInst")) return f;
    *out = new VprInst();
    ++g().live;
    note("vpr_create");
    return 0;
}
int wIvwVprDestroyInst(VprInst* inst) {
    if (inst == nullptr) return WVPR_ERROR_NULL_HANDLE;
    note("vpr_destroy");
    delete inst;
    --g().live;
    return failure("wIvwVprDestroyInst");
}
int wIvwVprSetParameter(VprInst* inst, const char* key, const char* value) {
    if (inst == nullptr) return WVPR_ERROR_NULL_HANDLE;
    note(std::string("vpr_set ") + key + " " + value);
    return failure("wIvwVprSetParameter");
}
int wIvwVprGetParameter(VprInst* inst, const char* key, char* buffer, int size) {
    if (inst == nullptr) return WVPR_ERROR_NULL_HANDLE;
    if (int f = failure("wIvwVprGetParameter")) return f;
    // This one parameter answers with the text set by vpr_type(); other keys are echoed with a
    // prefix so that a test can see where the answer came from.
    const std::string value = strcmp(key, "wvpr_param_nIvectorType") == 0 ? g().vpr_type : std::string("vpr:") + key;
    snprintf(buffer, static_cast<size_t>(size > 0 ? size : 0), "%s", value.c_str());
    return 0;
}
int wIvwVprStart(VprInst* inst, IVW_VPR_SET* list, int count) {
    if (inst == nullptr) return WVPR_ERROR_NULL_HANDLE;
    if (list == nullptr || count <= 0) return WVPR_ERROR_INVALID_LIST;
    note("vpr_start " + std::to_string(count));
    if (int f = failure("wIvwVprStart")) return f;
    std::vector<ListEntry> entries;
    for (int i = 0; i < count; ++i) {
        ListEntry e;
        copy_type(list[i].szType, e.kind);
        e.id = list[i].nResID;
        e.data = list[i].pData;
        entries.push_back(e);
    }
    // Recorded as one group per successful start, so a test can tell which resources each start
    // received.
    g().vpr_starts.push_back(entries);
    inst->started = true;
    return 0;
}
int wIvwVprStop(VprInst* inst) {
    if (inst == nullptr) return WVPR_ERROR_NULL_HANDLE;
    note("vpr_stop");
    if (int f = failure("wIvwVprStop")) return f;
    inst->started = false;
    return 0;
}
int wIvwVprPush(VprInst* inst, void* front, const short* score) {
    if (inst == nullptr) return WVPR_ERROR_NULL_HANDLE;
    if (recording()) {
        // Traces the first element of each stream, or "-" for a stream not given. Frame 1 of both
        // streams from the feature double reads "vpr_push -247039 1".
        note(std::string("vpr_push ") + (front != nullptr ? std::to_string(static_cast<int32_t*>(front)[0]) : "-") +
             " " + (score != nullptr ? std::to_string(score[0]) : "-"));
    }
    return failure("wIvwVprPush");
}
int wIvwVprFeatureRead(VprInst* inst, char* buffer, int capacity, int* length) {
    if (inst == nullptr) return WVPR_ERROR_NULL_HANDLE;
    if (buffer == nullptr) return WVPR_ERROR_NULL_BUFFER;
    if (!inst->started) return WVPR_ERROR_NOT_START;
    note("vpr_vector");
    if (int f = failure("wIvwVprFeatureRead")) return f;
    const std::vector<float>& v = g().vpr_vector;
    // With no vector scripted the call succeeds but leaves the buffer and *length untouched, so a
    // caller has to set the length beforehand.
    if (v.empty()) return 0;
    const int n = static_cast<int>(v.size() * sizeof(float));
    // One byte more than the data is required for the terminator: three floats take 12 bytes and
    // need a capacity of 13.
    if (n + 1 > capacity) return WVPR_ERROR_NULL_BUFFER;
    memcpy(buffer, v.data(), static_cast<size_t>(n));
    buffer[n] = '\0';
    *length = n;
    return 0;
}
int wIvwVprFlush(VprInst* inst, const char* wakeText) {
    if (inst == nullptr) return WVPR_ERROR_NULL_HANDLE;
    note(std::string("vpr_flush ") + (wakeText != nullptr ? wakeText : "null"));
    if (int f = failure("wIvwVprFlush")) return f;
    // With no result text scripted, a flush succeeds and wIvwVprGetResult then returns 0.
    inst->has_result = !g().vpr_result.empty();
    return 0;
}
int wIvwVprReset(VprInst* inst) {
    if (inst == nullptr) return WVPR_ERROR_NULL_HANDLE;
    inst->has_result = false;
    return failure("wIvwVprReset");
}
int wIvwVprGetResult(VprInst* inst, char* buffer, int size) {
    // Returns 0 for "nothing to read" and 1 for a result, not an error code.
    if (inst == nullptr || buffer == nullptr || size == 0 || !inst->has_result) return 0;
    note("vpr_result");
    inst->has_result = false;
    snprintf(buffer, static_cast<size_t>(size), "%s", g().vpr_result.c_str());
    return 1;
}

// ---- decoder -----------------------------------------------------------------------------------
// Without IVW_DOUBLES_NO_DEC: the decoder double; with it, the real decoder module stands in.
#ifndef IVW_DOUBLES_NO_DEC

namespace {

// Counts the frames it is given, marks the scripted results that fall due, and hands each out when
// its type is polled. A due result is held as an index into the shared event list, which stays
// valid when the list grows.
class DoubleDec : public DecInst {
public:
    // The live count is lowered here and not in wDecDestroy, so destroying a null pointer does not
    // change it.
    ~DoubleDec() override { --g().live; }
    int wDecStart(tagDecResSet* list, int count) override {
        note("dec_start " + std::to_string(count));
        if (int f = failure("wDecStart")) return f;
        // Checked after the scripted failure, and a refused start records no list and keeps the
        // running frame count.
        if (started_) return WDEC_ERROR_ALREADY_START;
        std::vector<ListEntry> entries;
        for (int i = 0; i < count; ++i) {
            ListEntry e;
            copy_type(list[i].szType, e.kind);
            e.id = list[i].nResID;
            e.data = list[i].pData;
            entries.push_back(e);
        }
        g().dec_starts.push_back(entries);
        started_ = true;
        // Event frames are counted from the latest start, and results left pending from an earlier
        // run are dropped.
        frames_ = 0;
        clear();
        return 0;
    }
    int wDecStop() override {
        note("dec_stop");
        // Stopped even when a failure code is scripted, unlike the feature, VAD and voiceprint
        // doubles, which stay started.
        started_ = false;
        return failure("wDecStop");
    }
    int wDecSetParameter(const char* key, const char* value) override {
        note(std::string("dec_set ") + key + " " + value);
        return failure("wDecSetParameter");
    }
    int wDecGetParameter(const char* key, char* buffer, int size) override {
        if (int f = failure("wDecGetParameter")) return f;
        snprintf(buffer, static_cast<size_t>(size > 0 ? size : 0), "dec:%s", key);
        return 0;
    }
    int wDecProcessFrame(const short* frame, int) override {
        ++frames_;
        if (recording()) note("dec_frame " + std::to_string(frame[0]));
        const std::vector<DecEvent>& events = g().dec_events;
        for (size_t i = 0; i < events.size(); ++i) {
            const int at = events[i].frame;
            // A positive frame must match exactly. For a negative one the remainder is tested, so
            // -5 is due at frames 5, 10 and 15. Testing at < 0 first means that 0 is never due and
            // never used as a divisor.
            const bool due = at > 0 ? at == frames_ : at < 0 && frames_ % -at == 0;
            // There is one place per result type, so a newly due event replaces one not yet
            // polled, and of two due on the same frame the one scripted later wins. The range
            // check keeps the type inside the array.
            if (due && events[i].type >= 0 && events[i].type < 5) pending_[events[i].type] = static_cast<int>(i);
        }
        return failure("wDecProcessFrame");
    }
    int wDecGetCallBackResult(int offset, DecRltType type, char* buffer, int size) override {
        if (recording()) note("poll " + std::to_string(static_cast<int>(type)));
        // The index is also checked against the list's size, because reset() can empty the list
        // while this instance still holds an index.
        if (type < 0 || type >= 5 || pending_[type] < 0 || pending_[type] >= static_cast<int>(g().dec_events.size()))
            return 0;
        const DecEvent* e = &g().dec_events[static_cast<size_t>(pending_[type])];
        // Cleared before the text is written, so each due event is delivered by one poll.
        pending_[type] = -1;
        // The scripted text is the format: with offset 100 and start 20, "%d" in it becomes 120.
        snprintf(buffer, static_cast<size_t>(size), e->text.c_str(), offset + e->start);
        return 1;
    }
    int wDecFlush() override {
        note("dec_flush");
        return failure("wDecFlush");
    }
    int wDecReset(int full) override {
        note("dec_reset " + std::to_string(full));
        clear();
        // A full reset starts the frame count again, so single-frame events can fall due once
        // more. Otherwise counting goes on and only the pending results are lost.
        if (full) frames_ = 0;
        return failure("wDecReset");
    }
    int wDecGetResult(char* buffer, int size) override {
        if (buffer == nullptr) return WDEC_ERROR_NULL_BUFFER;
        note("dec_state");
        if (int f = failure("wDecGetResult")) return f;
        // An empty scripted state means there is no result: the call returns 1 and leaves the
        // buffer untouched.
        if (g().dec_state.empty()) return 1;
        snprintf(buffer, static_cast<size_t>(size), "%s", g().dec_state.c_str());
        return 0;
    }

private:
    void clear() {
        for (auto& p : pending_) p = -1;
    }
    bool started_ = false;
    int frames_ = 0;
    int pending_[5] = {-1, -1, -1, -1, -1};  // index of the pending event of each type
};

class DoubleDecMgr : public DecInterface {
public:
    int wDecCreate(DecInst** out) override {
        // As with the other modules, a scripted failure leaves *out unset and the live count
        // unchanged.
        if (int f = failure("wDecCreate")) return f;
        *out = new DoubleDec();
        ++g().live;
        note("dec_create");
        return 0;
    }
    int wDecDestroy(DecInst* inst) override {
        note("dec_destroy");
        delete inst;
        // The instance is already deleted when a scripted code is returned.
        return failure("wDecDestroy");
    }
};

}  // namespace

int wIvwDecInitialize(DecInterface** out, const char*) {
    note("dec_init");
    if (int f = failure("wIvwDecInitialize")) return f;
    *out = new DoubleDecMgr();
    // The decoder module owns the resource-name map that the keyword loader reads.
    const char* kinds[] = {"IVW_MAP",     "IVW_FILLER", "IVW_KEYWORD", "IVW_SPEECH",
                           "IVW_CONTENT", "WFST_NET",   "RES_MAP",     "IVW_UNDEFINE"};
    // The position in the list becomes the enum value, so the order of the names matters. A
    // scripted failure returns before this and leaves the map unfilled.
    for (int i = 0; i < 8; ++i)
        IVW::DecResParserSingleton::get_inst().res_map_[kinds[i]] = static_cast<IVW::WDEC_RES_TYPE>(i);
    g().dec_init = true;
    return 0;
}

int wIvwDecUninitialize(DecInterface* factory) {
    note("dec_uninit");
    delete factory;
    // Undoes the filling done at initialisation, so type names are in the map only while the
    // decoder module is up.
    IVW::DecResParserSingleton::get_inst().res_map_.clear();
    g().dec_init = false;
    return failure("wIvwDecUninitialize");
}

#endif  // IVW_DOUBLES_NO_DEC
