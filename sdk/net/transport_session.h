// What the transport (data sender, data receiver, data syncher) needs of its cloud session; the
// session implements it.
#pragma once

#include <cstdint>

#include "message.h"
#include "ref_base.h"

class TransportSession : public virtual android::RefBase {
public:
    virtual int32_t getSessionNo() = 0;
    // The session began less than 5000 ms after the previous begin (never, for a session that keeps
    // no begin times).
    virtual bool isRapidRebegin() { return false; }
    // At the back of the session's queue.
    virtual void sendMessage(const Message& message) = 0;
    virtual void sendMessageDelayed(const Message& message, int64_t delayMs) {
        (void)delayMs;
        sendMessage(message);
    }
    // Registered with the service (the channel registration completed and still stands).
    virtual bool isLogined() { return false; }

protected:
    ~TransportSession() override = default;
};
