// Stand-in for the service's up channel "/xelu/v2.1/upload.do" in tests: every frame is opened as the
// service would (envelope, AES under the stream key, inflation, the data message), recorded, and
// acknowledged with an upload response for its frame id, sealed under the same key. Frames that do not
// open are counted and get no answer. Never linked into a product.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "XELUDataMsg.pb.h"

namespace cloudsim {

class UpChannel {
public:
    static constexpr const char* PATH = "/xelu/v2.1/upload.do";

    // The frame handler for ServerOptions::frameHandler; this object must outlive the server.
    std::function<std::vector<std::string>(const std::string&, const std::string&)> handler();

    // Waits until count data messages have been opened.
    bool waitMessages(std::size_t count, int timeoutMs);
    std::vector<XELUDataMsg::XELUCSMsg> messages();
    std::size_t badFrames();

private:
    std::vector<std::string> answer(const std::string& path, const std::string& payload);

    std::mutex mMutex;
    std::condition_variable mChanged;               // under mMutex, on every frame
    std::vector<XELUDataMsg::XELUCSMsg> mMessages;  // guarded by mMutex
    std::size_t mBadFrames = 0;                     // guarded by mMutex
};

}  // namespace cloudsim
