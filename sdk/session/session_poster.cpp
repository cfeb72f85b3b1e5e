/*
 * Forwards each message to whichever handler is attached at that moment. Every method takes
 * posterLock and the sends keep it through the handler call, so once detach has returned, no send
 * through this object is still using the old handler.
 */
#include "session_poster.h"

void SessionPoster::attach(const android::StrongRef<xelu::Handler>& value) {
    std::lock_guard<std::mutex> lock(posterLock);
    handler = value;
}

void SessionPoster::detach() {
    // Declared ahead of the inner block so that it outlives the lock guard.
    android::StrongRef<xelu::Handler> old;
    {
        std::lock_guard<std::mutex> lock(posterLock);
        old = handler;
        handler.clear();
    }
    // The last reference may go here, outside the lock.
}

bool SessionPoster::isAttached() const {
    std::lock_guard<std::mutex> lock(posterLock);
    return static_cast<bool>(handler);
}

void SessionPoster::sendMessage(const Message& message, bool atFront) {
    std::lock_guard<std::mutex> lock(posterLock);
    if (handler) {
        handler->sendMessage(message, atFront);
    }
}

void SessionPoster::sendMessageDelayed(const Message& message, int64_t delayMs) {
    std::lock_guard<std::mutex> lock(posterLock);
    if (handler) {
        handler->sendMessageDelayed(message, delayMs);
    }
}
