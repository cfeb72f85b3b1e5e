// Board end of the virtual USB cable, used by usb_function.cpp when CORVANE_USB_SIM is set.
// Internal to corvane_platform: products reach it only through the ffs_* calls.
#ifndef CORVANE_PLATFORM_VIRTUAL_CABLE_H
#define CORVANE_PLATFORM_VIRTUAL_CABLE_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <linux/usb/functionfs.h>

namespace corvane_platform {

class VirtualCable {
public:
    static VirtualCable& Instance();

    // True once an endpoint was opened over the cable: from then on every ffs_* call is served here.
    bool InUse();

    int Open(const char* sEndpointPath, const char* sSocketPath);
    // A read that gives up after nTimeoutMs (-1: no limit) with errno ETIMEDOUT.
    int Read(int ep, void* pBuf, int nSize, int nTimeoutMs = -1);
    int Write(int ep, const void* pBuf, int nSize);
    int ReadEvents(int ep0, void* pBuf, int nSize);
    int InterruptEvents(int ep0);
    int FifoStatus(int ep);
    int FifoFlush(int ep);
    int Close(int ep);
    // Describes the latest failed opening of the endpoint at sEndpointPath over the cable; false
    // when there is nothing to add to the errno text.
    bool OpenErrorText(const char* sEndpointPath, int nErr, char* pOut, int nCap);

    int WaitListening(int nTimeoutMs);
    int WaitEp0Idle(unsigned nEvents, int nTimeoutMs);
    int Ep0Blob(int nIndex, unsigned char* pOut, int nCap);
    int TakeWriteSizes(int* pSizes, int nCap);
    void FailNextOpens(int nCount);
    unsigned StaleIoCount();

private:
    enum Role { kRoleNone = 0, kRoleIn = 1, kRoleOut = 2 };
    static constexpr int kMaxDataEndpoints = 8;
    static constexpr int kMaxPendingEvents = 4;
    static constexpr int kMaxWriteSizes = 64;
    static constexpr int kFlushChunk = 512;

    struct DataEndpoint {
        int fd;
        Role nRole;
    };

    VirtualCable() = default;
    int OpenControl(const char* sSocketPath);
    int OpenData(Role nRole);
    Role RoleOf(int ep);  // caller holds m_lock
    void QueueEvent(unsigned char nType);
    void DropConnection();
    // Waits until fd reports one of nEvents or the reader is interrupted; poll's result and revents.
    int WaitReady(std::unique_lock<std::mutex>& lk, int fd, short nEvents, short* pRevents);
    int CountStale();

    std::mutex m_lock;                  // guards every member below
    std::condition_variable m_changed;  // signalled when listening, events or reader state change
    bool m_bInUse = false;
    int m_nListenFd = -1;  // the ep0 handle while open
    int m_nConnFd = -1;    // the host's connection while one is plugged in
    int m_nWakeFd = -1;    // eventfd that interrupts the control reader's wait
    bool m_bInterrupted = false;
    std::string m_sSocketPath;
    bool m_bBindReported = false;
    struct usb_functionfs_event m_pPending[kMaxPendingEvents] = {};
    int m_nPending = 0;
    unsigned m_nDelivered = 0;
    bool m_bReaderIdle = false;
    std::vector<std::vector<unsigned char>> m_ep0Blobs;
    DataEndpoint m_pDataEps[kMaxDataEndpoints] = {};
    int m_nDataEps = 0;
    int m_pWriteSizes[kMaxWriteSizes] = {};
    int m_nWriteSizes = 0;
    int m_nFailOpens = 0;
    unsigned m_nStaleIo = 0;
    std::string m_sControlError;  // what failed at the latest failed opening of ep0: "bind <socket>"
};

}  // namespace corvane_platform

#endif
