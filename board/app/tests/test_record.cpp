// The capture service: the driver's requests at start, and the capture thread on a driver that
// delivers nothing.
#include "record.h"

#include "capture_device.h"
#include "capture_sim.h"
#include "uplink.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace {

constexpr int kWaitMs = 10000;

class CaptureFile {
public:
    explicit CaptureFile(size_t nBytes) {
        char t[] = "/tmp/corvane-record-XXXXXX";
        if (mkdtemp(t) != nullptr) m_sDir = t;
        std::ofstream(Path(), std::ios::binary) << std::string(nBytes, '\x11');
    }
    ~CaptureFile() {
        std::error_code ec;
        std::filesystem::remove_all(m_sDir, ec);
    }
    std::string Path() const { return m_sDir + "/capture"; }

private:
    std::string m_sDir;
};

TEST(RecordServiceTest, AnUnusableDriverOrRateStartsNothing) {
    CaptureFile file(CAPTURE_FRAME_BYTES);
    EXPECT_EQ(_start_record_service("/nonexistent/spivui", RECORD_SAMPLE_RATE), nullptr);
    EXPECT_EQ(_start_record_service(file.Path().c_str(), 8000), nullptr);
    EXPECT_EQ(g_pHandle.load(), nullptr);
}

// A read that brings nothing ends the frame like a failed one; the thread goes on to its next
// frame and so still sees that it has been asked to stop.
TEST(RecorderThreadTest, EmptyReadsEndTheFrameAndTheThreadStillStops) {
    setenv(CAPTURE_PACE_ENV, "0", 1);
    CaptureFile file(CAPTURE_FRAME_BYTES);
    int fd = capture_open(file.Path().c_str());
    ASSERT_GE(fd, 0);
    capture_sim_set_empty_reads(fd, 1);
    st_recode_handle* h = new st_recode_handle();
    h->runing = 1;
    h->fd = fd;
    h->algHandle = nullptr;
    std::promise<void> ended;
    std::future<void> end = ended.get_future();
    std::thread capture([&] {
        recorder_thread(h);
        ended.set_value();
    });
    ASSERT_EQ(capture_sim_wait_empty_reads(fd, 3, kWaitMs), 0);
    stop_record_service(h);
    if (end.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
        capture.detach();  // it spins on the empty reads for good
        FAIL() << "the capture thread did not stop";
    }
    capture.join();
    delete h;
    unsetenv(CAPTURE_PACE_ENV);
}

TEST(RecordCallbacksTest, EveryWakeUpIsCountedEvenWithoutText) {
    const int before = ivwSendCnt.load();
    EXPECT_EQ(alg_ivw_proc(nullptr, 0, nullptr, 0), 0);
    char text[] = "{}";
    EXPECT_EQ(alg_ivw_proc(text, 0, nullptr, 0), 0);
    EXPECT_EQ(ivwSendCnt.load(), before + 2);
}

}  // namespace
