// The USB function link over the virtual cable: descriptor blobs, bulk packets, enable/disable
// cycles, failed opens and the send and receive threads racing the ep0 thread.
#include "ffs-hid.h"

#include "usb_cable_sim.h"
#include "usb_test_host.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWaitMs = 10000;
constexpr int kMaxWrites = 16;

class FfsHidTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_bStarted) stop_usb_ffs_hid();
        m_host.Unplug();
    }

    // Starts the link and plugs the test host in; start returns once the host enabled the function.
    int StartWithHost() {
        m_bStarted = true;
        return StartLinkWithHost(m_host, m_sim.SocketPath());
    }

    // Plugs the host in again and waits until the ep0 thread has handled the new ENABLE.
    void Replug(unsigned nEventsSoFar) {
        ASSERT_TRUE(m_host.Plug(m_sim.SocketPath()));
        ASSERT_EQ(ffs_sim_wait_ep0_idle(nEventsSoFar + 1, kWaitMs), 0);
    }

    void Unplug(unsigned nEventsSoFar) {
        m_host.Unplug();
        ASSERT_EQ(ffs_sim_wait_ep0_idle(nEventsSoFar + 1, kWaitMs), 0);
    }

    static std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
        return v;
    }

    UsbSimFolder m_sim;
    UsbTestHost m_host;
    bool m_bStarted = false;
};

TEST_F(FfsHidTest, DescriptorAndStringBlobsAreWrittenToEp0) {
    ASSERT_EQ(StartWithHost(), 0);

    const std::vector<uint8_t> descriptors = {
        0x01, 0x00, 0x00, 0x00, 0x3E, 0x00, 0x00, 0x00,        // magic 1, length 62
        0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,        // full-speed and high-speed counts
        0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x01,  // full-speed vendor interface
        0x07, 0x05, 0x81, 0x02, 0x00, 0x00, 0x00,              // sink: bulk IN 0x81
        0x07, 0x05, 0x02, 0x02, 0x00, 0x00, 0x00,              // source: bulk OUT 0x02
        0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x01,  // high-speed interface
        0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // sink, 512-byte packets
        0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x01,              // source, 512-byte packets, interval 1
    };
    const std::vector<uint8_t> strings = {
        0x02, 0x00, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00,  // magic 2, length 30
        0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // one string, one language
        0x09, 0x04,                                      // en-US
        'S',  'o',  'u',  'r',  'c',  'e',  '/',  'S',  'i', 'n', 'k', 0x00,
    };
    ASSERT_EQ(descriptors.size(), 62u);
    ASSERT_EQ(strings.size(), 30u);

    std::vector<uint8_t> blob(256);
    int n = ffs_sim_ep0_blob(0, blob.data(), static_cast<int>(blob.size()));
    EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + std::max(n, 0)), descriptors);
    n = ffs_sim_ep0_blob(1, blob.data(), static_cast<int>(blob.size()));
    EXPECT_EQ(std::vector<uint8_t>(blob.begin(), blob.begin() + std::max(n, 0)), strings);
    EXPECT_EQ(ffs_sim_ep0_blob(2, blob.data(), static_cast<int>(blob.size())), -1) << "nothing else goes to ep0";
}

TEST_F(FfsHidTest, FramesLeaveInBulkPacketsAndArriveInOrder) {
    ASSERT_EQ(StartWithHost(), 0);
    struct Case {
        int nSize;
        std::vector<int> writes;
    };
    const Case cases[] = {
        {1300, {512, 512, 276}}, {511, {511}}, {512, {512}}, {1024, {512, 512}}, {1, {1}}, {0, {}},
    };
    int pSizes[kMaxWrites];
    ffs_sim_take_write_sizes(pSizes, kMaxWrites);
    uint8_t nSeed = 1;
    for (const Case& c : cases) {
        std::vector<uint8_t> frame = Pattern(static_cast<size_t>(c.nSize), nSeed++);
        EXPECT_EQ(send_to_usb_host(frame.data(), c.nSize), c.nSize) << "size " << c.nSize;
        int nWrites = ffs_sim_take_write_sizes(pSizes, kMaxWrites);
        EXPECT_EQ(std::vector<int>(pSizes, pSizes + nWrites), c.writes) << "size " << c.nSize;
        EXPECT_EQ(m_host.ReadExactly(frame.size()), frame) << "size " << c.nSize;
    }
    EXPECT_EQ(send_to_usb_host(nullptr, 4), -1);
    EXPECT_EQ(recv_from_usb_host(nullptr, 4), -1);
}

TEST_F(FfsHidTest, DisableStopsBothPipesUntilTheNextEnable) {
    ASSERT_EQ(StartWithHost(), 0);  // BIND, ENABLE
    const uint8_t pOut[] = {'a', 'b', 'c'};
    EXPECT_EQ(send_to_usb_host(pOut, 3), 3);
    EXPECT_EQ(m_host.ReadExactly(3), std::vector<uint8_t>(pOut, pOut + 3));
    uint8_t pIn[16];
    ASSERT_TRUE(m_host.Write("xyz", 3));
    unsigned nLinkEnabled = 0;
    EXPECT_EQ(recv_from_usb_host_wait(pIn, sizeof(pIn), -1, &nLinkEnabled), 3);

    // Bytes the board never claimed are reported and flushed when the host goes away.
    ASSERT_TRUE(m_host.Write("12345", 5));
    testing::internal::CaptureStdout();
    Unplug(2);  // DISABLE
    std::string sLog = testing::internal::GetCapturedStdout();
    EXPECT_NE(sLog.find("[WARN] /dev/usb-ffs/misc/ep2: unclaimed = 5"), std::string::npos) << sLog;
    EXPECT_NE(sLog.find("[INFO] Clean up fineshed,Start reconnecting"), std::string::npos) << sLog;

    EXPECT_EQ(send_to_usb_host(pOut, 3), 0);
    // Nothing can come before the next ENABLE: a read with no time to wait gets nothing...
    unsigned nLinkDisabled = 0;
    EXPECT_EQ(recv_from_usb_host_wait(pIn, sizeof(pIn), 0, &nLinkDisabled), 0);
    EXPECT_NE(nLinkDisabled, nLinkEnabled);
    // ...and one without a limit waits for the next host.
    int nRead = -2;
    unsigned nLinkRead = 0;
    uint8_t pLate[16] = {};
    std::thread reader([&] { nRead = recv_from_usb_host_wait(pLate, sizeof(pLate), -1, &nLinkRead); });

    Replug(3);  // ENABLE
    EXPECT_EQ(send_to_usb_host(pOut, 3), 3);
    EXPECT_EQ(m_host.ReadExactly(3), std::vector<uint8_t>(pOut, pOut + 3));
    ASSERT_TRUE(m_host.Write("uvw", 3));
    reader.join();
    EXPECT_EQ(nRead, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pLate), 3), "uvw") << "nothing of the old connection is left";
    EXPECT_NE(nLinkRead, nLinkDisabled);
    EXPECT_NE(nLinkRead, nLinkEnabled);
}

TEST_F(FfsHidTest, StartReportsDataEndpointsThatDidNotOpen) {
    for (int nFailing : {1, 2}) {
        SCOPED_TRACE(nFailing);
        ffs_sim_fail_next_opens(nFailing);
        EXPECT_EQ(StartWithHost(), -1);
        uint8_t b = 0;
        EXPECT_EQ(send_to_usb_host(&b, 1), 0);
        if (nFailing == 2) {
            // Without its endpoint nothing can be read before the next ENABLE.
            EXPECT_EQ(recv_from_usb_host_wait(&b, 1, 0, nullptr), 0);
        }

        // The next connection opens them.
        Unplug(2);
        Replug(3);
        EXPECT_EQ(send_to_usb_host(&b, 1), 1);
        EXPECT_EQ(m_host.ReadExactly(1).size(), 1u);
        ASSERT_TRUE(m_host.Write("r", 1));
        EXPECT_EQ(recv_from_usb_host(&b, 1), 1);
        stop_usb_ffs_hid();
        m_bStarted = false;
        m_host.Unplug();
    }
}

TEST_F(FfsHidTest, BulkPipesAreNeverUsedClosedWhileTheHostComesAndGoes) {
    ASSERT_EQ(StartWithHost(), 0);
    unsigned nStaleBefore = ffs_sim_stale_io_count();
    std::atomic<bool> bStop{false};
    std::atomic<long> nSent{0};
    std::atomic<long> nReceived{0};
    std::thread sender([&] {
        std::vector<uint8_t> frame = Pattern(700, 3);
        while (!bStop) {
            int n = send_to_usb_host(frame.data(), static_cast<int>(frame.size()));
            if (n > 0) nSent += n;
        }
    });
    std::thread receiver([&] {
        uint8_t pBuf[512];
        while (!bStop) {
            int n = recv_from_usb_host(pBuf, sizeof(pBuf));
            if (n > 0) nReceived += n;
        }
    });

    constexpr int kCycles = 25;
    unsigned nEvents = 2;
    for (int i = 0; i < kCycles; ++i) {
        ASSERT_TRUE(m_host.Write("ping", 4));
        m_host.ReadExactly(64);
        Unplug(nEvents++);
        Replug(nEvents++);
    }
    bStop = true;
    m_host.Unplug();     // wakes a read or write blocked on the cable
    stop_usb_ffs_hid();  // and a read waiting for the next host
    m_bStarted = false;
    sender.join();
    receiver.join();

    EXPECT_EQ(ffs_sim_stale_io_count(), nStaleBefore);
    EXPECT_GT(nSent.load(), 0);
}

TEST(FfsHidDeathTest, StartEndsTheProcessWhenEp0RefusesTheDescriptors) {
    struct stat st;
    if (stat("/dev/usb-ffs/misc/ep0", &st) == 0) GTEST_SKIP() << "a real FunctionFS is mounted here";
#if CORVANE_TEST_NO_REEXEC
    // Under an emulator the test program cannot start itself again; each case runs in a process
    // of its own, so a forked child starts as clean.
    GTEST_FLAG_SET(death_test_style, "fast");
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
    unsetenv(FFS_SIM_ENV);
    EXPECT_EXIT(start_usb_ffs_hid(), testing::ExitedWithCode(1), "");
}

}  // namespace
