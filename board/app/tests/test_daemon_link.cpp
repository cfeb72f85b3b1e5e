// The daemon as a process against hosts that misbehave on the virtual cable: malformed frames,
// a host that leaves in the middle of a frame, no host at all, and a cable that cannot be set up.
// The hosts here are written apart from the harness's so that a test can plug, unplug and plug
// again: the harness only runs the daemon and follows its log.
#include "daemon_fixture.h"

#include "protocol_catalogue.h"
#include "protocol_proc_unit.h"
#include "usb_test_host.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kWait{20};
const std::string kVersion = "{\"status\":0,\"type\":\"3605R\",\"version\":\"1.1.3\"}";
const std::string kErrorLine = "[ERROR] framing error ";

void PutLe32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

Bytes Header(uint32_t length) {
    Bytes b;
    PutLe32(b, PROTOCOL_START_FLAG);
    PutLe32(b, 0);
    b.push_back(PROTOCOL_VERSION);
    b.push_back(OPCODE_REQUEST);
    PutLe32(b, length);
    return b;
}

Bytes Frame(uint8_t modId, uint8_t msgId, const Bytes& body = {}) {
    Bytes b = Header(static_cast<uint32_t>(body.size() + PROTOCOL_LENGTH_OVERHEAD));
    b.push_back(modId);
    b.push_back(msgId);
    b.insert(b.end(), body.begin(), body.end());
    b.push_back(crc8_atm(b.data(), static_cast<unsigned>(b.size())));
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

const Bytes kVersionRequest = Frame(SYSTEM_MODULE_ID, VERSION_INFO);

// A host on the cable: plugs in, writes bytes and reads the board's frames.
class CableHost {
public:
    explicit CableHost(const std::string& sSocket) { m_bPlugged = m_host.Plug(sSocket); }
    bool Plugged() const { return m_bPlugged; }
    bool Write(const Bytes& bytes) { return m_host.Write(bytes.data(), bytes.size()); }

    // The process at the board end of the cable.
    pid_t BoardPid() const {
        struct ucred cred;
        socklen_t n = sizeof(cred);
        if (getsockopt(m_host.Fd(), SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0) return -1;
        return cred.pid;
    }

    // Waits for the next response and returns its ids and body text; false when none came in time.
    bool NextAnswer(uint8_t* pModId, uint8_t* pMsgId, std::string* pText) {
        const Clock::time_point deadline = Clock::now() + kWait;
        for (;;) {
            while (m_in.size() >= PROTOCOL_HEADER_SIZE) {
                const uint32_t length = Le32(m_in.data() + 10);
                if (Le32(m_in.data()) != PROTOCOL_START_FLAG || length < PROTOCOL_LENGTH_OVERHEAD ||
                    length > PROTOCOL_MAX_PAYLOAD) {
                    ADD_FAILURE() << "the board sent bytes that are not a frame";
                    return false;
                }
                const size_t total = PROTOCOL_HEADER_SIZE + length;
                if (m_in.size() < total) break;
                const Bytes f = Slice(m_in, 0, total);
                m_in.erase(m_in.begin(), m_in.begin() + static_cast<long>(total));
                if (f[9] != OPCODE_RESPONSE) continue;
                *pModId = f[14];
                *pMsgId = f[15];
                pText->assign(f.begin() + 16, f.end() - 1);
                if (!pText->empty() && pText->back() == '\0') pText->pop_back();
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            struct pollfd pfd = {m_host.Fd(), POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left)) <= 0) continue;
            uint8_t buf[4096];
            ssize_t n = read(m_host.Fd(), buf, sizeof(buf));
            if (n <= 0) return false;
            m_in.insert(m_in.end(), buf, buf + n);
        }
    }

    // Sends a version request and checks that the next response is its answer.
    ::testing::AssertionResult AskVersion() {
        if (!Write(kVersionRequest)) return ::testing::AssertionFailure() << "send failed";
        return VersionAnswered();
    }

    // The next response is the answer to a version request.
    ::testing::AssertionResult VersionAnswered() {
        uint8_t mod = 0;
        uint8_t msg = 0;
        std::string text;
        if (!NextAnswer(&mod, &msg, &text)) return ::testing::AssertionFailure() << "no answer";
        if (mod != SYSTEM_MODULE_ID || msg != VERSION_INFO) {
            return ::testing::AssertionFailure() << "the answer to (" << int(mod) << ", " << int(msg) << ") came first";
        }
        // The text is cJSON's printout; only its members matter.
        std::string compact;
        for (char c : text) {
            if (c != ' ' && c != '\n' && c != '\t') compact += c;
        }
        if (compact != kVersion) return ::testing::AssertionFailure() << "answer " << text;
        return ::testing::AssertionSuccess();
    }

private:
    UsbTestHost m_host;
    bool m_bPlugged = false;
    Bytes m_in;
};

// User and system CPU time of a process so far, in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long utime = -1;
    long stime = -1;
    // Fields 3 to 15 of proc(5): state ... utime stime.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

class DaemonLinkTest : public DaemonTest {
protected:
    // Starts the daemon without a host; it listens on its cable when this returns.
    DaemonRun& Start(DaemonRun::Config config = DaemonRun::Config()) {
        config.bPlugHost = false;
        return DaemonTest::Start(std::move(config), DaemonRun::kListeningLine);
    }

    std::unique_ptr<CableHost> Plug() {
        auto host = std::make_unique<CableHost>(m_run->Folder() + "/usb.sock");
        EXPECT_TRUE(host->Plugged());
        return host;
    }
};

// ---- Framing errors ----

struct FramingRow {
    const char* sName;
    Bytes bytes;
    const char* sWhat;    // in the error's log line
    bool bRequestAtOnce;  // the version request goes in the same write, before the error is seen
};

TEST_F(DaemonLinkTest, AfterEachFramingErrorTheNextRequestIsAnswered) {
    Bytes badCrc = kVersionRequest;
    badCrc.back() ^= 0x5A;
    auto withLength = [](uint32_t length) {
        Bytes b = kVersionRequest;
        for (int i = 0; i < 4; ++i) b[10 + i] = static_cast<uint8_t>(length >> (8 * i));
        return b;
    };
    Bytes stray(14);
    for (size_t i = 0; i < stray.size(); ++i) stray[i] = static_cast<uint8_t>(0x31 + i);
    const std::vector<FramingRow> rows = {
        {"bad CRC", badCrc, "checksum error", false},
        {"length 0", withLength(0), "payload length error len = 0", false},
        {"length 1", withLength(1), "payload length error len = 1", false},
        {"length 2", withLength(2), "payload length error len = 2", false},
        {"length above the largest frame", withLength(PROTOCOL_MAX_PAYLOAD + 1), "payload length error len = 102401",
         false},
        {"14 stray bytes before a frame", stray, "package start flag error", false},
        {"a frame cut short, then a quiet second", Slice(kVersionRequest, 0, 10), "partial frame dropped", false},
        {"a length longer than the frame, the request right behind", withLength(200), "partial frame dropped", true},
    };

    DaemonRun& run = Start();
    std::unique_ptr<CableHost> host = Plug();
    ASSERT_TRUE(host->AskVersion());
    for (size_t i = 0; i < rows.size(); ++i) {
        const FramingRow& r = rows[i];
        SCOPED_TRACE(r.sName);
        const std::string sLine = kErrorLine + std::to_string(i + 1) + ": ";
        if (r.bRequestAtOnce) {
            // Held back behind the bad frame's length until the line has been quiet for a second.
            ASSERT_TRUE(host->Write(Cat({r.bytes, kVersionRequest})));
            ASSERT_TRUE(host->VersionAnswered());
            ASSERT_TRUE(run.WaitLog(sLine));  // the log comes through a pipe of its own
        } else {
            ASSERT_TRUE(host->Write(r.bytes));
            // The error is seen before the request is sent: they cannot arrive in one read.
            ASSERT_TRUE(run.WaitLog(sLine));
            ASSERT_TRUE(host->AskVersion());
        }
        EXPECT_EQ(run.CountLog(sLine + r.sWhat), 1u);
        EXPECT_EQ(run.CountLog(kErrorLine), i + 1) << "one line per error";
    }

    // Still the host's to end.
    ASSERT_TRUE(host->Write(Frame(SYSTEM_MODULE_ID, SYSTEM_REBOOT)));
    int status = 0;
    ASSERT_TRUE(run.WaitExit(&status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- A host that leaves in the middle of a frame ----

// The start of a GET_BEAM request that the next host's version request would complete into a whole
// frame with a good CRC: left in the parser, it would turn that request into a GET_BEAM.
Bytes GetBeamThatTheVersionRequestCompletes() {
    const uint32_t length = 2 + 1 + static_cast<uint32_t>(kVersionRequest.size()) - 1 + 1;
    for (int filler = 0; filler < 256; ++filler) {
        Bytes start = Cat({Header(length), {RECORD_MODULE_ID, GET_BEAM, static_cast<uint8_t>(filler)}});
        const Bytes whole = Cat({start, kVersionRequest});
        if (crc8_atm(whole.data(), static_cast<unsigned>(whole.size() - 1)) == whole.back()) return start;
    }
    return {};
}

TEST_F(DaemonLinkTest, AHostThatLeavesMidFrameLeavesNothingForTheNextHost) {
    const Bytes getBeamStart = GetBeamThatTheVersionRequestCompletes();
    ASSERT_FALSE(getBeamStart.empty());
    struct Row {
        const char* sName;
        Bytes partial;
    };
    const Row rows[] = {
        {"a header cut short", Slice(kVersionRequest, 0, 10)},
        {"a frame the next request would complete", getBeamStart},
    };
    DaemonRun& run = Start();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sName);
        {
            std::unique_ptr<CableHost> leaving = Plug();
            // A request answered in the same read as the partial frame: the daemon has taken both.
            ASSERT_TRUE(leaving->Write(Cat({kVersionRequest, r.partial})));
            ASSERT_TRUE(leaving->VersionAnswered());
        }
        std::unique_ptr<CableHost> next = Plug();
        ASSERT_TRUE(next->AskVersion());
        ASSERT_TRUE(next->AskVersion());
    }
    EXPECT_EQ(run.CountLog("[DEBUG] modId = 1, msgId = 7"), 0u) << "no request of the old host's was dispatched";
}

// ---- No host ----

// With no host on the cable the receive thread waits for the next one. The capture file is read
// in real time and a scripted wake-up in its last frame marks its end, so the wait below lasts
// about two seconds; a receive thread that polled the link would burn most of that as CPU time.
TEST_F(DaemonLinkTest, WithoutAHostTheDaemonWaitsWithoutBurningCpu) {
    constexpr int kFrames = 64;  // of 32 ms
    constexpr int kFrameBytes = 4096 * 4;
    DaemonRun::Config config;
    config.bFifoCapture = false;
    config.captureBytes.assign(static_cast<size_t>(kFrames) * kFrameBytes, 0);
    config.sPace = "1";
    config.sIvwScript = "wake ivw_handle_1 " + std::to_string(kFrames) + " 10 20 900 marker\n";
    DaemonRun& run = Start(config);
    pid_t pid = -1;
    {
        std::unique_ptr<CableHost> host = Plug();
        ASSERT_TRUE(host->AskVersion());
        pid = host->BoardPid();
        ASSERT_GT(pid, 0);
    }
    ASSERT_TRUE(run.WaitLog("[INFO] Clean up fineshed,Start reconnecting"));
    const long nBefore = CpuTicks(pid);
    ASSERT_TRUE(run.WaitLog("bDrop="));
    const long nAfter = CpuTicks(pid);
    ASSERT_GE(nBefore, 0);
    ASSERT_GE(nAfter, nBefore);
    const long nTicksPerSecond = sysconf(_SC_CLK_TCK);
    // The pipeline's own work on 64 frames is a small part of this.
    EXPECT_LT(nAfter - nBefore, nTicksPerSecond / 2) << "CPU ticks while no host was attached";

    // And the next host is served.
    std::unique_ptr<CableHost> host = Plug();
    EXPECT_TRUE(host->AskVersion());
}

// ---- A cable that cannot be set up ----

struct Exit {
    int nStatus = -1;
    std::vector<std::string> lines;
};

// Runs the daemon with its cable's socket at sSocket until it ends (killed after kWait).
Exit RunUntilExit(const std::string& sSocket) {
    Exit result;
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (strncmp(*e, "CORVANE_", 8) != 0) env.emplace_back(*e);
    }
    env.push_back("CORVANE_USB_SIM=" + sSocket);
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(&s[0]);
    envp.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    std::string exe = DaemonDoublesPath();
    char* argv[] = {&exe[0], nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    int r = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (r != 0) {
        close(out[0]);
        return result;
    }
    std::string text;
    const Clock::time_point deadline = Clock::now() + kWait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        struct pollfd pfd = {out[0], POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) == 0) {
            kill(pid, SIGKILL);
            break;
        }
        char buf[4096];
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    waitpid(pid, &result.nStatus, 0);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
    return result;
}

TEST(DaemonCableTest, ACableThatCannotBeBoundEndsTheDaemonNamingTheSocketAndTheReason) {
    char dirTemplate[] = "/tmp/corvane-cable-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string sOccupied = dir + "/occupied.sock";
    ASSERT_EQ(mkdir(sOccupied.c_str(), 0700), 0);  // not a socket: the cable leaves it alone
    struct Row {
        std::string sSocket;
        std::string sWhy;
    };
    const Row rows[] = {
        {dir + "/missing/usb.sock", "bind virtual cable socket " + dir + "/missing/usb.sock: " + strerror(ENOENT)},
        {sOccupied, "bind virtual cable socket " + sOccupied + ": " + strerror(EADDRINUSE)},
        {dir + "/" + std::string(120, 'x'),
         "virtual cable socket " + dir + "/" + std::string(120, 'x') + ": " + strerror(ENAMETOOLONG)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sSocket);
        Exit e = RunUntilExit(r.sSocket);
        ASSERT_TRUE(WIFEXITED(e.nStatus));
        EXPECT_EQ(WEXITSTATUS(e.nStatus), 1);
        const std::string sExpected = "[ERROR] Died on /dev/usb-ffs/misc/ep0: " + r.sWhy + ";";
        size_t nFound = 0;
        for (const std::string& line : e.lines) nFound += line.rfind(sExpected, 0) == 0 ? 1 : 0;
        EXPECT_EQ(nFound, 1u) << "expected a line starting " << sExpected;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
