// A scripted test double of the array engine's flat interface (ivCAE.h), for tests and for the
// test build of the daemon only. It passes microphones 0-3 through as beams 0-2 and the main
// channel, answers beam status and wake-up angles from a script, and reports calls that overlap on
// one handle. The daemon under test reads its script from the file named by CORVANE_TEST_CAE_SCRIPT.
#ifndef CORVANE_APP_TESTS_CAE_DOUBLE_H
#define CORVANE_APP_TESTS_CAE_DOUBLE_H

#include "ivCAE.h"

#include <cstdint>
#include <string>
#include <vector>

#define CAE_DOUBLE_SCRIPT_ENV "CORVANE_TEST_CAE_SCRIPT"
// Printed (and counted) when two calls on one handle overlap.
#define CAE_DOUBLE_OVERLAP_LINE "[DOUBLE] overlapping calls on one array engine handle"

namespace cae_double {

// Script lines (one command a line, '#' starts a comment):
//   create_fail <nth create> <status>
//   status <from frame> <physical 0> <power 0> <physical 1> <power 1> <physical 2> <power 2> [<loudest>]
//     beam status answered from that frame on (frames counted by the beam-0 queries of a handle);
//     the loudest fixed beam is the loudest output beam's unless given
//   angle <degrees>          answers of CAEGetAngleByWakeUP and CAEGetWakeUpDirection in order; the
//                            last one repeats
//   history <azimuth>:<confidence>x<hops> ...
//     the direction history (hops oldest first, the last run ending with the newest; hops before
//     the first run hold nothing): CAEGetWakeUpDirection then answers with the array engine's own
//     search on it instead of the angle lines
//   stall_step1 <nth call>   that step-1 call waits until ReleaseStall()
//   echo <first> <last>      step-1 calls first..last (from 1) say that the echo canceller ran (the
//                            loudspeaker played); the others that it did not
void LoadScript(const std::string& text);
// Forgets the script and the records (handles stay valid).
void Reset();
void ReleaseStall();

struct DoaRequest {
    int nLenWakeUp;
    int nLenKickOff;
    int nChiefBeam;
};

// The chief beams set, in order, as "<handle number>:<value>" (handles numbered from 1 as created).
std::vector<std::string> ChiefBeamCalls();
std::vector<DoaRequest> AngleRequests();
int Step1Calls();
// Waits until step 1 has been entered n times; false after timeoutMs.
bool WaitStep1Calls(int n, int timeoutMs);
int Step2Calls();
// Calls seen overlapping on one handle.
int Overlaps();
// The 16-bit value a float sample becomes (rounded half away from zero, saturated).
int16_t ToPcm(float v);

}  // namespace cae_double

#endif
