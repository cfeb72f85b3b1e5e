// StreamStats: the process's table of the data streams of the current interaction, from begin of
// speech until their results reach the application (times, the cloud's session id, confidence, tag,
// whether finished, the results so far by sub type), and the state of the one text-to-speech request.
// Every operation takes the table's mutex; an unknown stream id is never an error (setters do nothing,
// getters give 0 or empty). Results are handed out as copies of the strong references.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ref_base.h"
#include "result_entity.h"

class StreamStats {
public:
    using ResultList = std::vector<android::StrongRef<xelu::ResultEntity>>;

    static StreamStats& getInstance();

    // Known stream: only its bos is replaced.
    void addStream(const std::string& streamId, int64_t bos);
    void removeStream(const std::string& streamId);
    bool hasStream(const std::string& streamId);
    size_t size();

    int64_t getBosTime(const std::string& streamId);
    void setEosTime(const std::string& streamId, int64_t eos);
    int64_t getEosTime(const std::string& streamId);
    void setSid(const std::string& streamId, const std::string& sid);
    std::string getSid(const std::string& streamId);
    void setConfidence(const std::string& streamId, float confidence);
    float getConfidence(const std::string& streamId);
    void setTag(const std::string& streamId, const std::string& tag);
    std::string getTag(const std::string& streamId);
    void setStreamEnded(const std::string& streamId, bool ended);
    // found: whether the stream is known.
    bool isStreamEnded(const std::string& streamId, bool& found);

    void addResult(const std::string& streamId, const std::string& sub,
                   const android::StrongRef<xelu::ResultEntity>& result);
    // A copy of the stream's results of that sub type, in order of addition; empty when none.
    ResultList getResults(const std::string& streamId, const std::string& sub);
    // 0 no results of that sub type, 2 one of them was notified, else 1.
    int getNotifyState(const std::string& streamId, const std::string& sub);
    // Whether the latest stream added is still without any result.
    bool isLastStreamWaiting();

    // Drops every record except the unfinished ones of a text-to-speech answer still being received
    // and of the text-to-speech request; forgets the latest stream.
    void clearStats();
    // Drops the records that began of speech before the given stream did.
    void clearStatsBefore(const std::string& streamId);

    void setTtsStreamId(const std::string& streamId);
    std::string getTtsStreamId();
    void setTtsInfo(const std::string& scene, const std::string& sid, bool ended);
    std::string getTtsSid();
    std::string getTtsScene();
    bool isTtsEnded();

private:
    struct StreamStatRecord {
        int64_t bos = 0;
        int64_t eos = 0;
        std::string sid;
        float confidence = 0.0f;
        std::string tag;
        bool ended = false;
        std::map<std::string, ResultList> results;
    };

    StreamStats() = default;
    StreamStatRecord* find(const std::string& streamId);

    std::mutex mutex;
    std::map<std::string, StreamStatRecord> streams;  // guarded by mutex, as every field below
    std::string latestStreamId;
    std::string ttsSid;
    std::string ttsStreamId;
    std::string ttsScene;
    bool ttsEnded = false;
};
