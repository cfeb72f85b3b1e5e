// USB function link. The ep0 thread opens the bulk endpoints when the host enables the function
// and closes them when it disables it; the protocol service's send and receive threads use them
// meanwhile, so every use of a bulk endpoint is counted under g_epLock and a descriptor closed
// while in use is released only by its last user.
#include "ffs-hid.h"

#include "board_log.h"
#include "usb_function.h"

#include <endian.h>
#include <errno.h>
#include <linux/usb/ch9.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// ---- Descriptor and string blobs (legacy FunctionFS format, little-endian) ----

constexpr uint8_t kEpAddrIn = 0x81;
constexpr uint8_t kEpAddrOut = 0x02;
constexpr uint16_t kHighSpeedPacket = FFS_BULK_PACKET_SIZE;
constexpr uint8_t kHighSpeedOutInterval = 1;
constexpr uint32_t kSpeedDescriptorCount = 3;
constexpr uint16_t kLangEnglishUs = 0x0409;
constexpr char kInterfaceName[] = "Source/Sink";

struct __attribute__((packed)) LegacyDescsHead {
    uint32_t magic;
    uint32_t length;
    uint32_t fs_count;
    uint32_t hs_count;
};

struct __attribute__((packed)) SpeedDescs {
    struct usb_interface_descriptor intf;
    struct usb_endpoint_descriptor_no_audio sink;
    struct usb_endpoint_descriptor_no_audio source;
};

struct __attribute__((packed)) DescriptorBlob {
    LegacyDescsHead header;
    SpeedDescs fs_descs;
    SpeedDescs hs_descs;
};

struct __attribute__((packed)) StringBlob {
    uint32_t magic;
    uint32_t length;
    uint32_t str_count;
    uint32_t lang_count;
    uint16_t code;
    char str1[sizeof(kInterfaceName)];
};

static_assert(sizeof(DescriptorBlob) == FFS_DESCRIPTORS_SIZE, "descriptor blob layout");
static_assert(sizeof(StringBlob) == FFS_STRINGS_SIZE, "string blob layout");

SpeedDescs MakeSpeedDescs(uint16_t nPacket, uint8_t nOutInterval) {
    SpeedDescs d;
    memset(&d, 0, sizeof(d));
    d.intf.bLength = sizeof(d.intf);
    d.intf.bDescriptorType = USB_DT_INTERFACE;
    d.intf.bNumEndpoints = 2;
    d.intf.bInterfaceClass = USB_CLASS_VENDOR_SPEC;
    d.intf.iInterface = 1;
    d.sink.bLength = sizeof(d.sink);
    d.sink.bDescriptorType = USB_DT_ENDPOINT;
    d.sink.bEndpointAddress = kEpAddrIn;
    d.sink.bmAttributes = USB_ENDPOINT_XFER_BULK;
    d.sink.wMaxPacketSize = htole16(nPacket);
    d.source.bLength = sizeof(d.source);
    d.source.bDescriptorType = USB_DT_ENDPOINT;
    d.source.bEndpointAddress = kEpAddrOut;
    d.source.bmAttributes = USB_ENDPOINT_XFER_BULK;
    d.source.wMaxPacketSize = htole16(nPacket);
    d.source.bInterval = nOutInterval;
    return d;
}

const DescriptorBlob& descriptors() {
    static const DescriptorBlob blob = [] {
        DescriptorBlob b;
        b.header.magic = htole32(FUNCTIONFS_DESCRIPTORS_MAGIC);
        b.header.length = htole32(sizeof(DescriptorBlob));
        b.header.fs_count = htole32(kSpeedDescriptorCount);
        b.header.hs_count = htole32(kSpeedDescriptorCount);
        b.fs_descs = MakeSpeedDescs(0, 0);
        b.hs_descs = MakeSpeedDescs(kHighSpeedPacket, kHighSpeedOutInterval);
        return b;
    }();
    return blob;
}

const StringBlob& strings() {
    static const StringBlob blob = [] {
        StringBlob s;
        s.magic = htole32(FUNCTIONFS_STRINGS_MAGIC);
        s.length = htole32(sizeof(StringBlob));
        s.str_count = htole32(1);
        s.lang_count = htole32(1);
        s.code = htole16(kLangEnglishUs);
        memcpy(s.str1, kInterfaceName, sizeof(s.str1));
        return s;
    }();
    return blob;
}

// ---- Endpoints and module state ----

struct endpoint {
    const char* filename;
    unsigned buf_size;
    int fd;              // 0 before the first opening, the descriptor while open, -1 after clean-up
    unsigned char* buf;  // buf_size bytes while open
};

enum { kEp0 = 0, kEpIn = 1, kEpOut = 2, kEndpointCount = 3 };

constexpr unsigned kEp0BufSize = 48;
constexpr useconds_t kEnablePollUs = 500;
constexpr int kEventSize = sizeof(struct usb_functionfs_event);
static_assert(kEventSize == FFS_EVENT_SIZE, "FunctionFS event record");

endpoint endpoints[kEndpointCount] = {
    {"/dev/usb-ffs/misc/ep0", kEp0BufSize, 0, nullptr},
    {"/dev/usb-ffs/misc/ep1", FFS_BULK_PACKET_SIZE, 0, nullptr},
    {"/dev/usb-ffs/misc/ep2", FFS_BULK_PACKET_SIZE, 0, nullptr},
};

// Uses of one bulk endpoint by the send or receive thread.
struct endpoint_use {
    int nUsers;      // calls inside a read or write of the endpoint
    int nRetiredFd;  // descriptor cleaned up while in use; its last user closes it
};

// Guards endpoints[*].fd and .buf, Disable_Flag, g_epUse, g_nEnableCount, g_bEnableOk, g_nLink, g_bStopping.
// Never destroyed: the protocol service's detached threads may still be inside a read or write
// while the process runs its static destructors.
std::mutex& g_epLock = *new std::mutex();
std::condition_variable& g_epReleased = *new std::condition_variable();  // a retired descriptor was closed
std::condition_variable& g_linkChanged =
    *new std::condition_variable();  // an ENABLE or DISABLE was handled, or the link stops
int Disable_Flag = 0;
endpoint_use g_epUse[kEndpointCount] = {{0, -1}, {0, -1}, {0, -1}};
unsigned g_nEnableCount = 0;  // ENABLE events handled since start
bool g_bEnableOk = false;     // both bulk endpoints opened at the latest ENABLE
unsigned g_nLink = 0;         // bumped at every ENABLE and DISABLE; never reset, so never repeats
bool g_bStopping = false;     // stop_usb_ffs_hid has begun: readers return at once

std::atomic<int> thread_exit{0};
pthread_t thread_id;
pthread_attr_t attr;
bool g_bThreadStarted = false;  // touched by start and stop only, on the caller's thread

const char* const kEventNames[] = {"BIND", "UNBIND", "ENABLE", "DISABLE", "SETUP", "SUSPEND", "RESUME"};

bool IsOpen(const endpoint& ep) { return ep.buf != nullptr && ep.fd >= 0; }

int IndexOf(const endpoint* ep) { return static_cast<int>(ep - endpoints); }

void CloseDescriptor(const endpoint* ep, int fd) {
    if (ffs_close(fd) != 0) BOARD_LOG_ERROR("%s: close", ep->filename);
}

// Opens the endpoint; 0, or the errno of the failed opening.
int init_endpoint(endpoint* ep) {
    BOARD_LOG_INFO("%s starts", ep->filename);
    unsigned char* buf = static_cast<unsigned char*>(malloc(ep->buf_size));
    int fd = ffs_open_endpoint(ep->filename);
    int nErr = fd < 0 ? errno : 0;
    if (fd < 0) BOARD_LOG_ERROR("open %s fail, errno = %d", ep->filename, nErr);
    std::lock_guard<std::mutex> lk(g_epLock);
    ep->buf = buf;
    ep->fd = fd;
    return nErr;
}

void cleanup_endpoint(endpoint* ep) {
    std::unique_lock<std::mutex> lk(g_epLock);
    if (!IsOpen(*ep)) {
        // Never opened (fd 0 is not ours to close), a failed open, or cleaned up already.
        free(ep->buf);
        ep->buf = nullptr;
        ep->fd = -1;
        return;
    }
    int fd = ep->fd;
    ep->fd = -1;
    if (ep != &endpoints[kEp0]) {
        int unclaimed = ffs_fifo_status(fd);
        if (unclaimed < 0) {
            if (errno != ENODEV) BOARD_LOG_ERROR("%s: get fifo status", ep->filename);
        } else if (unclaimed > 0) {
            BOARD_LOG_WARN("%s: unclaimed = %d\n", ep->filename, unclaimed);
            if (ffs_fifo_flush(fd) < 0) BOARD_LOG_ERROR("%s: fifo flush", ep->filename);
        }
    }
    free(ep->buf);
    ep->buf = nullptr;

    endpoint_use& use = g_epUse[IndexOf(ep)];
    if (use.nUsers > 0) {
        g_epReleased.wait(lk, [&use] { return use.nRetiredFd < 0; });
        if (use.nUsers > 0) {
            use.nRetiredFd = fd;  // the user still inside closes it on the way out
            return;
        }
    }
    CloseDescriptor(ep, fd);
}

// Outcome of taking a bulk endpoint for one read or write.
enum TakeResult { kTaken, kDisabled, kNotOpen };

TakeResult TakeEndpoint(int index, int* fd) {
    std::lock_guard<std::mutex> lk(g_epLock);
    if (Disable_Flag) return kDisabled;
    if (!IsOpen(endpoints[index])) return kNotOpen;
    ++g_epUse[index].nUsers;
    *fd = endpoints[index].fd;
    return kTaken;
}

void GiveEndpoint(int index) {
    std::lock_guard<std::mutex> lk(g_epLock);
    endpoint_use& use = g_epUse[index];
    if (--use.nUsers == 0 && use.nRetiredFd >= 0) {
        CloseDescriptor(&endpoints[index], use.nRetiredFd);
        use.nRetiredFd = -1;
        g_epReleased.notify_all();
    }
}

void OpenDataEndpoint(endpoint* ep) {
    // An ENABLE without a DISABLE before it replaces the open descriptor.
    bool bOpen;
    {
        std::lock_guard<std::mutex> lk(g_epLock);
        bOpen = IsOpen(*ep);
    }
    if (bOpen) cleanup_endpoint(ep);
    init_endpoint(ep);
}

void PrintSetup(const struct usb_ctrlrequest& setup) {
    printf("bRequestType = %d\n", setup.bRequestType);
    printf("bRequest     = %d\n", setup.bRequest);
    printf("wValue       = %d\n", le16toh(setup.wValue));
    printf("wIndex       = %d\n", le16toh(setup.wIndex));
    printf("wLength      = %d\n", le16toh(setup.wLength));
}

void ep0_consume(const struct usb_functionfs_event& event) {
    switch (event.type) {
    case FUNCTIONFS_BIND: BOARD_LOG_INFO("Bind"); break;
    case FUNCTIONFS_UNBIND: BOARD_LOG_INFO("Unbind"); break;
    case FUNCTIONFS_ENABLE: {
        BOARD_LOG_INFO("Enable,Building connect...");
        OpenDataEndpoint(&endpoints[kEpIn]);
        OpenDataEndpoint(&endpoints[kEpOut]);
        std::lock_guard<std::mutex> lk(g_epLock);
        g_bEnableOk = IsOpen(endpoints[kEpIn]) && IsOpen(endpoints[kEpOut]);
        ++g_nEnableCount;
        ++g_nLink;
        Disable_Flag = 0;
        g_linkChanged.notify_all();
        break;
    }
    case FUNCTIONFS_DISABLE:
        BOARD_LOG_INFO("Disabled,Recovering connect...");
        disabled_cleanup();
        break;
    case FUNCTIONFS_SETUP:
    case FUNCTIONFS_SUSPEND:
    case FUNCTIONFS_RESUME:
        BOARD_LOG_INFO("Event %s", kEventNames[event.type]);
        if (event.type == FUNCTIONFS_SETUP) PrintSetup(event.u.setup);
        break;
    default: BOARD_LOG_INFO("Event %03u (unknown)", static_cast<unsigned>(event.type)); break;
    }
}

void ep0_cancel_cleanup(void* arg) { cleanup_endpoint(static_cast<endpoint*>(arg)); }

void* usb_ep0_pthread(void* arg) {
    endpoint* ep0 = static_cast<endpoint*>(arg);
    thread_exit = 0;
    // Cancellation is let in only while the thread waits on ep0, never while it holds g_epLock.
    int nOldState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &nOldState);
    pthread_cleanup_push(ep0_cancel_cleanup, ep0);
    while (thread_exit == 0) {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &nOldState);
        int ret = ffs_read_events(ep0->fd, ep0->buf, static_cast<int>(ep0->buf_size));
        int nErr = errno;
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &nOldState);
        if (ret > 0) {
            for (int i = 0; i < ret / kEventSize; ++i) {
                struct usb_functionfs_event event;
                memcpy(&event, ep0->buf + i * kEventSize, sizeof(event));
                ep0_consume(event);
            }
            continue;
        }
        if (ret == 0) {
            BOARD_LOG_DEBUG("%s: EOF", ep0->filename);
            break;
        }
        if (nErr == EINTR || nErr == EAGAIN) {
            BOARD_LOG_ERROR("%s: EINTR  error", ep0->filename);
            continue;
        }
        BOARD_LOG_WARN("%s: ", ep0->filename);
        break;
    }
    BOARD_LOG_DEBUG("usb_ep0_pthread exit start clean ep0");
    pthread_cleanup_pop(0);
    cleanup_endpoint(ep0);
    BOARD_LOG_INFO("%s: ends", ep0->filename);
    return nullptr;
}

void ep0_init(endpoint* ep0) {
    int nErr = init_endpoint(ep0);
    if (ep0->fd < 0) {
        // On the virtual cable the file is a socket: the line names it and the step that failed.
        char sWhy[256];
        BOARD_LOG_ERROR("Died on %s: %s", ep0->filename, ffs_open_error_text(ep0->filename, nErr, sWhy, sizeof(sWhy)));
        exit(1);
    }
    BOARD_LOG_INFO("%s: writing descriptors %d bytes", ep0->filename, FFS_DESCRIPTORS_SIZE);
    int ret = ffs_write(ep0->fd, &descriptors(), FFS_DESCRIPTORS_SIZE);
    if (ret != FFS_DESCRIPTORS_SIZE) {
        BOARD_LOG_ERROR("Died on %s: write: descriptors", ep0->filename);
        exit(1);
    }
    BOARD_LOG_INFO("wrote descriptors %d bytes", ret);
    BOARD_LOG_INFO("%s: writing strings %d bytes", ep0->filename, FFS_STRINGS_SIZE);
    ret = ffs_write(ep0->fd, &strings(), FFS_STRINGS_SIZE);
    if (ret != FFS_STRINGS_SIZE) {
        BOARD_LOG_ERROR("Died on %s: write: strings", ep0->filename);
        exit(1);
    }
    BOARD_LOG_INFO("wrote strings %d bytes", ret);
}

void join_thread() {
    if (pthread_join(thread_id, nullptr) != 0) {
        BOARD_LOG_ERROR("joining thread");
    } else {
        BOARD_LOG_DEBUG("joined");
    }
}

}  // namespace

extern "C" int start_usb_ffs_hid(void) {
    {
        // A fresh function: nothing opened yet, as at load.
        std::lock_guard<std::mutex> lk(g_epLock);
        for (endpoint& ep : endpoints) {
            free(ep.buf);
            ep.buf = nullptr;
            ep.fd = 0;
        }
        Disable_Flag = 0;
        g_nEnableCount = 0;
        g_bEnableOk = false;
        g_bStopping = false;
    }
    ep0_init(&endpoints[kEp0]);

    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    thread_id = 0;
    int ret = pthread_create(&thread_id, &attr, usb_ep0_pthread, &endpoints[kEp0]);
    pthread_attr_destroy(&attr);
    if (ret != 0 || thread_id == 0) {
        BOARD_LOG_ERROR("usb_ep0_server_thread create failed");
        return -1;
    }
    g_bThreadStarted = true;

    for (;;) {
        {
            std::lock_guard<std::mutex> lk(g_epLock);
            if (g_nEnableCount > 0) {
                if (g_bEnableOk) return 0;
                break;
            }
        }
        usleep(kEnablePollUs);
    }
    BOARD_LOG_ERROR("open usb data endpoints failed");
    return -1;
}

extern "C" int stop_usb_ffs_hid(void) {
    thread_exit = 1;
    {
        std::lock_guard<std::mutex> lk(g_epLock);
        g_bStopping = true;
        g_linkChanged.notify_all();
    }
    if (g_bThreadStarted) {
        bool bInterrupted;
        {
            // Under the lock, so that the thread cannot close ep0 in between: a thread that saw
            // thread_exit on its own has closed ep0 already and needs no interrupt. The virtual cable
            // can interrupt the thread's wait on ep0, and the thread then sees thread_exit; a wait on
            // the FunctionFS file can only be cancelled.
            std::lock_guard<std::mutex> lk(g_epLock);
            bInterrupted = !IsOpen(endpoints[kEp0]) || ffs_interrupt_events(endpoints[kEp0].fd) == 0;
        }
        if (!bInterrupted) pthread_cancel(thread_id);
        join_thread();
        g_bThreadStarted = false;
    }
    cleanup_endpoint(&endpoints[kEpIn]);
    cleanup_endpoint(&endpoints[kEpOut]);
    BOARD_LOG_INFO("stop threads done\n");
    return 0;
}

extern "C" int send_to_usb_host(const uint8_t* data, int size) {
    if (size < 0 || (data == nullptr && size > 0)) return -1;
    int fd = -1;
    if (TakeEndpoint(kEpIn, &fd) != kTaken) return 0;
    int total = 0;
    int remaining = size;
    while (remaining > 0) {
        int nPiece = remaining < FFS_BULK_PACKET_SIZE ? remaining : FFS_BULK_PACKET_SIZE;
        int n = ffs_write(fd, data + total, nPiece);
        if (n <= 0) break;  // the protocol service sees the short count and reports it
        total += n;
        remaining -= n;
    }
    GiveEndpoint(kEpIn);
    return total;
}

extern "C" int recv_from_usb_host(uint8_t* data, int size) { return recv_from_usb_host_wait(data, size, -1, nullptr); }

extern "C" int recv_from_usb_host_wait(uint8_t* data, int size, int timeoutMs, unsigned* pLink) {
    if (size < 0 || (data == nullptr && size > 0)) return -1;
    using Clock = std::chrono::steady_clock;
    const bool bLimited = timeoutMs >= 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(bLimited ? timeoutMs : 0);
    // Waits on g_linkChanged until pred holds or the time is up; false when it is.
    auto waitFor = [&](std::unique_lock<std::mutex>& lk, auto pred) {
        if (!bLimited) {
            g_linkChanged.wait(lk, pred);
            return true;
        }
        return g_linkChanged.wait_until(lk, deadline, pred);
    };

    int fd = -1;
    unsigned nLink = 0;
    if (size == 0) {
        std::lock_guard<std::mutex> lk(g_epLock);
        if (pLink != nullptr) *pLink = g_nLink;
        return 0;
    }
    {
        std::unique_lock<std::mutex> lk(g_epLock);
        // Without a host, or when the endpoint did not open at the latest ENABLE, nothing can come
        // before the next ENABLE.
        bool bUsable = waitFor(lk, [] { return g_bStopping || (!Disable_Flag && IsOpen(endpoints[kEpOut])); });
        nLink = g_nLink;
        if (pLink != nullptr) *pLink = nLink;
        if (!bUsable || g_bStopping) return 0;
        ++g_epUse[kEpOut].nUsers;
        fd = endpoints[kEpOut].fd;
    }
    int nWaitMs = -1;
    if (bLimited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        nWaitMs = left > 0 ? static_cast<int>(left) : 0;
    }
    int n = ffs_read_timeout(fd, data, size, nWaitMs);
    int nErr = errno;
    GiveEndpoint(kEpOut);
    if (n > 0) return n;
    if (n < 0 && (nErr == ETIMEDOUT || nErr == EINTR)) return 0;

    // The end of the stream or a failed read: the host left, or this connection is broken. Reading
    // again before the ep0 thread has handled what happened would only spin.
    std::unique_lock<std::mutex> lk(g_epLock);
    waitFor(lk, [nLink] { return g_bStopping || g_nLink != nLink; });
    if (pLink != nullptr) *pLink = g_nLink;
    if (n == 0 || nErr == ESHUTDOWN || nErr == ECONNRESET || nErr == ENODEV || nErr == EPIPE) return 0;
    errno = nErr;
    return -1;
}

extern "C" void recv_from_usb_host_error(void) { BOARD_LOG_ERROR("parse error"); }

extern "C" int disabled_cleanup(void) {
    {
        std::lock_guard<std::mutex> lk(g_epLock);
        Disable_Flag = 1;
        ++g_nLink;
        g_linkChanged.notify_all();
    }
    cleanup_endpoint(&endpoints[kEpIn]);
    cleanup_endpoint(&endpoints[kEpOut]);
    BOARD_LOG_INFO("Clean up fineshed,Start reconnecting");
    return 0;
}
