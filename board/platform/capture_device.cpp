// Capture device: the driver's file, or a regular file or FIFO standing in for it. The stand-in
// answers the rate and DMA requests itself and hands out the file's bytes paced against the
// monotonic clock from the start of the DMA: frame k (16384 bytes, 32 ms) becomes readable at
// start + (k + 1) * 32 ms / pace, so delays of the reader never make the stream drift.
// A FIFO whose writer is late has no audio for that time, where the driver would have captured
// some: the frame the reader waited for starts the clock again, so that the bytes that follow come
// at the pace from then on and not at once to make up for the wait.
// A FIFO is handed out in whole frames only, as the driver's DMA delivers them: a writer that
// leaves mid-frame would otherwise shift every later frame by its partial one.
#include "capture_device.h"
#include "capture_sim.h"

#include "board_log.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kFrameNs = CAPTURE_FRAME_MS * kNsPerMs;
constexpr int kProcPathSize = 64;

struct SimDevice {
    ~SimDevice() {
        if (nWakeFd >= 0) close(nWakeFd);
    }

    int nRate = CAPTURE_DEFAULT_RATE;
    double fPace = 1.0;  // multiple of real time; 0 delivers as fast as asked
    bool bClockStarted = false;
    int64_t nStartNs = 0;    // the clock's value when the DMA started
    int64_t nDelivered = 0;  // bytes handed out so far
    bool bClosing = false;
    bool bBlockedAtEnd = false;     // a reader waits behind the last byte
    bool bWaitedForWriter = false;  // FIFO: the read under way found no bytes and waited for them
    bool bEmptyReads = false;       // reads deliver nothing (test hook)
    int nEmptyReads = 0;
    int nWritersLeft = 0;  // FIFO: times the reader saw every writer gone

    // FIFO only. nWakeFd is set once at open; capture_close signals it to release a reader in poll.
    // The frame and its counts belong to the one reading thread, as the driver has one reader.
    bool bFifo = false;
    int nWakeFd = -1;
    uint8_t pFrame[CAPTURE_FRAME_BYTES];
    int nFill = 0;    // bytes of pFrame received from the writer
    int nServed = 0;  // bytes of a whole pFrame handed out
};

std::mutex g_lock;                  // guards g_devices and every SimDevice in it
std::condition_variable g_changed;  // a device closed, or a reader blocked at the end
std::map<int, std::shared_ptr<SimDevice>> g_devices;

std::atomic<int64_t (*)(void)> g_nowHook{nullptr};
std::atomic<void (*)(int64_t)> g_sleepHook{nullptr};

int64_t NowNs() {
    int64_t (*hook)(void) = g_nowHook.load();
    if (hook != nullptr) return hook();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double PaceFromEnv() {
    const char* s = getenv(CAPTURE_PACE_ENV);
    if (s == nullptr || *s == '\0') return 1.0;
    char* end = nullptr;
    double v = strtod(s, &end);
    if (end == s || *end != '\0' || !(v >= 0.0)) return 1.0;
    return v;
}

std::shared_ptr<SimDevice> Find(int fd) {
    auto it = g_devices.find(fd);
    return it == g_devices.end() ? nullptr : it->second;
}

void StartClock(SimDevice& dev) {
    if (dev.bClockStarted) return;
    dev.bClockStarted = true;
    dev.nStartNs = NowNs();
}

// After a wait for the FIFO's writer: the frames handed out so far, the one under way included,
// are due now, and the next one a frame's time later.
void RestartClock(SimDevice& dev) {
    const int64_t nFrames = (dev.nDelivered + CAPTURE_FRAME_BYTES - 1) / CAPTURE_FRAME_BYTES;
    dev.nStartNs = NowNs() - static_cast<int64_t>(ceil(static_cast<double>(nFrames * kFrameNs) / dev.fPace));
}

// Bytes the paced stream makes readable now; when none, the time at which the next frame is.
int64_t PacedAvailable(const SimDevice& dev, int64_t* pNextNs) {
    const double elapsed = static_cast<double>(NowNs() - dev.nStartNs);
    const int64_t nFrames = static_cast<int64_t>(elapsed * dev.fPace / static_cast<double>(kFrameNs));
    *pNextNs = dev.nStartNs + static_cast<int64_t>(static_cast<double>((nFrames + 1) * kFrameNs) / dev.fPace) + 1;
    return nFrames * CAPTURE_FRAME_BYTES - dev.nDelivered;
}

// Waits (g_lock held through lk) until deadlineNs or until the device closes.
void SleepUntil(std::unique_lock<std::mutex>& lk, const SimDevice& dev, int64_t deadlineNs) {
    void (*hook)(int64_t) = g_sleepHook.load();
    if (hook != nullptr) {
        lk.unlock();
        hook(deadlineNs);
        lk.lock();
        return;
    }
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadlineNs));
    g_changed.wait_until(lk, deadline, [&] { return dev.bClosing; });
}

// A fresh read end of the FIFO at fd: it waits for the next writer, where a read end that has seen
// every writer leave keeps reporting the end. Opened through /proc so that it is the same FIFO.
int OpenReadEnd(int fd) {
    char sPath[kProcPathSize];
    snprintf(sPath, sizeof(sPath), "/proc/self/fd/%d", fd);
    return open(sPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Puts a fresh read end in place of fd, keeping the caller's descriptor number. -1 with errno set.
int RenewReadEnd(int fd, SimDevice& dev) {
    int nFresh = OpenReadEnd(fd);
    if (nFresh < 0) return -1;
    std::lock_guard<std::mutex> lk(g_lock);
    // capture_close marks the device before it closes fd: the number is still ours here.
    int r = dev.bClosing ? -1 : dup3(nFresh, fd, O_CLOEXEC);
    int nErr = dev.bClosing ? EBADF : errno;
    close(nFresh);
    if (r < 0) {
        errno = nErr;
        return -1;
    }
    ++dev.nWritersLeft;
    g_changed.notify_all();
    return 0;
}

// Waits until the FIFO has bytes or its last writer has left (a read end reports that only once
// it has seen a writer), or until capture_close: 0, or -1 (EBADF when closing).
int WaitReadable(int fd, SimDevice& dev) {
    struct pollfd pfd[2] = {{fd, POLLIN, 0}, {dev.nWakeFd, POLLIN, 0}};
    int nTimeoutMs = 0;
    bool bWaited = false;
    for (;;) {
        int r = poll(pfd, 2, nTimeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r > 0) break;
        std::lock_guard<std::mutex> lk(g_lock);
        dev.bBlockedAtEnd = true;
        dev.bWaitedForWriter = true;
        g_changed.notify_all();
        bWaited = true;
        nTimeoutMs = -1;
    }
    std::lock_guard<std::mutex> lk(g_lock);
    if (bWaited) dev.bBlockedAtEnd = false;
    if (dev.bClosing || pfd[1].revents != 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

// Reads the FIFO until dev.pFrame holds a whole frame. When every writer has left, a partial frame
// is dropped, so that the next writer's bytes start a new frame. 0, or -1 with errno set.
int FillFrame(int fd, SimDevice& dev) {
    while (dev.nFill < CAPTURE_FRAME_BYTES) {
        if (WaitReadable(fd, dev) != 0) return -1;
        ssize_t n = read(fd, dev.pFrame + dev.nFill, static_cast<size_t>(CAPTURE_FRAME_BYTES - dev.nFill));
        if (n > 0) {
            dev.nFill += static_cast<int>(n);
            continue;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        // The end: every writer has left.
        if (dev.nFill > 0) {
            BOARD_LOG_WARN("capture writer left %d bytes into a frame of %d, dropped them", dev.nFill,
                           CAPTURE_FRAME_BYTES);
            dev.nFill = 0;
        }
        if (RenewReadEnd(fd, dev) != 0) return -1;
    }
    return 0;
}

// A FIFO's bytes, whole frames at a time, up to want bytes of them.
int FifoRead(int fd, SimDevice& dev, void* buf, int want) {
    if (dev.nServed == 0 && FillFrame(fd, dev) != 0) return -1;
    int n = dev.nFill - dev.nServed;
    if (n > want) n = want;
    memcpy(buf, dev.pFrame + dev.nServed, static_cast<size_t>(n));
    dev.nServed += n;
    if (dev.nServed == CAPTURE_FRAME_BYTES) {
        dev.nFill = 0;
        dev.nServed = 0;
    }
    return n;
}

int SimRead(int fd, const std::shared_ptr<SimDevice>& dev, void* buf, int size) {
    std::unique_lock<std::mutex> lk(g_lock);
    if (dev->bEmptyReads) {
        ++dev->nEmptyReads;
        g_changed.notify_all();
        return 0;
    }
    int want = size;
    if (dev->fPace > 0.0) {
        StartClock(*dev);
        for (;;) {
            if (dev->bClosing) {
                errno = EBADF;
                return -1;
            }
            int64_t nextNs = 0;
            int64_t avail = PacedAvailable(*dev, &nextNs);
            if (avail > 0) {
                if (avail < want) want = static_cast<int>(avail);
                break;
            }
            SleepUntil(lk, *dev, nextNs);
        }
    }
    lk.unlock();
    ssize_t n = dev->bFifo ? FifoRead(fd, *dev, buf, want) : read(fd, buf, static_cast<size_t>(want));
    lk.lock();
    if (n > 0) {
        dev->nDelivered += n;
        if (dev->bWaitedForWriter && dev->fPace > 0.0) RestartClock(*dev);
        dev->bWaitedForWriter = false;
        return static_cast<int>(n);
    }
    if (n < 0) return -1;
    // The end of the file: a driver without data keeps its reader waiting.
    dev->bBlockedAtEnd = true;
    g_changed.notify_all();
    g_changed.wait(lk, [&] { return dev->bClosing; });
    errno = EBADF;
    return -1;
}

}  // namespace

extern "C" const char* capture_device_path(void) {
    const char* s = getenv(CAPTURE_ENV);
    return (s != nullptr && *s != '\0') ? s : CAPTURE_DEFAULT_DEVICE;
}

extern "C" int capture_open(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A FIFO is held as a read end only, so that a writer leaving shows as the end of its data (a
    // read-write descriptor would be a writer itself); it is there from now on, so a writer's open
    // does not wait. Opened non-blocking, it does not wait for a writer either.
    struct stat st;
    const bool bFifoPath = stat(path, &st) == 0 && S_ISFIFO(st.st_mode);
    int fd = open(path, bFifoPath ? (O_RDONLY | O_NONBLOCK | O_CLOEXEC) : (O_RDWR | O_CLOEXEC));
    if (fd < 0) return -1;
    if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
        auto dev = std::make_shared<SimDevice>();
        dev->fPace = PaceFromEnv();
        if (S_ISFIFO(st.st_mode) && bFifoPath) {
            dev->bFifo = true;
            dev->nWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (dev->nWakeFd < 0) {
                int nErr = errno;
                close(fd);
                errno = nErr;
                return -1;
            }
        }
        std::lock_guard<std::mutex> lk(g_lock);
        g_devices[fd] = dev;
    }
    return fd;
}

extern "C" int capture_ioctl(int fd, unsigned long request, int* arg) {
    std::shared_ptr<SimDevice> dev;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        dev = Find(fd);
        if (dev != nullptr) {
            switch (request) {
            case CAPTURE_IOC_GET_RATE:
                if (arg == nullptr) break;
                *arg = dev->nRate;
                return 0;
            case CAPTURE_IOC_SET_RATE:
                if (arg == nullptr) break;
                dev->nRate = *arg;
                return 0;
            case CAPTURE_IOC_START_DMA: StartClock(*dev); return 0;
            default: errno = ENOTTY; return -1;
            }
            errno = EFAULT;
            return -1;
        }
    }
    return ioctl(fd, request, arg);
}

extern "C" int capture_read(int fd, void* buf, int size) {
    if (buf == nullptr || size < 0) {
        errno = EINVAL;
        return -1;
    }
    if (size == 0) return 0;
    std::shared_ptr<SimDevice> dev;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        dev = Find(fd);
    }
    if (dev == nullptr) return static_cast<int>(read(fd, buf, static_cast<size_t>(size)));
    return SimRead(fd, dev, buf, size);
}

extern "C" int capture_close(int fd) {
    {
        std::lock_guard<std::mutex> lk(g_lock);
        auto dev = Find(fd);
        if (dev != nullptr) {
            dev->bClosing = true;
            if (dev->nWakeFd >= 0) {
                const uint64_t one = 1;
                (void)!write(dev->nWakeFd, &one, sizeof(one));
            }
            g_devices.erase(fd);
            g_changed.notify_all();
        }
    }
    return close(fd);
}

extern "C" void capture_sim_set_clock(int64_t (*nowNs)(void), void (*sleepUntilNs)(int64_t)) {
    g_nowHook = nowNs;
    g_sleepHook = sleepUntilNs;
}

extern "C" int capture_sim_wait_blocked_at_end(int fd, int timeoutMs) {
    std::unique_lock<std::mutex> lk(g_lock);
    auto dev = Find(fd);
    if (dev == nullptr) return -1;
    bool ok = g_changed.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return dev->bBlockedAtEnd; });
    return ok ? 0 : -1;
}

extern "C" int capture_sim_wait_writers_left(int fd, int count, int timeoutMs) {
    std::unique_lock<std::mutex> lk(g_lock);
    auto dev = Find(fd);
    if (dev == nullptr) return -1;
    bool ok = g_changed.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return dev->nWritersLeft >= count; });
    return ok ? 0 : -1;
}

extern "C" void capture_sim_set_empty_reads(int fd, int on) {
    std::lock_guard<std::mutex> lk(g_lock);
    auto dev = Find(fd);
    if (dev != nullptr) dev->bEmptyReads = on != 0;
}

extern "C" int capture_sim_wait_empty_reads(int fd, int count, int timeoutMs) {
    std::unique_lock<std::mutex> lk(g_lock);
    auto dev = Find(fd);
    if (dev == nullptr) return -1;
    bool ok = g_changed.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return dev->nEmptyReads >= count; });
    return ok ? 0 : -1;
}
