// The virtual cable as the board end sees it through the ffs_* calls: plugging in plays BIND and
// ENABLE, unplugging plays DISABLE, the stream carries both bulk pipes, ep0 blobs are kept.
#include "usb_cable_sim.h"
#include "usb_function.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// Exercises the ffs_* calls end to end over a real UNIX socket in a fresh temporary directory. The
// fixture points the cable at that socket through the environment, and each test then plays both
// sides: the board through ffs_* and the host through a plain connected socket. A connection is
// taken up only inside ffs_read_events, so a test reads events after plugging in before it opens
// ep1 or ep2. The cable is one object per process, so the stale I/O count carries over between
// tests and is compared as a difference.
constexpr const char* kEp0 = "/dev/usb-ffs/misc/ep0";
constexpr const char* kEp1 = "/dev/usb-ffs/misc/ep1";
constexpr const char* kEp2 = "/dev/usb-ffs/misc/ep2";
// Room for four 12-byte records, so BIND and ENABLE come back together from one read.
constexpr int kEventBufSize = 48;

class UsbCableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char sTemplate[] = "/tmp/corvane-cable-XXXXXX";
        ASSERT_NE(mkdtemp(sTemplate), nullptr);
        m_sDir = sTemplate;
        m_sSocket = m_sDir + "/usb.sock";
        // ffs_open_endpoint reads the variable at each opening, so it has to be set before a test
        // opens ep0.
        setenv(FFS_SIM_ENV, m_sSocket.c_str(), 1);
    }
    void TearDown() override {
        unsetenv(FFS_SIM_ENV);
        // rmdir removes only an empty directory, so the socket goes first; when closing ep0 has
        // already removed it, this unlink simply fails.
        unlink(m_sSocket.c_str());
        rmdir(m_sDir.c_str());
    }

    // Plays the host plugging in: a connected descriptor the caller must close, or -1. The
    // connection succeeds once it is queued on the listening socket, before the board has accepted
    // it.
    int Plug() {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr;
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, m_sSocket.c_str());
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // Steps through whole 12-byte records: 24 bytes give offsets 0 and 12, hence two types. A
    // trailing partial record is ignored, and a failed read's -1 gives an empty list.
    static std::vector<int> EventTypes(const unsigned char* pBuf, int nBytes) {
        std::vector<int> types;
        for (int off = 0; off + FFS_EVENT_SIZE <= nBytes; off += FFS_EVENT_SIZE) {
            types.push_back(reinterpret_cast<const struct usb_functionfs_event*>(pBuf + off)->type);
        }
        return types;
    }

    // Loops because a stream may hand over fewer bytes than asked for. It stops early at end of
    // stream or on an error, and the shortened string then makes the caller's comparison fail.
    static std::string ReadExactly(int fd, size_t n, bool bBoardSide) {
        std::string s(n, '\0');
        size_t nGot = 0;
        while (nGot < n) {
            int r = bBoardSide ? ffs_read(fd, &s[nGot], static_cast<int>(n - nGot))
                               : static_cast<int>(read(fd, &s[nGot], n - nGot));
            if (r <= 0) break;
            nGot += static_cast<size_t>(r);
        }
        s.resize(nGot);
        return s;
    }

    std::string m_sDir;
    std::string m_sSocket;
};

TEST_F(UsbCableTest, PlugCarryUnplugReplug) {
    int ep0 = ffs_open_endpoint(kEp0);
    ASSERT_GE(ep0, 0);
    ASSERT_EQ(ffs_sim_wait_listening(0), 0);

    const unsigned char pBlob[] = {1, 2, 3};
    EXPECT_EQ(ffs_write(ep0, pBlob, 3), 3);
    unsigned char pCopy[8];
    ASSERT_EQ(ffs_sim_ep0_blob(0, pCopy, sizeof(pCopy)), 3);
    EXPECT_EQ(memcmp(pCopy, pBlob, 3), 0);
    EXPECT_EQ(ffs_sim_ep0_blob(1, pCopy, sizeof(pCopy)), -1);

    errno = 0;
    EXPECT_EQ(ffs_open_endpoint(kEp1), -1) << "no host plugged in yet";
    EXPECT_EQ(errno, ENODEV);

    int host = Plug();
    ASSERT_GE(host, 0);
    unsigned char pEvents[kEventBufSize];
    // This call accepts the waiting host, which is what lets ep1 and ep2 be opened below.
    int n = ffs_read_events(ep0, pEvents, sizeof(pEvents));
    ASSERT_EQ(n, 2 * FFS_EVENT_SIZE);
    EXPECT_EQ(EventTypes(pEvents, n), (std::vector<int>{FUNCTIONFS_BIND, FUNCTIONFS_ENABLE}));

    int ep1 = ffs_open_endpoint(kEp1);
    int ep2 = ffs_open_endpoint(kEp2);
    ASSERT_GE(ep1, 0);
    ASSERT_GE(ep2, 0);

    ASSERT_EQ(write(host, "hello", 5), 5);
    EXPECT_EQ(ReadExactly(ep2, 5, true), "hello");
    EXPECT_EQ(ffs_write(ep1, "world", 5), 5);
    EXPECT_EQ(ReadExactly(host, 5, false), "world");
    int pSizes[4];
    // Only the five-byte write to ep1 is listed: the blob written to ep0 is kept elsewhere. Taking
    // the sizes empties the list, so the second call finds none.
    ASSERT_EQ(ffs_sim_take_write_sizes(pSizes, 4), 1);
    EXPECT_EQ(pSizes[0], 5);
    EXPECT_EQ(ffs_sim_take_write_sizes(pSizes, 4), 0);

    // Bytes the board never read are the OUT FIFO's unclaimed bytes; a flush drops them.
    ASSERT_EQ(write(host, "1234567", 7), 7);
    EXPECT_EQ(ffs_fifo_status(ep2), 7);
    EXPECT_EQ(ffs_fifo_status(ep1), 0);
    EXPECT_EQ(ffs_fifo_flush(ep2), 0);
    EXPECT_EQ(ffs_fifo_status(ep2), 0);

    close(host);
    n = ffs_read_events(ep0, pEvents, sizeof(pEvents));
    EXPECT_EQ(EventTypes(pEvents, n), (std::vector<int>{FUNCTIONFS_DISABLE}));
    char c;
    // The flush above left nothing unread, so the read meets the end of the stream at once. ep2 is
    // still a valid descriptor here, although the cable has dropped its own one.
    EXPECT_EQ(ffs_read(ep2, &c, 1), 0) << "the unplugged stream ends";
    EXPECT_EQ(ffs_close(ep1), 0);
    EXPECT_EQ(ffs_close(ep2), 0);

    // Taken as a baseline, since earlier tests in the same process may have raised the count.
    unsigned nStale = ffs_sim_stale_io_count();
    EXPECT_EQ(ffs_read(ep2, &c, 1), -1);
    EXPECT_EQ(ffs_write(ep1, &c, 1), -1);
    EXPECT_EQ(ffs_sim_stale_io_count(), nStale + 2) << "I/O on closed endpoints is caught, never passed on";

    int host2 = Plug();
    ASSERT_GE(host2, 0);
    n = ffs_read_events(ep0, pEvents, sizeof(pEvents));
    EXPECT_EQ(EventTypes(pEvents, n), (std::vector<int>{FUNCTIONFS_ENABLE})) << "BIND is played once";
    // Four events have been handed out by now, which satisfies the three asked for. What is
    // missing is a new ffs_read_events call that finds nothing pending, so a zero timeout fails
    // immediately.
    EXPECT_EQ(ffs_sim_wait_ep0_idle(3, 0), -1) << "the reader has not come back yet";

    EXPECT_EQ(ffs_close(ep0), 0);
    struct stat st;
    EXPECT_NE(lstat(m_sSocket.c_str(), &st), 0) << "the socket file goes with ep0";
    close(host2);
}

TEST_F(UsbCableTest, StaleSocketIsReplacedButOtherFilesAreKept) {
    int old = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, m_sSocket.c_str());
    ASSERT_EQ(bind(old, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
    // Closing a bound UNIX socket leaves its file behind, which is just what an earlier run would
    // leave.
    close(old);

    int ep0 = ffs_open_endpoint(kEp0);
    ASSERT_GE(ep0, 0);
    // No events are read in this test; the connection succeeds from the listen queue alone.
    int host = Plug();
    EXPECT_GE(host, 0);
    close(host);
    ASSERT_EQ(ffs_close(ep0), 0);

    // A regular file at the path must make the opening fail and must still be there afterwards.
    int fd = open(m_sSocket.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(ffs_open_endpoint(kEp0), -1);
    struct stat st;
    ASSERT_EQ(stat(m_sSocket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A host that finds the socket's path connects at once: the path appears only when the board
// listens. The watcher connects the moment it sees the path, many times over.
TEST_F(UsbCableTest, TheSocketPathAppearsOnlyOnceTheBoardListens) {
    // The outcome depends on how the two threads interleave, so one round would prove little; many
    // rounds give the watcher a chance to hit a narrow gap.
    for (int round = 0; round < 200; ++round) {
        std::atomic<bool> bSeen{false};
        // Starts at -2 so that a watcher that has not stored a result differs from a Plug that
        // failed with -1.
        std::atomic<int> nConnected{-2};
        std::thread watcher([&] {
            struct stat st;
            while (lstat(m_sSocket.c_str(), &st) != 0) std::this_thread::yield();
            bSeen = true;
            nConnected = Plug();
        });
        int ep0 = ffs_open_endpoint(kEp0);
        ASSERT_GE(ep0, 0);
        watcher.join();
        ASSERT_TRUE(bSeen);
        EXPECT_GE(nConnected.load(), 0) << "round " << round << ": the path was there before the board listened";
        if (nConnected >= 0) close(nConnected);
        ASSERT_EQ(ffs_close(ep0), 0);
        struct stat st;
        ASSERT_NE(lstat((m_sSocket + ".binding").c_str(), &st), 0) << "the side name is left behind";
        if (HasFailure()) break;
    }
}

TEST_F(UsbCableTest, InjectedFailuresInterruptsAndBadArguments) {
    int ep0 = ffs_open_endpoint(kEp0);
    ASSERT_GE(ep0, 0);
    int host = Plug();
    unsigned char pEvents[kEventBufSize];
    ASSERT_EQ(ffs_read_events(ep0, pEvents, sizeof(pEvents)), 2 * FFS_EVENT_SIZE);

    // The injected failure is used up by the first opening, so the second one succeeds on the same
    // connection.
    ffs_sim_fail_next_opens(1);
    EXPECT_EQ(ffs_open_endpoint(kEp1), -1);
    int ep1 = ffs_open_endpoint(kEp1);
    EXPECT_GE(ep1, 0);
    EXPECT_EQ(ffs_open_endpoint(nullptr), -1);
    EXPECT_EQ(ffs_write(ep1, nullptr, 1), -1);
    EXPECT_EQ(ffs_read(ep1, pEvents, 1), -1) << "ep1 is the IN pipe";
    EXPECT_EQ(ffs_read_events(ep0, pEvents, FFS_EVENT_SIZE - 1), -1);

    // An interrupted wait on ep0 ends with EINTR, once.
    EXPECT_EQ(ffs_interrupt_events(ep0), 0);
    errno = 0;
    EXPECT_EQ(ffs_read_events(ep0, pEvents, sizeof(pEvents)), -1);
    EXPECT_EQ(errno, EINTR);
    close(host);
    // The EINTR above used up the interruption, so this read waits normally and reports that the
    // host has left.
    EXPECT_EQ(ffs_read_events(ep0, pEvents, sizeof(pEvents)), FFS_EVENT_SIZE) << "DISABLE";

    ffs_close(ep1);
    ffs_close(ep0);
}

}  // namespace
