#include "xelu_agent_impl.h"

#include <memory>
#include <mutex>
#include <vector>

#include "logger.h"
#include "params_manager.h"
#include "sess_info_logger.h"
#include "thread.h"
#include "xelu_setting.h"

namespace xelu {

namespace {

std::mutex& agentMutex() {
    static std::mutex mutex;
    return mutex;
}

// The one agent object of the process, guarded by agentMutex. Made by the first createAgent and never
// deleted: an application may still hold it after destroy() and call it, and its pointer here keeps it
// reachable for the life of the process. A later createAgent starts it again.
XELUAgent* gAgent = nullptr;

}  // namespace

IXELUAgent::~IXELUAgent() = default;

IXELUAgent* IXELUAgent::createAgent(const char* params, const XELUListener* listener) {
    std::lock_guard<std::mutex> lock(agentMutex());
    if (gAgent != nullptr && gAgent->mCore != nullptr) {
        return gAgent;
    }
    XELUSetting::initLogger("");
    if (gAgent == nullptr) {
        gAgent = new XELUAgent();
    }
    gAgent->startLocked(params != nullptr ? std::string(params) : std::string(), listener);
    return gAgent;
}

void AgentCore::start(const std::string& params, const XELUListener* appListener) {
    listener = new InnerListener(appListener);
    thread = new HandlerThread(XELUScheduler::TAG);
    thread->start(XELUAgent::THREAD_PRIORITY);
    scheduler = new XELUScheduler(thread->getLooper(), params, listener);
    ParamsManager::setParams(params);
    SessInfoLogger::getInstance().start();
    scheduler->start(true);
}

void AgentCore::stop() {
    if (scheduler) {
        scheduler->destroy();
        scheduler.clear();
    }
    if (thread) {
        thread->requestExit();
        thread.clear();
    }
    SessInfoLogger::getInstance().stop();
}

XELUAgent::XELUAgent() : mListener(nullptr), mCore(nullptr) {}

void XELUAgent::startLocked(const std::string& params, const XELUListener* listener) {
    mListener = listener;
    // Only the masked form: the configuration carries the login key and password.
    Logger::printLog(false, Logger::LEVEL_DEBUG, TAG, __LINE__, "XELU params=%s", maskConfigSecrets(params).c_str());
    mCore = new AgentCore();
    mCore->start(params, listener);
}

XELUAgent::~XELUAgent() = default;

void XELUAgent::sendMessage(const IXELUMessage& message) {
    std::lock_guard<std::mutex> lock(agentMutex());
    if (mCore == nullptr) {
        Logger::printLog(false, Logger::LEVEL_ERROR, TAG, __LINE__, "XELUAgent has been destroyed, send message fail.");
        return;
    }
    android::StrongRef<XELUMessageHolder> holder(new XELUMessageHolder(new XELUMessage(
        message.getMsgType(), message.getArg1(), message.getArg2(),
        message.getParams() != nullptr ? std::string(message.getParams()) : std::string(), message.getData())));
    if (mCore->scheduler) {
        mCore->scheduler->postMessage(XELUScheduler::MSG_COMMAND, 0, 0, holder, 0);
    }
}

void XELUAgent::destroy() {
    // The application's listener is let go first, outside the agent mutex: detaching waits for an
    // event under way, whose handler may itself be sending a message to this agent.
    android::StrongRef<InnerListener> listener;
    {
        std::lock_guard<std::mutex> lock(agentMutex());
        if (mCore != nullptr) {
            listener = mCore->listener;
        }
    }
    if (listener) {
        listener->detach();
    }
    {
        std::lock_guard<std::mutex> lock(agentMutex());
        if (mCore == nullptr) {
            return;
        }
        mCore->stop();
        delete mCore;
        mCore = nullptr;
        Logger::printLog(false, Logger::LEVEL_INFO, TAG, __LINE__, "XELUAgent destroyed.");
    }
    // The threads were asked to end; an application that unloads the library or exits next must not find
    // them still running, nor still listed in the process (they are joined). Outside the agent mutex: a
    // thread may be on its way through sendMessage. From an SDK thread (the listener) nothing is waited
    // for: that thread ends once the listener returns, and is joined by the next wait or thread start.
    if (!android::Thread::onAgentThread() && !android::Thread::waitForAgentThreads(THREAD_END_WAIT_MS)) {
        Logger::printLog(false, Logger::LEVEL_WARN, TAG, __LINE__, "SDK threads still run %d ms after destroy.",
                         THREAD_END_WAIT_MS);
    }
}

android::StrongRef<XELUScheduler> XELUAgent::getScheduler() {
    std::lock_guard<std::mutex> lock(agentMutex());
    return mCore != nullptr ? mCore->scheduler : android::StrongRef<XELUScheduler>();
}

android::StrongRef<HandlerThread> XELUAgent::getThread() {
    std::lock_guard<std::mutex> lock(agentMutex());
    return mCore != nullptr ? mCore->thread : android::StrongRef<HandlerThread>();
}

}  // namespace xelu
