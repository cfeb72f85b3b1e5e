#include "up_channel.h"

#include <chrono>

#include "wire_codec.h"

namespace cloudsim {

std::function<std::vector<std::string>(const std::string&, const std::string&)> UpChannel::handler() {
    return [this](const std::string& path, const std::string& payload) { return answer(path, payload); };
}

std::vector<std::string> UpChannel::answer(const std::string& path, const std::string& payload) {
    const wire::Opened opened = path == PATH ? wire::open(payload) : wire::Opened();
    std::lock_guard<std::mutex> lock(mMutex);
    mChanged.notify_all();
    if (!opened.ok) {
        ++mBadFrames;
        return {};
    }
    mMessages.push_back(opened.message);
    XELUDataMsg::XELUCSMsg ack;
    ack.set_mmsgtype(XELUDataMsg::CS_MSG_UPLOAD_RESPONSE);
    *ack.mutable_mmetadata() = opened.message.mmetadata();
    ack.mutable_muploadresponse()->set_mretcode(0);
    ack.mutable_muploadresponse()->set_mdescripion("ok");
    ack.mutable_muploadresponse()->set_mframeid(opened.message.muploadrequest().mframeid());
    return {wire::seal(ack, static_cast<int>(opened.envelope.mstream().mstreaminfo().mkeyindex()))};
}

bool UpChannel::waitMessages(std::size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return mMessages.size() >= count; });
}

std::vector<XELUDataMsg::XELUCSMsg> UpChannel::messages() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages;
}

std::size_t UpChannel::badFrames() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mBadFrames;
}

}  // namespace cloudsim
