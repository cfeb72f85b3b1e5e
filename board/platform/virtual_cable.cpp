// Board end of the virtual USB cable. A stand-in for the FunctionFS files on a machine without a
// USB device port: the socket named by CORVANE_USB_SIM plays the cable, a host connecting plays
// BIND and ENABLE, the host leaving plays DISABLE, and the stream carries the two bulk pipes.
#include "virtual_cable.h"

#include "usb_cable_sim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace corvane_platform {

namespace {

// Plays a USB device controller on top of one listening UNIX socket, whose descriptor serves as
// the ep0 handle. ReadEvents drives the connection: it accepts a host, queues the matching events,
// and later notices the host leaving. Data endpoints are duplicates of the accepted connection,
// each recorded with a role that decides whether it may be read or written. One mutex guards the
// state and is released around calls that may block, so a waiting reader does not hold up the
// other calls. Test hooks watch the same state through a condition variable.
constexpr int kListenBacklog = 4;
constexpr int kMaxEp0Blob = 4096;

const char* BaseName(const char* sPath) {
    const char* pSlash = strrchr(sPath, '/');
    return pSlash ? pSlash + 1 : sPath;
}

}  // namespace

// The static local is built on first use, and the language makes that safe between threads. The
// state therefore lasts as long as the process, across openings of ep0.
VirtualCable& VirtualCable::Instance() {
    static VirtualCable cable;
    return cable;
}

bool VirtualCable::InUse() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_bInUse;
}

// Only the last path component counts, so "/dev/usb-ffs/misc/ep1" and "ep1" open the same pipe.
// Other names fail with ENOENT.
int VirtualCable::Open(const char* sEndpointPath, const char* sSocketPath) {
    const char* sName = BaseName(sEndpointPath);
    if (strcmp(sName, "ep0") == 0) return OpenControl(sSocketPath);
    if (strcmp(sName, "ep1") == 0) return OpenData(kRoleIn);
    if (strcmp(sName, "ep2") == 0) return OpenData(kRoleOut);
    errno = ENOENT;
    return -1;
}

// Builds the listening socket in locals and copies it into the members only after the last step
// has succeeded, so a failed opening leaves no half-open ep0. The descriptor returned is the
// listening socket itself.
int VirtualCable::OpenControl(const char* sSocketPath) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_bInUse = true;
    // Set before the first check so that each failure below has a text. A failing step later puts
    // its name in front, giving "bind virtual cable socket /tmp/usb.sock".
    m_sControlError = std::string("virtual cable socket ") + sSocketPath;
    if (m_nListenFd >= 0) {
        errno = EBUSY;
        return -1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // The >= keeps a byte for the terminating NUL: with Linux's 108-byte sun_path the longest
    // accepted path has 107 characters.
    if (strlen(sSocketPath) >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(addr.sun_path, sSocketPath);

    // A socket left by an earlier run would make bind fail; anything else at the path is not ours.
    struct stat st;
    if (lstat(sSocketPath, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(sSocketPath);

    // The socket is bound under a side name and renamed into place once it listens, so a host that
    // sees the path can connect at once (between bind and listen it would be refused). A path too
    // long for the side name is bound directly.
    std::string sSide = std::string(sSocketPath) + ".binding";
    // The suffix adds 8 characters, so with a 108-byte sun_path, paths of up to 99 characters get
    // the side name and longer ones are bound directly.
    const bool bSide = sSide.size() < sizeof(addr.sun_path);
    if (bSide) {
        if (lstat(sSide.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(sSide.c_str());
        strcpy(addr.sun_path, sSide.c_str());
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // Non-blocking, because ReadEvents drains it in a loop while holding the lock and relies on
    // the empty read failing at once.
    int nWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const char* sStep = nullptr;
    // Tells the cleanup whether bind has created a file, so that a file belonging to someone else
    // is not unlinked after a failed bind.
    bool bBound = false;
    if (nWakeFd < 0) {
        sStep = "eventfd";
    } else if (bSide && lstat(sSocketPath, &st) == 0) {
        // What bind itself would say: the renaming must not replace a file that is not ours.
        errno = EADDRINUSE;
        sStep = "bind";
    } else if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        sStep = "bind";
    } else if ((bBound = true, listen(fd, kListenBacklog) != 0)) {
        sStep = "listen";
    } else if (bSide && rename(sSide.c_str(), sSocketPath) != 0) {
        sStep = "rename";
    }
    if (sStep != nullptr) {
        // Saved first, because close and unlink may overwrite errno before the caller sees it.
        int nErr = errno;
        close(fd);
        if (bBound) unlink(addr.sun_path);
        if (nWakeFd >= 0) close(nWakeFd);
        m_sControlError = std::string(sStep) + " " + m_sControlError;
        errno = nErr;
        return -1;
    }
    m_sControlError.clear();
    m_nListenFd = fd;
    m_nWakeFd = nWakeFd;
    m_bInterrupted = false;
    m_sSocketPath = sSocketPath;
    // Each opening of ep0 starts a new session, so BIND will be reported again and earlier blobs
    // and write sizes are gone. Open data endpoints, pending injected failures and the stale count
    // are not reset.
    m_bBindReported = false;
    m_nPending = 0;
    m_nDelivered = 0;
    m_bReaderIdle = false;
    m_ep0Blobs.clear();
    m_nWriteSizes = 0;
    // Wakes a WaitListening call that started before ep0 was opened.
    m_changed.notify_all();
    return fd;
}

int VirtualCable::OpenData(Role nRole) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_bInUse = true;
    // Checked before the connection, so an injected failure is used up even when no host is
    // plugged in.
    if (m_nFailOpens > 0) {
        --m_nFailOpens;
        errno = EIO;
        return -1;
    }
    if (m_nConnFd < 0) {
        errno = ENODEV;
        return -1;
    }
    if (m_nDataEps == kMaxDataEndpoints) {
        errno = EMFILE;
        return -1;
    }
    // Each endpoint gets its own descriptor for the same connection. Closing one leaves the others
    // open, and the cable keeps m_nConnFd to watch for the host leaving.
    int fd = fcntl(m_nConnFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    m_pDataEps[m_nDataEps++] = DataEndpoint{fd, nRole};
    return fd;
}

VirtualCable::Role VirtualCable::RoleOf(int ep) {
    for (int i = 0; i < m_nDataEps; ++i) {
        if (m_pDataEps[i].fd == ep) return m_pDataEps[i].nRole;
    }
    return kRoleNone;
}

// Gives callers the count, EBADF and -1 in one return statement. The caller must hold m_lock.
int VirtualCable::CountStale() {
    ++m_nStaleIo;
    errno = EBADF;
    return -1;
}

// The role is checked under the lock, but the wait and the read run without it; otherwise a read
// waiting for the host would block writes and event handling.
int VirtualCable::Read(int ep, void* pBuf, int nSize, int nTimeoutMs) {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        Role nRole = RoleOf(ep);
        if (nRole == kRoleNone) return CountStale();
        if (nRole != kRoleOut) {
            errno = EINVAL;
            return -1;
        }
    }
    if (nTimeoutMs >= 0) {
        struct pollfd pfd = {ep, POLLIN, 0};
        // poll also reports a hang-up as ready, so after an unplug the read below returns 0
        // instead of this call timing out.
        int nReady = poll(&pfd, 1, nTimeoutMs);
        if (nReady < 0) return -1;
        if (nReady == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
    }
    return static_cast<int>(read(ep, pBuf, static_cast<size_t>(nSize)));
}

bool VirtualCable::OpenErrorText(const char* sEndpointPath, int nErr, char* pOut, int nCap) {
    std::lock_guard<std::mutex> lk(m_lock);
    if (sEndpointPath == nullptr || strcmp(BaseName(sEndpointPath), "ep0") != 0 || m_sControlError.empty()) {
        return false;
    }
    snprintf(pOut, static_cast<size_t>(nCap), "%s: %s", m_sControlError.c_str(), strerror(nErr));
    return true;
}

int VirtualCable::Write(int ep, const void* pBuf, int nSize) {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        // The ep >= 0 test matters because m_nListenFd is -1 while ep0 is closed, and an ep of -1
        // would otherwise match it.
        if (ep >= 0 && ep == m_nListenFd) {
            if (nSize > kMaxEp0Blob) {
                errno = EINVAL;
                return -1;
            }
            const unsigned char* p = static_cast<const unsigned char*>(pBuf);
            // Blobs are only kept for the tests to inspect; nothing written to ep0 travels to the
            // host.
            m_ep0Blobs.emplace_back(p, p + nSize);
            return nSize;
        }
        Role nRole = RoleOf(ep);
        if (nRole == kRoleNone) return CountStale();
        if (nRole != kRoleIn) {
            errno = EINVAL;
            return -1;
        }
    }
    // MSG_NOSIGNAL turns a write to a departed host into an EPIPE error; without it SIGPIPE would
    // by default end the process. The lock is not held, since send can block while the host is
    // slow to read.
    int n = static_cast<int>(send(ep, pBuf, static_cast<size_t>(nSize), MSG_NOSIGNAL));
    if (n > 0) {
        std::lock_guard<std::mutex> lk(m_lock);
        if (m_nWriteSizes == kMaxWriteSizes) {
            // With 64 sizes stored, entries 1 to 63 move down to 0 to 62 and the new size takes
            // slot 63, so the oldest is lost.
            std::copy(m_pWriteSizes + 1, m_pWriteSizes + kMaxWriteSizes, m_pWriteSizes);
            --m_nWriteSizes;
        }
        m_pWriteSizes[m_nWriteSizes++] = n;
    }
    return n;
}

void VirtualCable::QueueEvent(unsigned char nType) {
    struct usb_functionfs_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.type = nType;
    // Four slots suffice: ReadEvents waits only when the queue is empty, and one pass adds at most
    // two events, BIND and ENABLE.
    if (m_nPending < kMaxPendingEvents) m_pPending[m_nPending++] = ev;
}

// Closes only the cable's own descriptor. Endpoints still open keep theirs and must be closed
// separately.
void VirtualCable::DropConnection() {
    if (m_nConnFd >= 0) close(m_nConnFd);
    m_nConnFd = -1;
}

// Each pass of the loop reports an interruption, hands out pending events, or waits for the
// connection to change and queues what follows from it. The caller gets an event on the pass after
// the one that queued it.
int VirtualCable::ReadEvents(int ep0, void* pBuf, int nSize) {
    std::unique_lock<std::mutex> lk(m_lock);
    if (ep0 < 0 || ep0 != m_nListenFd) return CountStale();
    if (nSize < static_cast<int>(sizeof(struct usb_functionfs_event))) {
        errno = EINVAL;
        return -1;
    }
    for (;;) {
        // Tested before the pending events, so an interruption wins; the events stay queued for
        // the next call.
        if (m_bInterrupted) {
            m_bInterrupted = false;
            uint64_t nCount;
            // Resets the eventfd counter to zero. A count left behind would make later polls
            // return at once, again and again.
            while (read(m_nWakeFd, &nCount, sizeof(nCount)) > 0) {
            }
            m_bReaderIdle = false;
            errno = EINTR;
            return -1;
        }
        if (m_nPending > 0) {
            int nFit = nSize / static_cast<int>(sizeof(struct usb_functionfs_event));
            // Hands out whole records only. A 48-byte buffer has room for 4, so pending BIND and
            // ENABLE both go and 24 is returned; a 12-byte buffer gets BIND, and ENABLE moves to
            // the front for the next call.
            int nTake = std::min(nFit, m_nPending);
            memcpy(pBuf, m_pPending, nTake * sizeof(struct usb_functionfs_event));
            std::copy(m_pPending + nTake, m_pPending + m_nPending, m_pPending);
            m_nPending -= nTake;
            m_nDelivered += static_cast<unsigned>(nTake);
            m_bReaderIdle = false;
            return nTake * static_cast<int>(sizeof(struct usb_functionfs_event));
        }
        // Reached only with nothing pending, which shows that the reader has come back for more.
        // WaitEp0Idle relies on this.
        m_bReaderIdle = true;
        m_changed.notify_all();

        bool bPlugged = m_nConnFd >= 0;
        short nRevents = 0;
        // Unplugged: wait for a host to plug in. Plugged: wait for it to leave, without touching
        // the bulk OUT stream.
        int nReady =
            bPlugged ? WaitReady(lk, m_nConnFd, POLLRDHUP, &nRevents) : WaitReady(lk, m_nListenFd, POLLIN, &nRevents);
        if (nReady < 0) {
            m_bReaderIdle = false;
            return -1;
        }
        if (nReady == 0) continue;  // interrupted: the loop head reports it

        if (!bPlugged) {
            int fd = accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                // The host may have gone between poll and accept. The listening socket is
                // non-blocking, so that shows up as an error here, and the loop waits again.
                if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
                m_bReaderIdle = false;
                return -1;
            }
            m_nConnFd = fd;
            // Sent once for each opening of ep0: the first host brings BIND and ENABLE, a later
            // one only ENABLE.
            if (!m_bBindReported) {
                QueueEvent(FUNCTIONFS_BIND);
                m_bBindReported = true;
            }
            QueueEvent(FUNCTIONFS_ENABLE);
        } else if (nRevents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) {
            DropConnection();
            QueueEvent(FUNCTIONFS_DISABLE);
        }
    }
}

// Releases the lock for the poll and holds it again on return, so the caller must recheck shared
// state. Returns 1 when fd is ready, 0 when only the wake-up descriptor fired or a signal arrived,
// and -1 on failure. After a mere signal m_bInterrupted is unset, so ReadEvents just waits again.
int VirtualCable::WaitReady(std::unique_lock<std::mutex>& lk, int fd, short nEvents, short* pRevents) {
    struct pollfd pfds[2] = {{fd, nEvents, 0}, {m_nWakeFd, POLLIN, 0}};
    lk.unlock();
    int nReady = poll(pfds, 2, -1);
    int nErr = errno;
    lk.lock();
    if (nReady < 0) {
        errno = nErr;
        return nErr == EINTR ? 0 : -1;
    }
    *pRevents = pfds[0].revents;
    return pfds[0].revents != 0 ? 1 : 0;
}

// The flag carries the request and the eventfd only ends a poll in progress. Several calls before
// the reader runs therefore merge into a single EINTR.
int VirtualCable::InterruptEvents(int ep0) {
    std::lock_guard<std::mutex> lk(m_lock);
    if (ep0 < 0 || ep0 != m_nListenFd) return CountStale();
    m_bInterrupted = true;
    uint64_t nOne = 1;
    // EAGAIN means the counter is full; the descriptor is then already readable, so the reader
    // wakes anyway.
    if (write(m_nWakeFd, &nOne, sizeof(nOne)) != static_cast<ssize_t>(sizeof(nOne)) && errno != EAGAIN) return -1;
    return 0;
}

int VirtualCable::FifoStatus(int ep) {
    std::lock_guard<std::mutex> lk(m_lock);
    Role nRole = RoleOf(ep);
    if (nRole == kRoleNone) return CountStale();
    if (nRole == kRoleIn) return 0;  // the cable keeps no IN bytes of its own
    int nUnread = 0;
    // FIONREAD gives the bytes received but not yet read: 7 after the host has sent "1234567".
    if (ioctl(ep, FIONREAD, &nUnread) != 0) return -1;
    return nUnread;
}

int VirtualCable::FifoFlush(int ep) {
    std::lock_guard<std::mutex> lk(m_lock);
    Role nRole = RoleOf(ep);
    if (nRole == kRoleNone) return CountStale();
    if (nRole == kRoleIn) return 0;
    int nUnread = 0;
    // The amount is fixed before discarding, so bytes arriving during the flush are not chased.
    // For 1200 unread bytes the loop takes at most 512, 512 and 176.
    if (ioctl(ep, FIONREAD, &nUnread) != 0) return -1;
    unsigned char pScratch[kFlushChunk];
    while (nUnread > 0) {
        // MSG_DONTWAIT matters because Read runs without the lock and may take the counted bytes
        // first; a blocking recv would then hang while holding m_lock.
        ssize_t n = recv(ep, pScratch, std::min<size_t>(sizeof(pScratch), static_cast<size_t>(nUnread)), MSG_DONTWAIT);
        if (n <= 0) break;
        nUnread -= static_cast<int>(n);
    }
    return 0;
}

// Closing ep0 unplugs the host from the cable's side, removes the socket file and ends the
// session. Data endpoints stay registered until they are closed themselves.
int VirtualCable::Close(int ep) {
    std::lock_guard<std::mutex> lk(m_lock);
    if (ep >= 0 && ep == m_nListenFd) {
        DropConnection();
        close(m_nListenFd);
        close(m_nWakeFd);
        m_nListenFd = -1;
        m_nWakeFd = -1;
        unlink(m_sSocketPath.c_str());
        m_changed.notify_all();
        return 0;
    }
    for (int i = 0; i < m_nDataEps; ++i) {
        if (m_pDataEps[i].fd == ep) {
            // The last entry fills the gap, which is fine because RoleOf searches by descriptor
            // and not by position. Closing the first of two moves the second to index 0 and leaves
            // a count of 1.
            m_pDataEps[i] = m_pDataEps[--m_nDataEps];
            return close(ep);
        }
    }
    return CountStale();
}

int VirtualCable::WaitListening(int nTimeoutMs) {
    std::unique_lock<std::mutex> lk(m_lock);
    // The condition is tested before waiting, so a timeout of 0 is a plain query of the current
    // state.
    bool bOk = m_changed.wait_for(lk, std::chrono::milliseconds(nTimeoutMs), [this] { return m_nListenFd >= 0; });
    return bOk ? 0 : -1;
}

// The count alone is not enough, since it rises when events are handed out and not when they are
// handled. The idle flag is set only once the reader calls again and finds the queue empty.
int VirtualCable::WaitEp0Idle(unsigned nEvents, int nTimeoutMs) {
    std::unique_lock<std::mutex> lk(m_lock);
    bool bOk = m_changed.wait_for(lk, std::chrono::milliseconds(nTimeoutMs),
                                  [&] { return m_nDelivered >= nEvents && m_bReaderIdle; });
    return bOk ? 0 : -1;
}

int VirtualCable::Ep0Blob(int nIndex, unsigned char* pOut, int nCap) {
    std::lock_guard<std::mutex> lk(m_lock);
    if (nIndex < 0 || nIndex >= static_cast<int>(m_ep0Blobs.size())) return -1;
    const std::vector<unsigned char>& blob = m_ep0Blobs[static_cast<size_t>(nIndex)];
    if (static_cast<int>(blob.size()) > nCap) return -1;
    std::copy(blob.begin(), blob.end(), pOut);
    return static_cast<int>(blob.size());
}

// Copies the oldest sizes first and then empties the list, including sizes that did not fit in
// nCap.
int VirtualCable::TakeWriteSizes(int* pSizes, int nCap) {
    std::lock_guard<std::mutex> lk(m_lock);
    int n = std::min(nCap, m_nWriteSizes);
    std::copy(m_pWriteSizes, m_pWriteSizes + n, pSizes);
    m_nWriteSizes = 0;
    return n;
}

// Replaces the number of failures still outstanding instead of adding to it, so 0 cancels them.
void VirtualCable::FailNextOpens(int nCount) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_nFailOpens = nCount;
}

unsigned VirtualCable::StaleIoCount() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_nStaleIo;
}

}  // namespace corvane_platform

using corvane_platform::VirtualCable;

extern "C" int ffs_sim_wait_listening(int timeoutMs) { return VirtualCable::Instance().WaitListening(timeoutMs); }

extern "C" int ffs_sim_wait_ep0_idle(unsigned nEvents, int timeoutMs) {
    return VirtualCable::Instance().WaitEp0Idle(nEvents, timeoutMs);
}

extern "C" int ffs_sim_ep0_blob(int index, unsigned char* out, int cap) {
    // Checked here because Ep0Blob copies straight into the buffer; it does check the index
    // itself.
    if (out == nullptr || cap < 0) return -1;
    return VirtualCable::Instance().Ep0Blob(index, out, cap);
}

extern "C" int ffs_sim_take_write_sizes(int* sizes, int cap) {
    if (sizes == nullptr || cap < 0) return -1;
    return VirtualCable::Instance().TakeWriteSizes(sizes, cap);
}

extern "C" void ffs_sim_fail_next_opens(int count) { VirtualCable::Instance().FailNextOpens(count); }

extern "C" unsigned ffs_sim_stale_io_count(void) { return VirtualCable::Instance().StaleIoCount(); }
