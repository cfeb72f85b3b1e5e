// xelu::SchedulerLink: the agent's scheduler as the modules it owns, their audio units and its result
// scheduler see it: the queue codes, posts to the queue, errors for the application, and the session,
// result scheduler and uploaders it holds. They sit below the scheduler, which creates and drives them,
// so they reach it through this; XELUScheduler is the one implementation.
//
// Threading: the posts and notifyError may be called from any thread; the getters return what the
// scheduler set up at construction.
#pragma once

#include <cstdint>
#include <string>

#include "handler.h"
#include "message.h"
#include "ref_base.h"
#include "xelu_data_bundle.h"

class XELUSession;

namespace xelu {

class EventUploader;
class ResultScheduler;
class TextUploader;

class SchedulerLink : public Handler {
public:
    // Queue codes.
    enum Code : int32_t {
        MSG_WAKEUP = 1,
        MSG_COMMAND = 2,
        MSG_INTERACT_TIMEOUT = 3,
        MSG_RESTART_INTERACT_TIMER = 4,
        MSG_RESULT_EVENT = 5,
        MSG_VAD_EVENT = 6,
        MSG_ERROR_EVENT = 7,
        MSG_CMD_RETURN_EVENT = 8,
        MSG_EVENT = 10,
        MSG_RESULT_VALIDATION = 11,
    };

    explicit SchedulerLink(const android::StrongRef<android::Looper>& looper) : Handler(looper) {}

    virtual void postMessage(int32_t what, int64_t delayMs) = 0;
    virtual void postMessage(const Message& message, bool atFront) = 0;
    virtual void postMessage(int32_t what, int32_t arg1, int32_t arg2, const android::StrongRef<android::RefBase>& obj,
                             int64_t delayMs) = 0;
    virtual void notifyError(int32_t code, const std::string& info, DataBundle* bundle) = 0;

    virtual android::StrongRef<XELUSession> getSession() const = 0;
    virtual android::StrongRef<TextUploader> getTextUploader() const = 0;
    virtual android::StrongRef<ResultScheduler> getResultScheduler() const = 0;
    virtual android::StrongRef<EventUploader> getEventUploader() const = 0;

protected:
    ~SchedulerLink() override = default;
};

}  // namespace xelu
