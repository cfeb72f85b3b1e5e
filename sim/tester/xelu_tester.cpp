// Stand-in for the SDK sample's outside tester library libXELUTester.so, never installed.
// XELUTester, the listener's handler and the board callback of the SDK sample (what the sample leaves
// to libXELUTester.so). test() boots the board and records a little denoised audio when asked to,
// then makes the agent, wakes it, feeds the audio file through AudioFeedThread and waits for the
// service's answer; results are saved to a file and synthesis audio goes to the player (a file).
//
// Settings come from the environment (the run scripts set them):
//   XELU_TESTER_PORT, XELU_TESTER_CA   the service's port on 127.0.0.1 ("cloud.test") and its CA
//   XELU_TESTER_AUDIO                  the 16 kHz 16-bit mono file fed ("../audio/xelu_test.pcm")
//   XELU_TESTER_BOARD                  "1": open the board through MicRecorder first
//   XELU_TESTER_DIR                    the SDK's working folder ("../tmp/xelu/")
// Every wait is bounded; a failure is printed and test() returns.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "audio_player.h"
#include "xelu_sample.h"
#include "xelu_setting.h"
#include "xelu_tester_probe.h"

namespace {

constexpr int kReadyWaitMs = 15000;
constexpr int kResultWaitMs = 30000;
constexpr int kBoardAudioWaitMs = 10000;
constexpr long long kBoardAudioBytes = 32 * 1024;  // about one second of denoised audio
constexpr const char* kDenoisedFile = "../audio/xelu_mic_deno.pcm";
constexpr const char* kResultFile = "../audio/xelu_results.txt";
constexpr const char* kPlaybackFile = "../audio/xelu_playback.pcm";

std::string setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// What the listener and the board callback saw, for test() to wait on.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;  // on every change, under mutex
    int ready = 0;                    // guarded by mutex
    int wakeups = 0;                  // guarded by mutex
    int results = 0;                  // guarded by mutex
    int errors = 0;                   // guarded by mutex
    bool synthesisEnded = false;      // guarded by mutex
    long long boardBytes = 0;         // guarded by mutex
    std::string lastResult;           // guarded by mutex

    template <typename Pred>
    bool waitFor(int ms, Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), pred);
    }
};

Seen& seen() {
    static Seen s;
    return s;
}

// The tester's player, reached by the listener's handler.
std::mutex gPlayerMutex;
AudioPlayer* gPlayer = nullptr;  // guarded by gPlayerMutex

void mkdirs(const std::string& path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        ::mkdir(path.substr(0, at).c_str(), 0755);
    }
    ::mkdir(path.c_str(), 0755);
}

void sendCommand(xelu::IXELUAgent* agent, int type, int arg1, const char* params) {
    xelu::IXELUMessage* message = xelu::IXELUMessage::create(type, arg1, 0, params, nullptr);
    agent->sendMessage(*message);
    message->destroy();
}

}  // namespace

bool xeluTesterWaitBoardBytes(long long bytes, int timeoutMs) {
    Seen& s = seen();
    return s.waitFor(timeoutMs, [&] { return s.boardBytes >= bytes; });
}

// ---- the board callback ----------------------------------------------------------------------

int MicRecorder::business_proc_callback(business_msg_t msg) {
    if (msg.data == nullptr || msg.length == 0) {
        return 0;
    }
    const char* data = reinterpret_cast<const char*>(msg.data);
    if (msg.modId == RECORD_MODULE_ID && msg.msgId == RECORD_DATA) {
        // Whole blocks only: the library stores 1024 bytes of each.
        if (msg.length >= 1024 && get_denoised_sound(kDenoisedFile, data) == 0) {
            Seen& s = seen();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.boardBytes += 1024;
            s.changed.notify_all();
        }
        return 0;
    }
    // Every other body is JSON text, read only when it ends within the frame.
    if (std::memchr(data, '\0', msg.length) == nullptr) {
        return 0;
    }
    if (msg.modId == SYSTEM_MODULE_ID && msg.msgId == VERSION_INFO) {
        const int status = whether_set_succeed(data, "status");
        std::printf(">>>>>麦克风%s\n", status == 0 ? "正常工作" : "正在启动");
        if (status == 0) {
            if_success_boot = true;
            __atomic_store_n(&is_boot, 1, __ATOMIC_RELEASE);
        } else {
            get_system_status();
        }
    } else if (msg.modId == WAKEUP_MODULE_ID && msg.msgId == WAKEUP_RES) {
        if_awake = true;
        std::printf(">>>>>唤醒: %s\n", data);
    }
    std::fflush(stdout);
    return 0;
}

// ---- the listener's handler ------------------------------------------------------------------

void DemoListener::onEvent(const xelu::IXELUEvent& event) {
    const int type = event.getEventType();
    std::printf("event %d %d %d %s\n", type, event.getArg1(), event.getArg2(),
                event.getInfo() != nullptr ? event.getInfo() : "");
    std::string content;
    std::string sub;
    if (type == xelu::IXELUEvent::EVENT_RESULT && event.getData() != nullptr) {
        xelu::IDataBundle* bundle = event.getData();
        sub = bundle->getString("sub", "");
        int length = 0;
        const char* cntId = bundle->getString("cnt_id", "");
        if (const char* bytes = bundle->getBinary(cntId, &length)) {
            content.assign(bytes, static_cast<std::size_t>(length));
        }
        if (sub == "tts") {
            std::lock_guard<std::mutex> lock(gPlayerMutex);
            if (gPlayer != nullptr) {
                gPlayer->play(content.data(), static_cast<int>(content.size()));
            }
        } else {
            // The content may end with its NUL.
            const std::string text(content.c_str());
            std::printf("result %s: %s\n", sub.c_str(), text.c_str());
            if (mFileHelper->openWriteFile(kResultFile, true)) {
                mFileHelper->write((sub + " " + text + "\n").c_str(), static_cast<int>(sub.size() + text.size() + 2));
                mFileHelper->closeWriteFile();
            }
        }
    }
    std::fflush(stdout);
    Seen& s = seen();
    std::lock_guard<std::mutex> lock(s.mutex);
    switch (type) {
    case xelu::IXELUEvent::EVENT_STATE: s.ready += event.getArg1() == 2 ? 1 : 0; break;
    case xelu::IXELUEvent::EVENT_WAKEUP: ++s.wakeups; break;
    case xelu::IXELUEvent::EVENT_RESULT:
        if (sub == "tts") {
            // The last block of a synthesis carries data status 2 (3 when it is the only one).
            const std::string info = event.getInfo() != nullptr ? event.getInfo() : "";
            s.synthesisEnded = s.synthesisEnded || info.find("\"dts\":2") != std::string::npos ||
                               info.find("\"dts\":3") != std::string::npos;
        } else {
            ++s.results;
            s.lastResult = content.c_str();
        }
        break;
    case xelu::IXELUEvent::EVENT_ERROR: ++s.errors; break;
    default: break;
    }
    s.changed.notify_all();
}

// ---- the tester ------------------------------------------------------------------------------

XELUTester::XELUTester() : agent(nullptr), micRecorder(nullptr), audioPlayer(new AudioPlayer(kPlaybackFile)) {
    std::lock_guard<std::mutex> lock(gPlayerMutex);
    gPlayer = audioPlayer;
}

XELUTester::~XELUTester() {
    if (agent != nullptr) {
        agent->destroy();
        agent = nullptr;
    }
    delete micRecorder;
    {
        std::lock_guard<std::mutex> lock(gPlayerMutex);
        gPlayer = nullptr;
    }
    delete audioPlayer;
}

void XELUTester::test() {
    Seen& s = seen();
    if (setting("XELU_TESTER_BOARD", "0") == "1") {
        micRecorder = new MicRecorder(kDenoisedFile);
        if (MicRecorder::handle == nullptr) {
            std::printf("XELUTester: no board, nothing recorded\n");
        } else {
            micRecorder->startRecord();
            const bool got = s.waitFor(kBoardAudioWaitMs, [&] { return s.boardBytes >= kBoardAudioBytes; });
            micRecorder->stopRecord();
            std::lock_guard<std::mutex> lock(s.mutex);
            std::printf("XELUTester: %s, %lld bytes of denoised audio in %s\n", got ? "recorded" : "too little audio",
                        s.boardBytes, kDenoisedFile);
        }
    }

    const std::string port = setting("XELU_TESTER_PORT", "");
    const std::string ca = setting("XELU_TESTER_CA", "");
    if (port.empty() || ca.empty()) {
        std::printf("XELUTester: no service (XELU_TESTER_PORT, XELU_TESTER_CA), nothing fed\n");
        return;
    }
    const std::string dir = setting("XELU_TESTER_DIR", "../tmp/xelu/");
    mkdirs(dir);
    xelu::XELUSetting::setXELUDir(dir.c_str());
    const std::string rzt = "[xelu]\nca_path = " + ca + "\n[host]\ncloud.test = 127.0.0.1\n";
    xelu::XELUSetting::setRztCfg(rzt.c_str());
    const std::string base = "https://cloud.test:" + port;
    const std::string config = R"({"login":{"appid":"xelu_sample","uid":"xelu_sample"},)"
                               R"("vad":{"vad_enable":"0"},"speech":{"intent_engine_type":"cloud"},)"
                               R"("xelu_ssb":{"xelu_up_url":"wss://cloud.test:)" +
                               port + R"(/xelu/v2.1/upload.do","xelu_chid_url":")" + base +
                               R"(/v1.1/server/register","xelu_opsync_url":")" + base + R"(/opsync"}})";
    agent = xelu::IXELUAgent::createAgent(config.c_str(), &listener);
    if (agent == nullptr || !s.waitFor(kReadyWaitMs, [&] { return s.ready > 0; })) {
        std::printf("XELUTester: the agent did not become ready\n");
        return;
    }
    sendCommand(agent, xelu::IXELUMessage::CMD_WAKEUP, 0, "");
    if (!s.waitFor(kReadyWaitMs, [&] { return s.wakeups > 0; })) {
        std::printf("XELUTester: the agent did not wake\n");
        return;
    }
    const std::string audio = setting("XELU_TESTER_AUDIO", "../audio/xelu_test.pcm");
    AudioFeedThread feeder(agent, audio, false);
    feeder.run();
    const bool answered = s.waitFor(kResultWaitMs, [&] { return s.results > 0 || s.errors > 0; });
    feeder.stopRun();
    std::string answer;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!answered) {
            std::printf("XELUTester: no answer within %d ms\n", kResultWaitMs);
            return;
        }
        if (s.results == 0) {
            std::printf("XELUTester: the agent reported an error\n");
            return;
        }
        answer = s.lastResult;
    }
    std::printf("XELUTester: answered: %s\n", answer.c_str());
    std::fflush(stdout);

    // The answer read out: the service's synthesis goes to the player.
    const std::string text = "今天天气怎么样";
    xelu::Buffer* buffer = xelu::Buffer::alloc(text.size());
    if (buffer == nullptr) {
        return;
    }
    std::memcpy(buffer->data(), text.data(), text.size());
    xelu::IXELUMessage* message =
        xelu::IXELUMessage::create(xelu::IXELUMessage::CMD_WRITE, 0, 0, "data_type=text,stream_id=text-tts", buffer);
    agent->sendMessage(*message);
    message->destroy();
    const bool played = s.waitFor(kResultWaitMs, [&] { return s.synthesisEnded; });
    std::printf("XELUTester: %s, %lld bytes played into %s\n", played ? "synthesis played" : "no synthesis",
                audioPlayer->played(), kPlaybackFile);
}
