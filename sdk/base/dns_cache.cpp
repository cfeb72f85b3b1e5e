/*
 * Keeps the address lists of each host and the one address in use, and moves that choice when
 * connections fail. selectAddress does the moving: it counts a failure against the current address
 * in every source, copies the four lists and picks from the first source that qualifies. All state
 * sits in one CacheState; the DnsCache operations take cacheLock themselves, while the helpers
 * whose names end in Locked expect it to be held already. Lists leave the cache as copies, so a
 * caller's changes reach it only through setAddresses.
 */
#include "dns_cache.h"

#include "server_config.h"

using Poco::Net::IPAddress;

namespace {

// The built-in fallback table (deployment values: documentation addresses until a deployment puts
// its own in "def_host").
struct FallbackHost {
    const char* host;
    // Literal addresses only: HostAddressList::add refuses a text that does not parse as one.
    std::vector<const char*> ips;
};
const FallbackHost kFallbackTable[] = {
    {ServerConfig::DEFAULT_HOST, {"192.0.2.10", "192.0.2.11"}},
    {"api2.xelu.example", {"198.51.100.10", "198.51.100.11"}},
    {"ops.xelu.example", {"203.0.113.10"}},
    {"ns.xelu.example", {"203.0.113.20"}},
};

// The array index is the source number, and each map goes from host to list. The cached address is
// a copy, so failures counted in the lists do not show in it.
struct CacheState {
    std::mutex cacheLock;
    std::mutex selectionLock;  // serialises selectAddress; taken before cacheLock, never inside it
    std::map<std::string, HostAddressList> sources[DnsCache::SOURCE_COUNT];  // guarded by cacheLock
    std::map<std::string, HostAddress> cached;                               // guarded by cacheLock
    bool defaultsMerged = false;                                             // guarded by cacheLock
};

// Never destroyed: a resolver thread may still store its answer while the process exits.
CacheState& state() {
    static CacheState* const instance = new CacheState();
    return *instance;
}

// The source is used as an array index, so the operations that take one from a caller test it here
// first.
bool validSource(int source) { return source >= 0 && source < DnsCache::SOURCE_COUNT; }

HostAddressList emptyFallbackList() {
    HostAddressList list;
    list.setSource(DnsCache::SOURCE_FALLBACK);
    return list;
}

// The host's list of the source, an empty source-3 list stored for it first when it has none.
HostAddressList& listLocked(CacheState& cache, int source, const std::string& host) {
    auto& lists = cache.sources[source];
    auto found = lists.find(host);
    if (found == lists.end()) {
        found = lists.emplace(host, emptyFallbackList()).first;
    }
    // The reference points into the shared map, so it may be used only while cacheLock is held.
    return found->second;
}

void fillDefaultsLocked(CacheState& cache) {
    auto& fallback = cache.sources[DnsCache::SOURCE_FALLBACK];
    for (const FallbackHost& entry : kFallbackTable) {
        // A host that already has a source-3 list keeps it, even an empty one: lists stored before
        // the merge win over the table, and merging again changes nothing.
        if (fallback.count(entry.host) != 0) {
            continue;
        }
        HostAddressList list;
        list.setSource(DnsCache::SOURCE_FALLBACK);
        for (const char* ip : entry.ips) {
            list.add(ip, 0);
        }
        fallback.emplace(entry.host, list);
    }
}

// False for an empty list and for one with IPv6 addresses only, since allFailed is true when it
// finds no entry of the family.
bool hasUsableIpv4(const HostAddressList& list) { return !list.allFailed(IPAddress::IPv4); }

}  // namespace

bool HostAddress::isEmpty() const {
    return mAddress.family() == Poco::Net::AddressFamily::IPv4 && mAddress.host().isWildcard() && mAddress.port() == 0;
}

bool HostAddressList::add(const std::string& ip, uint16_t port) { return addEntry(ip, port, 0, false); }

bool HostAddressList::addEntry(const std::string& ip, uint16_t port, int ttl, bool useOwnPort) {
    IPAddress parsed;
    if (!IPAddress::tryParse(ip, parsed)) {
        return false;
    }
    // The entry copies the list's source as it is now; a later setSource on the list does not
    // change entries already added.
    mEntries.emplace_back(Poco::Net::SocketAddress(parsed, port), mSource, ttl, useOwnPort);
    return true;
}

void HostAddressList::countFailure(const std::string& ip) {
    for (HostAddress& entry : mEntries) {
        // The port is not compared, so an IP listed twice with different ports gathers its
        // failures on the earlier entry.
        if (entry.getIp() == ip) {
            ++entry.mFailures;
            return;
        }
    }
}

void HostAddressList::resetFailures() {
    for (HostAddress& entry : mEntries) {
        entry.mFailures = 0;
    }
}

// A single failure is enough for an entry to count as failed here.
bool HostAddressList::allFailed(IPAddress::Family family) const {
    for (const HostAddress& entry : mEntries) {
        if (entry.mAddress.host().family() == family && entry.mFailures == 0) {
            return false;
        }
    }
    return true;
}

bool HostAddressList::contains(const HostAddress& address) const {
    for (const HostAddress& entry : mEntries) {
        if (entry.mAddress == address.mAddress) {
            return true;
        }
    }
    return false;
}

// Order, failure counts and TTLs play no part: [a, b] and [b, a] are the same, but a differing
// port makes a different address.
bool HostAddressList::sameAddresses(const HostAddressList& other) const {
    if (mEntries.size() != other.mEntries.size()) {
        return false;
    }
    for (const HostAddress& entry : other.mEntries) {
        if (!contains(entry)) {
            return false;
        }
    }
    return true;
}

HostAddress HostAddressList::pickByFamily(IPAddress::Family family) const {
    const HostAddress* best = nullptr;
    for (const HostAddress& entry : mEntries) {
        // The strict comparison keeps the earlier of equals: counts of 1, 0, 0 pick the second
        // entry. Failed entries can still be picked, so counts of 3, 1, 2 also give the second.
        if (entry.mAddress.host().family() == family && (best == nullptr || entry.mFailures < best->mFailures)) {
            best = &entry;
        }
    }
    return best != nullptr ? *best : HostAddress();
}

// IPv4 is preferred even when all its entries have failures; IPv6 gets its turn only when the IPv4
// pick is empty.
HostAddress HostAddressList::pickBest() const {
    const HostAddress v4 = pickByFamily(IPAddress::IPv4);
    return v4.isEmpty() ? pickByFamily(IPAddress::IPv6) : v4;
}

std::string HostAddressList::toString() const {
    std::string text = "[";
    for (size_t i = 0; i < mEntries.size(); ++i) {
        if (i != 0) {
            text += ", ";
        }
        text += mEntries[i].getIp();
    }
    return text + "]";
}

int getIpVersion(const std::string& text) {
    IPAddress parsed;
    if (text.empty() || !IPAddress::tryParse(text, parsed)) {
        return -1;
    }
    return parsed.family() == IPAddress::IPv4 ? 4 : 6;
}

HostAddress DnsCache::getCachedAddress(const std::string& host) {
    CacheState& cache = state();
    std::lock_guard<std::mutex> lock(cache.cacheLock);
    const auto found = cache.cached.find(host);
    return found == cache.cached.end() ? HostAddress() : found->second;
}

void DnsCache::setCachedAddress(const std::string& host, const HostAddress& address) {
    CacheState& cache = state();
    std::lock_guard<std::mutex> lock(cache.cacheLock);
    cache.cached[host] = address;
}

HostAddressList DnsCache::getSourceAddresses(int source, const std::string& host) {
    if (!validSource(source)) {
        return emptyFallbackList();
    }
    CacheState& cache = state();
    std::lock_guard<std::mutex> lock(cache.cacheLock);
    return listLocked(cache, source, host);
}

void DnsCache::setAddresses(int source, const std::string& host, HostAddressList& list) {
    if (!validSource(source)) {
        return;
    }
    // Changes the caller's list too, which is why the parameter is not const.
    list.setSource(source);
    CacheState& cache = state();
    std::lock_guard<std::mutex> lock(cache.cacheLock);
    cache.sources[source][host] = list;
}

// Merging and reading share one hold of the lock, so no other caller can see the table half
// merged.
HostAddressList DnsCache::getDefaultAddresses(const std::string& host) {
    CacheState& cache = state();
    std::lock_guard<std::mutex> lock(cache.cacheLock);
    if (!cache.defaultsMerged) {
        fillDefaultsLocked(cache);
        cache.defaultsMerged = true;
    }
    return listLocked(cache, SOURCE_FALLBACK, host);
}

HostAddressList DnsCache::getAddresses(const std::string& host) {
    CacheState& cache = state();
    std::lock_guard<std::mutex> lock(cache.cacheLock);
    const auto configured = cache.sources[SOURCE_CONFIGURED].find(host);
    // A configured list is returned whatever its failure counts; the other sources do not step in
    // for it.
    if (configured != cache.sources[SOURCE_CONFIGURED].end()) {
        return configured->second;
    }
    // The built-in table takes part only once getDefaultAddresses or fillDefaults has merged it,
    // as nothing is merged here.
    for (int source = SOURCE_SPARE; source < SOURCE_COUNT; ++source) {
        const auto found = cache.sources[source].find(host);
        if (found != cache.sources[source].end() && hasUsableIpv4(found->second)) {
            return found->second;
        }
    }
    return emptyFallbackList();
}

void DnsCache::countFailure(int source, const std::string& host, const std::string& ip) {
    if (!validSource(source)) {
        return;
    }
    CacheState& cache = state();
    std::lock_guard<std::mutex> lock(cache.cacheLock);
    // find rather than listLocked, so that counting a failure does not store a list for an unknown
    // host.
    const auto found = cache.sources[source].find(host);
    if (found != cache.sources[source].end()) {
        found->second.countFailure(ip);
    }
}

void DnsCache::resetFailures(const std::string& host) {
    CacheState& cache = state();
    for (int source = SOURCE_CONFIGURED; source <= SOURCE_RESOLVER; ++source) {
        // Taken anew for each source: another thread may change the lists between two rounds, but
        // not while one is being reset.
        std::lock_guard<std::mutex> lock(cache.cacheLock);
        const auto found = cache.sources[source].find(host);
        if (found != cache.sources[source].end()) {
            found->second.resetFailures();
        }
    }
}

void DnsCache::forgetFailedResolverAddresses(const std::string& host) {
    CacheState& cache = state();
    std::lock_guard<std::mutex> lock(cache.cacheLock);
    HostAddressList& list = listLocked(cache, SOURCE_RESOLVER, host);
    // A list of IPv6 addresses alone is emptied as well, because it has no usable IPv4 entry.
    if (!hasUsableIpv4(list)) {
        list.clear();
    }
}

void DnsCache::removeResolved(const std::string& host) {
    CacheState& cache = state();
    std::lock_guard<std::mutex> lock(cache.cacheLock);
    cache.sources[SOURCE_RESOLVER].erase(host);
}

void DnsCache::fillDefaults() {
    CacheState& cache = state();
    std::lock_guard<std::mutex> lock(cache.cacheLock);
    fillDefaultsLocked(cache);
}

bool DnsCache::selectAddress(const std::string& host) {
    // Held over all the steps below, which take cacheLock one by one; without it two threads could
    // mix their counting and choosing and store a choice made from outdated copies.
    std::lock_guard<std::mutex> selection(state().selectionLock);
    const HostAddress current = getCachedAddress(host);
    const std::string ip = current.getIp();
    for (int source = SOURCE_CONFIGURED; source < SOURCE_COUNT; ++source) {
        countFailure(source, host, ip);
    }
    // Copied after the counting, so the failure just counted already weighs in the choice.
    const HostAddressList configured = getSourceAddresses(SOURCE_CONFIGURED, host);
    const HostAddressList spare = getSourceAddresses(SOURCE_SPARE, host);
    const HostAddressList resolved = getSourceAddresses(SOURCE_RESOLVER, host);
    const HostAddressList fallback = getDefaultAddresses(host);

    // With a and b configured and a in use, the first call leaves counts of 1 and 0, picks b and
    // returns false. The next leaves 1 and 1, picks a again as the earlier of equals and returns
    // true.
    if (!configured.isEmpty()) {
        setCachedAddress(host, configured.pickBest());
        return configured.allFailed(IPAddress::IPv4);
    }
    const HostAddressList* usable = hasUsableIpv4(spare) ? &spare : hasUsableIpv4(resolved) ? &resolved : nullptr;
    if (usable == nullptr) {
        const HostAddress best = fallback.pickBest();
        // An empty pick is not stored: when the fallback has nothing to offer, the address in use
        // stays.
        if (best.getIp() != ip && !best.isEmpty()) {
            setCachedAddress(host, best);
        }
        return fallback.allFailed(IPAddress::IPv4);
    }
    // The list has an IPv4 entry without failures, so the pick has a count of 0 and the result is
    // false.
    const HostAddress best = usable->pickBest();
    if (best.getIp() != ip) {
        setCachedAddress(host, best);
    }
    return false;
}
