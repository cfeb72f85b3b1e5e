// A scripted VAD back-end for the chain's tests: it answers each processed block from a script keyed
// by the block's number (0-based, counted since the script was set) and counts misuse: a process
// after release, or two calls on the detector at once. Never linked into the product.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio_detector.h"

struct DetectorScript {
    std::map<int, int> status;  // block number -> VadResult status
    std::map<int, int> error;   // block number -> error code
    float confidence = 0.9f;
    int errorCode = 0;  // the detector's construction error
};

class ScriptedDetector : public xelu::AudioDetector {
public:
    static void setScript(const DetectorScript& script) {
        std::lock_guard<std::mutex> lock(sMutex);
        sScript = script;
        sBlocks = 0;
    }
    static xelu::AudioDetector* make(const std::string& engineType, const Json::Value& /*vadSection*/) {
        std::lock_guard<std::mutex> lock(sMutex);
        sMade.push_back(engineType);
        return new ScriptedDetector(sScript.errorCode);
    }
    static int misuse() { return sMisuse.load(); }
    static int resets() { return sResets.load(); }
    static std::vector<std::string> made() {
        std::lock_guard<std::mutex> lock(sMutex);
        return sMade;
    }
    static std::vector<std::pair<std::string, std::string>> params() {
        std::lock_guard<std::mutex> lock(sMutex);
        return sParams;
    }

    bool release() override {
        Guard guard(this);
        mReleased = true;
        return true;
    }
    void reset() override {
        Guard guard(this);
        sResets.fetch_add(1);
    }
    void process(const char* data, int32_t length, bool last, xelu::VadResult* result) override {
        Guard guard(this);
        if (mReleased || result == nullptr) {
            sMisuse.fetch_add(1);
            return;
        }
        if (data == nullptr || ((length < 1 || length > MAX_BLOCK_BYTES) && !last)) {
            result->error = ERROR_BAD_BLOCK;
            return;
        }
        std::lock_guard<std::mutex> lock(sMutex);
        const int block = sBlocks++;
        auto status = sScript.status.find(block);
        if (status != sScript.status.end()) {
            result->status = status->second;
            if (status->second == xelu::VadResult::STATUS_END) {
                result->confidence = sScript.confidence;
            }
        }
        auto error = sScript.error.find(block);
        if (error != sScript.error.end()) {
            result->error = error->second;
        }
    }
    void setParam(const std::string& key, const std::string& value) override {
        Guard guard(this);
        std::lock_guard<std::mutex> lock(sMutex);
        sParams.emplace_back(key, value);
    }

private:
    explicit ScriptedDetector(int errorCode) { mErrorCode = errorCode; }

    // Calls on one detector never overlap: the VAD unit holds its mutex around each.
    struct Guard {
        explicit Guard(ScriptedDetector* d) : detector(d) {
            if (detector->mBusy.exchange(true)) {
                sMisuse.fetch_add(1);
            }
        }
        ~Guard() { detector->mBusy.store(false); }
        ScriptedDetector* detector;
    };

    std::atomic<bool> mBusy{false};
    bool mReleased = false;

    static inline std::mutex sMutex;
    static inline DetectorScript sScript;                                    // guarded by sMutex
    static inline int sBlocks = 0;                                           // guarded by sMutex
    static inline std::vector<std::string> sMade;                            // guarded by sMutex
    static inline std::vector<std::pair<std::string, std::string>> sParams;  // guarded by sMutex
    static inline std::atomic<int> sMisuse{0};
    static inline std::atomic<int> sResets{0};
};
