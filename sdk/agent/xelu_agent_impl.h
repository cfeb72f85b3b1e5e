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
    // How long destroy() waits for the SDK's threads to end before it gives up and says so.
    static constexpr int32_t THREAD_END_WAIT_MS = 10000;

    void sendMessage(const IXELUMessage& message) override;
    void destroy() override;

    // For tests: the scheduler and thread of a running agent (null once destroyed).
    android::StrongRef<XELUScheduler> getScheduler();
    android::StrongRef<HandlerThread> getThread();

private:
    friend class IXELUAgent;
    // Made once per process and never deleted: an application may still hold a destroyed agent and call it.
    XELUAgent();
    ~XELUAgent() override;
    // Under the agent mutex, on an agent without core: a new core with these params and listener.
    void startLocked(const std::string& params, const XELUListener* listener);

    const XELUListener* mListener;  // guarded by the agent mutex
    AgentCore* mCore;               // guarded by the agent mutex; null while destroyed
};

}  // namespace xelu
