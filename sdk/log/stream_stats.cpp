/*
 * Keeps one record per stream id in a map, filled in by the setters as a stream goes on and read
 * back by the getters. addStream has to come first, since it alone makes a record and the other
 * setters find nothing to fill in without it. Each public method but getInstance locks the mutex
 * once for its whole work, and as std::mutex is not recursive, none of them may call another while
 * holding it. The text-to-speech fields stand apart from the records and only steer which of them
 * clearStats spares.
 */
#include "stream_stats.h"

#include "logger.h"

namespace {
constexpr const char* TAG = "StreamStats";
}

// C++ initialises a local static once even when several threads arrive together, so no lock is
// needed here.
StreamStats& StreamStats::getInstance() {
    // Never destroyed: threads may still report while the process exits.
    static StreamStats* instance = new StreamStats();
    return *instance;
}

// The caller must hold the mutex, and the pointer is good only until it is released: another
// thread may then erase the record.
StreamStats::StreamStatRecord* StreamStats::find(const std::string& streamId) {
    auto it = streams.find(streamId);
    return it != streams.cend() ? &it->second : nullptr;
}

void StreamStats::addStream(const std::string& streamId, int64_t bos) {
    std::lock_guard<std::mutex> lock(mutex);
    if (StreamStatRecord* record = find(streamId)) {
        // The early return also leaves latestStreamId alone: after adding A, B and A again, the
        // latest is still B.
        record->bos = bos;
        return;
    }
    streams[streamId].bos = bos;
    latestStreamId = streamId;
}

void StreamStats::removeStream(const std::string& streamId) {
    std::lock_guard<std::mutex> lock(mutex);
    // latestStreamId may go on naming the erased stream; isLastStreamWaiting then finds no record
    // and answers false.
    streams.erase(streamId);
}

bool StreamStats::hasStream(const std::string& streamId) {
    std::lock_guard<std::mutex> lock(mutex);
    return find(streamId) != nullptr;
}

size_t StreamStats::size() {
    std::lock_guard<std::mutex> lock(mutex);
    return streams.size();
}

int64_t StreamStats::getBosTime(const std::string& streamId) {
    std::lock_guard<std::mutex> lock(mutex);
    StreamStatRecord* record = find(streamId);
    return record ? record->bos : 0;
}

void StreamStats::setEosTime(const std::string& streamId, int64_t eos) {
    std::lock_guard<std::mutex> lock(mutex);
    if (StreamStatRecord* record = find(streamId)) {
        record->eos = eos;
    }
}

int64_t StreamStats::getEosTime(const std::string& streamId) {
    std::lock_guard<std::mutex> lock(mutex);
    StreamStatRecord* record = find(streamId);
    return record ? record->eos : 0;
}

void StreamStats::setSid(const std::string& streamId, const std::string& sid) {
    std::lock_guard<std::mutex> lock(mutex);
    if (StreamStatRecord* record = find(streamId)) {
        // clearStats matches this against ttsSid to recognise the stream of a text-to-speech
        // answer.
        record->sid = sid;
    }
}

std::string StreamStats::getSid(const std::string& streamId) {
    std::lock_guard<std::mutex> lock(mutex);
    StreamStatRecord* record = find(streamId);
    return record ? record->sid : std::string();
}

void StreamStats::setConfidence(const std::string& streamId, float confidence) {
    std::lock_guard<std::mutex> lock(mutex);
    if (StreamStatRecord* record = find(streamId)) {
        record->confidence = confidence;
    }
}

float StreamStats::getConfidence(const std::string& streamId) {
    std::lock_guard<std::mutex> lock(mutex);
    StreamStatRecord* record = find(streamId);
    return record ? record->confidence : 0.0f;
}

void StreamStats::setTag(const std::string& streamId, const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex);
    if (StreamStatRecord* record = find(streamId)) {
        record->tag = tag;
    }
}

std::string StreamStats::getTag(const std::string& streamId) {
    std::lock_guard<std::mutex> lock(mutex);
    StreamStatRecord* record = find(streamId);
    return record ? record->tag : std::string();
}

void StreamStats::setStreamEnded(const std::string& streamId, bool ended) {
    std::lock_guard<std::mutex> lock(mutex);
    if (StreamStatRecord* record = find(streamId)) {
        record->ended = ended;
    }
}

bool StreamStats::isStreamEnded(const std::string& streamId, bool& found) {
    std::lock_guard<std::mutex> lock(mutex);
    StreamStatRecord* record = find(streamId);
    // Tells an unknown stream from one not yet ended, as both return false.
    found = record != nullptr;
    return record ? record->ended : false;
}

void StreamStats::addResult(const std::string& streamId, const std::string& sub,
                            const android::StrongRef<xelu::ResultEntity>& result) {
    std::lock_guard<std::mutex> lock(mutex);
    if (StreamStatRecord* record = find(streamId)) {
        // operator[] makes the list on the first result of a sub type, so a list in the map is
        // never empty. A null result is stored too.
        record->results[sub].push_back(result);
    }
}

StreamStats::ResultList StreamStats::getResults(const std::string& streamId, const std::string& sub) {
    std::lock_guard<std::mutex> lock(mutex);
    StreamStatRecord* record = find(streamId);
    if (record == nullptr) {
        return ResultList();
    }
    // Looked up with find because operator[] would add an empty list, and isLastStreamWaiting
    // would then take the stream as having results.
    auto it = record->results.find(sub);
    return it != record->results.cend() ? it->second : ResultList();
}

int StreamStats::getNotifyState(const std::string& streamId, const std::string& sub) {
    std::lock_guard<std::mutex> lock(mutex);
    StreamStatRecord* record = find(streamId);
    if (record == nullptr) {
        return 0;
    }
    auto it = record->results.find(sub);
    if (it == record->results.cend()) {
        return 0;
    }
    for (const auto& result : it->second) {
        // A null entry is passed over here but still counts as a result: a list of nothing else
        // gives 1.
        if (result && result->isNotified()) {
            return 2;
        }
    }
    return 1;
}

bool StreamStats::isLastStreamWaiting() {
    std::lock_guard<std::mutex> lock(mutex);
    if (latestStreamId.empty()) {
        return false;
    }
    StreamStatRecord* record = find(latestStreamId);
    return record != nullptr && record->results.empty();
}

void StreamStats::clearStats() {
    xelu::Logger::printLog(true, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__, "clearStats");
    std::lock_guard<std::mutex> lock(mutex);
    for (auto it = streams.cbegin(); it != streams.cend();) {
        const StreamStatRecord& record = it->second;
        // ended outweighs both other tests. For an unfinished stream, ttsEnded matters only to the
        // match by sid: once it is true, a stream with ttsSid goes unless its id is ttsStreamId.
        bool keep = !record.ended && ((record.sid == ttsSid && !ttsEnded) || it->first == ttsStreamId);
        // erase returns the iterator after the erased one, since stepping on from an erased one is
        // undefined. After an erase, record refers to nothing and must not be used.
        it = keep ? std::next(it) : streams.erase(it);
    }
    // A stream that was kept is no longer the latest either, and adding it again does not make it
    // so, because addStream sets this for new ids only.
    latestStreamId.clear();
}

void StreamStats::clearStatsBefore(const std::string& streamId) {
    xelu::Logger::printLog(true, xelu::Logger::LEVEL_DEBUG, TAG, __LINE__, "clearStatsBefore--> stream id is %s",
                           streamId.c_str());
    std::lock_guard<std::mutex> lock(mutex);
    StreamStatRecord* given = find(streamId);
    if (given == nullptr) {
        return;
    }
    const int64_t bos = given->bos;
    for (auto it = streams.cbegin(); it != streams.cend();) {
        // Strictly less, so the given stream and those with the same bos stay: of 100, 200 and
        // 200, with a given one at 200, only 100 goes. Unlike in clearStats, unfinished and
        // text-to-speech streams are not spared.
        it = it->second.bos < bos ? streams.erase(it) : std::next(it);
    }
}

void StreamStats::setTtsStreamId(const std::string& streamId) {
    std::lock_guard<std::mutex> lock(mutex);
    ttsStreamId = streamId;
}

std::string StreamStats::getTtsStreamId() {
    std::lock_guard<std::mutex> lock(mutex);
    return ttsStreamId;
}

void StreamStats::setTtsInfo(const std::string& scene, const std::string& sid, bool ended) {
    // The three change under one lock, so clearStats never pairs the sid of one call with the
    // ended flag of another. Callers of the separate getters have no such guarantee, since an
    // update may fall between two calls.
    std::lock_guard<std::mutex> lock(mutex);
    ttsScene = scene;
    ttsSid = sid;
    ttsEnded = ended;
}

std::string StreamStats::getTtsSid() {
    std::lock_guard<std::mutex> lock(mutex);
    return ttsSid;
}

std::string StreamStats::getTtsScene() {
    std::lock_guard<std::mutex> lock(mutex);
    return ttsScene;
}

bool StreamStats::isTtsEnded() {
    std::lock_guard<std::mutex> lock(mutex);
    return ttsEnded;
}
