/*
 * Gathers device and network facts from socket ioctls, /proc and a map the application fills. The
 * MAC path lists the interfaces twice, first to count and then to fill, picks one and keeps its
 * text for the process; a "net.mac" entry in the map overrides it. The availability check only
 * filters the address list and sends nothing. Two separate mutexes guard the kept MAC and the map,
 * and the other functions share no state.
 */
#include "network_info.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr int kMoreInterfacesThanRoom = -11;
constexpr int kMaxConfInterfaces = 16;
const char* const kPreferredInterfaces[] = {"wlan0", "eth0", "eth1"};

struct SystemInfoState {
    std::mutex lock;
    std::map<std::string, std::string> values;  // guarded by lock
};

// The state is allocated once and never deleted, so calls made while static objects are being
// destroyed still find a live mutex and map.
SystemInfoState& systemInfo() {
    static SystemInfoState* const instance = new SystemInfoState();
    return *instance;
}

// Filled once under gMacLock and never changed afterwards, so a returned pointer stays valid and whole.
std::mutex gMacLock;
// An empty first byte means no MAC has been read yet.
char gHardwareMac[64];

// The names form the outer loop, so wlan0 wins even when eth0 is listed first. The result points
// into entries and is valid only as long as that vector is unchanged.
const InterfaceMac* chooseInterface(const std::vector<InterfaceMac>& entries) {
    for (const char* name : kPreferredInterfaces) {
        for (const InterfaceMac& entry : entries) {
            if (strncmp(entry.name, name, sizeof(entry.name)) == 0) {
                return &entry;
            }
        }
    }
    for (const InterfaceMac& entry : entries) {
        if (entry.family != ARPHRD_LOOPBACK) {
            return &entry;
        }
    }
    return nullptr;
}

bool isUsableAddress(const std::string& address) {
    if (address == "0.0.0.0" || address == "127.0.0.1") {
        return false;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        // ::1 and fe80::/10 exist on every host with IPv6, network or not.
        return !IN6_IS_ADDR_UNSPECIFIED(&v6) && !IN6_IS_ADDR_LOOPBACK(&v6) && !IN6_IS_ADDR_LINKLOCAL(&v6);
    }
    // Text that does not parse as IPv6 is an IPv4 address here, and the two unusable ones were
    // ruled out above.
    return true;
}

}  // namespace

int listInterfaceMacs(int* count, InterfaceMac* entries) {
    const int capacity = (count != nullptr && entries != nullptr) ? *count : 0;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return fd;
    }
    int seen = 0;
    int outcome = 0;
    for (int index = 1;; ++index) {
        ifreq request{};
        request.ifr_ifindex = index;
        // A failure here is the normal end of the list, so outcome stays as it is.
        if (ioctl(fd, SIOCGIFNAME, &request) < 0) {
            break;
        }
        // This request looks the interface up by the name just filled in. Its answer overwrites
        // the index, which shares a union with the address, hence a fresh request each round.
        const int result = ioctl(fd, SIOCGIFHWADDR, &request);
        if (result < 0) {
            outcome = result;
            break;
        }
        if (seen < capacity) {
            InterfaceMac& entry = entries[seen];
            memcpy(entry.name, request.ifr_name, sizeof(entry.name));
            entry.family = request.ifr_hwaddr.sa_family;
            memcpy(entry.address, request.ifr_hwaddr.sa_data, sizeof(entry.address));
        } else {
            // Counting goes on when the room is used up, so the caller learns the full number:
            // with room for 1 and 3 interfaces, count returns 3 and the result is -11.
            outcome = kMoreInterfacesThanRoom;
        }
        ++seen;
    }
    if (count != nullptr) {
        *count = seen;
    }
    close(fd);
    return outcome;
}

const char* getHardwareMac() {
    std::lock_guard<std::mutex> lock(gMacLock);
    if (gHardwareMac[0] != '\0') {
        return gHardwareMac;
    }
    int count = 0;
    // With no room given, -11 is the expected answer and means that at least one interface exists;
    // 0 means there is none.
    if (listInterfaceMacs(&count, nullptr) != kMoreInterfacesThanRoom || count <= 0) {
        return nullptr;
    }
    std::vector<InterfaceMac> entries(static_cast<size_t>(count));
    // The set may have changed since the count. More interfaces than before give -11 and null;
    // fewer are handled by the resize. A null result is not kept, so the next call tries again.
    if (listInterfaceMacs(&count, entries.data()) != 0 || count <= 0) {
        return nullptr;
    }
    entries.resize(static_cast<size_t>(count));
    const InterfaceMac* chosen = chooseInterface(entries);
    if (chosen == nullptr) {
        return nullptr;
    }
    const unsigned char* a = chosen->address;
    snprintf(gHardwareMac, sizeof(gHardwareMac), "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    return gHardwareMac;
}

std::string getMacAddress() {
    const std::string configured = getSystemInfo("net.mac");
    if (!configured.empty()) {
        return configured;
    }
    const char* hardware = getHardwareMac();
    return hardware != nullptr ? std::string(hardware) : std::string();
}

namespace NetworkUtil {

std::vector<std::string> getIpAddresses() {
    std::vector<std::string> addresses;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return addresses;
    }
    ifreq requests[kMaxConfInterfaces];
    ifconf conf{};
    conf.ifc_len = sizeof(requests);
    conf.ifc_req = requests;
    if (ioctl(fd, SIOCGIFCONF, &conf) < 0) {
        close(fd);
        return addresses;
    }
    // The kernel sets ifc_len to the bytes it filled, so the division gives the number of entries.
    const int listed = conf.ifc_len / static_cast<int>(sizeof(ifreq));
    for (int i = listed - 1; i >= 0; --i) {
        ifreq request = requests[i];
        if (ioctl(fd, SIOCGIFFLAGS, &request) < 0) {
            printf("ioctl: %s [%s:%d]\n", strerror(errno), __FILE_NAME__, __LINE__);
            close(fd);
            return addresses;
        }
        // The flags request overwrote the address in the shared union, so the address is fetched
        // again. A failure returns what was gathered so far, without the IPv6 part.
        if (ioctl(fd, SIOCGIFADDR, &request) < 0) {
            close(fd);
            return addresses;
        }
        char text[INET_ADDRSTRLEN] = {};
        const auto* address = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof(text)) != nullptr) {
            addresses.emplace_back(text);
        }
    }
    close(fd);

    FILE* file = fopen("/proc/net/if_inet6", "r");
    if (file == nullptr) {
        return addresses;
    }
    char line[256];
    while (fgets(line, sizeof(line), file) != nullptr) {
        char g[8][5];
        // The widths cut the 32 unseparated digits into eight groups:
        // fe800000000000000242acfffe110002 becomes fe80:0000:0000:0000:0242:acff:fe11:0002, 39
        // characters. Each buffer holds four digits and the terminator.
        if (sscanf(line, "%4s%4s%4s%4s%4s%4s%4s%4s", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]) != 8) {
            continue;
        }
        char text[48];
        snprintf(text, sizeof(text), "%s:%s:%s:%s:%s:%s:%s:%s", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
        addresses.emplace_back(text);
    }
    fclose(file);
    return addresses;
}

bool isNetworkAvailable() {
    for (const std::string& address : getIpAddresses()) {
        if (isUsableAddress(address)) {
            return true;
        }
    }
    return false;
}

}  // namespace NetworkUtil

bool putSystemInfo(const std::string& key, const std::string& value) {
    if (key.empty()) {
        return false;
    }
    SystemInfoState& info = systemInfo();
    std::lock_guard<std::mutex> lock(info.lock);
    info.values[key] = value;
    return true;
}

// An absent key and one stored with an empty value look the same to the caller.
std::string getSystemInfo(const std::string& key) {
    if (key.empty()) {
        return std::string();
    }
    SystemInfoState& info = systemInfo();
    std::lock_guard<std::mutex> lock(info.lock);
    const auto found = info.values.find(key);
    return found == info.values.end() ? std::string() : found->second;
}

std::map<std::string, std::string> getAllSystemInfo() {
    SystemInfoState& info = systemInfo();
    std::lock_guard<std::mutex> lock(info.lock);
    // The copy is made before the lock is released, so the caller gets a consistent snapshot.
    return info.values;
}

std::string getOsName() { return "Linux"; }

std::string getProcessName() {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(getpid()));
    FILE* file = fopen(path, "r");
    if (file == nullptr) {
        return std::string();
    }
    char line[512];
    char name[256] = {};
    // The first field, the label "Name:", is skipped; the width 255 leaves room for the
    // terminator.
    const bool read = fgets(line, sizeof(line), file) != nullptr && sscanf(line, "%*s %255s", name) == 1;
    fclose(file);
    return read ? std::string(name) : std::string();
}

std::string getCurrentDir() {
    char dir[4096];
    // A path that does not fit in dir makes getcwd fail, which gives an empty string.
    return getcwd(dir, sizeof(dir)) != nullptr ? std::string(dir) : std::string();
}
