/* Stand-in librzt.so for tests and the demo: the outside speech-client library's login, grammar,
 * lexicon, recognition and wake calls, answering from a script instead of recognising anything. Never
 * installed, never linked into a product (the SDK loads "librzt.so" by name; LD_LIBRARY_PATH=
 * <build>/sim/speechclient makes it find this one).
 *
 * CORVANE_RZT_SCRIPT names the script, read again whenever its text changes (which also starts the
 * session count afresh). One directive a line; blank lines and lines starting with '#' are skipped:
 *   login <code>                      KTWLogin's result (0 without the line).
 *   build <return> [<code>|none] [<info>]
 *                                     QISRBuildGrammar's result; when it is 0, the completion callback
 *                                     follows with <code> (default 0; none: never) and <info> (default:
 *                                     the name between "!grammar " and the next ';' of the content when
 *                                     <code> is 0, no info otherwise).
 *   lexicon <return> [<code>|none] [<info>]
 *                                     QISRUpdateLexicon, the same way (default info: none).
 *   session [begin=<c>] [register=<c>] [write=<c>] [end=<c>] [eos=<bytes>] [status=<n>] <answer>
 *                                     the n-th line answers the n-th QISRSessionBegin; later sessions
 *                                     repeat the last line; without any line sessions never answer.
 *                                     begin: QISRSessionBegin's error code (non-zero: no session);
 *                                     register/write/end: those calls' results (end non-zero leaves the
 *                                     session open); eos: after that many bytes QISRAudioWrite reports
 *                                     end-point status 3 and the answer comes, without waiting for the
 *                                     last write; status: the result callback's result status (5).
 *     <answer>: result=<text to the end of the line>   the result callback with that text (JSON or XML)
 *               empty                                  the result callback with no text, length 0
 *               error=<code> [<detail>]                the error callback (20005 and 23008: no match)
 *               silent                                 nothing, ever
 *   ivw [begin=<c>] [register=<c>] [write=<c>] [inline] [tone=<hz>]
 *                                     every wake session: begin/register/write as for session lines;
 *                                     inline: reports come from inside QIVWAudioWrite instead of the
 *                                     library's thread; tone: a burst of that tone is a wake word, found
 *                                     by a single-bin detector on each 960-byte chunk (30 ms at 16 kHz),
 *                                     reported once a chunk without it follows as {"bos":ms,"eos":ms}
 *                                     (first and last tone chunk, from the session's first byte).
 *   wake at=<bytes> result=<text to the end of the line>
 *   wake at=<bytes> error=<code>      a report of every wake session once it has taken that many bytes:
 *                                     message 1 with the text, or message 2 with the code as param1.
 *   A session with no callbacks registered is polled: QISRAudioWrite sets the recognition status to
 *   0 once the answer is due (2 before), and QISRGetResult hands out the result text once with the
 *   line's status (5), then nothing with status 5; an empty answer gives nothing with status 5, an
 *   error answer its code, a silent one nothing with status 2 for ever.
 *   Other directives are skipped (they belong to calls this library does not answer yet); lines that
 *   cannot be read are reported in the journal.
 * The answer comes on the library's own thread, after the call that caused it has returned; nothing
 * of a session comes once QISRSessionEnd has ended it.
 *
 * CORVANE_RZT_JOURNAL names a file to which every call appends one line (a call's parameters and
 * contents exactly as given, line breaks written as \n); "misuse: ..." for calls a caller must never
 * make: on an unknown or ended session, two calls on one session at once; "refused: ..." for audio
 * after the last write, which the library refuses with an error code.
 *
 * rztsim_set_inline_gate (tests only, found with dlsym) names a function called before each inline wake
 * report, outside the library's lock, so a test can hold the writer there.
 *
 * Built a second time with RZT_SIM_WITHOUT_IVW_NOTIFY, into a folder of its own: a library that lacks
 * QIVWRegisterNotify, as an incomplete installation would. */
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rzt_sim_script.h"
#include "rzt_speech_client.h"

#define RZT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Error code for a session id the library does not know (or has ended).
constexpr int kInvalidHandle = 10108;
constexpr int kInvalidParam = 10106;

struct Session {
    std::string id;  // its c_str() is what callers hold; never freed (a caller may keep a stale id)
    rztsim::SessionScript script;
    bool ended = false;
    bool lastWritten = false;
    bool answered = false;
    bool fetched = false;  // a polled result has been handed out
    int busy = 0;          // calls inside the library on this session right now
    long bytes = 0;
    qisr_result_ntf_handler onResult = nullptr;
    qisr_status_ntf_handler onStatus = nullptr;
    qisr_error_ntf_handler onError = nullptr;
    void* userData = nullptr;
};

struct WakeSession {
    std::string id;  // never freed, as for recognition sessions
    rztsim::WakeScript script;
    bool ended = false;
    int busy = 0;
    long bytes = 0;        // taken since the session began
    size_t nextEvent = 0;  // first scripted report not yet made
    std::string pending;   // bytes short of a 960-byte chunk, for the tone detector
    long toneStart = -1;   // byte offset of the burst's first tone chunk; -1 none
    long toneEnd = 0;
    ivw_ntf_handler onMessage = nullptr;
    void* userData = nullptr;
};

// Everything of the library, made once and never destroyed: the callback thread may outlive main's
// static destructors.
struct State {
    std::mutex lock;  // guards every member below
    std::string scriptText;
    bool scriptRead = false;
    rztsim::Script script;
    size_t sessionsBegun = 0;      // since the script's text last changed
    std::deque<Session> sessions;  // stable addresses: ids stay valid
    std::deque<WakeSession> wakeSessions;
    std::deque<std::function<void()>> jobs;
    std::condition_variable jobsReady;
    bool workerStarted = false;
    void (*inlineGate)(void) = nullptr;
};

State& state() {
    static State* s = new State();
    return *s;
}

std::string escape(const char* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

std::string show(const char* text) { return text == nullptr ? std::string("(null)") : escape(text, strlen(text)); }

// Caller holds state().lock (the journal is written in call order).
void journal(const std::string& line) {
    const char* path = getenv("CORVANE_RZT_JOURNAL");
    if (path == nullptr || *path == '\0') return;
    FILE* f = fopen(path, "a");
    if (f == nullptr) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

// Caller holds state().lock: re-reads the script when its text changed.
const rztsim::Script& script() {
    State& s = state();
    const char* path = getenv("CORVANE_RZT_SCRIPT");
    std::string text;
    if (path != nullptr && *path != '\0') {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        text = content.str();
    }
    if (!s.scriptRead || text != s.scriptText) {
        s.scriptRead = true;
        s.scriptText = text;
        s.script = rztsim::parseScript(text);
        s.sessionsBegun = 0;
        for (const std::string& problem : s.script.problems) journal("script: cannot read " + problem);
    }
    return s.script;
}

void worker() {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.lock);
    for (;;) {
        s.jobsReady.wait(lock, [&] { return !s.jobs.empty(); });
        std::function<void()> job = std::move(s.jobs.front());
        s.jobs.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
}

// Caller holds state().lock.
void post(std::function<void()> job) {
    State& s = state();
    if (!s.workerStarted) {
        std::thread(worker).detach();
        s.workerStarted = true;
    }
    s.jobs.push_back(std::move(job));
    s.jobsReady.notify_one();
}

// Caller holds state().lock. The session of that id, or null (journalled as misuse).
Session* find(const char* id, const char* call) {
    if (id != nullptr) {
        for (Session& session : state().sessions) {
            if (session.id.c_str() == id || session.id == id) {
                if (session.ended) break;
                return &session;
            }
        }
    }
    journal(std::string("misuse: ") + call + " on unknown or ended session " + show(id));
    return nullptr;
}

// One call on a session under way. The state lock is let go for a moment inside, so that a second
// call on the session made at the same time by another thread is seen (misuse: the caller must
// serialise its calls on one session). Made and destroyed with the lock held.
struct BusyScope {
    BusyScope(std::unique_lock<std::mutex>& lock, Session* session, const char* call) : mSession(session) {
        if (mSession->busy++ > 0) journal(std::string("misuse: ") + call + " while another call on " + mSession->id);
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
    ~BusyScope() { --mSession->busy; }
    Session* mSession;
};

// Caller holds state().lock; the answer is delivered later, on the worker, unless the session has
// ended by then.
void answer(Session* session) {
    if (session->answered) return;
    session->answered = true;
    Session* target = session;
    post([target] {
        State& s = state();
        std::unique_lock<std::mutex> lock(s.lock);
        if (target->ended) return;
        const rztsim::SessionScript script = target->script;
        std::string id = target->id;
        const char* idText = target->id.c_str();
        qisr_result_ntf_handler onResult = target->onResult;
        qisr_status_ntf_handler onStatus = target->onStatus;
        qisr_error_ntf_handler onError = target->onError;
        void* user = target->userData;
        bool endPoint = script.eosBytes >= 0 && target->bytes >= script.eosBytes;
        switch (script.answer) {
        case rztsim::Answer::Result:
            journal("answer " + id + " result " + escape(script.text.data(), script.text.size()));
            break;
        case rztsim::Answer::Empty: journal("answer " + id + " empty"); break;
        case rztsim::Answer::Error: journal("answer " + id + " error " + std::to_string(script.errorCode)); break;
        case rztsim::Answer::Silent: return;
        }
        lock.unlock();
        if (endPoint && onStatus != nullptr) onStatus(idText, 0, RZT_EP_AFTER_SPEECH, 0, nullptr, user);
        switch (script.answer) {
        case rztsim::Answer::Result:
            if (onResult != nullptr)
                onResult(idText, script.text.c_str(), static_cast<int>(script.text.size()), script.resultStatus, user);
            break;
        case rztsim::Answer::Empty:
            if (onResult != nullptr) onResult(idText, nullptr, 0, script.resultStatus, user);
            break;
        case rztsim::Answer::Error:
            if (onError != nullptr)
                onError(idText, script.errorCode, script.text.empty() ? nullptr : script.text.c_str(), user);
            break;
        case rztsim::Answer::Silent: break;
        }
    });
}

// The name that "!grammar NAME;" declares in a BNF text, or empty.
std::string grammarName(const std::string& content) {
    static const char kDeclaration[] = "!grammar ";
    size_t start = content.find(kDeclaration);
    if (start == std::string::npos) return std::string();
    start += sizeof(kDeclaration) - 1;
    size_t end = content.find(';', start);
    std::string name = content.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t first = name.find_first_not_of(" \t\r\n");
    size_t last = name.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
}

template <typename Callback>
int complete(const char* call, const rztsim::CompletionScript& c, Callback callback, void* userData,
             const std::string& defaultInfo) {
    if (c.returnCode != 0 || !c.callsBack || callback == nullptr) return c.returnCode;
    int code = c.callbackCode;
    bool hasInfo = c.hasInfo || (code == 0 && !defaultInfo.empty());
    std::string info = c.hasInfo ? c.info : defaultInfo;
    std::string name = call;
    post([=] {
        {
            std::lock_guard<std::mutex> lock(state().lock);
            journal("answer " + name + " " + std::to_string(code) + " " + (hasInfo ? info : std::string("(null)")));
        }
        callback(code, hasInfo ? info.c_str() : nullptr, userData);
    });
    return 0;
}

constexpr size_t kToneChunkBytes = 960;
constexpr int kToneSampleRate = 16000;
constexpr long kBytesPerMs = 32;

// Whether one 960-byte chunk is mostly the tone: the Goertzel power of its bin against the chunk's
// energy (1 for a pure tone, about 2/N for white noise), and not near silence.
bool chunkIsTone(const char* bytes, int toneHz) {
    const size_t n = kToneChunkBytes / 2;
    const double w = 2.0 * M_PI * toneHz / kToneSampleRate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = 0; i < n; ++i) {
        int16_t sample;
        memcpy(&sample, bytes + 2 * i, 2);
        const double x = sample;
        energy += x * x;
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    const double rms = std::sqrt(energy / n);
    return rms > 100.0 && power * 2.0 / (n * energy) > 0.5;
}

struct WakeReport {
    bool error;
    int code;
    std::string text;
};

// Caller holds state().lock: the reports the session's audio so far has earned.
void wakeReports(WakeSession* session, const char* data, unsigned int length, std::vector<WakeReport>* out) {
    const long before = session->bytes;
    session->bytes += length;
    const std::vector<rztsim::WakeEvent>& events = session->script.events;
    while (session->nextEvent < events.size() && events[session->nextEvent].atBytes <= session->bytes) {
        const rztsim::WakeEvent& e = events[session->nextEvent++];
        out->push_back(WakeReport{e.error, e.code, e.text});
    }
    if (session->script.toneHz <= 0) return;
    session->pending.append(data, length);
    long chunkStart = before - static_cast<long>(session->pending.size() - length);
    size_t used = 0;
    while (session->pending.size() - used >= kToneChunkBytes) {
        const bool tone = chunkIsTone(session->pending.data() + used, session->script.toneHz);
        const long chunkEnd = chunkStart + static_cast<long>(kToneChunkBytes);
        if (tone) {
            if (session->toneStart < 0) session->toneStart = chunkStart;
            session->toneEnd = chunkEnd;
        } else if (session->toneStart >= 0) {
            out->push_back(WakeReport{false, 0,
                                      "{\"bos\":" + std::to_string(session->toneStart / kBytesPerMs) +
                                          ",\"eos\":" + std::to_string(session->toneEnd / kBytesPerMs) + "}"});
            session->toneStart = -1;
        }
        chunkStart = chunkEnd;
        used += kToneChunkBytes;
    }
    session->pending.erase(0, used);
}

// Caller holds state().lock. The wake session of that id, or null (journalled as misuse).
WakeSession* findWake(const char* id, const char* call) {
    if (id != nullptr) {
        for (WakeSession& session : state().wakeSessions) {
            if (session.id.c_str() == id || session.id == id) {
                if (session.ended) break;
                return &session;
            }
        }
    }
    journal(std::string("misuse: ") + call + " on unknown or ended session " + show(id));
    return nullptr;
}

// Caller holds state().lock (held again on return): each report, journalled, then handed to the
// session's callback unless the session has ended meanwhile.
void deliverWake(std::unique_lock<std::mutex>& lock, WakeSession* session, const WakeReport& report,
                 bool inlineReport) {
    if (session->ended) return;
    journal("answer " + session->id +
            (report.error ? " error " + std::to_string(report.code) : " wakeup " + report.text));
    ivw_ntf_handler callback = session->onMessage;
    void* user = session->userData;
    std::string id = session->id;
    const char* idText = session->id.c_str();
    if (callback == nullptr) return;
    void (*gate)(void) = inlineReport ? state().inlineGate : nullptr;
    lock.unlock();
    if (gate != nullptr) gate();
    if (report.error) {
        callback(idText, RZT_IVW_MSG_ERROR, report.code, 0, nullptr, user);
    } else {
        callback(idText, RZT_IVW_MSG_WAKEUP, 0, 0, report.text.c_str(), user);
    }
    lock.lock();
}

}  // namespace

RZT_EXPORT int KTWLogin(const char* user, const char* password, const char* params) {
    std::lock_guard<std::mutex> lock(state().lock);
    int code = script().loginCode;
    // Only whether a password came: the journal is no place for secrets.
    journal("KTWLogin user=" + show(user) + " password=" + (password == nullptr ? "(null)" : "(given)") +
            " params=" + show(params) + " -> " + std::to_string(code));
    return code;
}

RZT_EXPORT int KTWLogout(void) {
    std::lock_guard<std::mutex> lock(state().lock);
    journal("KTWLogout");
    return 0;
}

RZT_EXPORT const char* QISRSessionBegin(const char* grammarList, const char* params, int* errorCode) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    const rztsim::Script& sc = script();
    rztsim::SessionScript session;
    if (!sc.sessions.empty()) session = sc.sessions[std::min(s.sessionsBegun, sc.sessions.size() - 1)];
    ++s.sessionsBegun;
    std::string line = "QISRSessionBegin grammar=" + show(grammarList) + " params=" + show(params);
    if (errorCode == nullptr) {
        journal(line + " -> misuse: no error code pointer");
        return nullptr;
    }
    if (session.beginCode != 0) {
        journal(line + " -> " + std::to_string(session.beginCode));
        *errorCode = session.beginCode;
        return nullptr;
    }
    s.sessions.emplace_back();
    Session& created = s.sessions.back();
    created.id = "sim-isr-" + std::to_string(s.sessions.size());
    created.script = session;
    journal(line + " -> " + created.id);
    *errorCode = 0;
    return created.id.c_str();
}

RZT_EXPORT int QISRRegisterNotify(const char* sessionID, qisr_result_ntf_handler rsltCb,
                                  qisr_status_ntf_handler statusCb, qisr_error_ntf_handler errCb, void* userData) {
    std::unique_lock<std::mutex> lock(state().lock);
    Session* session = find(sessionID, "QISRRegisterNotify");
    if (session == nullptr) return kInvalidHandle;
    int code = session->script.registerCode;
    journal("QISRRegisterNotify " + session->id + " -> " + std::to_string(code));
    if (code != 0) return code;
    session->onResult = rsltCb;
    session->onStatus = statusCb;
    session->onError = errCb;
    session->userData = userData;
    return 0;
}

RZT_EXPORT int QISRAudioWrite(const char* sessionID, const void* waveData, unsigned int waveLen, int audioStatus,
                              int* epStatus, int* recogStatus) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.lock);
    Session* session = find(sessionID, "QISRAudioWrite");
    if (session == nullptr) return kInvalidHandle;
    BusyScope busy(lock, session, "QISRAudioWrite");
    if (session->ended) {
        journal("misuse: QISRAudioWrite on " + session->id + " ended meanwhile");
        return kInvalidHandle;
    }
    journal("QISRAudioWrite " + session->id + " " + std::to_string(waveLen) + " " + std::to_string(audioStatus));
    if (epStatus == nullptr || recogStatus == nullptr || (waveData == nullptr && waveLen > 0)) {
        journal("misuse: QISRAudioWrite without its status pointers or bytes");
        return kInvalidParam;
    }
    if (session->lastWritten) {
        // Refused as a real library would; a caller may race its own end of audio against the end of a
        // session the library finished early.
        journal("refused: QISRAudioWrite after the last audio of " + session->id);
        return kInvalidParam;
    }
    if (session->script.writeCode != 0) return session->script.writeCode;
    session->bytes += waveLen;
    if (audioStatus == RZT_AUDIO_SAMPLE_LAST) session->lastWritten = true;
    bool endPoint = session->script.eosBytes >= 0 && session->bytes >= session->script.eosBytes;
    *epStatus = endPoint ? RZT_EP_AFTER_SPEECH : 0;
    if (endPoint || session->lastWritten) answer(session);
    *recogStatus = session->answered ? RZT_REC_STATUS_SUCCESS : RZT_REC_STATUS_INCOMPLETE;
    return 0;
}

RZT_EXPORT const char* QISRGetResult(const char* sessionID, int* rsltStatus, int waitTime, int* errorCode) {
    std::unique_lock<std::mutex> lock(state().lock);
    Session* session = find(sessionID, "QISRGetResult");
    if (session == nullptr) {
        if (errorCode != nullptr) *errorCode = kInvalidHandle;
        return nullptr;
    }
    BusyScope busy(lock, session, "QISRGetResult");
    if (rsltStatus == nullptr || errorCode == nullptr) {
        journal("misuse: QISRGetResult without its status pointers");
        return nullptr;
    }
    *errorCode = 0;
    *rsltStatus = RZT_REC_STATUS_INCOMPLETE;
    const char* text = nullptr;
    if (session->answered) {
        switch (session->script.answer) {
        case rztsim::Answer::Result:
            *rsltStatus = session->fetched ? RZT_REC_STATUS_COMPLETE : session->script.resultStatus;
            if (!session->fetched) text = session->script.text.c_str();
            session->fetched = true;
            break;
        case rztsim::Answer::Empty: *rsltStatus = RZT_REC_STATUS_COMPLETE; break;
        case rztsim::Answer::Error: *errorCode = session->script.errorCode; break;
        case rztsim::Answer::Silent: break;
        }
    }
    journal("QISRGetResult " + session->id + " wait=" + std::to_string(waitTime) + " -> status " +
            std::to_string(*rsltStatus) + " error " + std::to_string(*errorCode) +
            (text != nullptr ? " text " + escape(text, strlen(text)) : std::string(" (null)")));
    return text;
}

RZT_EXPORT int QISRSessionEnd(const char* sessionID, const char* hints) {
    std::unique_lock<std::mutex> lock(state().lock);
    Session* session = find(sessionID, "QISRSessionEnd");
    if (session == nullptr) return kInvalidHandle;
    BusyScope busy(lock, session, "QISRSessionEnd");
    if (session->ended) {
        journal("misuse: QISRSessionEnd on " + session->id + " ended meanwhile");
        return kInvalidHandle;
    }
    int code = session->script.endCode;
    journal("QISRSessionEnd " + session->id + " hints=" + show(hints) + " -> " + std::to_string(code));
    if (code == 0) session->ended = true;
    return code;
}

RZT_EXPORT int QISRBuildGrammar(const char* grammarType, const char* grammarContent, unsigned int grammarLength,
                                const char* params, GrammarCallBack callback, void* userData) {
    std::lock_guard<std::mutex> lock(state().lock);
    const rztsim::Script& sc = script();
    std::string content = grammarContent == nullptr ? std::string() : std::string(grammarContent, grammarLength);
    journal("QISRBuildGrammar type=" + show(grammarType) + " params=" + show(params) +
            " content=" + escape(content.data(), content.size()) + " -> " + std::to_string(sc.build.returnCode));
    if (grammarContent == nullptr || grammarLength == 0) return kInvalidParam;
    return complete("grammar", sc.build, callback, userData, grammarName(content));
}

RZT_EXPORT int QISRUpdateLexicon(const char* lexiconName, const char* lexiconContent, unsigned int lexiconLength,
                                 const char* params, LexiconCallBack callback, void* userData) {
    std::lock_guard<std::mutex> lock(state().lock);
    const rztsim::Script& sc = script();
    std::string content = lexiconContent == nullptr ? std::string() : std::string(lexiconContent, lexiconLength);
    journal("QISRUpdateLexicon name=" + show(lexiconName) + " params=" + show(params) +
            " content=" + escape(content.data(), content.size()) + " -> " + std::to_string(sc.lexicon.returnCode));
    if (lexiconName == nullptr || lexiconContent == nullptr) return kInvalidParam;
    return complete("lexicon", sc.lexicon, callback, userData, std::string());
}

RZT_EXPORT const char* QIVWSessionBegin(const char* grammarList, const char* params, int* errorCode) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.lock);
    const rztsim::WakeScript& wake = script().wake;
    std::string line = "QIVWSessionBegin grammar=" + show(grammarList) + " params=" + show(params);
    if (errorCode == nullptr) {
        journal(line + " -> misuse: no error code pointer");
        return nullptr;
    }
    if (wake.beginCode != 0) {
        journal(line + " -> " + std::to_string(wake.beginCode));
        *errorCode = wake.beginCode;
        return nullptr;
    }
    s.wakeSessions.emplace_back();
    WakeSession& created = s.wakeSessions.back();
    created.id = "sim-ivw-" + std::to_string(s.wakeSessions.size());
    created.script = wake;
    journal(line + " -> " + created.id);
    *errorCode = 0;
    return created.id.c_str();
}

#ifndef RZT_SIM_WITHOUT_IVW_NOTIFY
RZT_EXPORT int QIVWRegisterNotify(const char* sessionID, ivw_ntf_handler msgProcCb, void* userData) {
    std::lock_guard<std::mutex> lock(state().lock);
    WakeSession* session = findWake(sessionID, "QIVWRegisterNotify");
    if (session == nullptr) return kInvalidHandle;
    int code = session->script.registerCode;
    journal("QIVWRegisterNotify " + session->id + " -> " + std::to_string(code));
    if (code != 0) return code;
    session->onMessage = msgProcCb;
    session->userData = userData;
    return 0;
}
#endif

RZT_EXPORT int QIVWAudioWrite(const char* sessionID, const void* audioData, unsigned int audioLen, int audioStatus) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.lock);
    WakeSession* session = findWake(sessionID, "QIVWAudioWrite");
    if (session == nullptr) return kInvalidHandle;
    if (session->busy++ > 0) journal("misuse: QIVWAudioWrite while another call on " + session->id);
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
    struct Done {
        WakeSession* session;
        ~Done() { --session->busy; }
    } done{session};
    if (session->ended) {
        journal("misuse: QIVWAudioWrite on " + session->id + " ended meanwhile");
        return kInvalidHandle;
    }
    journal("QIVWAudioWrite " + session->id + " " + std::to_string(audioLen) + " " + std::to_string(audioStatus));
    if (audioData == nullptr && audioLen > 0) {
        journal("misuse: QIVWAudioWrite without its bytes");
        return kInvalidParam;
    }
    if (session->script.writeCode != 0) return session->script.writeCode;
    std::vector<WakeReport> reports;
    wakeReports(session, static_cast<const char*>(audioData), audioLen, &reports);
    for (const WakeReport& report : reports) {
        if (session->script.inlineCalls) {
            deliverWake(lock, session, report, true);
        } else {
            WakeSession* target = session;
            post([target, report] {
                std::unique_lock<std::mutex> jobLock(state().lock);
                deliverWake(jobLock, target, report, false);
            });
        }
    }
    return 0;
}

RZT_EXPORT int QIVWSessionEnd(const char* sessionID, const char* hints) {
    std::unique_lock<std::mutex> lock(state().lock);
    WakeSession* session = findWake(sessionID, "QIVWSessionEnd");
    if (session == nullptr) return kInvalidHandle;
    if (session->busy > 0) journal("misuse: QIVWSessionEnd while another call on " + session->id);
    journal("QIVWSessionEnd " + session->id + " hints=" + show(hints));
    session->ended = true;
    return 0;
}

RZT_EXPORT void rztsim_set_inline_gate(void (*gate)(void)) {
    std::lock_guard<std::mutex> lock(state().lock);
    state().inlineGate = gate;
}
