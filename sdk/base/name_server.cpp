/*
 * Resolves a host into DnsCache on the caller's thread and repeats the resolver pass later from a
 * timer. start must come before startTask, which otherwise has no timer to schedule on.
 * resolveHost records the host that the later pass reads back: the timer fires UpdateTimerTask,
 * which starts an UpdateThread, which calls the same resolveOnce. mTimerLock guards the timer side
 * and mHostLock the host text; neither is held during a lookup.
 */
#include "name_server.h"

#include "clocks.h"
#include "dns_resolver.h"
#include "handler_thread.h"
#include "logger.h"

using android::StrongRef;
using xelu::Logger;

namespace {

const char* const kTag = "NameServer";
const char* const kTimerThreadName = "XELUTimer";

}  // namespace

NameServer::NameServer(const StrongRef<android::RefBase>& session, int32_t sessionNo)
    : mSession(session), mSessionNo(sessionNo) {}

void NameServer::start() {
    std::lock_guard<std::mutex> lock(mTimerLock);
    if (mStarted) {
        Logger::printLogStr(true, Logger::LEVEL_DEBUG, kTag, __LINE__, "nameserver already started.");
        return;
    }
    // When the thread is not found the task is still made and mStarted still set, so startTask
    // schedules nothing until stop and another start.
    if (!mTimer) {
        const StrongRef<xelu::HandlerThread> thread = xelu::findSessionHandlerThread(mSessionNo, kTimerThreadName);
        if (thread) {
            mTimer = new xelu::HandlerTimer(thread);
            mTimer->start();
        }
        mTask = new UpdateTimerTask(this);
    }
    mStarted = true;
}

void NameServer::stop() {
    StrongRef<UpdateTimerTask> task;  // let go after the lock: it holds this object
    std::lock_guard<std::mutex> lock(mTimerLock);
    if (mTimer) {
        mTimer->stop();
        mTimer.clear();
    }
    // Also without a timer: the task and this object hold each other until here.
    task = std::move(mTask);
    mStarted = false;
}

void NameServer::cancelPendingLocked() {
    if (mTimer) {
        mTimer->cancelAll();
    }
}

void NameServer::startTask(int ttlSeconds) {
    const int ttl = ttlSeconds <= 0 ? DEFAULT_TTL_SECONDS : ttlSeconds;
    Logger::printLogStr(true, Logger::LEVEL_DEBUG, kTag, __LINE__, "startTask, ttl=%d.", ttl);
    // Cancel and schedule share one hold of the lock, so two callers cannot both leave a refresh
    // pending.
    std::lock_guard<std::mutex> lock(mTimerLock);
    cancelPendingLocked();
    if (mTimer) {
        // Seconds become milliseconds in 64 bits: the default 6000 gives 6000000, while an int
        // product would overflow from 2147484 s on.
        mTimer->scheduleWithId(mTask, UPDATE_TASK_ID, static_cast<int64_t>(ttl) * 1000);
    }
}

std::string NameServer::getHost() {
    std::lock_guard<std::mutex> lock(mHostLock);
    return mHost;
}

HostAddressList NameServer::resolveOnce(const std::string& host) {
    const int64_t began = systemTimeMillis(4);
    HostAddressList found;
    {
        StrongRef<DNSResolver> resolver(new DNSResolver());
        found = resolver->resolve(host, RESOLVE_LIMIT_MS);
    }
    if (found.isEmpty()) {
        // The fallback serves only an empty answer. It may be empty too, and then the second error
        // line is logged and an empty list returned.
        found = DnsCache::getDefaultAddresses(host);
        Logger::printLogStr(true, Logger::LEVEL_ERROR, kTag, __LINE__,
                            "dns resolve %s failed, use default:%s, spent %lldms.", host.c_str(),
                            found.toString().c_str(), static_cast<long long>(systemTimeMillis(4) - began));
    } else {
        Logger::printLogStr(true, Logger::LEVEL_DEBUG, kTag, __LINE__, "dns resolve %s as %s, spent %lldms.",
                            host.c_str(), found.toString().c_str(),
                            static_cast<long long>(systemTimeMillis(4) - began));
    }
    if (found.isEmpty()) {
        Logger::printLogStr(true, Logger::LEVEL_ERROR, kTag, __LINE__, "error=%d, dns resolve host failed.",
                            ERROR_DNS_RESOLVE_FAILED);
    }
    return found;
}

void NameServer::resolveHost(const std::string& host, int64_t timeoutMillis, bool resetFailures, bool ignoreCache) {
    std::lock_guard<std::mutex> resolving(mResolveLock);
    {
        // Done before the arguments are checked, so a rejected call also drops the pending
        // refresh.
        std::lock_guard<std::mutex> lock(mTimerLock);
        cancelPendingLocked();
    }
    Logger::printLogStr(true, Logger::LEVEL_DEBUG, kTag, __LINE__, "resolveHost begin, ignoreCache=%d.",
                        ignoreCache ? 1 : 0);
    // The timeout is checked for its sign only: 5000 passes, yet the lookup still gets 300 ms.
    if (host.empty() || timeoutMillis < 0) {
        Logger::printLogStr(true, Logger::LEVEL_ERROR, kTag, __LINE__, "resolveHost invalid, host=%s, timeout=%lld.",
                            host.c_str(), static_cast<long long>(timeoutMillis));
        return;
    }
    {
        // Stored before the lookup, so a later refresh uses this host even if resolving fails now.
        std::lock_guard<std::mutex> lock(mHostLock);
        mHost = host;
    }
    if (resetFailures) {
        DnsCache::resetFailures(host);
    }
    DnsCache::forgetFailedResolverAddresses(host);
    const HostAddressList resolved = resolveOnce(host);

    // Configured addresses always take over the cached address.
    const HostAddressList usable = DnsCache::getAddresses(host);
    if (!usable.isEmpty()) {
        const HostAddress best = usable.pickBest();
        if (best.getSource() == DnsCache::SOURCE_CONFIGURED && !best.isWildcard()) {
            DnsCache::setCachedAddress(host, best);
        }
    }
    // A wildcard stands for no cached address. One already there, or a configured one set just
    // above, is therefore kept.
    if (DnsCache::getCachedAddress(host).isWildcard()) {
        DnsCache::setCachedAddress(host, resolved.pickBest());
    }
}

void NameServer::UpdateTimerTask::onTimer(int32_t id, const StrongRef<xelu::HandlerTimer>&) {
    if (!mServer || id != UPDATE_TASK_ID) {
        return;
    }
    // The lookup can wait for its time limit, so it gets its own thread and does not hold up the
    // timer's.
    StrongRef<UpdateThread> thread(new UpdateThread(mServer));
    thread->run("NsUpdate", 0, 0);
}

bool NameServer::UpdateThread::loopOnce() {
    const std::string host = mServer->getHost();
    if (host.empty()) {
        return false;  // nothing resolved yet, so nothing to refresh
    }
    DnsCache::forgetFailedResolverAddresses(host);
    mServer->resolveOnce(host);
    return false;
}
