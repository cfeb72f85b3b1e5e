// Times the recorder's periods on the real-time stand-in capture device: the interval between
// callbacks and how late each one comes after its period ended on the device's clock.
// usage: bench_recorder [periods]   (30 by default)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "alsacapture.h"
#include "sim_alsa_rc.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Main points ALSA at a configuration written into a per-process temporary directory, records from
// the default device and prints statistics for two series of times. The Timing object is shared by
// two threads: the capture thread appends a timestamp and a length in on_data, while main sleeps
// on the condition variable until enough periods are in. Main reads the vectors without the lock
// only after close_recorder has joined the capture thread.
struct Timing {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Clock::time_point> at;
    std::vector<unsigned long> lengths;
    size_t wanted = 0;
    static void on_data(char*, unsigned long len, void* user) {
        auto* t = static_cast<Timing*>(user);
        std::lock_guard<std::mutex> lock(t->mutex);
        // Periods that arrive after the last wanted one, before the recorder is closed, are
        // dropped, so both vectors stop growing at the same length.
        if (t->at.size() < t->wanted) {
            t->at.push_back(Clock::now());
            t->lengths.push_back(len);
        }
        t->done.notify_all();
    }
};

void summary(const char* what, const std::vector<double>& ms) {
    double mean = 0;
    for (double v : ms) mean += v;
    mean /= static_cast<double>(ms.size());
    double var = 0;
    for (double v : ms) var += (v - mean) * (v - mean);
    // Divides by the number of values, not one less: 99 and 101 give a deviation of 1.
    double sd = std::sqrt(var / static_cast<double>(ms.size()));
    auto [lo, hi] = std::minmax_element(ms.begin(), ms.end());
    std::printf("%-34s mean %8.3f ms  sd %7.3f ms  min %8.3f ms  max %8.3f ms\n", what, mean, sd, *lo, *hi);
}

}  // namespace

int main(int argc, char** argv) {
    // Two periods are the least that give an interval, and summary needs a non-empty series for
    // its division and its extremes. An argument of 0 or one that is not a number becomes 2.
    size_t periods = argc > 1 ? static_cast<size_t>(std::max(2, atoi(argv[1]))) : 30;
    fs::path dir = fs::temp_directory_path() / ("bench_recorder_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string audio = (dir / "silence.pcm").string();
    std::ofstream(audio, std::ios::binary).put('\0');
    std::string rc = (dir / "asoundrc").string();
    if (!corvane::simalsa::write_asoundrc(rc, {corvane::simalsa::Device{"default", audio}})) {
        std::fprintf(stderr, "bench_recorder: cannot write %s\n", rc.c_str());
        return 1;
    }
    // Must come before open_recorder, since ALSA takes the path from the environment when it loads
    // its configuration.
    setenv("ALSA_CONFIG_PATH", rc.c_str(), 1);

    Timing timing;
    timing.wanted = periods;
    alsa_recorder* rec = nullptr;
    int err = create_recorder(&rec, &Timing::on_data, &timing);
    if (err == 0) err = open_recorder(rec, get_default_input_dev(), nullptr);
    Clock::time_point started = Clock::now();
    if (err == 0) err = start_record(rec);
    if (err != 0) {
        std::fprintf(stderr, "\nbench_recorder: the recorder failed: %d\n", err);
        fs::remove_all(dir);
        return 1;
    }
    bool complete;
    {
        std::unique_lock<std::mutex> lock(timing.mutex);
        // Allows twice the nominal 100 ms a period plus 5 s, so 30 periods may take 11 s before
        // the run counts as incomplete.
        complete = timing.done.wait_for(lock, std::chrono::milliseconds(200 * periods + 5000),
                                        [&] { return timing.at.size() >= periods; });
    }
    // Copied now because rec must not be read after destroy_recorder.
    unsigned long period_frames = rec->period_frames;
    close_recorder(rec);
    destroy_recorder(rec);
    fs::remove_all(dir);
    if (!complete) {
        std::fprintf(stderr, "bench_recorder: only %zu of %zu periods arrived\n", timing.at.size(), periods);
        return 1;
    }

    // The device's clock starts at start_record; period k ends (k+1) periods later.
    double period_ms = 1000.0 * static_cast<double>(period_frames) / default_wave_format.samples_per_sec;
    std::vector<double> intervals, lateness;
    for (size_t k = 0; k < periods; ++k) {
        double since = std::chrono::duration<double, std::milli>(timing.at[k] - started).count();
        // With 1600 frames at 16 kHz a period is 100 ms, so the callback for k = 2 at 301.5 ms
        // counts as 1.5 ms late.
        lateness.push_back(since - period_ms * static_cast<double>(k + 1));
        if (k > 0)
            intervals.push_back(std::chrono::duration<double, std::milli>(timing.at[k] - timing.at[k - 1]).count());
    }
    std::printf("recorder: %zu periods of %lu bytes (%.1f ms each), 16 kHz mono on the real-time stand-in device\n",
                periods, timing.lengths.front(), period_ms);
    summary("interval between callbacks", intervals);
    summary("callback after its period's end", lateness);
    return 0;
}
