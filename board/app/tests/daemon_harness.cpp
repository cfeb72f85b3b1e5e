// The daemon as a child process with a host on its virtual cable.
#include "daemon_harness.h"

#include "alloc_counter.h"
#include "protocol_proc_unit.h"
#include "usb_test_host.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

constexpr size_t kHeaderSize = PROTOCOL_HEADER_SIZE;
// WriteCapture asks for this size on the capture FIFO: 1 << 20 is 1048576 bytes. A refusal is
// ignored; the FIFO then keeps its old size.
constexpr int kPipeSize = 1 << 20;
// The daemon's descriptor of the held engine start's pipe: above the three standard ones and what
// the dynamic loader and sanitizers open before main.
constexpr int kEngineGateChildFd = 63;

bool WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    return static_cast<bool>(out);
}

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 05 01 00
// 00 gives 261.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void PutLe32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

std::string HostFrame::Text() const {
    std::string s(body.begin(), body.end());
    // One NUL only is dropped; a body ending in two keeps the first.
    if (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
}

std::string DaemonDoublesPath() { return CORVANE_MAIN_DOUBLES_PATH; }

std::string DaemonNoWakeupPath() { return CORVANE_MAIN_NOWAKEUP_PATH; }

// Writing to a pipe or FIFO whose reader has died then fails with EPIPE instead of killing the
// test process. The setting is process-wide.
DaemonRun::DaemonRun(Config config) : m_config(std::move(config)) { signal(SIGPIPE, SIG_IGN); }

DaemonRun::~DaemonRun() {
    // The daemon must be gone before its folder is removed, or it could still create files there.
    // The error_code form keeps the destructor from throwing.
    Stop();
    if (!m_sDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_sDir, ec);
    }
}

// Prepares the folder, files and environment first, then spawns, then starts the readers, then
// plugs the host. On false, what was already set up stays in the members for Stop and the
// destructor to release.
bool DaemonRun::Start() {
    char dirTemplate[] = "/tmp/corvane-daemon-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, hence a writable array and not a
    // string literal.
    if (mkdtemp(dirTemplate) == nullptr) return false;
    m_sDir = dirTemplate;
    m_sSocket = m_sDir + "/usb.sock";
    m_sCapture = m_sDir + "/capture";
    mkdir((m_sDir + "/gpio").c_str(), 0700);
    mkdir((m_sDir + "/system").c_str(), 0700);
    // ok gathers the result of the setup steps; after the first failure the later file writes are
    // skipped and the check before the spawn returns false.
    bool ok = (!m_config.bCaeIni || WriteFile(SystemFile("cae.ini"), m_config.sCaeIni));
    if (m_config.sIvwResDir.empty()) {
        ok = ok && WriteFile(SystemFile("mlp.bin"), "acoustic model") &&
             WriteFile(SystemFile("filler.txt"), "filler") &&
             WriteFile(SystemFile("keyword.irf"), "IRF1\nderid;nCM:600\n") &&
             WriteFile(SystemFile("gram.bin"), "grammar");
    } else {
        // Resources into the board's system folder, the engine's settings into its working folder.
        // A file the folder lacks stays missing.
        std::error_code ec;
        for (const char* name : {"mlp.bin", "filler.txt", "keyword.irf", "gram.bin", "ivw_g.cfg"}) {
            const std::string from = m_config.sIvwResDir + "/" + name;
            const std::string to = strcmp(name, "ivw_g.cfg") == 0 ? m_sDir + "/" + name : SystemFile(name);
            if (std::filesystem::exists(from, ec)) ok = ok && std::filesystem::copy_file(from, to, ec);
        }
    }
    if (m_config.bFifoCapture) {
        // The FIFO has to exist before the daemon is spawned, since the daemon gets only its path.
        ok = ok && mkfifo(m_sCapture.c_str(), 0600) == 0;
    } else {
        ok = ok && WriteFile(m_sCapture, std::string(m_config.captureBytes.begin(), m_config.captureBytes.end()));
    }
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // Variables of this prefix (8 characters) are not inherited, so settings in the caller's
        // shell cannot change the run; those the test wants are added below.
        if (strncmp(*e, "CORVANE_", 8) != 0) env.emplace_back(*e);
    }
    env.push_back("CORVANE_CAPTURE=" + m_sCapture);
    env.push_back("CORVANE_CAPTURE_PACE=" + m_config.sPace);
    env.push_back("CORVANE_USB_SIM=" + m_sSocket);
    env.push_back("CORVANE_GPIO_ROOT=" + m_sDir + "/gpio");
    env.push_back("CORVANE_SYSTEM_DIR=" + m_sDir + "/system/");
    if (m_config.bCountAllocs) env.push_back("CORVANE_COUNT_ALLOCS=1");
    if (m_config.bHoldEngineStart) {
        // Opening this path in the daemon opens the gate pipe, so reading the script lasts until
        // ReleaseEngineStart writes it and closes the pipe. This choice wins over the script file:
        // sCaeScript then travels through the pipe.
        env.push_back("CORVANE_TEST_CAE_SCRIPT=/proc/self/fd/" + std::to_string(kEngineGateChildFd));
    } else if (!m_config.sCaeScript.empty()) {
        ok = ok && WriteFile(m_sDir + "/cae.script", m_config.sCaeScript);
        env.push_back("CORVANE_TEST_CAE_SCRIPT=" + m_sDir + "/cae.script");
    }
    if (!m_config.sIvwScript.empty()) {
        ok = ok && WriteFile(m_sDir + "/ivw.script", m_config.sIvwScript);
        env.push_back("CORVANE_TEST_IVW_SCRIPT=" + m_sDir + "/ivw.script");
    }
    // prepare runs when the files exist but no process does, so it can still change or remove
    // them. The daemon's environment is already fixed by then.
    if (!ok || (m_config.prepare && !m_config.prepare(*this))) return false;

    // The held engine start reads a pipe whose read end only the daemon holds: the script ends when
    // the harness closes the write end, and nothing written is lost before the daemon reads it.
    int gate[2] = {-1, -1};
    if (m_config.bHoldEngineStart) {
        // Close-on-exec keeps the write end out of the daemon. If the daemon inherited it, its own
        // copy would hold the pipe open and the script would never end.
        if (pipe2(gate, O_CLOEXEC) != 0) return false;
        m_nEngineGateFd = gate[1];
    }
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        if (gate[0] >= 0) close(gate[0]);
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        if (gate[0] >= 0) close(gate[0]);
        return false;
    }
    std::vector<char*> envp;
    // envp points into the strings of env, so env must not grow or change between here and the
    // spawn.
    for (std::string& s : env) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    std::string exe = m_config.sExe;
    char* argv[] = {&exe[0], nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so the daemon keeps these descriptors
    // and loses the originals.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (gate[0] >= 0) posix_spawn_file_actions_adddup2(&actions, gate[0], kEngineGateChildFd);
    // The daemon's working folder is the board's: the wake-word engine reads ./ivw_g.cfg and logs under ./log.
    posix_spawn_file_actions_addchdir_np(&actions, m_sDir.c_str());
    int r = posix_spawn(&m_pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write ends closed, the readers see end of file once the daemon's side is
    // closed. Kept open, they would block the joins in Stop forever.
    close(out[1]);
    close(err[1]);
    if (gate[0] >= 0) close(gate[0]);
    if (r != 0) {
        m_pid = -1;
        close(out[0]);
        close(err[0]);
        return false;
    }
    // Each pipe has its own thread, since a daemon blocked on one full pipe would stall even while
    // the other was being drained.
    m_stdoutReader = std::thread([this, fd = out[0]] { ReadLog(fd, true); });
    m_stderrReader = std::thread([this, fd = err[0]] { ReadLog(fd, false); });
    if (!m_config.bPlugHost) return true;
    if (!WaitLog(kListeningLine)) return false;
    m_host = std::make_unique<UsbTestHost>();
    if (!m_host->Plug(m_sSocket)) return false;
    m_frameReader = std::thread([this] { ReadFrames(); });
    return true;
}

// May be called again: each step tests whether its process, thread or descriptor is still there.
// The order matters, as the readers can be joined only once their input has ended.
void DaemonRun::Stop() {
    if (m_pid > 0) {
        int status = 0;
        // WNOHANG tells a daemon that had already ended, which Problems reports, from one still
        // running (0), which is killed here and counts as expected.
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            std::lock_guard<std::mutex> lk(m_lock);
            m_bExited = true;
            m_nStatus = status;
        } else if (r == 0) {
            m_bExitExpected = true;
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }
    // shutdown ends the blocking read in ReadFrames without closing the descriptor under it;
    // m_host is destroyed only after the join because that thread uses it.
    if (m_host != nullptr && m_host->Fd() >= 0) shutdown(m_host->Fd(), SHUT_RDWR);
    if (m_frameReader.joinable()) m_frameReader.join();
    if (m_stdoutReader.joinable()) m_stdoutReader.join();
    if (m_stderrReader.joinable()) m_stderrReader.join();
    m_host.reset();
    if (m_nCaptureFd >= 0) close(m_nCaptureFd);
    m_nCaptureFd = -1;
    if (m_nEngineGateFd >= 0) close(m_nEngineGateFd);
    m_nEngineGateFd = -1;
}

// Sends the script through the gate and closes it, which lets the daemon read to the end. An empty
// script just closes the gate. False when there is no open gate or not all bytes could be written.
bool DaemonRun::ReleaseEngineStart() {
    if (m_nEngineGateFd < 0) return false;
    const std::string& text = m_config.sCaeScript;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(m_nEngineGateFd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(m_nEngineGateFd);
    m_nEngineGateFd = -1;
    return done == text.size();
}

// Empty means no problem was seen. Call it after Stop for a final answer, since the readers add to
// these records while they run.
std::string DaemonRun::Problems() {
    std::lock_guard<std::mutex> lk(m_lock);
    std::ostringstream out;
    for (const std::string& line : m_sanitizer) out << "sanitizer: " << line << "\n";
    for (const std::string& line : m_log) {
        if (line.find("[DOUBLE]") != std::string::npos) out << line << "\n";
    }
    if (m_bExited && !m_bExitExpected) out << "the daemon ended by itself, status " << m_nStatus << "\n";
    if (m_nDecodeErrors != 0) out << m_nDecodeErrors << " bytes from the board did not decode as frames\n";
    return out.str();
}

// Reads arrive in arbitrary pieces, so an unfinished line waits in pending: "ab\ncd" and then
// "e\n" give the lines "ab" and "cde".
void DaemonRun::ReadLog(int fd, bool bStdout) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t pos;
        // Taken after the read, so a quiet daemon does not keep the lock from the waiting test.
        std::lock_guard<std::mutex> lk(m_lock);
        while ((pos = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, pos);
            pending.erase(0, pos + 1);
            if (bStdout) {
                // Only stdout enters m_log, so WaitLog and CountLog never see stderr, which is
                // echoed and searched for sanitizer reports.
                m_log.push_back(line);
            } else {
                fprintf(stderr, "daemon: %s\n", line.c_str());
                if (line.find("Sanitizer") != std::string::npos || line.find("runtime error") != std::string::npos) {
                    m_sanitizer.push_back(line);
                }
            }
        }
        m_changed.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lk(m_lock);
    if (bStdout) {
        // A last line without a newline is kept too, and before m_bStdoutClosed is set, so
        // WaitExit returns with the whole log in place.
        if (!pending.empty()) m_log.push_back(pending);
        m_bStdoutClosed = true;
    }
    m_changed.notify_all();
}

// Cuts the byte stream into frames, whatever the read boundaries. With a two-byte body, bytes 0-13
// are the header, 14 the module, 15 the message, 16-17 the body and 18 the CRC.
void DaemonRun::ReadFrames() {
    std::vector<uint8_t> buf;
    uint8_t chunk[8192];
    const int fd = m_host->Fd();
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf.insert(buf.end(), chunk, chunk + n);
        size_t pos = 0;
        std::vector<HostFrame> decoded;
        int nErrors = 0;
        while (buf.size() - pos >= kHeaderSize) {
            const uint8_t* p = buf.data() + pos;
            if (Le32(p) != PROTOCOL_START_FLAG) {
                // After a mismatch the search moves on by one byte, so each skipped byte counts as
                // one error: five stray bytes before a good frame add 5.
                ++nErrors;
                ++pos;
                continue;
            }
            const uint32_t length = Le32(p + 10);
            // Checked before the length is used: too small a value would put the fields below
            // outside the frame, and a huge one would leave the loop waiting for bytes that never
            // come.
            if (length < PROTOCOL_LENGTH_OVERHEAD || length > PROTOCOL_MAX_PAYLOAD) {
                ++nErrors;
                ++pos;
                continue;
            }
            // The frame is not complete yet; its bytes stay in buf for the next read and are no
            // error.
            if (buf.size() - pos < kHeaderSize + length) break;
            const size_t total = kHeaderSize + length;
            // The CRC is the last byte and covers everything before it, start flag included.
            if (crc8_atm(p, static_cast<unsigned>(total - 1)) != p[total - 1]) {
                ++nErrors;
                ++pos;
                continue;
            }
            HostFrame f;
            f.nHandle = Le32(p + 4);
            f.nOpcode = p[9];
            f.nModId = p[14];
            f.nMsgId = p[15];
            f.body.assign(p + 16, p + total - 1);
            decoded.push_back(std::move(f));
            pos += total;
        }
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(pos));
        // Decoding ran without the lock; frames and errors of one read are published together,
        // then the waiters are woken.
        std::lock_guard<std::mutex> lk(m_lock);
        for (HostFrame& f : decoded) m_frames.push_back(std::move(f));
        m_nDecodeErrors += nErrors;
        m_changed.notify_all();
    }
}

// pred runs with m_lock held, so it must read the members directly: calling CountLog or Frames
// from it would lock the mutex twice. False after kWait.
template <class Pred>
bool DaemonRun::WaitUntil(Pred pred) {
    std::unique_lock<std::mutex> lk(m_lock);
    return m_changed.wait_for(lk, kWait, pred);
}

bool DaemonRun::Send(uint8_t modId, uint8_t msgId, const std::vector<uint8_t>& body, uint8_t opcode, uint32_t handle) {
    std::vector<uint8_t> frame;
    PutLe32(frame, PROTOCOL_START_FLAG);
    PutLe32(frame, handle);
    frame.push_back(PROTOCOL_VERSION);
    frame.push_back(opcode);
    // The length leaves out the header but includes the module, message and CRC bytes around the
    // body.
    PutLe32(frame, static_cast<uint32_t>(body.size() + PROTOCOL_LENGTH_OVERHEAD));
    frame.push_back(modId);
    frame.push_back(msgId);
    frame.insert(frame.end(), body.begin(), body.end());
    // Must come last, as it is computed over all the bytes already in the frame.
    frame.push_back(crc8_atm(frame.data(), static_cast<unsigned>(frame.size())));
    return SendRaw(frame);
}

bool DaemonRun::SendText(uint8_t modId, uint8_t msgId, const std::string& text) {
    std::vector<uint8_t> body(text.begin(), text.end());
    // The NUL is part of the body and its length: "hi" is sent as three bytes.
    body.push_back(0);
    return Send(modId, msgId, body);
}

// The bytes go out unchecked, so a test can also send broken or partial frames. False when no host
// is plugged.
bool DaemonRun::SendRaw(const std::vector<uint8_t>& bytes) {
    return m_host != nullptr && m_host->Write(bytes.data(), bytes.size());
}

// Searches from m_nCursor on and moves it behind the match. With the cursor at 1 and a match at 3
// it becomes 4, and frames 1 and 2 are passed over for later calls too. On a timeout the cursor
// stays, so another search can still find them.
bool DaemonRun::NextFrame(HostFrame* out, const std::function<bool(const HostFrame&)>& pred) {
    std::unique_lock<std::mutex> lk(m_lock);
    size_t found = 0;
    bool ok = m_changed.wait_for(lk, kWait, [&] {
        for (size_t i = m_nCursor; i < m_frames.size(); ++i) {
            if (pred(m_frames[i])) {
                found = i;
                return true;
            }
        }
        return false;
    });
    if (!ok) return false;
    if (out != nullptr) *out = m_frames[found];
    m_nCursor = found + 1;
    return true;
}

bool DaemonRun::NextAnswer(uint8_t modId, uint8_t msgId, HostFrame* out) {
    return NextFrame(out, [&](const HostFrame& f) {
        return f.nOpcode == OPCODE_RESPONSE && f.nModId == modId && f.nMsgId == msgId;
    });
}

// A copy of all frames since the start; the cursor neither limits it nor moves.
std::vector<HostFrame> DaemonRun::Frames() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_frames;
}

int DaemonRun::DecodeErrors() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_nDecodeErrors;
}

bool DaemonRun::WaitFrameCount(const std::function<bool(const HostFrame&)>& pred, size_t count) {
    // Counts from the first frame, not from the cursor, so frames already taken by NextFrame count
    // as well.
    return WaitUntil([&] {
        size_t n = 0;
        for (const HostFrame& f : m_frames) n += pred(f) ? 1 : 0;
        return n >= count;
    });
}

bool DaemonRun::WaitFor(
    const std::function<bool(const std::vector<std::string>& log, const std::vector<HostFrame>& frames)>& pred) {
    // pred sees log and frames under one lock, so a condition on both is judged at one moment.
    return WaitUntil([&] { return pred(m_log, m_frames); });
}

// The first call opens the FIFO, later ones reuse it. False when the daemon's capture does not
// come up, the open fails or the reader is gone.
bool DaemonRun::WriteCapture(const void* data, size_t size) {
    if (m_nCaptureFd < 0) {
        if (!WaitLog(kCaptureThreadLine)) return false;
        // The daemon holds the FIFO open from before its capture thread starts: this open does not wait.
        m_nCaptureFd = open(m_sCapture.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (m_nCaptureFd < 0) return false;
        // O_NONBLOCK was for the open only, which fails at once if there is no reader. Cleared, a
        // write waits while the FIFO is full instead of failing with EAGAIN.
        fcntl(m_nCaptureFd, F_SETFL, 0);
        fcntl(m_nCaptureFd, F_SETPIPE_SZ, kPipeSize);
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = write(m_nCaptureFd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A write may take only part of the data; the loop goes on with the rest.
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Closing the only write end gives the daemon end of file once it has read what is buffered. A
// later WriteCapture opens the FIFO again.
void DaemonRun::CloseCapture() {
    if (m_nCaptureFd >= 0) close(m_nCaptureFd);
    m_nCaptureFd = -1;
}

bool DaemonRun::WaitLog(const std::string& text, size_t count) {
    // Counts lines, not occurrences, over the whole log, so a line printed before the call
    // satisfies the wait. To wait for a new one, pass the earlier CountLog plus one.
    return WaitUntil([&] {
        size_t n = 0;
        for (const std::string& line : m_log) n += line.find(text) != std::string::npos ? 1 : 0;
        return n >= count;
    });
}

size_t DaemonRun::CountLog(const std::string& text) {
    std::lock_guard<std::mutex> lk(m_lock);
    size_t n = 0;
    for (const std::string& line : m_log) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

long DaemonRun::AllocationCount() {
    if (!m_config.bCountAllocs || m_pid <= 0) return -1;
    // Counted before the signal so that an older report is not taken for the answer: with 2
    // reports in the log, the wait is for the third.
    const size_t before = CountLog(ALLOC_COUNTER_LINE);
    if (kill(m_pid, SIGUSR1) != 0 || !WaitLog(ALLOC_COUNTER_LINE, before + 1)) return -1;
    std::lock_guard<std::mutex> lk(m_lock);
    // Searched from the end to get the newest report. The number follows the text directly; sizeof
    // counts the closing NUL, hence the - 1.
    for (auto it = m_log.rbegin(); it != m_log.rend(); ++it) {
        const size_t at = it->find(ALLOC_COUNTER_LINE);
        if (at != std::string::npos) return atol(it->c_str() + at + sizeof(ALLOC_COUNTER_LINE) - 1);
    }
    return -1;
}

std::vector<std::string> DaemonRun::LogLines() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_log;
}

bool DaemonRun::WaitExit(int* status) {
    if (m_pid <= 0) return false;
    // Waiting for the end of stdout first bounds the wait, as waitpid alone has no timeout, and
    // makes sure the log is complete.
    if (!WaitUntil([&] { return m_bStdoutClosed; })) return false;
    int s = 0;
    if (waitpid(m_pid, &s, 0) != m_pid) return false;
    // The process is reaped and its number may be reused, so Stop must not signal it any more.
    m_pid = -1;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_bExited = true;
        m_nStatus = s;
    }
    // The test waited for this end, so Problems does not report it.
    m_bExitExpected = true;
    if (status != nullptr) *status = s;
    return true;
}

// The file's content as it stands, with any newline; empty when the file does not exist.
std::string DaemonRun::GpioValue(int gpio) const {
    std::ifstream in(m_sDir + "/gpio/gpio" + std::to_string(gpio) + "/value");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
