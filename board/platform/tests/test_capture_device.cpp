// The capture device's stand-in: requests answered by the layer, the file's bytes unchanged,
// pacing on absolute deadlines of the clock, and a reader at the end of the data kept waiting.
#include "board_files.h"
#include "capture_device.h"
#include "capture_sim.h"

#include "scene.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace scene = corvane::scene;

constexpr int kFrame = CAPTURE_FRAME_BYTES;
constexpr int64_t kFrameNs = 32000000;
constexpr int kWaitMs = 10000;

class TempFolder {
public:
    TempFolder() {
        char t[] = "/tmp/corvane-capture-XXXXXX";
        if (mkdtemp(t) != nullptr) m_sDir = t;
    }
    ~TempFolder() {
        for (const std::string& f : m_files) unlink(f.c_str());
        rmdir(m_sDir.c_str());
    }
    std::string File(const std::string& name) {
        m_files.push_back(m_sDir + "/" + name);
        return m_files.back();
    }

private:
    std::string m_sDir;
    std::vector<std::string> m_files;
};

// A capture file of nFrames frames synthesised as the driver would deliver them; its bytes.
Bytes WriteCaptureFile(const std::string& path, int nFrames) {
    const size_t n = static_cast<size_t>(nFrames) * 512;
    scene::Channels mics = scene::PlaneWave(scene::SpeechLike(n, 7), 40.0);
    scene::Channels refs = {scene::WhiteNoise(n, 8, 500.0)};
    EXPECT_TRUE(scene::WriteCapture(path, mics, refs));
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes ReadAll(int fd, size_t nBytes, int nPiece) {
    Bytes out(nBytes);
    size_t got = 0;
    while (got < nBytes) {
        int want = static_cast<int>(std::min<size_t>(static_cast<size_t>(nPiece), nBytes - got));
        int n = capture_read(fd, out.data() + got, want);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

// The fake clock: sleeping moves it to the deadline, which is recorded.
int64_t g_fakeNow = 0;
std::vector<int64_t> g_deadlines;
int64_t FakeNow() { return g_fakeNow; }
void FakeSleepUntil(int64_t deadline) {
    g_deadlines.push_back(deadline);
    if (deadline > g_fakeNow) g_fakeNow = deadline;
}

class CaptureDeviceTest : public ::testing::Test {
protected:
    void SetUp() override { setenv(CAPTURE_PACE_ENV, "0", 1); }
    void TearDown() override {
        unsetenv(CAPTURE_PACE_ENV);
        unsetenv(CAPTURE_ENV);
        capture_sim_set_clock(nullptr, nullptr);
    }
    TempFolder m_dir;
};

TEST_F(CaptureDeviceTest, PathComesFromTheEnvironmentWithTheDriverAsDefault) {
    unsetenv(CAPTURE_ENV);
    EXPECT_STREQ(capture_device_path(), "/dev/spivui");
    setenv(CAPTURE_ENV, "/tmp/elsewhere", 1);
    EXPECT_STREQ(capture_device_path(), "/tmp/elsewhere");
    EXPECT_EQ(capture_open("/nonexistent/capture"), -1);
}

TEST_F(CaptureDeviceTest, TheStandInAnswersTheDriversRequests) {
    std::string path = m_dir.File("capture.raw");
    WriteCaptureFile(path, 1);
    int fd = capture_open(path.c_str());
    ASSERT_GE(fd, 0);
    int rate = 0;
    EXPECT_EQ(capture_ioctl(fd, CAPTURE_IOC_GET_RATE, &rate), 0);
    EXPECT_EQ(rate, 16000);
    int newRate = 8000;
    EXPECT_EQ(capture_ioctl(fd, CAPTURE_IOC_SET_RATE, &newRate), 0);
    EXPECT_EQ(capture_ioctl(fd, CAPTURE_IOC_GET_RATE, &rate), 0);
    EXPECT_EQ(rate, 8000);
    EXPECT_EQ(capture_ioctl(fd, CAPTURE_IOC_START_DMA, nullptr), 0);
    errno = 0;
    EXPECT_EQ(capture_ioctl(fd, 0x1234, &rate), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(capture_ioctl(fd, CAPTURE_IOC_GET_RATE, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(capture_close(fd), 0);
}

TEST_F(CaptureDeviceTest, FileBytesArriveUnchangedAndTheEndKeepsTheReaderWaiting) {
    std::string path = m_dir.File("capture.raw");
    const Bytes file = WriteCaptureFile(path, 3);
    ASSERT_EQ(file.size(), 3u * kFrame);
    int fd = capture_open(path.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(capture_ioctl(fd, CAPTURE_IOC_START_DMA, nullptr), 0);
    EXPECT_EQ(ReadAll(fd, file.size(), 4096), file);

    // Behind the last byte the reader waits like on a driver without data, until the device closes.
    std::atomic<int> result{1};
    std::thread reader([&] {
        uint8_t b[kFrame];
        result = capture_read(fd, b, kFrame);
    });
    ASSERT_EQ(capture_sim_wait_blocked_at_end(fd, kWaitMs), 0);
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(capture_close(fd), 0);
    reader.join();
    EXPECT_EQ(result.load(), -1);
}

TEST_F(CaptureDeviceTest, FifoIsReadLikeTheDriver) {
    std::string path = m_dir.File("capture.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int fd = capture_open(path.c_str());
    ASSERT_GE(fd, 0);
    int writer = open(path.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    Bytes frames(2 * kFrame);
    for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<uint8_t>(i * 31 + 7);
    std::thread feed([&] { EXPECT_EQ(write(writer, frames.data(), frames.size()), ssize_t(frames.size())); });
    EXPECT_EQ(ReadAll(fd, frames.size(), kFrame), frames);
    feed.join();
    close(writer);
    EXPECT_EQ(capture_close(fd), 0);
}

// Frame k of a writer's stream: value i of it holds k * 4096 + i, so a frame tells where it came from.
Bytes CountedFrames(uint32_t nFirst, int nFrames) {
    std::vector<uint32_t> v(static_cast<size_t>(nFrames) * kFrame / 4);
    for (size_t i = 0; i < v.size(); ++i) v[i] = nFirst * (kFrame / 4) + static_cast<uint32_t>(i);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v.data());
    return Bytes(p, p + v.size() * 4);
}

// One writer of the FIFO: opens it, writes, leaves.
void WriteAndLeave(const std::string& path, const Bytes& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        return;
    }
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

size_t Count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + 1)) ++n;
    return n;
}

// A writer that leaves mid-frame costs its partial frame and nothing else: the reader never sees
// it, and every later frame arrives whole and in its place, whatever the sizes of the reads.
TEST_F(CaptureDeviceTest, AFifoWriterLeavingMidFrameLosesOnlyItsPartialFrame) {
    std::string path = m_dir.File("capture.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int fd = capture_open(path.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(capture_ioctl(fd, CAPTURE_IOC_START_DMA, nullptr), 0);
    // Writers one after the other: what each writes before it leaves, and what of it is read.
    const Bytes second = CountedFrames(20, 3);
    const Bytes third = CountedFrames(30, 2);
    const Bytes fourth = CountedFrames(40, 1);
    auto head = [](const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); };
    const Bytes writers[] = {
        head(CountedFrames(10, 1), kFrame / 2),  // half a frame
        second,                                  // whole frames
        head(third, kFrame + kFrame / 4),        // a frame and a quarter
        fourth,
    };
    Bytes expected = second;
    const Bytes thirdWhole = head(third, kFrame);
    expected.insert(expected.end(), thirdWhole.begin(), thirdWhole.end());
    expected.insert(expected.end(), fourth.begin(), fourth.end());

    testing::internal::CaptureStdout();
    Bytes got;
    std::thread reader([&] { got = ReadAll(fd, expected.size(), 3000); });
    bool bWritersSeen = true;
    for (int k = 0; k < 4; ++k) {
        // The first writer comes once the reader waits: no writer yet is not a writer gone. Each
        // next one comes once the last is seen gone: a FIFO keeps no bounds between writers.
        const int r =
            k == 0 ? capture_sim_wait_blocked_at_end(fd, kWaitMs) : capture_sim_wait_writers_left(fd, k, kWaitMs);
        if (r != 0) {
            ADD_FAILURE() << "no room for writer " << k;
            bWritersSeen = false;
            capture_close(fd);  // releases the reader
            break;
        }
        WriteAndLeave(path, writers[k]);
    }
    reader.join();
    const std::string sLog = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(bWritersSeen);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t f = 0; f < expected.size() / kFrame; ++f) {
        EXPECT_TRUE(std::equal(got.begin() + f * kFrame, got.begin() + (f + 1) * kFrame, expected.begin() + f * kFrame))
            << "frame " << f;
    }
    EXPECT_EQ(Count(sLog, "[WARN] capture writer left 8192 bytes into a frame of 16384, dropped them;  Line:"), 1u)
        << sLog;
    EXPECT_EQ(Count(sLog, "[WARN] capture writer left 4096 bytes into a frame of 16384, dropped them;  Line:"), 1u)
        << sLog;
    EXPECT_EQ(Count(sLog, "capture writer left"), 2u) << sLog;

    // With no writer the reader waits, and closing the device releases it.
    std::atomic<int> result{1};
    std::thread waiting([&] {
        uint8_t b[kFrame];
        result = capture_read(fd, b, kFrame);
    });
    ASSERT_EQ(capture_sim_wait_blocked_at_end(fd, kWaitMs), 0);
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(capture_close(fd), 0);
    waiting.join();
    EXPECT_EQ(result.load(), -1);
}

// The stand-in at path paced at sPace on the fake clock, which reads `start`, with the DMA started;
// -1 when it cannot be opened.
int OpenOnFakeClock(const std::string& path, const char* sPace, int64_t start) {
    setenv(CAPTURE_PACE_ENV, sPace, 1);
    g_fakeNow = start;
    g_deadlines.clear();
    capture_sim_set_clock(FakeNow, FakeSleepUntil);
    int fd = capture_open(path.c_str());
    if (fd >= 0 && capture_ioctl(fd, CAPTURE_IOC_START_DMA, nullptr) != 0) {
        capture_close(fd);
        return -1;
    }
    return fd;
}

// Real-time pacing: frame k is readable from start + (k + 1) * 32 ms / pace, whatever time the
// reader spends between reads, and a reader that fell behind catches up without waiting.
TEST_F(CaptureDeviceTest, PacingFollowsAbsoluteDeadlinesOfTheClock) {
    std::string path = m_dir.File("capture.raw");
    const Bytes file = WriteCaptureFile(path, 12);
    struct Case {
        const char* sPace;
        double fPace;
    };
    for (const Case& c : {Case{"1", 1.0}, Case{"50", 50.0}}) {
        SCOPED_TRACE(c.sPace);
        const int64_t start = 1000000000;
        int fd = OpenOnFakeClock(path, c.sPace, start);
        ASSERT_GE(fd, 0);
        Bytes got;
        for (int k = 0; k < 8; ++k) {
            Bytes frame = ReadAll(fd, kFrame, kFrame);
            got.insert(got.end(), frame.begin(), frame.end());
            g_fakeNow += static_cast<int64_t>(kFrameNs / (4 * c.fPace));  // the reader's own work
        }
        ASSERT_EQ(g_deadlines.size(), 8u);
        for (int k = 0; k < 8; ++k) {
            const double due = static_cast<double>((k + 1) * kFrameNs) / c.fPace;
            EXPECT_NEAR(static_cast<double>(g_deadlines[static_cast<size_t>(k)] - start), due, 2.0) << "frame " << k;
        }
        // Fall four frames behind: the next four frames are there at once.
        g_fakeNow = start + static_cast<int64_t>(12 * kFrameNs / c.fPace);
        const size_t nSleeps = g_deadlines.size();
        Bytes rest = ReadAll(fd, 4 * kFrame, 4 * kFrame);
        EXPECT_EQ(g_deadlines.size(), nSleeps);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, file);
        EXPECT_EQ(capture_close(fd), 0);
    }
}

// A paced FIFO whose writer comes late: what it writes then is paced from its arrival on, as a
// driver that starts again, and not handed out at once for the time the reader waited.
TEST_F(CaptureDeviceTest, APacedFifoStartsItsClockAgainAfterWaitingForTheWriter) {
    for (const double fPace : {1.0, 50.0}) {
        const std::string sPace = fPace == 1.0 ? "1" : "50";
        SCOPED_TRACE(sPace);
        std::string path = m_dir.File("late" + sPace + ".fifo");
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        const int64_t start = 1000000000;
        int fd = OpenOnFakeClock(path, sPace.c_str(), start);
        ASSERT_GE(fd, 0);
        const int64_t frameNs = static_cast<int64_t>(static_cast<double>(kFrameNs) / fPace);
        int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        fcntl(writer, F_SETFL, 0);
        const Bytes early = CountedFrames(0, 2);
        ASSERT_EQ(write(writer, early.data(), early.size()), static_cast<ssize_t>(early.size()));
        EXPECT_EQ(ReadAll(fd, early.size(), kFrame), early);
        ASSERT_EQ(g_deadlines.size(), 2u);

        // The writer is ten frames' time late with the next three frames.
        const int64_t arrival = start + 12 * frameNs;
        g_fakeNow = arrival;
        const Bytes late = CountedFrames(2, 3);
        Bytes got;
        std::thread reader([&] { got = ReadAll(fd, late.size(), kFrame); });
        const bool bWaited = capture_sim_wait_blocked_at_end(fd, kWaitMs) == 0;
        EXPECT_TRUE(bWaited);
        if (bWaited) {
            EXPECT_EQ(write(writer, late.data(), late.size()), static_cast<ssize_t>(late.size()));
        }
        close(writer);
        if (!bWaited) capture_close(fd);  // releases the reader
        reader.join();
        if (!bWaited) continue;
        EXPECT_EQ(got, late);
        // The first late frame comes at once, the two behind it a frame apart from its arrival.
        ASSERT_EQ(g_deadlines.size(), 4u);
        for (int k = 1; k <= 2; ++k) {
            EXPECT_NEAR(static_cast<double>(g_deadlines[static_cast<size_t>(1 + k)] - arrival),
                        static_cast<double>(k * frameNs), 2.0)
                << "late frame " << k;
        }
        EXPECT_EQ(capture_close(fd), 0);
    }
}

TEST_F(CaptureDeviceTest, FreeRunningNeverWaitsOnTheClock) {
    std::string path = m_dir.File("capture.raw");
    const Bytes file = WriteCaptureFile(path, 4);
    g_deadlines.clear();
    capture_sim_set_clock(FakeNow, FakeSleepUntil);
    int fd = capture_open(path.c_str());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(capture_ioctl(fd, CAPTURE_IOC_START_DMA, nullptr), 0);
    EXPECT_EQ(ReadAll(fd, file.size(), kFrame), file);
    EXPECT_TRUE(g_deadlines.empty());
    EXPECT_EQ(capture_close(fd), 0);
}

TEST(BoardFilesTest, PathsLieInTheConfiguredFolder) {
    char out[64];
    unsetenv(SYSTEM_DIR_ENV);
    EXPECT_EQ(board_system_path(out, sizeof(out), "cae.ini"), 19);
    EXPECT_STREQ(out, "/tmp/system/cae.ini");
    setenv(SYSTEM_DIR_ENV, "/tmp/board", 1);
    board_system_path(out, sizeof(out), "keyword.irf");
    EXPECT_STREQ(out, "/tmp/board/keyword.irf");
    EXPECT_EQ(board_system_path(out, 8, "keyword.irf"), -1);
    EXPECT_EQ(board_system_path(nullptr, 8, "x"), -1);
    unsetenv(SYSTEM_DIR_ENV);
}

}  // namespace
