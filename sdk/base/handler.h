// A receiver of messages bound to one looper: any thread posts to it, its looper's thread handles.
#pragma once

#include <cstdint>

#include "looper.h"

namespace xelu {

class Handler : public android::MessageHandler {
public:
    // A null looper makes every operation do nothing.
    explicit Handler(const android::StrongRef<android::Looper>& looper) : mLooper(looper) {}

    // atFront: before every pending message that has a due time, behind earlier front messages.
    void sendMessage(const Message& message, bool atFront = false);
    void sendMessageDelayed(const Message& message, int64_t delayMs);
    void removeMessages(int32_t what);
    void removeMessagesFrom(int32_t minWhat);
    void removeAllMessages();

    const android::StrongRef<android::Looper>& getLooper() const { return mLooper; }

protected:
    ~Handler() override = default;

private:
    const android::StrongRef<android::Looper> mLooper;
};

}  // namespace xelu
