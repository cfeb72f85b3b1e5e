// xelu::XELUAgent, the process's one agent, and xelu::AgentCore, what it runs on: the thread
// "XELUScheduler", the scheduler on that thread and the wrapper of the application's listener.
// The agent mutex serialises createAgent, sendMessage and destroy; it is taken before the
// scheduler's posting lock.
#pragma once

#include <string>

#include "handler_thread.h"
#include "xelu_agent.h"
#include "xelu_messages.h"
#include "xelu_scheduler.h"

namespace xelu {

struct AgentCore {
    android::StrongRef<XELUScheduler> scheduler;
    android::StrongRef<HandlerThread> thread;
    android::StrongRef<InnerListener> listener;

    // The listener wrapper, the thread at priority -20, the scheduler on its looper; then the params
    // are merged, the session-information logger started and the scheduler started (which reports a
    // bad configuration as an error event).
    void start(const std::string& params, const XELUListener* appListener);
    // Destroys the scheduler, lets the thread quit (not joined), stops the session-information logger.
    void stop();
};

class XELUAgent : public IXELUAgent {
public:
    static constexpr const char* TAG = "XELUAgent";
    static constexpr int32_t THREAD_PRIORITY = -20;

    XELUAgent(const std::string& params, const XELUListener* listener);
    void sendMessage(const IXELUMessage& message) override;
    void destroy() override;

    // For tests: the scheduler and thread of a running agent (null once destroyed).
    android::StrongRef<XELUScheduler> getScheduler();
    android::StrongRef<HandlerThread> getThread();

private:
    // Agents are never deleted: an application may still hold a destroyed one and call it.
    ~XELUAgent() override;

    const XELUListener* mListener;
    AgentCore* mCore;  // guarded by the agent mutex; null once destroyed
};

}  // namespace xelu
