// The answers the stand-in speech-client library gives, read from the script that
// CORVANE_RZT_SCRIPT names. The format is described in rzt_sim.cpp.
#pragma once

#include <string>
#include <vector>

namespace rztsim {

// How a session answers once its audio has ended (or its end point was heard).
enum class Answer { Result, Empty, Error, Silent };

struct SessionScript {
    int beginCode = 0;     // QISRSessionBegin's error code; non-zero: no session id
    int registerCode = 0;  // QISRRegisterNotify's result
    int writeCode = 0;     // QISRAudioWrite's result
    int endCode = 0;       // QISRSessionEnd's result; non-zero leaves the session open
    long eosBytes = -1;    // end-point status 3 (and the answer) once this many bytes were written; -1 never
    int resultStatus = 5;  // the result callback's result status
    Answer answer = Answer::Silent;
    int errorCode = 0;  // Answer::Error
    std::string text;   // Answer::Result: the result text; Answer::Error: the detail (may be empty)
};

struct CompletionScript {
    int returnCode = 0;     // the call's own result
    bool callsBack = true;  // false: the completion callback never comes
    int callbackCode = 0;
    bool hasInfo = false;  // false: the default info (see rzt_sim.cpp)
    std::string info;
};

struct Script {
    int loginCode = 0;
    CompletionScript build;
    CompletionScript lexicon;
    std::vector<SessionScript> sessions;  // one per QISRSessionBegin; the last repeats; none: silent
    std::vector<std::string> problems;    // lines that could not be read, with their numbers
};

Script parseScript(const std::string& text);

}  // namespace rztsim
