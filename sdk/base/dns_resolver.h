// Asks the system resolver about a host on a short-lived thread "XELUDns" of its own, lets the caller
// wait at most a given time, and stores what the thread finds in the host-address cache as source 2,
// also after the caller has stopped waiting: a slow lookup fills the cache for the next caller.
#pragma once

#include <netdb.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "dns_cache.h"
#include "ref_base.h"
#include "thread.h"

// The system resolver's call pair (getaddrinfo without a service, freeaddrinfo). Tests replace it
// to answer slowly, fail or change their answers; empty functions restore the system's. An answer is
// released only after it has been stored in the cache.
using AddrInfoLookup = std::function<int(const char* host, const addrinfo* hints, addrinfo** result)>;
using AddrInfoRelease = std::function<void(addrinfo* result)>;
void setAddrInfoFunctions(AddrInfoLookup lookup, AddrInfoRelease release);

// One resolution: the caller and the resolver's thread each hold it by a strong reference.
class DNSResolver : public android::RefBase {
public:
    DNSResolver() = default;

    // The host's system-resolver addresses: the cached source-2 list when it has entries; a literal
    // address as a one-entry list (no thread); else what a new lookup thread has stored within
    // limitMs (waited on the monotonic clock), possibly an empty list.
    HostAddressList resolve(const std::string& host, int64_t limitMs);

protected:
    ~DNSResolver() override = default;

private:
    class DnsThread : public android::Thread {
    public:
        DnsThread(const android::StrongRef<DNSResolver>& resolver, const std::string& host)
            : android::Thread(true), mResolver(resolver), mHost(host) {}
        // Asks the system resolver and stores a differing answer as the host's source-2 list.
        void lookup(int family);

    protected:
        ~DnsThread() override = default;
        bool loopOnce() override;

    private:
        const android::StrongRef<DNSResolver> mResolver;
        const std::string mHost;
    };

    void signalDone();

    std::mutex mLock;
    std::condition_variable mSignal;  // notified under mLock when the lookup has stored its answer
    bool mDone = false;               // guarded by mLock
};
