// A test host on the virtual USB cable.
#include "usb_test_host.h"

#include "ffs-hid.h"
#include "usb_cable_sim.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

namespace {
constexpr int kListenWaitMs = 10000;
}

UsbTestHost::~UsbTestHost() { Unplug(); }

bool UsbTestHost::Plug(const std::string& sSocketPath) {
    Unplug();
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // The path and its terminating null must both fit, hence >= rather than >; the strcpy below
    // relies on it.
    if (sSocketPath.size() >= sizeof(addr.sun_path)) return false;
    strcpy(addr.sun_path, sSocketPath.c_str());
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    if (connect(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        Unplug();
        return false;
    }
    return true;
}

void UsbTestHost::Unplug() {
    if (m_fd >= 0) close(m_fd);
    // The reset lets Unplug run repeatedly without closing a number that may by then belong to
    // another file; Plug and the destructor both depend on that.
    m_fd = -1;
}

bool UsbTestHost::Write(const void* pData, size_t nSize) {
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    while (nSize > 0) {
        // send may take only part of the data, so the loop moves on by n; MSG_NOSIGNAL turns a
        // closed board end into a false result instead of a SIGPIPE.
        ssize_t n = send(m_fd, p, nSize, MSG_NOSIGNAL);
        if (n <= 0) return false;
        p += n;
        nSize -= static_cast<size_t>(n);
    }
    return true;
}

std::vector<uint8_t> UsbTestHost::ReadExactly(size_t nSize) {
    std::vector<uint8_t> bytes(nSize);
    size_t nGot = 0;
    while (nGot < nSize) {
        ssize_t n = read(m_fd, bytes.data() + nGot, nSize - nGot);
        if (n <= 0) break;
        nGot += static_cast<size_t>(n);
    }
    bytes.resize(nGot);
    return bytes;
}

UsbSimFolder::UsbSimFolder() {
    char sTemplate[] = "/tmp/corvane-usb-XXXXXX";
    if (mkdtemp(sTemplate) != nullptr) m_sDir = sTemplate;
    m_sSocket = m_sDir + "/usb.sock";
    setenv(FFS_SIM_ENV, m_sSocket.c_str(), 1);
}

UsbSimFolder::~UsbSimFolder() {
    unsetenv(FFS_SIM_ENV);
    // rmdir removes only an empty folder, so the socket file has to go first.
    unlink(m_sSocket.c_str());
    rmdir(m_sDir.c_str());
}

int StartLinkWithHost(UsbTestHost& host, const std::string& sSocketPath) {
    int rc = -2;
    // The start call blocks until a host has enabled the function, so it runs on its own thread
    // while this one plugs in; rc may be read only after the join.
    std::thread starter([&rc] { rc = start_usb_ffs_hid(); });
    bool bPlugged = ffs_sim_wait_listening(kListenWaitMs) == 0 && host.Plug(sSocketPath);
    // Without a host, start would wait for ever: play one that plugs in and leaves at once.
    if (!bPlugged) {
        UsbTestHost stand_in;
        stand_in.Plug(sSocketPath);
    }
    starter.join();
    return bPlugged ? rc : -2;
}
