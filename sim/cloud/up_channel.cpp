/*
 * Scripted answering side of an upload channel: it turns one received payload into the list of
 * frames to send back. The server calls the function from handler(), which leads to answer(); that
 * opens the payload, records the message under mMutex, then builds acknowledgement and result
 * frames with the mutex released. Test threads share the recorded lists and counters through the
 * waiting and copying methods. Call setScript() before traffic starts, since arrival numbers run
 * on when the script is replaced.
 */
#include "up_channel.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "tls_server.h"
#include "wire_codec.h"

namespace cloudsim {

std::function<std::vector<std::string>(const std::string&, const std::string&)> UpChannel::handler() {
    return [this](const std::string& path, const std::string& payload) { return answer(path, payload); };
}

// Restarts the link-closing counts but keeps the recorded messages, so a later script does not see
// arrival 1 again.
void UpChannel::setScript(const UpScript& script) {
    std::lock_guard<std::mutex> lock(mMutex);
    mScript = script;
    mClosedLinks = 0;
    mOnLink = 0;
}

std::string UpChannel::ackFrame(const XELUDataMsg::XELUCSMsg& message, int frameId, int code, int keyIndex) {
    XELUDataMsg::XELUCSMsg ack;
    ack.set_mmsgtype(XELUDataMsg::CS_MSG_UPLOAD_RESPONSE);
    *ack.mutable_mmetadata() = message.mmetadata();
    ack.mutable_muploadresponse()->set_mretcode(code);
    ack.mutable_muploadresponse()->set_mdescripion(code == 0 ? "ok" : "error " + std::to_string(code));
    ack.mutable_muploadresponse()->set_mframeid(frameId);
    (*ack.mutable_muploadresponse()->mutable_muploadparams())["stmid"] =
        message.muploadrequest().mdata().mstreaminfo().mstreamid();
    return wire::seal(ack, keyIndex);
}

std::string UpChannel::resultFrame(const ScriptedResult& r, const std::string& streamId, int keyIndex) {
    wire::Result result;
    result.streamId = streamId;
    result.frameId = r.frameId;
    result.status = r.status;
    result.content = r.content;
    result.contentArgs = r.contentArgs;
    result.retCode = r.retCode;
    std::string args = "{\"sub\":\"" + r.sub + "\",\"rstid\":\"" + std::to_string(r.rstid) + "\",\"lrst\":\"" +
                       (r.lrst ? "1" : "0") + "\",\"cmd\":\"" + r.cmd + "\"";
    // The argument is left out altogether when empty, not sent as an empty string.
    if (!r.wpgs.empty()) {
        args += ",\"wpgs\":\"" + r.wpgs + "\"";
    }
    result.args = args + "}";
    XELUDataMsg::XELUCSMsg message = wire::resultMessage(result);
    message.mutable_mmetadata()->set_msessionid(r.sid);
    if (r.msgType == 5) {
        message.set_mmsgtype(XELUDataMsg::CS_MSG_DOWNLOAD_SYNC_RESULT);
    }
    return wire::seal(message, keyIndex);
}

std::vector<std::string> UpChannel::answer(const std::string& path, const std::string& payload) {
    const wire::Opened opened = path == PATH ? wire::open(payload) : wire::Opened();
    std::unique_lock<std::mutex> lock(mMutex);
    // Notifying before the changes below is enough: a woken waiter needs mMutex to test its
    // condition, so it sees the state left when this call releases it.
    mChanged.notify_all();
    if (!opened.ok) {
        ++mBadFrames;
        return {};
    }
    // A copy, because the script is read after the unlock, when setScript() may be replacing
    // mScript.
    const UpScript script = mScript;
    // After a close the next message can only come on a new link.
    if (script.closeAfter != 0 && mClosedLinks < script.closeLinks && ++mOnLink >= script.closeAfter) {
        // With closeAfter 3 and closeLinks 1, messages one and two are served, the third lands
        // here, and from the fourth on mClosedLinks < closeLinks fails, so nothing more is cut.
        ++mClosedLinks;
        mOnLink = 0;
        ++mCutFrames;
        mCut.push_back(opened.message);
        mChanged.notify_all();
        // closeDrop wins when closeFrame is set as well.
        return {script.closeDrop ? dropLinkAnswer() : script.closeFrame ? closeFrameAnswer() : closeLinkAnswer()};
    }
    mMessages.push_back(opened.message);
    const std::size_t arrival = mMessages.size();
    // Released before the ack callback and the delay, so waiters are not held up and the callback
    // may itself call messages() without deadlock.
    lock.unlock();
    if (script.silent) {
        return {};
    }
    const int keyIndex = static_cast<int>(opened.envelope.mstream().mstreaminfo().mkeyindex());
    const XELUDataMsg::XELUCSMsg& message = opened.message;
    const int frameId = message.muploadrequest().mframeid();
    std::vector<std::string> out;
    if (arrival == 1) {
        out.insert(out.end(), script.rawFrames.begin(), script.rawFrames.end());
    }
    const AckAnswer ack = script.ack ? script.ack(message, arrival) : AckAnswer();
    if (ack.delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ack.delayMs));
    }
    // Withholding the acknowledgement does not hold back the results below.
    if (ack.send) {
        out.push_back(ackFrame(message, frameId, ack.code, keyIndex));
    }
    const auto& data = message.muploadrequest().mdata();
    const int status = data.mstreaminfo().mdatastatus();
    if (status == 2 || status == 3) {
        const std::string& streamId = data.mstreaminfo().mstreamid();
        // An exact entry wins over prefixes even when its list is empty, which gives one stream no
        // result.
        const auto found = script.results.find(streamId);
        if (found != script.results.end()) {
            for (const ScriptedResult& result : found->second) {
                // The frame is sealed once and repeated byte for byte; copies of 0 or less still
                // sends one.
                out.insert(out.end(), static_cast<std::size_t>(std::max(result.copies, 1)),
                           resultFrame(result, found->first, keyIndex));
            }
        } else {
            // Keys come in sorted order and the first match ends the search: for stream "audio-1",
            // key "a" beats "audio-".
            for (const auto& prefixed : script.resultsByPrefix) {
                if (streamId.rfind(prefixed.first, 0) == 0) {
                    for (const ScriptedResult& result : prefixed.second) {
                        out.insert(out.end(), static_cast<std::size_t>(std::max(result.copies, 1)),
                                   resultFrame(result, streamId, keyIndex));
                    }
                    break;
                }
            }
        }
    }
    return out;
}

bool UpChannel::waitMessages(std::size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    // Counts the total since construction, so it returns at once if enough have arrived already,
    // and false on timeout.
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mMessages.size() >= count; });
}

std::vector<XELUDataMsg::XELUCSMsg> UpChannel::messages() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages;
}

std::size_t UpChannel::cutFrames() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCutFrames;
}

std::vector<XELUDataMsg::XELUCSMsg> UpChannel::cutMessages() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mCut;
}

bool UpChannel::waitCut(std::size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mCutFrames >= count; });
}

std::size_t UpChannel::badFrames() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBadFrames;
}

}  // namespace cloudsim
