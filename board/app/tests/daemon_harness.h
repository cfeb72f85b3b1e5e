// Runs the board daemon (its test build, on the engine doubles) as a child process on a simulated
// board of its own: a temporary folder with the capture FIFO or file, the virtual USB cable's
// socket, the GPIO folder and the board files; the folder is the daemon's working folder. Plays the host on the cable,
// speaking the frame protocol, and follows the daemon's log. Every wait is on an event, with a time limit.
#ifndef CORVANE_APP_TESTS_DAEMON_HARNESS_H
#define CORVANE_APP_TESTS_DAEMON_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class UsbTestHost;

// One frame the board sent.
struct HostFrame {
    uint32_t nHandle = 0;
    uint8_t nOpcode = 0;
    uint8_t nModId = 0;
    uint8_t nMsgId = 0;
    std::vector<uint8_t> body;
    // The body as text, without its terminating NUL.
    std::string Text() const;
};

// The daemon built for tests (main.cpp over the engine doubles), with and without wake-up.
std::string DaemonDoublesPath();
std::string DaemonNoWakeupPath();

class DaemonRun {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWait{20};
    // Log lines of the daemon: it listens on its cable; its capture service runs (the pipeline is up).
    static constexpr char kListeningLine[] = "writing descriptors";
    static constexpr char kCaptureThreadLine[] = "recorder_thread enter";

    struct Config {
        std::string sExe = DaemonDoublesPath();
        std::string sCaeScript;  // script of the array engine double
        // The array engine double reads its script at its first engine start from a pipe that
        // ReleaseEngineStart fills: the pipeline does not start before that.
        bool bHoldEngineStart = false;
        std::string sIvwScript;  // script of the wake-word engine double
        bool bCaeIni = true;     // write the board's cae.ini (else the file is missing)
        std::string sCaeIni = "[CAE]\nnMicNum = 6\nnRefNum = 2\n";
        bool bFifoCapture = true;  // else a regular file holding captureBytes
        std::vector<uint8_t> captureBytes;
        std::string sPace = "0";    // CORVANE_CAPTURE_PACE
        bool bPlugHost = true;      // plug the host in once the daemon listens
        bool bCountAllocs = false;  // CORVANE_COUNT_ALLOCS: the daemon reports its allocations (AllocationCount)
        // A folder of wake-word resources (tools/gen_ivw_res): mlp.bin, filler.txt, keyword.irf and
        // gram.bin go to the board's system folder and ivw_g.cfg to the daemon's working folder (a file
        // the folder lacks stays missing); empty: placeholders that no engine loads.
        std::string sIvwResDir;
        // Runs once the board folder is laid out, before the daemon starts (a test that puts
        // something else in place of a board file); false fails the start.
        std::function<bool(DaemonRun& run)> prepare;
    };

    explicit DaemonRun(Config config);
    ~DaemonRun();
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    // Starts the daemon and, as configured, plugs the host in: false when it did not get that far.
    bool Start();
    // Kills the daemon if it still runs and collects its output.
    void Stop();
    // What went wrong besides the test's own checks: sanitizer reports, overlapping engine calls,
    // an unexpected end of the daemon. Empty when nothing did.
    std::string Problems();

    // ---- host side of the cable ----
    bool Send(uint8_t modId, uint8_t msgId, const std::vector<uint8_t>& body, uint8_t opcode = 1, uint32_t handle = 0);
    // A JSON text request, sent with its NUL.
    bool SendText(uint8_t modId, uint8_t msgId, const std::string& text);
    bool SendRaw(const std::vector<uint8_t>& bytes);
    // Waits for the next frame after the cursor that pred accepts (frames before it are passed over)
    // and moves the cursor behind it.
    bool NextFrame(HostFrame* out, const std::function<bool(const HostFrame&)>& pred);
    // The next response with these ids.
    bool NextAnswer(uint8_t modId, uint8_t msgId, HostFrame* out);
    // Every frame received so far, and frames the host could not decode.
    std::vector<HostFrame> Frames();
    int DecodeErrors();
    bool WaitFrameCount(const std::function<bool(const HostFrame&)>& pred, size_t count);
    // Waits until pred holds for the log lines and the frames received so far (it runs under the
    // harness's lock and must not call back into the harness).
    bool WaitFor(
        const std::function<bool(const std::vector<std::string>& log, const std::vector<HostFrame>& frames)>& pred);

    // Lets the held engine start go on (bHoldEngineStart): the double gets sCaeScript.
    bool ReleaseEngineStart();

    // ---- capture ----
    // Writes capture bytes into the FIFO (opened once the daemon's capture thread runs).
    bool WriteCapture(const void* data, size_t size);
    // The writer leaves the FIFO; the next WriteCapture comes as a new writer.
    void CloseCapture();

    // ---- log and process ----
    bool WaitLog(const std::string& text, size_t count = 1);
    size_t CountLog(const std::string& text);
    std::vector<std::string> LogLines();
    // The daemon's allocations so far (the test build on the doubles, run with bCountAllocs), or -1.
    long AllocationCount();
    // Waits until the daemon has ended; its waitpid status.
    bool WaitExit(int* status);

    const std::string& Folder() const { return m_sDir; }
    pid_t Pid() const { return m_pid; }
    std::string SystemFile(const std::string& name) const { return m_sDir + "/system/" + name; }
    // Content of a GPIO line's value file ("" when there is none).
    std::string GpioValue(int gpio) const;

private:
    void ReadLog(int fd, bool bStdout);
    void ReadFrames();
    template <class Pred>
    bool WaitUntil(Pred pred);

    Config m_config;
    std::string m_sDir;
    std::string m_sSocket;
    std::string m_sCapture;
    pid_t m_pid = -1;
    bool m_bExitExpected = false;
    int m_nCaptureFd = -1;
    int m_nEngineGateFd = -1;  // write end of the pipe the held engine start reads its script from
    std::unique_ptr<UsbTestHost> m_host;
    std::thread m_stdoutReader;
    std::thread m_stderrReader;
    std::thread m_frameReader;

    std::mutex m_lock;  // guards everything below
    std::condition_variable m_changed;
    std::vector<std::string> m_log;
    std::vector<std::string> m_sanitizer;
    bool m_bStdoutClosed = false;
    bool m_bExited = false;
    int m_nStatus = 0;
    std::vector<HostFrame> m_frames;
    size_t m_nCursor = 0;
    int m_nDecodeErrors = 0;
};

#endif
