/*
 * Passes posts and removals on to the looper given at construction, naming this handler as the
 * receiver, so that one looper can serve several handlers.
 */
#include "handler.h"

namespace xelu {

namespace {
constexpr int64_t kNanosPerMilli = 1000000;
}

void Handler::sendMessage(const Message& message, bool atFront) {
    if (!mLooper) {
        return;
    }
    if (atFront) {
        // Time 0 lies before any real due time, which puts the message in front.
        mLooper->sendMessageAtTime(0, this, message);
    } else {
        mLooper->sendMessage(this, message);
    }
}

void Handler::sendMessageDelayed(const Message& message, int64_t delayMs) {
    if (mLooper) {
        // The looper counts in nanoseconds: 1500 ms becomes 1,500,000,000.
        mLooper->sendMessageDelayed(delayMs * kNanosPerMilli, this, message);
    }
}

void Handler::removeMessages(int32_t what) {
    if (mLooper) {
        mLooper->removeMessages(this, what);
    }
}

void Handler::removeMessagesFrom(int32_t minWhat) {
    if (mLooper) {
        mLooper->removeMessagesFrom(this, minWhat);
    }
}

void Handler::removeAllMessages() {
    if (mLooper) {
        mLooper->removeMessages(this);
    }
}

}  // namespace xelu
