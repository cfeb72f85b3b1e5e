// The host-address cache: for every host up to four address lists, one per source, each address with
// a failure count, and the one address that connections to the host use (the cached address).
// Connection failures are counted here and walk the cached address through the lists.
//
// Sources: 0 configured (section "host"; wins over every other), 1 spare (nothing fills it),
// 2 the system resolver, 3 fallback (section "def_host", then the built-in table).
// Everything is in memory and lives for the process; every operation copies lists in and out.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <Poco/Net/IPAddress.h>
#include <Poco/Net/SocketAddress.h>

// One address of a host. The empty address (0.0.0.0, port 0) stands for "no address".
class HostAddress {
public:
    HostAddress() = default;
    HostAddress(const Poco::Net::SocketAddress& address, int source, int ttl, bool useOwnPort)
        : mAddress(address), mSource(source), mUseOwnPort(useOwnPort), mTtl(ttl) {}

    const Poco::Net::SocketAddress& getAddress() const { return mAddress; }
    std::string getIp() const { return mAddress.host().toString(); }
    bool isWildcard() const { return mAddress.host().isWildcard(); }
    // IP 0.0.0.0 and port 0.
    bool isEmpty() const;
    int getFailures() const { return mFailures; }
    int getSource() const { return mSource; }
    bool usesOwnPort() const { return mUseOwnPort; }
    int getTtl() const { return mTtl; }

private:
    friend class HostAddressList;

    Poco::Net::SocketAddress mAddress;
    int mFailures = 0;
    int mSource = 3;
    bool mUseOwnPort = false;
    int mTtl = 0;
};

// The addresses of one host from one source, in the order they were added.
class HostAddressList {
public:
    HostAddressList() = default;

    void setSource(int source) { mSource = source; }
    int getSource() const { return mSource; }
    bool isEmpty() const { return mEntries.empty(); }
    size_t size() const { return mEntries.size(); }
    const std::vector<HostAddress>& entries() const { return mEntries; }

    // Appends the literal address ip with the port, no failures and the list's source. A text that is
    // not a literal IPv4 or IPv6 address is refused (false): names are never resolved here.
    bool add(const std::string& ip, uint16_t port);
    bool addEntry(const std::string& ip, uint16_t port, int ttl, bool useOwnPort);
    // One more failure on the first entry whose IP text equals ip.
    void countFailure(const std::string& ip);
    void resetFailures();
    // No entry of the family without failures (true for an empty list).
    bool allFailed(Poco::Net::IPAddress::Family family) const;
    // An entry with the same IP and port.
    bool contains(const HostAddress& address) const;
    bool sameAddresses(const HostAddressList& other) const;
    // The entry of the family with the fewest failures, the earliest of equals; else the empty address.
    HostAddress pickByFamily(Poco::Net::IPAddress::Family family) const;
    // The IPv4 pick, or the IPv6 pick when there is none.
    HostAddress pickBest() const;
    // "[a, b]"; "[]" without entries.
    std::string toString() const;
    void clear() { mEntries.clear(); }

private:
    std::vector<HostAddress> mEntries;
    int mSource = 3;
};

// 4 or 6 for a literal IPv4 or IPv6 address; -1 otherwise (also for empty text).
int getIpVersion(const std::string& text);

// Process-wide; every operation takes the cache lock for its own duration only.
class DnsCache {
public:
    static constexpr int SOURCE_CONFIGURED = 0;
    static constexpr int SOURCE_SPARE = 1;
    static constexpr int SOURCE_RESOLVER = 2;
    static constexpr int SOURCE_FALLBACK = 3;
    static constexpr int SOURCE_COUNT = 4;

    static HostAddress getCachedAddress(const std::string& host);
    static void setCachedAddress(const std::string& host, const HostAddress& address);
    // The host's list of source 0, 1 or 2; an empty source-3 list is stored there first when it has none.
    static HostAddressList getSourceAddresses(int source, const std::string& host);
    // Stores the list under the source, replacing what was there (the list's own source is set to it
    // first). A source outside 0-3 changes nothing, the list included.
    static void setAddresses(int source, const std::string& host, HostAddressList& list);
    // The host's source-3 list, the built-in table merged in at the first call of the process.
    static HostAddressList getDefaultAddresses(const std::string& host);
    // Source 0 when it has a list; else the first of 1, 2, 3 with an IPv4 entry without failures;
    // else an empty list. Stores nothing.
    static HostAddressList getAddresses(const std::string& host);
    static void countFailure(int source, const std::string& host, const std::string& ip);
    // Sources 0, 1 and 2 (fallback counts are never reset).
    static void resetFailures(const std::string& host);
    // Empties the host's resolver list once every IPv4 address in it has failed, so that the next
    // resolution asks the system resolver again.
    static void forgetFailedResolverAddresses(const std::string& host);
    // Forgets the host's resolver list whatever its counts.
    static void removeResolved(const std::string& host);
    // Merges the built-in fallback table into source 3 for hosts without a source-3 list.
    static void fillDefaults();
    // Counts a failure of the cached address and chooses the cached address again; true when the
    // source chosen from has no usable address left (the caller should resolve the host anew).
    static bool selectAddress(const std::string& host);
};
