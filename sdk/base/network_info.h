// What the SDK knows about the device and its network: the MAC address, the interfaces' IP addresses
// and whether a usable one exists, the system information the application hands over, and a few facts
// about the process. Failures give empty results; nothing here logs through the SDK logger.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// One interface as the kernel's interface request begins: name, hardware family (ARPHRD_*) and
// address bytes (the first 6 are the MAC).
struct InterfaceMac {
    char name[16];
    uint16_t family;
    unsigned char address[14];
};
static_assert(sizeof(InterfaceMac) == 32, "an interface entry is the 32 bytes the kernel fills");

// Enumerates interfaces by index from 1 up to the first index that names none. count holds the
// capacity of entries (which may be null with 0) on entry and the interfaces seen on return. 0; -11
// when more interfaces exist than fit; or the negative result of the socket or ioctl that failed.
int listInterfaceMacs(int* count, InterfaceMac* entries);
// The MAC of "wlan0", else "eth0", else "eth1", else the first non-loopback interface, as
// "xx:xx:xx:xx:xx:xx"; read once and kept for the process. Null when none can be read.
const char* getHardwareMac();
// The system information "net.mac" when set, else getHardwareMac(), else empty.
std::string getMacAddress();

namespace NetworkUtil {

// The IPv4 addresses of the interfaces (the kernel's order reversed, at most 16), then every address
// of /proc/net/if_inet6 as eight groups of four lowercase digits.
std::vector<std::string> getIpAddresses();
// Some address is neither unspecified nor loopback nor IPv6 link-local: loopback alone is no network.
bool isNetworkAvailable();

}  // namespace NetworkUtil

// The process-wide system information the application fills; each call takes the map's mutex.
bool putSystemInfo(const std::string& key, const std::string& value);  // false for an empty key
std::string getSystemInfo(const std::string& key);                     // empty when absent
std::map<std::string, std::string> getAllSystemInfo();

std::string getOsName();  // "Linux"
// The name in the first line of /proc/<pid>/status; empty when it cannot be read.
std::string getProcessName();
// The working directory; empty on failure.
std::string getCurrentDir();
