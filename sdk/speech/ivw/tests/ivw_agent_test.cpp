// The wake unit in a real agent over the loopback cloud and the stand-in library: a tone burst wakes
// the agent, the speech after it is cut by a real VAD back-end, streamed to the service and answered,
// and the oneshot interaction ends in sleep with a new wake session. Each case is its own process.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "clocks.h"
#include "metavad_model_writer.h"
#include "rzt_script.h"
#include "waiting_sink.h"

namespace {

using M = xelu::IXELUMessage;
constexpr int kEventResult = 1;
constexpr int kEventState = 3;
constexpr int kEventWakeup = 4;
constexpr int kEventSleep = 5;
constexpr int kEventVad = 6;
constexpr int kRate = 16000;
constexpr size_t kBlockBytes = 1280;

// 16 kHz PCM pieces: quiet noise, a tone, and a voiced-like sound (harmonics of 140 Hz, slowly swelling).
class Pcm {
public:
    void quiet(double seconds) {
        add(seconds, [](double) { return 0.0; });
    }
    void tone(double seconds, double hz) {
        add(seconds, [hz](double t) { return 8000.0 * std::sin(2.0 * M_PI * hz * t); });
    }
    void voiced(double seconds) {
        add(seconds, [seconds](double t) {
            double x = 0;
            for (int h = 1; h <= 8; ++h) x += std::sin(2.0 * M_PI * 140.0 * h * t + h) / h;
            return 3000.0 * x * (0.6 + 0.4 * std::sin(M_PI * t / seconds));
        });
    }
    const std::string& bytes() const { return mBytes; }

private:
    template <typename F>
    void add(double seconds, F f) {
        const long n = static_cast<long>(seconds * kRate);
        for (long i = 0; i < n; ++i) {
            mSeed = mSeed * 1103515245u + 12345u;
            const double noise = static_cast<int>((mSeed >> 16) % 61) - 30;
            const int16_t s = static_cast<int16_t>(std::lround(f(static_cast<double>(i) / kRate) + noise));
            mBytes.append(reinterpret_cast<const char*>(&s), 2);
        }
    }
    std::string mBytes;
    unsigned mSeed = 11;
};

// Written audio in the application's blocks.
void writeAudio(AgentFixture& f, const std::string& pcm) {
    for (size_t at = 0; at < pcm.size(); at += kBlockBytes) {
        f.send(M::CMD_WRITE, 0, 0, "data_type=audio,sample_rate=16000", pcm.substr(at, kBlockBytes));
    }
}

class IvwRoadTest : public ::testing::TestWithParam<std::string> {
protected:
    void write(const std::string& pcm) { writeAudio(f, pcm); }
    std::vector<std::string> kinds(size_t from) {
        std::vector<std::string> out;
        for (const SeenEvent& e : f.listener.since(from)) {
            if (e.type == kEventWakeup || e.type == kEventSleep || e.type == kEventState ||
                (e.type == kEventVad && e.arg1 != 1) || e.type == kEventResult) {
                out.push_back(e.text());
            }
        }
        return out;
    }

    RztScript rzt;
    AgentFixture f;
    WaitingSink sink;
};

TEST_P(IvwRoadTest, AToneWakesTheAgentAndTheSpeechAfterItIsAnswered) {
    const std::string engine = GetParam();
    rzt.set("ivw tone=1000\n");
    cloudsim::UpScript script;
    cloudsim::ScriptedResult result;
    result.sub = "iat";
    result.content = R"({"text":"light on"})";
    script.results["audio-1"] = {result};
    f.up.setScript(script);

    Json::Value extra(Json::objectValue);
    extra["speech"]["wakeup_mode"] = "ivw";
    extra["speech"]["interact_mode"] = "oneshot";
    extra["ivw"]["res_path"] = "/res/ivw/wake.jet";
    extra["interact"]["result_timeout"] = "60000";
    extra["vad"]["vad_enable"] = "1";
    extra["vad"]["engine_type"] = engine;
    if (engine == "meta") {
        const std::string model = f.fixture->dir.path() + "/vad_energy.bin";
        mvw::WriteFile(model, mvw::WriteModel(mvw::EnergyModel()));
        extra["vad"]["res_type"] = "path";
        extra["vad"]["res_path"] = model;
    }
    f.create(extra);
    const size_t from = f.listener.size();

    // 0.5 s quiet, the wake word (0.6 s of the tone), then quiet until the library has heard its end.
    Pcm wake;
    wake.quiet(0.5);
    wake.tone(0.6, 1000);
    wake.quiet(0.3);
    write(wake.bytes());
    ASSERT_TRUE(f.listener.waitFor(kEventWakeup)) << "no wake-up";
    ASSERT_TRUE(sink.waitFor("IatUnit started."));
    // A oneshot interaction ends at the end of speech only a second after its wake-up.
    setTestClockOffsetNanos(int64_t{2000} * 1000000);

    Pcm speech;
    speech.quiet(0.2);
    speech.voiced(1.0);
    speech.quiet(2.0);
    write(speech.bytes());
    ASSERT_TRUE(f.listener.waitFor(kEventVad, 2)) << "no end of speech";
    ASSERT_TRUE(f.listener.waitFor(kEventResult)) << "no result";
    ASSERT_TRUE(f.listener.waitFor(kEventSleep)) << "never slept";
    f.drain();
    setTestClockOffsetNanos(0);

    std::vector<SeenEvent> events = f.listener.since(from);
    const SeenEvent* wakeup = nullptr;
    const SeenEvent* answer = nullptr;
    for (const SeenEvent& e : events) {
        if (e.type == kEventWakeup && wakeup == nullptr) wakeup = &e;
        if (e.type == kEventResult && answer == nullptr) answer = &e;
    }
    ASSERT_NE(wakeup, nullptr);
    // The library's own report: the tone (500..1100 ms) fills the 30 ms pieces from 510 ms and two
    // thirds of the one ending at 1110 ms.
    EXPECT_EQ(wakeup->info, "{\"bos\":510,\"eos\":1110}");
    EXPECT_EQ(wakeup->arg1, 0) << "a wake-up of the wake unit, not of the application";
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->sub, "iat");
    EXPECT_EQ(answer->streamId, "audio-1");
    EXPECT_NE(answer->content.find("light on"), std::string::npos) << answer->content;

    const std::vector<std::string> seen = kinds(from);
    auto position = [&](const std::string& text) {
        for (size_t i = 0; i < seen.size(); ++i) {
            if (seen[i] == text) return static_cast<long>(i);
        }
        return -1L;
    };
    EXPECT_EQ(position("4 0 0"), 0) << ::testing::PrintToString(seen);
    EXPECT_EQ(position("3 3 0"), 1) << ::testing::PrintToString(seen);
    EXPECT_GT(position("6 0 0"), 1) << ::testing::PrintToString(seen);
    EXPECT_GT(position("6 2 0"), position("6 0 0")) << ::testing::PrintToString(seen);
    EXPECT_GT(position("5 0 0"), position("6 2 0")) << ::testing::PrintToString(seen);
    EXPECT_GT(position("3 2 0"), position("5 0 0")) << ::testing::PrintToString(seen);

    // The stream reached the service, begun and ended, with the speech in it.
    size_t frames = 0;
    bool ended = false;
    for (const XELUDataMsg::XELUCSMsg& m : f.up.messages()) {
        const auto& info = m.muploadrequest().mdata().mstreaminfo();
        if (info.mstreamid() != "audio-1") continue;
        ++frames;
        ended = ended || info.mdatastatus() == XELUDataMsg::DATA_STATUS_END;
    }
    EXPECT_GT(frames, 10u);
    EXPECT_TRUE(ended);

    // Sleep restarted the wake session: two begun, the first ended, and nothing misused.
    ASSERT_TRUE(sink.waitFor("IvwUnit resetWakeup."));
    EXPECT_EQ(rzt.calls("QIVWSessionBegin ").size(), 2u);
    EXPECT_EQ(rzt.calls("QIVWSessionEnd ").size(), 1u);
    EXPECT_EQ(rzt.misuses(), 0u);
}

INSTANTIATE_TEST_SUITE_P(BackEnds, IvwRoadTest, ::testing::Values("fixfront", "meta"));

// CMD_WAKEUP in wake-up mode "ivw": the unit passes audio on from the next write, no wake word needed.
TEST(IvwOuterWakeTest, AnApplicationWakeUpPassesTheAudioOnWithoutAWakeWord) {
    RztScript rzt;
    AgentFixture f;
    WaitingSink sink;
    rzt.set("ivw tone=1000\n");
    Json::Value extra(Json::objectValue);
    extra["speech"]["wakeup_mode"] = "ivw";
    extra["vad"]["vad_enable"] = "1";
    extra["vad"]["engine_type"] = "fixfront";
    f.create(extra);
    f.send(M::CMD_WAKEUP, 0);
    // The module's thread handles the wake unit's message before it starts the units.
    ASSERT_TRUE(sink.waitFor("IatUnit started."));
    Pcm speech;
    speech.quiet(0.3);
    speech.voiced(1.0);
    speech.quiet(2.0);
    writeAudio(f, speech.bytes());
    ASSERT_TRUE(f.listener.waitFor(kEventVad, 0));
    ASSERT_TRUE(f.listener.waitFor(kEventVad, 2));
    f.drain();
    EXPECT_EQ(f.listener.count(kEventWakeup), 1u) << "the application's wake-up only";
    EXPECT_TRUE(rzt.calls("answer ").empty()) << "the library heard no wake word";
    EXPECT_EQ(rzt.misuses(), 0u);
}

}  // namespace

namespace {

// Parameter changes while started: a new "res_path" resets the unit (new session, still linked to the
// VAD unit); a second wake word restarts the VAD unit's utterance; wake-up mode "off" resets the wake
// state and sends written audio straight to the VAD unit.
TEST(IvwParamsTest, ANewResourcePathResetsTheUnitAndModeOffBypassesIt) {
    RztScript rzt;
    AgentFixture f;
    WaitingSink sink;
    rzt.set("ivw tone=1000\n");
    Json::Value extra(Json::objectValue);
    extra["speech"]["wakeup_mode"] = "ivw";
    extra["ivw"]["res_path"] = "/res/a.jet";
    extra["interact"]["interact_timeout"] = "-1";
    extra["vad"]["vad_enable"] = "1";
    extra["vad"]["engine_type"] = "fixfront";
    f.create(extra);
    auto write = [&](const std::string& pcm) { writeAudio(f, pcm); };

    f.send(M::CMD_SET_PARAMS, 0, 0, R"({"ivw":{"res_path":"/res/b.jet"}})");
    ASSERT_TRUE(sink.waitFor("IvwUnit reset."));
    std::vector<std::string> begins = rzt.calls("QIVWSessionBegin ");
    ASSERT_EQ(begins.size(), 2u);
    EXPECT_NE(begins[1].find("params=ivw_res_path=fo|/res/b.jet,"), std::string::npos) << begins[1];

    Pcm wake;
    wake.quiet(0.5);
    wake.tone(0.6, 1000);
    wake.quiet(0.3);
    write(wake.bytes());
    ASSERT_TRUE(f.listener.waitFor(kEventWakeup)) << "no wake-up after the reset";
    ASSERT_TRUE(sink.waitFor("IatUnit started."));
    Pcm speech;
    speech.quiet(0.2);
    speech.voiced(1.0);
    speech.quiet(2.0);
    write(speech.bytes());
    ASSERT_TRUE(f.listener.waitFor(kEventVad, 2)) << "the reset unit no longer reaches the VAD unit";
    // A second wake word while awake restarts the VAD unit's utterance.
    write(wake.bytes());
    ASSERT_TRUE(f.listener.waitFor(kEventWakeup, -999, 2)) << "no second wake-up";
    ASSERT_TRUE(sink.waitFor("VadUnit reseted, re_wakeup=1."));

    f.send(M::CMD_SET_PARAMS, 0, 0, R"({"speech":{"wakeup_mode":"off"}})");
    ASSERT_TRUE(sink.waitFor("IvwUnit resetWakeup."));
    // The VAD unit's own reset follows; audio written before it could lose its speech to it.
    ASSERT_TRUE(sink.waitFor("VadUnit reseted, re_wakeup=0."));
    write(speech.bytes());
    ASSERT_TRUE(f.listener.waitFor(kEventVad, 2, 2)) << "mode off: audio goes straight to the VAD unit";
    f.drain();
    EXPECT_EQ(f.listener.count(kEventWakeup), 2u);
    EXPECT_EQ(rzt.calls("QIVWSessionBegin ").size(), 3u) << "the wake state's reset opened a new session";
    EXPECT_EQ(rzt.misuses(), 0u);
}

}  // namespace
