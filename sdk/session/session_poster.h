// SessionPoster: where the transport posts its session messages. The session attaches its handler at
// begin and detaches it at end; a message posted while none is attached is dropped without error.
// Any thread may post; posterLock guards the handler.
#pragma once

#include <cstdint>
#include <mutex>

#include "handler.h"
#include "message.h"

class SessionPoster {
public:
    void attach(const android::StrongRef<xelu::Handler>& handler);
    void detach();
    bool isAttached() const;
    void sendMessage(const Message& message, bool atFront);
    void sendMessageDelayed(const Message& message, int64_t delayMs);

private:
    mutable std::mutex posterLock;
    android::StrongRef<xelu::Handler> handler;  // posterLock
};
