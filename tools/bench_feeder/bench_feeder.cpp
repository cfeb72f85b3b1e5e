// Times AudioFeedThread: the interval between the pieces it hands the agent (mean, spread, range),
// the rate in bytes per second of audio against the 32000 B/s of 16 kHz 16-bit mono, and how far the
// last piece lags behind real time at the end of the file.
// usage: bench_feeder [seconds of audio]   (5 by default)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "xelu_sample.h"

using Clock = std::chrono::steady_clock;

namespace {

class TimingAgent : public xelu::IXELUAgent {
public:
    void sendMessage(const xelu::IXELUMessage& m) override {
        const Clock::time_point now = Clock::now();
        std::size_t bytes = 0;
        if (xelu::Buffer* b = m.getData()) {
            bytes = b->size();
            b->release(0);
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (m.getMsgType() == xelu::IXELUMessage::CMD_STOP_WRITE) {
            stopped = true;
        } else {
            at.push_back(now);
            sizes.push_back(bytes);
        }
        done.notify_all();
    }
    void destroy() override {}

    std::mutex mutex;
    std::condition_variable done;
    std::vector<Clock::time_point> at;  // guarded by mutex
    std::vector<std::size_t> sizes;     // guarded by mutex
    bool stopped = false;               // guarded by mutex
};

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string path = "/tmp/bench_feeder_" + std::to_string(getpid()) + ".pcm";
    { std::ofstream(path, std::ios::binary) << std::string(static_cast<std::size_t>(seconds) * 32000, '\x11'); }

    TimingAgent agent;
    const Clock::time_point start = Clock::now();
    {
        AudioFeedThread feeder(&agent, path, false);
        feeder.run();
        std::unique_lock<std::mutex> lock(agent.mutex);
        agent.done.wait(lock, [&] { return agent.stopped; });
    }
    const Clock::time_point end = Clock::now();
    std::remove(path.c_str());

    std::vector<double> gaps;
    for (std::size_t i = 1; i < agent.at.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(agent.at[i] - agent.at[i - 1]).count());
    double mean = 0;
    for (double g : gaps) mean += g;
    mean /= static_cast<double>(gaps.size());
    double var = 0;
    for (double g : gaps) var += (g - mean) * (g - mean);
    const double sd = std::sqrt(var / static_cast<double>(gaps.size()));
    std::size_t bytes = 0;
    for (std::size_t b : agent.sizes) bytes += b;
    const double wall = std::chrono::duration<double>(end - start).count();
    const double lag = std::chrono::duration<double, std::milli>(agent.at.back() - start).count() -
                       1000.0 * static_cast<double>(bytes - agent.sizes.back()) / 32000.0;
    std::printf("bench_feeder: %zu pieces, %zu bytes in %.3f s: %.0f B/s (audio 32000 B/s)\n", agent.at.size(), bytes,
                wall, static_cast<double>(bytes) / wall);
    std::printf(
        "bench_feeder: interval mean %.2f ms, sd %.2f, min %.2f, max %.2f; last piece %.1f ms behind real time\n", mean,
        sd, *std::min_element(gaps.begin(), gaps.end()), *std::max_element(gaps.begin(), gaps.end()), lag);
    return 0;
}
