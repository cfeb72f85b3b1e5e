// Builds the session-information record of every finished upload stream (an event record for event
// streams) and the heartbeat log, and hands them to the session-log manager while started.
#pragma once

#include <json/value.h>

#include <mutex>

#include "data_stream.h"
#include "ref_base.h"

class SessInfoLogger {
public:
    static SessInfoLogger& getInstance();

    void start();
    void stop();
    bool isStarted();
    // Whether the logger was started (the record was handed over).
    bool sendSessInfoLog(const android::StrongRef<DataStream>& stream);
    bool sendEventLog(const android::StrongRef<DataStream>& stream);
    // Whether a heartbeat log was handed over; works without start.
    bool sendHeartInfoLog();

    // The records themselves; an empty object (an event record: null) for a null stream.
    static Json::Value buildSessInfoRecord(const android::StrongRef<DataStream>& stream);
    static Json::Value buildEventRecord(const android::StrongRef<DataStream>& stream);
    // The device's MAC text as the records carry it.
    static std::string macText(const std::string& mac);

private:
    SessInfoLogger() = default;

    std::mutex mMutex;
    bool mStarted = false;  // guarded by mMutex
};
