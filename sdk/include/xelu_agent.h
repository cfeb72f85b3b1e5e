// xelu::IXELUAgent: the one agent of the process, made from a JSON configuration text and the
// application's listener.
//
// Contract:
// - createAgent() returns the process's agent, creating and starting it on the first call; later
//   calls return the same agent and ignore their arguments. A bad configuration still gives the agent
//   and arrives as EVENT_ERROR 10106. The listener is not owned and may be NULL (events are dropped).
// - sendMessage() copies the message and takes over its buffer reference (see xelu_message.h); it may
//   be called from any thread.
// - After destroy() returns, the listener hears nothing more and no thread of the agent runs. The
//   agent object itself stays valid for the life of the process: sendMessage() on it is refused (and
//   logged) and destroy() does nothing, until createAgent() starts it again with a new scheduler and
//   thread (the same object: there is one agent per process).
#pragma once

#include "xelu_export.h"
#include "xelu_message.h"

namespace xelu {

class XELU_API IXELUAgent {
public:
    virtual ~IXELUAgent();
    virtual void sendMessage(const IXELUMessage& message) = 0;
    virtual void destroy() = 0;

    static IXELUAgent* createAgent(const char* params, const XELUListener* listener);
};

}  // namespace xelu
