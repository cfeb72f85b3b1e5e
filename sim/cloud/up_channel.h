// Stand-in for the service's up channel "/xelu/v2.1/upload.do" in tests: every frame is opened as the
// service would (envelope, AES under the stream key, inflation, the data message), recorded, and
// acknowledged with an upload response for its frame id, sealed under the same key. Frames that do not
// open are counted and get no answer. A script makes it misbehave as the service may: acknowledgement
// faults (dropped, late, error codes), results per stream (recognition and understanding with their
// sub, rstid, lrst and wpgs; synthesis frames in or out of order, Speex audio from speex_synthesis.h;
// sync results), missing results, duplicated results, peer close (early, repeated), silence and raw
// frames (unreadable, flags 0). Never linked into a product.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "XELUDataMsg.pb.h"

namespace cloudsim {

// One result frame the service sends for a stream once the stream's end frame has arrived.
struct ScriptedResult {
    int msgType = 2;          // 2 result, 5 sync result
    std::string sub = "iat";  // "iat", "nlp", "tts", ...
    int rstid = 1;
    int frameId = 1;          // of the result frame (synthesis audio is ordered by it)
    int status = 2;           // data status of the result frame: 2 end, 3 begin and end, 1 continue
    bool lrst = true;         // the last result of the sub
    std::string wpgs;         // "wpgs" argument when not empty
    std::string cmd = "iat";  // subs the stream expects, "-" joined
    std::string content;      // JSON text, or opaque bytes (synthesis audio)
    std::string contentArgs;  // JSON text under the content's "args" (synthesis: "dte", "dts"), none when empty
    int retCode = 0;
    std::string sid = "sid1";
    int copies = 1;  // the service sends the same result frame this many times
};

// What to answer to one opened frame's acknowledgement.
struct AckAnswer {
    bool send = true;
    int code = 0;
    int delayMs = 0;  // before answering (the link reads nothing meanwhile)
};

struct UpScript {
    // Per opened data message (with its 1-based arrival number); default: acknowledge with 0 at once.
    std::function<AckAnswer(const XELUDataMsg::XELUCSMsg&, std::size_t arrival)> ack;
    // Results by stream id, sent after the stream's end frame (and its acknowledgement). Streams not
    // listed get no result.
    std::map<std::string, std::vector<ScriptedResult>> results;
    // Results for every stream whose id starts with a key here and that results does not list.
    std::map<std::string, std::vector<ScriptedResult>> resultsByPrefix;
    // Close the link (TLS close notification) when the closeAfter-th data message of a link arrives
    // (0: never); that message is lost with the link (not recorded, not answered). closeLinks: how many
    // links are closed that way; later links are served.
    std::size_t closeAfter = 0;
    std::size_t closeLinks = 1;
    // The close sends a WebSocket close frame first (a clean close by the service).
    bool closeFrame = false;
    // The close drops the TCP link without a close notification (a link broken on the way).
    bool closeDrop = false;
    // Sent as they stand before the answer to the first data message (bad input).
    std::vector<std::string> rawFrames;
    // Answer nothing at all.
    bool silent = false;
};

class UpChannel {
public:
    static constexpr const char* PATH = "/xelu/v2.1/upload.do";

    // The frame handler for ServerOptions::frameHandler; this object must outlive the server.
    std::function<std::vector<std::string>(const std::string&, const std::string&)> handler();
    void setScript(const UpScript& script);

    // Waits until count data messages have been opened.
    bool waitMessages(std::size_t count, int timeoutMs);
    std::vector<XELUDataMsg::XELUCSMsg> messages();
    std::size_t badFrames();
    // Data messages lost with a link closed by closeAfter, and a wait for count of them.
    std::size_t cutFrames();
    std::vector<XELUDataMsg::XELUCSMsg> cutMessages();
    bool waitCut(std::size_t count, int timeoutMs);

    // The frame of one scripted result, sealed under keyIndex (also for tests that feed a link).
    static std::string resultFrame(const ScriptedResult& result, const std::string& streamId, int keyIndex);
    // An acknowledgement of frameId with code, sealed under keyIndex.
    static std::string ackFrame(const XELUDataMsg::XELUCSMsg& message, int frameId, int code, int keyIndex);

private:
    std::vector<std::string> answer(const std::string& path, const std::string& payload);

    std::mutex mMutex;
    std::condition_variable mChanged;               // under mMutex, on every frame
    std::vector<XELUDataMsg::XELUCSMsg> mMessages;  // guarded by mMutex
    std::size_t mBadFrames = 0;                     // guarded by mMutex
    std::size_t mCutFrames = 0;                     // guarded by mMutex
    std::vector<XELUDataMsg::XELUCSMsg> mCut;       // guarded by mMutex: the data messages lost so
    UpScript mScript;                               // guarded by mMutex
    std::size_t mClosedLinks = 0;                   // guarded by mMutex: links closed by closeAfter
    std::size_t mOnLink = 0;                        // guarded by mMutex: data messages since the last close
};

}  // namespace cloudsim
