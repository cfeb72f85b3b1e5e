/*
 * Builds network interfaces with the ip tool and checks what the network functions report about
 * them. Each network test hands a body to a forked child that first enters a network namespace of
 * its own, so the machine's real interfaces neither disturb the results nor get changed. The body
 * returns its findings as one string, which travels through a pipe to the parent, where the
 * expectations run. Set-up the machine refuses comes back the same way and skips the test. The
 * system-info tests at the end need no namespace and run in the test process itself.
 */
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "identifiers.h"
#include "network_info.h"

namespace {

// Tries fixed places, not PATH. ip() uses the result without a null check, so inPrivateNetwork
// asks here first and skips when the tool is absent.
const char* findIp() {
    for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return nullptr;
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // The stream buffers the text, so whether the kernel accepts a write to /proc shows only once
    // it is flushed.
    return static_cast<bool>(out.flush());
}

// Moves the calling (child) process into a network namespace of its own: directly when privileged,
// else inside a user namespace of its own. Empty on success, else why not.
std::string enterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) == 0) {
        return "";
    }
    // Read before unshare: inside a new user namespace without a mapping, both calls would return
    // the overflow id instead of the real one.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return std::string("no private network namespace here: ") + strerror(errno);
    }
    // An unprivileged process may write gid_map only after setgroups is denied, so this order
    // matters. The maps make the caller root inside the namespace: for uid 1000 the line is "0
    // 1000 1", one id starting at 1000 outside and at 0 inside.
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return "no identity mapping in the user namespace";
    }
    return "";
}

// Runs the ip tool's arguments in the child; false when it fails.
bool ip(const std::string& arguments) {
    const std::string command = std::string(findIp()) + " " + arguments + " >/dev/null 2>&1";
    return system(command.c_str()) == 0;
}

// An Ethernet-like interface with a chosen MAC: a dummy one, or a bridge where the kernel has no dummies.
bool addInterface(const std::string& name, const std::string& mac) {
    // The bridge is tried only when adding the dummy failed.
    if (!ip("link add " + name + " type dummy") && !ip("link add " + name + " type bridge")) {
        return false;
    }
    // With an empty mac the interface keeps the address the kernel gave it.
    return mac.empty() || ip("link set " + name + " address " + mac);
}

// At most one of the two is filled. Both stay empty when the body returned an empty string or the
// child died without answering; the latter is also recorded as a test failure.
struct Outcome {
    std::string skipped;  // why the body could not run
    std::string output;   // what the body returned
};

// Runs body in a child process in a private network namespace holding only a loopback interface, and
// returns what it wrote. The body may call skip(reason) for set-up the machine does not permit.
Outcome inPrivateNetwork(const std::function<std::string(const std::function<void(const std::string&)>& skip)>& body) {
    Outcome outcome;
    if (findIp() == nullptr) {
        outcome.skipped = "the ip tool (iproute2) is not installed";
        return outcome;
    }
    int fds[2];
    if (pipe(fds) != 0) {
        outcome.skipped = "no pipe";
        return outcome;
    }
    // Empties the stdio buffers first, so that the child does not inherit pending output that
    // could be written twice.
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // Ends the child, so it never returns: a body that calls skip stops right there and needs
        // no return after it. _exit also keeps the child from running the parent's exit handlers
        // or going on with the remaining tests. Since only the text reaches the parent, checks
        // belong after the call, not in the body.
        auto reply = [&](const std::string& text) {
            (void)!write(fds[1], text.data(), text.size());
            _exit(0);
        };
        const std::string why = enterPrivateNetwork();
        if (!why.empty()) {
            reply("SKIP " + why);
        }
        reply("OK " + body([&](const std::string& reason) { reply("SKIP " + reason); }));
    }
    // The parent's copy of the write end must go, or the read loop below would never see the end
    // of the data.
    close(fds[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    // Drains the pipe before waiting for the child; the other way round, a reply larger than the
    // pipe's buffer would block both processes.
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The prefix tells the cases apart: "SKIP no pipe" gives skipped "no pipe", while a bare "OK "
    // is a valid answer with empty output.
    if (text.rfind("SKIP ", 0) == 0) {
        outcome.skipped = text.substr(5);
    } else if (text.rfind("OK ", 0) == 0) {
        outcome.output = text.substr(3);
    } else {
        ADD_FAILURE() << "the child ended without an answer, status " << status;
    }
    return outcome;
}

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// itself. Commas outside parentheses would split the body into several macro arguments, so declare
// one variable per statement there.
#define RUN_IN_PRIVATE_NETWORK(outcome, body)       \
    const Outcome outcome = inPrivateNetwork(body); \
    if (!outcome.skipped.empty()) {                 \
        GTEST_SKIP() << outcome.skipped;            \
    }

struct MacCase {
    std::vector<std::pair<std::string, std::string>> interfaces;  // in creation (index) order
    std::string expected;                                         // "null" for none
};

TEST(NetworkInfoTest, HardwareMacPrefersWlan0ThenEth0ThenEth1ThenTheFirstNonLoopback) {
    // The preferred names are created late on purpose: in the first case wlan0 comes last and
    // still wins. Without any of the three names the lowest index decides, so enp3s0 beats enp4s0.
    // The empty case leaves only the loopback, which does not count.
    const MacCase cases[] = {
        {{{"eth1", "02:00:00:00:0e:01"}, {"eth0", "02:00:00:00:0e:00"}, {"wlan0", "02:00:00:00:0a:00"}},
         "02:00:00:00:0a:00"},
        {{{"eth1", "02:00:00:00:0e:01"}, {"enp3s0", "02:00:00:00:03:00"}, {"eth0", "02:00:00:00:0e:00"}},
         "02:00:00:00:0e:00"},
        {{{"enp3s0", "02:00:00:00:03:00"}, {"eth1", "02:00:00:00:0e:01"}}, "02:00:00:00:0e:01"},
        {{{"enp3s0", "02:00:00:00:03:00"}, {"enp4s0", "02:00:00:00:04:00"}}, "02:00:00:00:03:00"},
        {{}, "null"},
    };
    for (const MacCase& c : cases) {
        // Every case gets a fresh namespace, so no interface carries over to the next one.
        RUN_IN_PRIVATE_NETWORK(outcome, [&](const std::function<void(const std::string&)>& skip) {
            for (const auto& interface : c.interfaces) {
                if (!addInterface(interface.first, interface.second)) {
                    skip("cannot add an Ethernet-like interface in the private network");
                }
            }
            const char* mac = getHardwareMac();
            return std::string(mac != nullptr ? mac : "null");
        });
        EXPECT_EQ(c.expected, outcome.output)
            << "first interface: " << (c.interfaces.empty() ? "lo" : c.interfaces[0].first);
    }
}

// The count goes in as the room available and comes out as the number of interfaces: lo, eth0 and
// eth1 make 3. Without a buffer, or with room for two, the result is -11, yet the two entries that
// fit are filled in. With room for three it is 0, and the final 1 is the last byte of eth1's MAC.
TEST(NetworkInfoTest, InterfaceListCountsWhatDoesNotFit) {
    RUN_IN_PRIVATE_NETWORK(outcome, [](const std::function<void(const std::string&)>& skip) {
        if (!addInterface("eth0", "02:00:00:00:0e:00") || !addInterface("eth1", "02:00:00:00:0e:01")) {
            skip("cannot add an Ethernet-like interface in the private network");
        }
        std::ostringstream out;
        int count = 0;
        // Printing count after the call has set it relies on << evaluating its operands left to
        // right, as C++17 guarantees.
        out << listInterfaceMacs(&count, nullptr) << " " << count;
        InterfaceMac two[2];
        count = 2;
        out << " " << listInterfaceMacs(&count, two) << " " << count << " " << two[0].name << " " << two[1].name;
        InterfaceMac three[3];
        count = 3;
        out << " " << listInterfaceMacs(&count, three) << " " << count << " " << three[2].name << " " << three[0].family
            << " " << static_cast<int>(three[2].address[5]);
        return out.str();
    });
    EXPECT_EQ("-11 3 -11 3 lo eth0 0 3 eth1 772 1", outcome.output);
}

TEST(NetworkInfoTest, UniqueIdIsTheMd5OfTheHardwareMacAndEmptyWithoutOne) {
    RUN_IN_PRIVATE_NETWORK(outcome, [](const std::function<void(const std::string&)>& skip) {
        // Asked while only the loopback exists, hence the empty first field in the expected text.
        std::string out = getGlobalUniqueId() + "|" + makeUidSid("", "", "audio-1").substr(0, 18) + "|";
        if (!addInterface("wlan0", "02:11:22:33:44:55")) {
            skip("cannot add an Ethernet-like interface in the private network");
        }
        // Stored in the child only, so the parent's system info stays untouched. getMacAddress
        // returns this value, while getHardwareMac and the id keep to wlan0; the id is "2"
        // followed by the MD5 digits.
        putSystemInfo("net.mac", "aa:bb:cc:dd:ee:ff");  // never consulted for the unique id
        return out + getGlobalUniqueId() + "|" + getMacAddress() + "|" + getHardwareMac();
    });
    // md5("02:11:22:33:44:55") = 5e7e452561acd4ade4111d4ee8f4ec56
    EXPECT_EQ("|sub00000000@aa0000|25e7e452561acd4ade4111d4ee8f4ec56|aa:bb:cc:dd:ee:ff|02:11:22:33:44:55",
              outcome.output);
}

TEST(NetworkInfoTest, LoopbackAndLinkLocalAddressesAreNoNetwork) {
    RUN_IN_PRIVATE_NETWORK(outcome, [](const std::function<void(const std::string&)>& skip) {
        std::string out;
        // Appends one digit per stage, so the expected "00011" reads in order: nothing, loopback,
        // link-local, global IPv6, IPv4. eth0 is never brought up; having the address is enough.
        auto note = [&out] { out += NetworkUtil::isNetworkAvailable() ? "1" : "0"; };
        note();  // nothing at all
        if (!ip("link set lo up")) {
            skip("cannot bring up the private loopback");
        }
        note();  // 127.0.0.1 and ::1
        if (!addInterface("eth0", "") || !ip("addr add fe80::5/64 dev eth0")) {
            skip("cannot add an IPv6 link-local address in the private network");
        }
        note();
        if (!ip("addr add 2001:db8::5/64 dev eth0")) {
            skip("cannot add an IPv6 address in the private network");
        }
        note();
        // The IPv6 address goes first, so that the last digit rests on the IPv4 address alone.
        if (!ip("addr del 2001:db8::5/64 dev eth0") || !ip("addr add 10.0.0.5/24 dev eth0")) {
            skip("cannot add an IPv4 address in the private network");
        }
        note();
        return out;
    });
    EXPECT_EQ("00011", outcome.output);
}

TEST(NetworkInfoTest, IpAddressesListIpv4InReverseThenEveryIpv6Line) {
    RUN_IN_PRIVATE_NETWORK(outcome, [](const std::function<void(const std::string&)>& skip) {
        if (!ip("link set lo up") || !addInterface("eth0", "") || !addInterface("eth1", "") ||
            !ip("addr add 10.0.0.1/24 dev eth0") || !ip("addr add 10.0.0.2/24 dev eth1") ||
            !ip("addr add 2001:db8::5/64 dev eth1")) {
            skip("cannot set up addresses in the private network");
        }
        std::string out;
        for (const std::string& address : NetworkUtil::getIpAddresses()) {
            out += address + " ";
        }
        return out;
    });
    // Interfaces were created as lo, eth0, eth1, so the reverse order starts with eth1's address.
    // The IPv6 lines are only searched for, in their fully written-out form, because their order
    // is not part of the check.
    const std::string v4 = "10.0.0.2 10.0.0.1 127.0.0.1 ";
    EXPECT_EQ(v4, outcome.output.substr(0, v4.size()));
    EXPECT_NE(std::string::npos, outcome.output.find("2001:0db8:0000:0000:0000:0000:0000:0005 "));
    EXPECT_NE(std::string::npos, outcome.output.find("0000:0000:0000:0000:0000:0000:0000:0001 "));
}

TEST(SystemInfoTest, KeysAreSetReplacedAndCopied) {
    EXPECT_FALSE(putSystemInfo("", "x"));
    EXPECT_EQ("", getSystemInfo("never.set"));
    EXPECT_EQ("", getSystemInfo(""));
    EXPECT_TRUE(putSystemInfo("net_type", "wifi"));
    EXPECT_TRUE(putSystemInfo("net_type", "4g"));
    EXPECT_TRUE(putSystemInfo("os.imei", "1"));
    EXPECT_EQ("4g", getSystemInfo("net_type"));
    // Two keys: the refused empty key, the lookups of unset keys and the second net_type add none.
    // net.mac is stored only after this count.
    const auto all = getAllSystemInfo();
    EXPECT_EQ(2u, all.size());
    EXPECT_EQ("1", all.at("os.imei"));

    putSystemInfo("net.mac", "00:11:22:33:44:55");
    EXPECT_EQ("00:11:22:33:44:55", getMacAddress());
}

TEST(SystemInfoTest, ProcessFacts) {
    EXPECT_EQ("Linux", getOsName());
    // The kernel keeps 15 characters of the program's name.
    EXPECT_EQ(std::string(program_invocation_short_name).substr(0, 15), getProcessName());
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof(cwd)));
    EXPECT_EQ(cwd, getCurrentDir());
}

}  // namespace
