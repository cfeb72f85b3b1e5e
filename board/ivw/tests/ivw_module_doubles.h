// Scripted doubles of the engine's feature, VAD, decoder and voiceprint modules (wfea_api.h,
// wvad_api.h, wdec_api.h, wvpr_api.h), for the engine's tests and benchmark only. The feature
// double makes one score frame and one front frame per 320 bytes written; the decoder double raises
// chosen results after chosen frames; the VAD double reads from a script of steps; the voiceprint
// double answers a scripted vector and text. Any call can be made to fail. One thread; nothing is
// allocated on the audio path unless the call trace is on. Built with IVW_DOUBLES_NO_FEA_VAD, the
// library holds only the decoder and voiceprint doubles, for tests over the real feature and VAD modules;
// with IVW_DOUBLES_NO_DEC as well, only the voiceprint double (tests over the real decoder).
#ifndef IVW_MODULE_DOUBLES_H
#define IVW_MODULE_DOUBLES_H

#include <string>
#include <vector>

#include "wdec_api.h"
#include "wfea_api.h"
#include "wvad_api.h"
#include "wvpr_api.h"

namespace ivw_doubles {

const int kScoreDim = 8;   // values of a score frame
const int kFrontDim = 64;  // values of a front frame (the widest kind)
const int kFrameBytes = 320;

// Score frame n (from 1): value i is n * (i + 1), cut to 16 bits.
short score_value(int frame, int i);
// Front frame n (from 1): value i is a fixed-point number with 14 fraction bits.
int front_value(int frame, int i);

// One step of the VAD script: the state the next read reports, its frame index, and how many of
// the pending bytes it hands out (-1: all that fit).
struct VadStep {
    int state;
    int frame;
    int bytes;
};

// One entry of a list a module was started with.
struct ListEntry {
    std::string kind;
    int id;
    void* data;
};

// For stand-ins beside the doubles: a line of the call trace, and the scripted failure of a call.
void note_call(const std::string& line);
int scripted_failure(const char* call);

// Forgets every script, failure, record and count (not the live-instance count).
void reset();
// The named call (e.g. "wIvwFeaAudioWrite", "wDecProcessFrame", "wIvwVadInitialize") returns code
// on its (skip+1)-th call from now, count times.
void fail(const std::string& call, int code, int skip = 0, int count = 1);
// The call trace: one line per module call ("fea_write 320", "dec_frame 3", "poll 1", ...).
void record(bool on);
std::vector<std::string> trace();
void clear_trace();

// The decoder raises a result of type after its frame-th decoded frame (counted from its start or
// a full reset); the text may hold one %d, replaced by offset + start.
void dec_result(int type, int frame, int start, const std::string& text);
// The same after every period-th frame.
void dec_result_every(int type, int period, int start, const std::string& text);
// The decoder's final state text (wDecGetResult); empty makes it fail.
void dec_state(const std::string& text);
// The lists the decoders were started with, one per start.
std::vector<std::vector<ListEntry>> dec_starts();
std::vector<std::vector<ListEntry>> vpr_starts();
std::vector<ListEntry> fea_starts();

// Steps the VAD reads report, in order; once they run out a read reports state 0.
void vad_steps(const std::vector<VadStep>& steps);
// The voiceprint model type text ("wvpr_param_nIvectorType"), the vector and the result text.
void vpr_type(const std::string& text);
void vpr_vector(const std::vector<float>& vec);
void vpr_result(const std::string& text);

// Module instances made and not yet destroyed, of every double.
int live_instances();
// Calls of the module-wide initialise functions not yet matched by an uninitialise.
int live_modules();

}  // namespace ivw_doubles

#endif
