// StreamManager: the data sender's registry of the data streams it has seen, oldest first; it looks
// them up by stream id and trims the registry to the newest. Every operation holds managerLock.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "data_stream.h"
#include "ref_base.h"

class StreamManager : public android::RefBase {
public:
    StreamManager() = default;
    ~StreamManager() override = default;

    void addStream(const android::StrongRef<DataStream>& stream);
    // The oldest stream with the id; null when none.
    android::StrongRef<DataStream> getStream(const std::string& streamId) const;
    // The stream with the id, and in previous the nearest earlier one of the same message type, data
    // type and scene (null when none).
    android::StrongRef<DataStream> getStreamAndPrevious(const std::string& streamId,
                                                        android::StrongRef<DataStream>& previous) const;
    // Appends every later stream of that data type; out is not emptied first.
    void getStreamsAfter(const std::string& streamId, int32_t dataType,
                         std::vector<android::StrongRef<DataStream>>& out) const;
    // Every stream with the id.
    void removeStream(const std::string& streamId);
    // Drops the oldest until at most count remain.
    void trimStreams(int32_t count);
    size_t getStreamCount() const;

private:
    // With managerLock held; streams.size() when none.
    size_t find(const std::string& streamId) const;

    mutable std::mutex managerLock;
    std::deque<android::StrongRef<DataStream>> streams;  // managerLock
};
