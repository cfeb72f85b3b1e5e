/*
 * Puts a time limit on the blocking system lookup. resolve answers from the cache or from a
 * literal address where it can; otherwise it starts a DnsThread and sleeps until signalDone or the
 * deadline. The answer travels through DnsCache and not through this object, which is why resolve
 * reads the cache again after the wait, however the wait ended.
 */
#include "dns_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

namespace {

struct AddrInfoFunctions {
    std::mutex lock;
    AddrInfoLookup lookup;    // guarded by lock; empty: getaddrinfo
    AddrInfoRelease release;  // guarded by lock; empty: freeaddrinfo
};

// Never destroyed: a lookup thread may still be running while the process exits.
AddrInfoFunctions& addrInfoFunctions() {
    static AddrInfoFunctions* const instance = new AddrInfoFunctions();
    return *instance;
}

}  // namespace

void setAddrInfoFunctions(AddrInfoLookup lookup, AddrInfoRelease release) {
    AddrInfoFunctions& functions = addrInfoFunctions();
    std::lock_guard<std::mutex> lock(functions.lock);
    functions.lookup = std::move(lookup);
    functions.release = std::move(release);
}

HostAddressList DNSResolver::resolve(const std::string& host, int64_t limitMs) {
    HostAddressList cached = DnsCache::getSourceAddresses(DnsCache::SOURCE_RESOLVER, host);
    if (!cached.isEmpty()) {
        return cached;
    }
    if (getIpVersion(host) != -1) {
        // A literal is handed back directly and not put in the cache.
        HostAddressList literal;
        literal.setSource(DnsCache::SOURCE_FALLBACK);
        literal.add(host, 0);
        return literal;
    }
    {
        // Taken before the thread starts, so that its signal cannot come unseen.
        std::unique_lock<std::mutex> lock(mLock);
        // Reset for each lookup: a true left by an earlier one would end the wait at once.
        mDone = false;
        // The thread's strong reference keeps mLock and mSignal alive after the caller gives up.
        // The caller must hold one of its own as well, or the object could go away with the
        // thread.
        android::StrongRef<DnsThread> thread(new DnsThread(this, host));
        thread->run("XELUDns", 0, 0);
        // With a limit of zero or less the deadline has already come: the lookup is started, but
        // its answer is not waited for.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs > 0 ? limitMs : 0);
        mSignal.wait_until(lock, deadline, [this] { return mDone; });
    }
    return DnsCache::getSourceAddresses(DnsCache::SOURCE_RESOLVER, host);
}

void DNSResolver::signalDone() {
    std::lock_guard<std::mutex> lock(mLock);
    mDone = true;
    mSignal.notify_all();
}

// Signals after a failed lookup too, so that the caller need not sit out its limit. Returning
// false ends the thread after this one round.
bool DNSResolver::DnsThread::loopOnce() {
    lookup(AF_INET);
    mResolver->signalDone();
    return false;
}

void DNSResolver::DnsThread::lookup(int family) {
    AddrInfoLookup lookupFn;
    AddrInfoRelease releaseFn;
    {
        AddrInfoFunctions& functions = addrInfoFunctions();
        // The pair is copied and then called without the lock, so a slow lookup does not hold up
        // setAddrInfoFunctions.
        std::lock_guard<std::mutex> lock(functions.lock);
        lookupFn = functions.lookup;
        releaseFn = functions.release;
    }
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = family;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    addrinfo* results = nullptr;
    const int status =
        lookupFn ? lookupFn(mHost.c_str(), &hints, &results) : getaddrinfo(mHost.c_str(), nullptr, &hints, &results);
    // A failure leaves the stored list and its counts as they were.
    if (status != 0) {
        return;
    }
    HostAddressList found;
    found.setSource(DnsCache::SOURCE_FALLBACK);
    for (const addrinfo* result = results; result != nullptr; result = result->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const char* written = nullptr;
        // The length is tested before the cast, so an address shorter than its structure is passed
        // over and not read past its end.
        if (result->ai_family == AF_INET && result->ai_addr != nullptr && result->ai_addrlen >= sizeof(sockaddr_in)) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
            written = inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text));
        } else if (result->ai_family == AF_INET6 && result->ai_addr != nullptr &&
                   result->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(result->ai_addr);
            written = inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof(text));
        }
        if (written != nullptr && getIpVersion(text) != -1) {
            found.addEntry(text, 0, 0, false);
        }
    }
    const HostAddressList stored = DnsCache::getSourceAddresses(DnsCache::SOURCE_RESOLVER, mHost);
    // The same answer keeps its failure counts; a different one starts from none.
    if (!found.sameAddresses(stored)) {
        DnsCache::setAddresses(DnsCache::SOURCE_RESOLVER, mHost, found);
    }
    if (results != nullptr) {
        if (releaseFn) {
            releaseFn(results);
        } else {
            freeaddrinfo(results);
        }
    }
}
