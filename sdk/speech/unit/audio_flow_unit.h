// xelu::AudioFlowUnit: base of the stages of the speech module's audio chain (wake, VAD, cloud
// dictation, local grammar), and xelu::AudioBlock: one chunk of PCM with its parameters as it travels
// between them.
//
// Contract:
// - Units are reference counted and owned by the speech module; the module calls the lifecycle
//   operations (start, stop, reset, release, readParams, updateParams) from its own thread, the
//   scheduler's thread, or the application's thread at agent creation and destruction.
// - Each unit has its own write entry taking a strong reference to a block; a unit hands a block to
//   the next one on its own thread and does its heavy work on a handler thread of its own.
// - A unit that changes a block after handing it on, or uses it twice, hands on a copy
//   (copyAudioBlock); the base itself holds no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "data_block.h"
#include "message.h"
#include "ref_base.h"

namespace xelu {

class XELUSpeechModule;

// Data type 1 ("audio") whichever constructor made it.
class AudioBlock : public DataBlock {
public:
    // No Buffer, empty params, status begin, both integers 0.
    AudioBlock();
    // Takes over the caller's one reference of data (may be null); params are copied.
    AudioBlock(Buffer* data, const JsonParams& params, int32_t dataStatus, int32_t msgArg1, int32_t msgArg2);

protected:
    ~AudioBlock() override = default;
};

// A new Buffer holding a copy of the block's bytes, one reference for the caller; null for a block
// without bytes or without memory.
Buffer* copyBlockData(const DataBlock& block);

// The chain's copy of a block: with bytes, a full block of their copy with the source's params,
// status and integers; without, an empty block that keeps only the source's data status.
android::StrongRef<AudioBlock> copyAudioBlock(const DataBlock& block);

class AudioFlowUnit : public android::RefBase {
public:
    AudioFlowUnit(const std::string& name, const android::StrongRef<XELUSpeechModule>& module);

    // 0 when the unit accepts audio, else an error code the caller reports.
    virtual int32_t start() { return 0; }
    // Ends the current stream; the unit stays reusable.
    virtual void stop() {}
    // Restart (stop, then start) where a unit needs it.
    virtual void reset() {}
    // Stops for good: the unit's thread and engines go. Called once before the owner drops the unit;
    // from any other thread than the unit's own, it returns once that thread has let go of the unit.
    virtual void release() = 0;
    virtual void readParams() = 0;
    // Re-reads the settings that need a restart; true when any of them changed.
    virtual bool updateParams() { return false; }

    const std::string& getName() const { return mName; }
    android::StrongRef<XELUSpeechModule> getModule() const;
    bool isStarted() const { return mStarted; }

    // An EVENT_ERROR for the application through the scheduler; nothing without one. Any thread.
    void reportError(int32_t code, const std::string& text);
    // A message on the scheduler's queue (dropped while the scheduler is being destroyed). Any thread.
    void postToScheduler(const Message& message);

protected:
    ~AudioFlowUnit() override;

    const std::string mName;
    const android::StrongRef<XELUSpeechModule> mModule;
    // Set by start and cleared by stop under the unit's own lock; read by the unit's threads.
    std::atomic<bool> mStarted{false};
};

}  // namespace xelu
