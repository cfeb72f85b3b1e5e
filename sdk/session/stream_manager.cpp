/*
 * Keeps the streams in a deque in the order they were added, so a position stands for age and
 * "earlier" or "later" means a lower or higher index. Lookups are linear scans through find, which
 * takes no lock itself because managerLock is not recursive and its callers already hold it.
 * Streams are handed out as strong references, so one that a caller holds outlives its removal or
 * trimming here.
 */
#include "stream_manager.h"

void StreamManager::addStream(const android::StrongRef<DataStream>& stream) {
    std::lock_guard<std::mutex> lock(managerLock);
    streams.push_back(stream);
}

size_t StreamManager::find(const std::string& streamId) const {
    for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i] && streams[i]->getStreamId() == streamId) {
            return i;
        }
    }
    return streams.size();
}

android::StrongRef<DataStream> StreamManager::getStream(const std::string& streamId) const {
    std::lock_guard<std::mutex> lock(managerLock);
    const size_t at = find(streamId);
    return at < streams.size() ? streams[at] : android::StrongRef<DataStream>();
}

android::StrongRef<DataStream> StreamManager::getStreamAndPrevious(const std::string& streamId,
                                                                   android::StrongRef<DataStream>& previous) const {
    previous.clear();
    if (streamId.empty()) {
        return android::StrongRef<DataStream>();
    }
    std::lock_guard<std::mutex> lock(managerLock);
    const size_t at = find(streamId);
    if (at == streams.size()) {
        return android::StrongRef<DataStream>();
    }
    // A reference into the deque is enough, since the lock keeps the deque unchanged until the
    // returned copy is made.
    const android::StrongRef<DataStream>& found = streams[at];
    const int32_t vcmsgType = found->getVcmsgType();
    const int32_t dataType = found->getDataType();
    const std::string scene = found->getScene();
    // Walks from the nearest earlier stream to the oldest: at 2 visits 1, then 0, and at 0 visits
    // nothing, without the unsigned index wrapping inside the body.
    for (size_t i = at; i-- > 0;) {
        const android::StrongRef<DataStream>& s = streams[i];
        if (s && s->getVcmsgType() == vcmsgType && s->getDataType() == dataType && s->getScene() == scene) {
            previous = s;
            break;
        }
    }
    return found;
}

void StreamManager::getStreamsAfter(const std::string& streamId, int32_t dataType,
                                    std::vector<android::StrongRef<DataStream>>& out) const {
    std::lock_guard<std::mutex> lock(managerLock);
    // An unknown id appends nothing: with 3 streams find gives 3, and the loop would start at 4.
    for (size_t i = find(streamId) + 1; i < streams.size(); ++i) {
        if (streams[i] && streams[i]->getDataType() == dataType) {
            out.push_back(streams[i]);
        }
    }
}

void StreamManager::removeStream(const std::string& streamId) {
    std::lock_guard<std::mutex> lock(managerLock);
    for (auto it = streams.cbegin(); it != streams.cend();) {
        if (*it && (*it)->getStreamId() == streamId) {
            // erase returns the element after the removed one, so advancing here too would skip
            // it.
            it = streams.erase(it);
        } else {
            ++it;
        }
    }
}

void StreamManager::trimStreams(int32_t count) {
    std::lock_guard<std::mutex> lock(managerLock);
    // Zero and negative counts empty the registry; cast directly, -1 would become a huge size and
    // nothing would be dropped.
    const size_t keep = count > 0 ? static_cast<size_t>(count) : 0;
    while (streams.size() > keep) {
        streams.pop_front();
    }
}

size_t StreamManager::getStreamCount() const {
    std::lock_guard<std::mutex> lock(managerLock);
    return streams.size();
}
