/*
 * Copies audio blocks for the chain and gives its stages their way to the scheduler. Copying the
 * bytes instead of sharing the Buffer lets one stage encode or replace its data while another
 * still reads the original. The module is asked for its scheduler on each call, and without either
 * one the error or message is dropped silently.
 */
#include "audio_flow_unit.h"

#include <cstring>

#include "scheduler_link.h"
#include "xelu_speech_module.h"

namespace xelu {

AudioBlock::AudioBlock() { dataType = TYPE_AUDIO; }

AudioBlock::AudioBlock(Buffer* data, const JsonParams& params, int32_t dataStatus, int32_t msgArg1, int32_t msgArg2)
    : DataBlock(data, params, dataStatus, msgArg1, msgArg2) {
    dataType = TYPE_AUDIO;
}

Buffer* copyBlockData(const DataBlock& block) {
    const uint32_t length = block.getDataLen();
    if (length == 0) {
        return nullptr;
    }
    Buffer* copy = Buffer::alloc(length);
    if (copy != nullptr) {
        std::memcpy(copy->data(), block.getData(), length);
    }
    return copy;
}

android::StrongRef<AudioBlock> copyAudioBlock(const DataBlock& block) {
    if (block.getDataLen() > 0) {
        Buffer* data = copyBlockData(block);
        if (data != nullptr) {
            return android::StrongRef<AudioBlock>(
                new AudioBlock(data, block.params, block.dataStatus, block.msgArg1, block.msgArg2));
        }
    }
    // A block with bytes also ends up here when memory runs out: its params and integers are lost,
    // but a begin or end status still reaches the next stage.
    android::StrongRef<AudioBlock> copy(new AudioBlock());
    copy->dataStatus = block.dataStatus;
    return copy;
}

AudioFlowUnit::AudioFlowUnit(const std::string& name, const android::StrongRef<XELUSpeechModule>& module)
    : mName(name), mModule(module) {}

AudioFlowUnit::~AudioFlowUnit() = default;

android::StrongRef<XELUSpeechModule> AudioFlowUnit::getModule() const { return mModule; }

void AudioFlowUnit::reportError(int32_t code, const std::string& text) {
    android::StrongRef<SchedulerLink> scheduler =
        mModule ? mModule->getScheduler() : android::StrongRef<SchedulerLink>();
    if (scheduler) {
        scheduler->notifyError(code, text, nullptr);
    }
}

void AudioFlowUnit::postToScheduler(const Message& message) {
    // The strong reference keeps the scheduler alive until the post is done.
    android::StrongRef<SchedulerLink> scheduler =
        mModule ? mModule->getScheduler() : android::StrongRef<SchedulerLink>();
    if (scheduler) {
        scheduler->postMessage(message, false);
    }
}

}  // namespace xelu
