// What the application sees of a link in trouble: a real agent streams audio to the loopback cloud while
// the service misbehaves through its knobs (early and clean closes, slow and split links, duplicated
// results, no server, a refused certificate, a failed registration, no audio at all). One table: each
// row a service, what the application does, and the events it must see; every row also holds that no
// audio frame went missing or twice to the service. Each row runs in its own process (one agent each).
#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include <mbedtls/ssl.h>

#include "chain_fixture.h"
#include "data_sender.h"
#include "handler_timer.h"
#include "manual_clock.h"
#include "scripted_detector.h"
#include "vad_unit.h"

namespace {

constexpr int kEventResult = 1;
constexpr int kEventError = 2;
constexpr int kEventVad = 6;
constexpr int kEventConnected = 13;
constexpr int kEventDisconnected = 14;
constexpr int kBlocks = 12;
constexpr const char* kDeferredLine = "reconnect within 2000ms of the last one, deferred";
constexpr const char* kUploadOutlastsResultTimeout = "still uploading, result timer waits for its end.";
// The guard, less a margin for the time between the log line and the sender's own clock reading.
constexpr auto kSurelyInsideGuard = std::chrono::milliseconds(2000 - 100);

cloudsim::ScriptedResult dictation(int copies = 1) {
    cloudsim::ScriptedResult r;
    r.content = R"({"text":"hello"})";
    r.copies = copies;
    return r;
}

struct Row {
    const char* name;
    std::function<void(cloudsim::UpScript&)> script;
    AgentFixture::Knobs knobs;
    std::string xeluLines;  // configuration lines of section "xelu"
    ServerCert cert;
    Json::Value config;  // merged into the agent's configuration
    int blocks;          // 1280-byte writes before the stop (0: none)
    // Events the application must see, in this order, by "type arg1" (or "type arg1 info-part").
    std::vector<std::string> events;
    std::vector<std::string> absent;  // "type arg1" that must never come
    std::vector<std::string> logs;    // log texts that must appear
    bool audioArrives;                // the whole stream reached the service, each frame once
    // A frame may come twice (with the same bytes): a broken link loses the acknowledgements in flight.
    bool resends = false;
    // When set, the service holds its answers to the audio stream's end frame (the acknowledgement,
    // then the results) until the SDK has logged this text.
    const char* endHeldUntil = nullptr;
    // The sender's timers run on a clock that stands still: no acknowledgement or result time-out
    // runs out because the machine is slow. With endHeldUntil, once the end frame has gone out the
    // clock moves on by this many milliseconds (the result time-out), and only then.
    int timersMovedMs = 0;
    // The same clock for a row whose link comes back: it moves only to bring each reconnect the
    // sender arms due (see ReconnectMover).
    bool timersStill = false;
};

Json::Value section(const std::string& name, const std::string& key, const std::string& value) {
    Json::Value v(Json::objectValue);
    v[name][key] = value;
    return v;
}

// The agent's configuration without its interaction time-out (10 s of real time from the wake-up).
Json::Value noInteractTimeout() {
    Json::Value v(Json::objectValue);
    v["interact"]["interact_timeout"] = -1;
    return v;
}

std::string noServerUrl() {
    return "wss://" + std::string(testcerts::SERVER_NAME) + ":1" + cloudsim::UpChannel::PATH;
}

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        // The service closes the link as the second frame of the first link arrives, shortly after the
        // connect: the reconnect falls inside the retry guard and waits for its end; the lost frame and
        // everything after it go on the new link. (On a loaded machine the first handshake alone can
        // outlast the guard: then there is nothing to defer, see deferralExpected.)
        {"EarlyCloseDefersTheReconnect",
         [](cloudsim::UpScript& s) {
             s.closeAfter = 2;
             s.resultsByPrefix["audio-"] = {dictation()};
         },
         nullptr, "", ServerCert::Good, noInteractTimeout(), kBlocks,
         {"14 0", "13 0", "1 0"},
         {"2 -999"},
         {kDeferredLine, "unacknowledged packets go again."},
         true, true, nullptr, 0, true},

        // A clean close (a close frame, then the TLS close notification) as the end frame arrives:
        // nothing more is written, yet the link comes back for the frame it lost.
        {"CleanCloseAtTheEndReconnects",
         [](cloudsim::UpScript& s) {
             s.closeAfter = kBlocks + 1;  // the kBlocks written blocks, then the end of writing's
             s.closeFrame = true;
             s.resultsByPrefix["audio-"] = {dictation()};
         },
         nullptr, "", ServerCert::Good, noInteractTimeout(), kBlocks,
         {"14 0", "13 0", "1 0"},
         {"2 -999"},
         {"up closed with data waiting, reconnect.", "close frame received."},
         true, true, nullptr, 0, true},

        // A link broken in the middle of the stream on a service that answers one byte per record.
        {"BrokenLinkOnASplitService",
         [](cloudsim::UpScript& s) {
             s.closeAfter = 3;
             s.resultsByPrefix["audio-"] = {dictation()};
         },
         [](cloudsim::ServerOptions& o) { o.singleByteWrites = true; },
         "", ServerCert::Good, noInteractTimeout(), 6,
         {"1 0"},
         {"2 -999"},
         {"unacknowledged packets go again."},
         true, true, nullptr, 0, true},

        // The final result twice: the application gets it once.
        {"DuplicatedFinalResultIsDeliveredOnce",
         [](cloudsim::UpScript& s) { s.resultsByPrefix["audio-"] = {dictation(2)}; },
         nullptr, "", ServerCert::Good, Json::Value(), 3,
         {"1 0"},
         {"2 -999"},
         {"result already received"},
         true},

        // A slow link still uploads after the result timeout (500 ms) has passed since the application
        // stopped writing: the service acknowledges the end frame only once the sender has seen that
        // time pass with the end unacknowledged, and the result timer waits for the end of the upload.
        // The time passes on the timers' own clock, moved once the end frame has gone out: the
        // acknowledgement time-out (1 s) is not reached, so no frame is sent twice. The row is about
        // the sender's time limits: the application's interaction time-out is off.
        {"SlowUploadIsNoResultTimeout",
         [](cloudsim::UpScript& s) { s.resultsByPrefix["audio-"] = {dictation()}; },
         nullptr, "result_timeout = 500\n", ServerCert::Good, noInteractTimeout(), kBlocks,
         {"1 0"},
         {"2 -999"},
         {},
         true, false, kUploadOutlastsResultTimeout, 500},

        // Nobody listens where the up link goes: 10200 as soon as the connect fails, long before the
        // stream ends without result.
        {"NoServerGives10200AtOnce",
         nullptr,
         nullptr, "", ServerCert::Good, section("xelu_ssb", "xelu_up_url", noServerUrl()), 3,
         {"2 10200 connect to up server error", "2 10120"},
         {},
         {"could not be uploaded in time."},
         false},

        // The service shows a certificate for another name: the registration is refused by the client,
        // and the application's text says which certificate and why.
        {"RefusedCertificateGives10200",
         nullptr,
         nullptr, "", ServerCert::OtherName, Json::Value(), 0,
         {"2 10200 getChid, Certificate validation error: certificate of cloud.test refused: "
          "The certificate Common Name (CN) does not match"},
         {"13 0"},
         {},
         false},

        // A certificate signed by no CA the client trusts.
        {"SelfSignedCertificateGives10200",
         nullptr,
         nullptr, "", ServerCert::SelfSigned, Json::Value(), 0,
         {"2 10200 getChid, Certificate validation error: certificate of cloud.test refused: "
          "The certificate is not correctly signed by the trusted CA"},
         {"13 0"},
         {},
         false},

        // A service that offers nothing newer than TLS 1.1: no certificate to blame, the handshake's
        // failure is the text.
        {"OldTlsOnlyServiceGives10200",
         nullptr,
         [](cloudsim::ServerOptions& o) { o.maxTlsMinorVersion = MBEDTLS_SSL_MINOR_VERSION_2; },
         "", ServerCert::Good, Json::Value(), 0,
         {"2 10200 getChid, SSL Exception: TLS handshake with cloud.test failed: -0x"},
         {"13 0"},
         {},
         false},

        // The registration service answers 500.
        {"FailedRegistrationGives10200",
         nullptr,
         [](cloudsim::ServerOptions& o) {
             o.httpScript = [](const cloudsim::HttpRequest&) {
                 cloudsim::HttpReply reply;
                 reply.status = 500;
                 return reply;
             };
         },
         "", ServerCert::Good, Json::Value(), 0,
         {"2 10200 getChid, failed, http status 500"},
         {"13 0"},
         {},
         false},

        // No audio at all, then the end of writing: "no speech" (the begin-of-speech time-out).
        {"MissingAudioAnswersNoSpeech",
         nullptr,
         nullptr, "", ServerCert::Good, Json::Value(), 0,
         {"6 3"},
         {"1 0"},
         {"no speech in the written audio."},
         false},

        // With detection: silence only, the detector finds nothing before the end of writing.
        {"SilentAudioAnswersNoSpeech",
         nullptr,
         nullptr, "", ServerCert::Good, section("vad", "vad_enable", "1"), 3,
         {"6 3"},
         {"1 0", "6 0"},
         {"no speech in the written audio."},
         false},
    };
    return table;
}

// A reconnect is deferred only when it comes inside the retry guard of the attempt before it.
bool deferralExpected(const std::vector<LoggedLine>& lines) {
    std::vector<std::chrono::steady_clock::time_point> tries;
    for (const LoggedLine& line : lines) {
        if (line.text.find("try to reconnect up.") != std::string::npos) {
            tries.push_back(line.at);
        }
    }
    for (std::size_t i = 1; i < tries.size(); ++i) {
        if (tries[i] - tries[i - 1] < kSurelyInsideGuard) {
            return true;
        }
    }
    return false;
}

// On a clock that stands still, a reconnect the sender arms would never come: this moves the clock by
// each one's delay as the sender logs it ("auto reconnect up in 1s.", "deferred 1804ms."), once it
// is queued. The link comes back when the row's fault asks for it, as it would in real time; the
// clock moves no further, so no other time limit is reached on the way. A deferred reconnect waits
// for the end of the retry guard, which the sender reads from the boot clock: that clock is moved
// past the guard too, or the reconnect would find itself inside it again and defer once more.
// A deferral is moved only once the last link's thread has ended: in real time the old link is gone
// long before the guard, but a loaded machine can take that long to end it, and each deferral moved
// meanwhile finds the thread still there and defers again, the boot clock moving 2 s a time until
// the stream's blocks are older than their 5 s and dropped.
class ReconnectMover {
public:
    ReconnectMover(WaitingSink& sink, const android::StrongRef<ManualClock>& clock)
        : mSink(sink), mClock(clock), mThread([this] { run(); }) {}
    ~ReconnectMover() {
        mStop = true;
        mThread.join();
    }

private:
    void run() {
        static const std::regex scheduled("auto reconnect up in ([0-9]+)s\\.");
        static const std::regex deferred("deferred ([0-9]+)ms\\.");
        static const std::regex threadStarts("start connecting, tid=");
        static const std::regex threadEnds("receive stopped, tid=|connect (timeout|error), |stop connecting\\.");
        std::size_t seen = 0;
        bool linkThread = false;  // the up link's connect-and-receive thread is running
        int64_t wanted = 0;    // the last logged reconnect delay not yet moved by
        bool guard = false;    // and whether it waits for the retry guard
        int64_t bootOffsetNs = 0;
        while (!mStop) {
            const std::vector<LoggedLine> lines = mSink.lines();
            for (; seen < lines.size(); ++seen) {
                std::smatch m;
                if (std::regex_search(lines[seen].text, threadStarts)) {
                    linkThread = true;
                } else if (std::regex_search(lines[seen].text, threadEnds)) {
                    linkThread = false;
                }
                if (std::regex_search(lines[seen].text, m, scheduled)) {
                    wanted = std::stoll(m[1]) * 1000;
                    guard = false;
                } else if (std::regex_search(lines[seen].text, m, deferred)) {
                    wanted = std::stoll(m[1]);
                    guard = true;
                }
            }
            // The line comes just before the task is queued: look again until it is.
            if (wanted > 0 && !(guard && linkThread)) {
                const std::vector<int64_t> queued = mClock->pendingMillis(DataSender::TASK_RECONNECT);
                if (std::find(queued.begin(), queued.end(), wanted) != queued.end()) {
                    if (guard) {
                        bootOffsetNs += wanted * 1000000;
                        setTestClockOffsetNanos(bootOffsetNs);
                    }
                    mClock->advanceMillis(wanted);
                    wanted = 0;
                }
            }
            mSink.waitMoreLines(seen, std::chrono::milliseconds(10));
        }
    }

    WaitingSink& mSink;
    const android::StrongRef<ManualClock> mClock;
    std::atomic<bool> mStop{false};
    std::thread mThread;
};

bool matches(const SeenEvent& e, const std::string& expected) {
    std::istringstream in(expected);
    int type = 0;
    int arg1 = 0;
    in >> type >> arg1;
    std::string info;
    std::getline(in, info);
    if (!info.empty() && info[0] == ' ') {
        info.erase(0, 1);
    }
    return e.type == type && (arg1 == -999 || e.arg1 == arg1) && e.info.find(info) != std::string::npos;
}

class LinkFaultTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(LinkFaultTest, WhatTheApplicationSees) {
    const Row& row = rows()[GetParam()];
    if (row.config.isMember("vad")) {
        // A detector that never hears speech.
        xelu::VadUnit::setDetectorFactory(&ScriptedDetector::make);
        ScriptedDetector::setScript(DetectorScript());
    }
    ChainFixture c(row.knobs, row.xeluLines, row.cert);
    cloudsim::UpScript script;
    if (row.script) {
        row.script(script);
    }
    // Opened by this thread once the line is logged; the service's thread waits for it at the end
    // frame, no longer than the test waits for anything.
    auto endGate = std::make_shared<std::promise<void>>();
    if (row.endHeldUntil != nullptr) {
        std::shared_future<void> opened = endGate->get_future().share();
        script.ack = [opened](const XELUDataMsg::XELUCSMsg& m, std::size_t) {
            if (m.muploadrequest().mdata().mstreaminfo().mdatastatus() == XELUDataMsg::DATA_STATUS_END) {
                opened.wait_for(std::chrono::milliseconds(kAgentWaitMs));
            }
            return cloudsim::AckAnswer();
        };
    }
    android::StrongRef<ManualClock> timerClock;
    std::unique_ptr<ReconnectMover> mover;
    if (row.timersMovedMs != 0 || row.timersStill) {
        timerClock = new ManualClock();
        xelu::HandlerTimer::setTestClock(timerClock);
    }
    if (row.timersStill) {
        mover = std::make_unique<ReconnectMover>(*c.sink, timerClock);
    }
    c.f.up.setScript(script);
    // The transport's lines go to the net channel.
    xelu::Logger::setNetLogLevel(0);
    Json::Value extra = row.config;
    if (extra.isMember("vad")) {
        extra["vad"]["engine_type"] = "meta";
    }
    c.start(extra);
    if (timerClock) {
        // A block is dropped as stale 5 s after it was written: a loaded machine's registration and
        // connect can take that long, so the audio comes once the up link is there.
        EXPECT_TRUE(c.sink->waitFor("up connected, try to send packet."));
    }
    std::string pcm;
    for (int i = 0; i < row.blocks; ++i) {
        const std::string block = pcmBytes(1280, i + 1);
        pcm += block;
        c.write(block, ",data_encoding=raw");
    }
    c.stopWrite();
    if (row.endHeldUntil != nullptr) {
        if (timerClock) {
            // The end's deadline was armed when the end was queued, before it went out; its
            // acknowledgement is held, so the upload has not ended when the deadline comes.
            EXPECT_TRUE(c.sink->waitFor("dataStatus=2\n"));
            // The deadline reaches the timer's queue from the timer's own thread, which a loaded machine
            // can hold past this point: moved before it is queued, the clock would arm it a whole
            // deadline later and it would never fall due.
            const auto queuedBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAgentWaitMs);
            for (;;) {
                const std::vector<int64_t> queued = timerClock->pendingMillis();
                if (std::find(queued.begin(), queued.end(), row.timersMovedMs) != queued.end() ||
                    std::chrono::steady_clock::now() > queuedBy) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            timerClock->advanceMillis(row.timersMovedMs);
        }
        EXPECT_TRUE(c.sink->waitFor(row.endHeldUntil)) << "missing log line " << row.endHeldUntil;
        endGate->set_value();
    }

    // The events in order; each waited for.
    std::size_t at = 0;
    for (const std::string& expected : row.events) {
        bool found = false;
        while (!found) {
            const std::vector<SeenEvent> seen = c.f.listener.events();
            for (std::size_t i = at; i < seen.size() && !found; ++i) {
                if (matches(seen[i], expected)) {
                    at = i + 1;
                    found = true;
                }
            }
            if (!found && !c.f.listener.waitSize(seen.size() + 1)) {
                break;
            }
        }
        EXPECT_TRUE(found) << "missing event " << expected;
    }
    for (const std::string& text : row.logs) {
        if (text == kDeferredLine && !deferralExpected(c.sink->lines())) {
            continue;
        }
        EXPECT_TRUE(c.sink->waitFor(text)) << "missing log line " << text;
    }
    c.f.drain();
    for (const SeenEvent& e : c.f.listener.events()) {
        for (const std::string& unwanted : row.absent) {
            EXPECT_FALSE(matches(e, unwanted)) << "unexpected event " << e.text() << " " << e.info;
        }
    }
    if (row.audioArrives) {
        // The result can come with the end frame while the frames a broken link lost are still being
        // sent again: wait until the service holds every frame (or nothing more comes) before comparing.
        const auto framesHeld = [&c]() {
            std::set<int> ids;
            for (const XELUDataMsg::XELUCSMsg& m : c.audioMessages()) {
                ids.insert(m.muploadrequest().mframeid());
            }
            return ids.size();
        };
        while (framesHeld() < static_cast<std::size_t>(row.blocks) + 1 &&
               c.f.up.waitMessages(c.f.up.messages().size() + 1, kAgentWaitMs)) {
        }
        // Every frame of the stream reached the service once, and its bytes are the written audio
        // with the end of writing's 1280 zero bytes.
        std::map<int, std::string> frames;
        std::string stream;
        for (const XELUDataMsg::XELUCSMsg& m : c.audioMessages()) {
            stream = m.muploadrequest().mdata().mstreaminfo().mstreamid();
            const int id = m.muploadrequest().mframeid();
            const std::string& bytes = m.muploadrequest().mdata().mcontent().mcontentdata();
            if (frames.count(id) != 0) {
                EXPECT_TRUE(row.resends) << "frame " << id << " twice";
                EXPECT_EQ(frames[id], bytes) << "frame " << id << " changed";
            }
            frames[id] = bytes;
        }
        std::string content;
        int expectedId = 1;
        for (const auto& frame : frames) {
            EXPECT_EQ(frame.first, expectedId++) << "frame missing before " << frame.first;
            content += frame.second;
        }
        EXPECT_EQ(content, pcm + std::string(1280, '\0')) << stream;
    }
    mover.reset();
    xelu::HandlerTimer::setTestClock(android::StrongRef<android::LooperClock>());
    if (HasFailure()) {
        for (const SeenEvent& e : c.f.listener.events()) {
            std::cout << "event " << e.text() << " " << e.info << "\n";
        }
        for (const LoggedLine& line : c.sink->lines()) {
            std::cout << line.level << " " << line.tag << " " << line.text << "\n";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, LinkFaultTest, ::testing::Range<std::size_t>(0, rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) { return rows()[info.param].name; });

}  // namespace
