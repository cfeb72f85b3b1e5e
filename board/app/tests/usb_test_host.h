// A test host on the virtual USB cable: plugs into the board's socket and moves raw bytes.
#ifndef CORVANE_APP_TESTS_USB_TEST_HOST_H
#define CORVANE_APP_TESTS_USB_TEST_HOST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class UsbTestHost {
public:
    UsbTestHost() = default;
    ~UsbTestHost();
    UsbTestHost(const UsbTestHost&) = delete;
    UsbTestHost& operator=(const UsbTestHost&) = delete;

    bool Plug(const std::string& sSocketPath);
    void Unplug();
    // Forgets the connection without closing it (threads may still hold its number).
    void Release() { m_fd = -1; }
    bool Write(const void* pData, size_t nSize);
    // Reads exactly nSize bytes; fewer only when the board end closes.
    std::vector<uint8_t> ReadExactly(size_t nSize);
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// Starts the board's USB link and plugs host in; start's result (it returns once the host enabled
// the function), or -2 when the host could not plug in.
int StartLinkWithHost(UsbTestHost& host, const std::string& sSocketPath);

// A temporary folder with the cable's socket path in it, exported as CORVANE_USB_SIM.
class UsbSimFolder {
public:
    UsbSimFolder();
    ~UsbSimFolder();
    const std::string& SocketPath() const { return m_sSocket; }

private:
    std::string m_sDir;
    std::string m_sSocket;
};

#endif
