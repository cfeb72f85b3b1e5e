// The flat interface: its status codes (null pointers, bad tags, ranges), the version text, the
// parameters, resources, the input copy, creation from configurations, and the queries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "test_engine_util.h"

using namespace engine_test;

namespace {

// The text has 23 characters, so a caller's buffer needs 24 bytes with the terminator. VersionText
// checks both sides of that limit.
constexpr char kVersion[] = "cae3.0.6mic_circle.1002";

// A record that is not a live engine: only its tag is ever read.
struct alignas(16) FakeRecord {
    // Must differ from the tag of a live engine, or the calls would go on to treat this small
    // record as one.
    uint32_t tag = 0x12345678u;
    unsigned char rest[64] = {};
};

// One entry point with every argument but the handle already filled in, so the same call can be
// made on a null, a fake and a live handle.
struct Call {
    const char* name;
    std::function<ivStatus(ivHandle)> call;
    ivStatus onLiveHandle;  // with valid other arguments
};

// The arguments are static because the lambdas use them without a capture and run after this
// function has returned. They also keep their contents from one call to the next, so the tests
// look only at the status and not at what was written into them.
std::vector<Call> EveryFunction() {
    static float frames[kFrames * kChannels];
    static ParamBlock block;
    static tagBeamInfor info;
    static TCAEInforDOA request{55, 5, 0};
    static ivInt16 angle;
    static TCAEWakeDirection direction;
    static ivInt32 a, r;
    static float sum, newest;
    static char buf[64];
    // These bytes do not load as a model, so CAEAddResource is the one entry listed with a status
    // other than 0 on a live engine.
    static const char model[] = "not a model";
    static const ivInt32 beam = 2;
    return {
        {"CAEAddResource", [](ivHandle h) { return CAEAddResource(h, 0, model, sizeof model); }, 1},
        {"CAEAppendAudioData", [](ivHandle h) { return CAEAppendAudioData(h, frames, kFrames); }, 0},
        {"CAERunStep_Thread1", [](ivHandle h) { return CAERunStep_Thread1(h, block.param()); }, 0},
        {"CAERunStep_Thread2",
         [](ivHandle h) {
             ivPointer out;
             ivInt16 n, c;
             return CAERunStep_Thread2(h, block.param(), &out, &n, &c);
         },
         0},
        {"CAERunStep",
         [](ivHandle h) {
             ivPInt16 out;
             ivInt16 n, c;
             return CAERunStep(h, &out, &n, &c);
         },
         0},
        {"CAESetParam", [](ivHandle h) { return CAESetParam(h, CAE_PARAM_CHIEF_BEAM, &beam); }, 0},
        {"CAEGetParam", [](ivHandle h) { return CAEGetParam(h, CAE_PARAM_VERSION, buf, sizeof buf); }, 0},
        {"CAEGetAngle_Beam", [](ivHandle h) { return CAEGetAngle_Beam(h, &a, &r); }, 0},
        {"CAEGetBeamPower", [](ivHandle h) { return CAEGetBeamPower(h, 0, &sum, &newest); }, 0},
        {"CAEGetBeamStatus", [](ivHandle h) { return CAEGetBeamStatus(h, &info, 0); }, 0},
        {"CAEGetAngleByWakeUP", [](ivHandle h) { return CAEGetAngleByWakeUP(h, &request, &angle); }, 0},
        {"CAEGetWakeUpDirection", [](ivHandle h) { return CAEGetWakeUpDirection(h, &request, &direction); }, 0},
        {"CAEDel", [](ivHandle h) { return CAEDel(h); }, 0},
    };
}

// Runs each entry point through the three kinds of handle. A null handle counts as a bad
// parameter, while a readable record with the wrong tag counts as a bad handle, so a caller can
// tell the two apart.
TEST(EngineApi, NullHandleBadTagAndLiveHandle) {
    FakeRecord fake;
    for (const Call& c : EveryFunction()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(nullptr), CAE_ERR_INVALID_PARAM);
        EXPECT_EQ(c.call(&fake), CAE_ERR_INVALID_HANDLE);
        EXPECT_EQ(fake.tag, 0x12345678u);  // nothing was freed or cleared
        // Each entry gets an engine of its own, so no result depends on what an earlier call left
        // behind, and CAEDel can be tested like the others.
        ivHandle h = nullptr;
        ASSERT_EQ(CAECreate(&h, Ini().c_str()), 0);
        EXPECT_EQ(c.call(h), c.onLiveHandle);
        // For the CAEDel entry the engine is already gone after the call above, and the handle
        // must not be used again.
        if (std::strcmp(c.name, "CAEDel") != 0) {
            EXPECT_EQ(CAEDel(h), 0);
        }
    }
}

// Pins the order of the checks. The fake record would give CAE_ERR_INVALID_HANDLE if its tag were
// looked at first, so CAE_ERR_INVALID_PARAM shows that the arguments are judged before the tag.
TEST(EngineApi, NullArgumentsAndRangesBeforeTheTag) {
    FakeRecord fake;
    float frames[kFrames * kChannels] = {};
    ParamBlock block;
    ivPointer out;
    ivPInt16 pcm;
    ivInt16 n, c, angle;
    ivInt32 v;
    tagBeamInfor info;
    // Valid bytes, so that in each CAEAddResource case the slot, the pointer or the size is the
    // only thing wrong with the arguments.
    const char data[4] = {1, 2, 3, 4};
    // Null pointers and out-of-range slots are reported as 2 even on a record that is no engine.
    const std::vector<std::pair<const char*, ivStatus>> cases = {
        {"AddResource slot 4", CAEAddResource(&fake, 4, data, sizeof data)},
        {"AddResource null data", CAEAddResource(&fake, 0, nullptr, 4)},
        {"AddResource size 0", CAEAddResource(&fake, 0, data, 0)},
        {"AppendAudioData null", CAEAppendAudioData(&fake, nullptr, kFrames)},
        {"RunStep null out", CAERunStep(&fake, nullptr, &n, &c)},
        {"Thread1 null block", CAERunStep_Thread1(&fake, nullptr)},
        {"Thread2 null block", CAERunStep_Thread2(&fake, nullptr, &out, &n, &c)},
        {"Thread2 null out", CAERunStep_Thread2(&fake, block.param(), nullptr, &n, &c)},
        {"SetParam null value", CAESetParam(&fake, CAE_PARAM_CHIEF_BEAM, nullptr)},
        {"GetParam null buffer", CAEGetParam(&fake, CAE_PARAM_VERSION, nullptr, 24)},
        {"GetAngle_Beam null", CAEGetAngle_Beam(&fake, nullptr, &v)},
        {"GetBeamStatus null", CAEGetBeamStatus(&fake, nullptr, 0)},
        {"GetAngleByWakeUP null request", CAEGetAngleByWakeUP(&fake, nullptr, &angle)},
        {"GetAngleByWakeUP null angle", CAEGetAngleByWakeUP(&fake, &info, nullptr)},
        {"GetWakeUpDirection null request", CAEGetWakeUpDirection(&fake, nullptr, &info)},
        {"GetWakeUpDirection null result", CAEGetWakeUpDirection(&fake, &info, nullptr)},
    };
    for (const auto& k : cases) EXPECT_EQ(k.second, CAE_ERR_INVALID_PARAM) << k.first;
    (void)frames;
    (void)pcm;

    // Starts as a recognisable non-null value, so the last check can show that a refused CAECreate
    // leaves the caller's handle as it was.
    ivHandle h = reinterpret_cast<ivHandle>(&fake);
    EXPECT_EQ(CAECreate(nullptr, Ini().c_str()), CAE_ERR_INVALID_PARAM);
    EXPECT_EQ(CAECreate(&h, nullptr), CAE_ERR_INVALID_PARAM);
    EXPECT_EQ(h, reinterpret_cast<ivHandle>(&fake));
}

TEST(EngineApi, RangesOnALiveHandle) {
    Handle e(Ini());
    ASSERT_EQ(e.status(), 0);
    // One frame more than the engine's input holds. The vector really contains all 513, and they
    // are 1.0, so a wrongly accepted copy would show up in pMicBuf, which is expected to still
    // hold 0.
    std::vector<float> frames(513 * kChannels, 1.0f);
    // More frames than the input holds is refused, and nothing is copied.
    EXPECT_EQ(CAEAppendAudioData(e.get(), frames.data(), 513), CAE_ERR_INVALID_PARAM);
    // This count goes far beyond the vector as well, so the refusal has to come before a single
    // frame is read.
    EXPECT_EQ(CAEAppendAudioData(e.get(), frames.data(), INT16_MAX), CAE_ERR_INVALID_PARAM);
    EXPECT_EQ(e.engine().pMicBuf[0], 0.0f);
    const char data[4] = {1, 2, 3, 4};
    // Slots -1 and 1 to 3 give CAE_ERR_INIT, unlike slot 4 in the test above, which is a bad
    // parameter. The two statuses must stay distinct.
    EXPECT_EQ(CAEAddResource(e.get(), -1, data, sizeof data), CAE_ERR_INIT);
    for (ivInt32 slot = 1; slot <= 3; ++slot) EXPECT_EQ(CAEAddResource(e.get(), slot, data, sizeof data), CAE_ERR_INIT);
    // Neither value can come from a sum of powers, so finding -1 again means that the refused
    // calls wrote nothing.
    float sum = -1.0f, newest = -1.0f;
    for (ivInt32 beam : {-1, 6, 1000000})
        EXPECT_EQ(CAEGetBeamPower(e.get(), beam, &sum, &newest), CAE_ERR_INVALID_PARAM) << beam;
    EXPECT_EQ(sum, -1.0f);
    // Beam 5 is the last valid one, and both outputs are optional.
    EXPECT_EQ(CAEGetBeamPower(e.get(), 5, nullptr, nullptr), 0);
    tagBeamInfor info{};
    // Status exists for beams 0 to 2 only, although beam power is available for 0 to 5, so beam 3
    // is refused here and accepted there.
    for (ivInt16 beam : {-1, 3, 6}) EXPECT_EQ(CAEGetBeamStatus(e.get(), &info, beam), CAE_ERR_INVALID_PARAM) << beam;
    for (ivInt16 beam : {0, 1, 2}) {
        EXPECT_EQ(CAEGetBeamStatus(e.get(), &info, beam), 0);
        EXPECT_EQ(info.beam, beam);
    }
    // The two lengths are acceptable, which leaves the chief beam as the only fault: 6 is one past
    // the last beam, and -2 is one below the -1 that stands for no chief beam.
    TCAEInforDOA request{55, 5, 6};
    ivInt16 angle = 0;
    EXPECT_EQ(CAEGetAngleByWakeUP(e.get(), &request, &angle), CAE_ERR_INVALID_PARAM);
    request.Chief_Beam = -2;
    EXPECT_EQ(CAEGetAngleByWakeUP(e.get(), &request, &angle), CAE_ERR_INVALID_PARAM);
    TCAEWakeDirection direction{};
    EXPECT_EQ(CAEGetWakeUpDirection(e.get(), &request, &direction), CAE_ERR_INVALID_PARAM);
    request.Chief_Beam = 6;
    EXPECT_EQ(CAEGetWakeUpDirection(e.get(), &request, &direction), CAE_ERR_INVALID_PARAM);
    // An unknown parameter is ignored, whatever its value pointer.
    EXPECT_EQ(CAESetParam(e.get(), 0x1234u, nullptr), 0);
}

TEST(EngineApi, VersionText) {
    // The configuration does not change the version.
    Handle e(Ini({{"nMicNum", "8"}, {"aec_on", "false"}}));
    ASSERT_EQ(e.status(), 0);
    char buf[64];
    // The fill shows whether a call wrote anything. A buffer one byte short is refused and left
    // untouched, not given a truncated text.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(CAEGetParam(e.get(), CAE_PARAM_VERSION, buf, 23), CAE_ERR_INVALID_PARAM);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(CAEGetParam(e.get(), CAE_PARAM_VERSION, buf, 24), 0);
    EXPECT_STREQ(buf, kVersion);
    // Ties the sizes 23 and 24 above to the text: a version of another length needs both changed.
    EXPECT_EQ(std::strlen(kVersion), 23u);
    std::memset(buf, 'x', sizeof buf);
    // The chief beam can be set but not read back: the call succeeds and leaves the buffer alone.
    // An unknown parameter does the same, even with a null buffer, which the version request
    // refuses.
    EXPECT_EQ(CAEGetParam(e.get(), CAE_PARAM_CHIEF_BEAM, buf, sizeof buf), 0);
    EXPECT_EQ(CAEGetParam(e.get(), 0x77u, nullptr, 0), 0);
    EXPECT_EQ(buf[0], 'x');
}

TEST(EngineApi, ChiefBeamAndDumpDirectory) {
    Handle e(Ini());
    ASSERT_EQ(e.status(), 0);
    // The rows run in order on one engine, so their order matters. A value outside -1..5 still
    // returns 0 but keeps the previous beam: 6 and -2 leave the 3 of the first row, and 100 leaves
    // the -1 set just before it.
    const struct {
        ivInt32 value;
        ivInt32 after;
    } cases[] = {{3, 3}, {6, 3}, {-2, 3}, {5, 5}, {0, 0}, {-1, -1}, {100, -1}};
    for (const auto& k : cases) {
        EXPECT_EQ(CAESetParam(e.get(), CAE_PARAM_CHIEF_BEAM, &k.value), 0);
        EXPECT_EQ(e.engine().caeConfig.nChiefBeam, k.after) << "after setting " << k.value;
    }
    // For this parameter the value pointer is read as text, where the chief beam's is read as an
    // integer.
    EXPECT_EQ(CAESetParam(e.get(), CAE_PARAM_DUMP_DIR, "/tmp/engine-dumps"), 0);
    EXPECT_EQ(e.engine().stft.sDumpDir, "/tmp/engine-dumps");
}

TEST(EngineApi, CreationFromConfigurations) {
    const struct {
        std::map<std::string, std::string> ini;
        ivStatus status;
    } cases[] = {
        {{}, 0},
        {{{"nRefNum", "1"}}, 0},
        {{{"nRefNum", "3"}}, CAE_ERR_INIT},
        {{{"nRefNum", "0"}}, CAE_ERR_INIT},
        {{{"aec_fft_size", "256"}}, CAE_ERR_INIT},
        {{{"aec_fft_size", "256"}, {"aec_on", "false"}}, 0},
        {{{"nChiefBeam", "6"}}, CAE_ERR_INIT},
        {{{"nMicDist", "0"}}, CAE_ERR_INIT},
        {{{"nMicDist", "-0.035"}}, CAE_ERR_INIT},
        {{{"nMicDist", "0.05"}}, 0},
    };
    // The status and the handle must agree: a refused configuration leaves the handle null, so
    // there is nothing to delete. The transform size of 256 is refused only while the echo
    // canceller is on.
    for (const auto& k : cases) {
        ivHandle h = nullptr;
        const std::string text = Ini(k.ini);
        EXPECT_EQ(CAECreate(&h, text.c_str()), k.status) << text;
        EXPECT_EQ(h == nullptr, k.status != 0);
        if (h != nullptr) {
            EXPECT_EQ(CAEDel(h), 0);
        }
    }
    // A path that does not exist is named in an [ERROR] line: every default.
    Handle missing("/nonexistent/cae.ini");
    ASSERT_EQ(missing.status(), 0);
    EXPECT_EQ(missing.engine().nRef, 2);
    EXPECT_EQ(missing.engine().caeConfig.nChiefBeam, -1);
    EXPECT_FALSE(missing.engine().mlpConfig.aes_model.size());
}

TEST(EngineApi, AssemblyForcesTheSixMicrophoneEngine) {
    Handle e(Ini({{"nMicNum", "8"}, {"nOutNum", "2"}, {"aec_on", "false"}, {"aes_on", "true"}}));
    ASSERT_EQ(e.status(), 0);
    const CAEEngine& g = e.engine();
    // The file asked for 8 microphones and 2 outputs. The forced microphone count is also written
    // back to caeConfig, so code reading either place sees 6.
    EXPECT_EQ(g.nMic, 6);
    EXPECT_EQ(g.caeConfig.nMicNum, 6);
    EXPECT_EQ(g.nOut, 3);
    EXPECT_EQ(g.nBeam, 6);
    EXPECT_EQ(g.bPlanarDoa, 1);
    EXPECT_EQ(g.nAecHold, 10);
    EXPECT_EQ(g.mlpConfig.aes_freq_dim, 512);
    EXPECT_FALSE(g.mlpConfig.aes_on);  // no network without echo cancellation
    std::vector<float> frames(kFrames * kChannels, 0.0f);
    ASSERT_EQ(CAEAppendAudioData(e.get(), frames.data(), kFrames), 0);
    ivPInt16 out = nullptr;
    ivInt16 n = 0, c = 0;
    ASSERT_EQ(CAERunStep(e.get(), &out, &n, &c), 0);
    // A step hands out 512 samples on 4 channels, one channel more than nOut, so the output has
    // 2048 values.
    EXPECT_EQ(n, 512);
    EXPECT_EQ(c, 4);
    for (int i = 0; i < 4 * 512; ++i) ASSERT_EQ(out[i], 0) << i;  // the first call returns zeros
}

TEST(EngineApi, MicrophonePositions) {
    // Six microphones with x, y and z each. Microphone k starts at p[3 * k] and sits at k times 60
    // degrees, so p[9] to p[11] belong to microphone 3, opposite the first on the x axis.
    float p[18];
    CAEEngine::MicPositions(6, 0.05f, p);
    EXPECT_FLOAT_EQ(p[9], -0.05f);
    // The sine of 180 degrees is not exactly zero in floating point, so y is compared with a
    // tolerance scaled to the radius.
    EXPECT_NEAR(p[10], 0.0f, 0.05f * 1e-6f);
    EXPECT_EQ(p[11], 0.0f);
    CAEEngine::MicPositions(6, 0.035f, p);
    EXPECT_FLOAT_EQ(p[0], 0.035f);
    EXPECT_EQ(p[1], 0.0f);
    EXPECT_NEAR(p[3], 0.035 * std::cos(M_PI / 3), 1e-7);  // counter-clockwise at 60 degrees
    EXPECT_NEAR(p[4], 0.035 * std::sin(M_PI / 3), 1e-7);
}

TEST(EngineApi, AppendCopiesFramesFromTheFirst) {
    for (int refs : {2, 1}) {
        Handle e(Ini({{"nRefNum", std::to_string(refs)}}));
        ASSERT_EQ(e.status(), 0);
        const int stride = kMics + refs;
        std::vector<float> frames(static_cast<size_t>(kFrames) * stride);
        // Each sample carries its own index, so a misplaced one is visible. With two references
        // the stride is 8: microphone 2 of frame 3 holds 3 * 8 + 2 = 26, and the second reference
        // of that frame holds 24 + 6 + 1 = 31.
        for (size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(i);
        ASSERT_EQ(CAEAppendAudioData(e.get(), frames.data(), kFrames), 0);
        const CAEEngine& g = e.engine();
        for (int i = 0; i < kFrames; ++i) {
            for (int m = 0; m < kMics; ++m) ASSERT_EQ(g.pMicBuf[i * kMics + m], i * stride + m);
            for (int r = 0; r < refs; ++r) ASSERT_EQ(g.pRefBuf[i * refs + r], i * stride + kMics + r);
        }
        // A shorter call replaces from frame 0; counts of 0 or less copy nothing.
        std::vector<float> few(static_cast<size_t>(10) * stride, -1.0f);
        ASSERT_EQ(CAEAppendAudioData(e.get(), few.data(), 10), 0);
        EXPECT_EQ(g.pMicBuf[0], -1.0f);
        // The last sample of the tenth frame is replaced, while frame 10 keeps its earlier value,
        // 80 with two references or 70 with one.
        EXPECT_EQ(g.pMicBuf[9 * kMics + 5], -1.0f);
        EXPECT_EQ(g.pMicBuf[10 * kMics], 10.0f * stride);
        ASSERT_EQ(CAEAppendAudioData(e.get(), frames.data(), 0), 0);
        ASSERT_EQ(CAEAppendAudioData(e.get(), frames.data(), -5), 0);
        EXPECT_EQ(g.pMicBuf[0], -1.0f);
    }
}

TEST(EngineApi, ModelResourceLoadsOnce) {
    const std::vector<uint8_t> model = SyntheticModel();
    const char* blob = reinterpret_cast<const char*>(model.data());
    const ivUInt32 size = static_cast<ivUInt32>(model.size());
    Handle e(Ini());
    ASSERT_EQ(e.status(), 0);
    EXPECT_FALSE(e.engine().pMlpNet->IsModelReady());
    // A blob that does not parse leaves the slot free.
    EXPECT_EQ(CAEAddResource(e.get(), 0, blob, size / 2), CAE_ERR_INIT);
    // The failed load must not mark the network as loaded, or the complete blob below would be
    // refused too.
    EXPECT_FALSE(e.engine().pMlpNet->bLoaded);
    EXPECT_EQ(CAEAddResource(e.get(), 0, blob, size), 0);
    EXPECT_TRUE(e.engine().pMlpNet->bLoaded);
    EXPECT_TRUE(e.engine().pMlpNet->IsModelReady());
    // Once loaded, the slot refuses even the same valid blob, and the refusal must leave the
    // loaded network ready.
    EXPECT_EQ(CAEAddResource(e.get(), 0, blob, size), CAE_ERR_INIT);
    EXPECT_TRUE(e.engine().pMlpNet->IsModelReady());
}

TEST(EngineApi, AngleAndRegionOfTheDirectionRing) {
    Handle e(Ini());
    ASSERT_EQ(e.status(), 0);
    ivInt32 angle = -1, region = -1;
    ASSERT_EQ(CAEGetAngle_Beam(e.get(), &angle, &region), 0);
    EXPECT_EQ(angle, 0);
    EXPECT_EQ(region, 0);
    // (entries above 120, entries 75..120, the rest 74 or below) -> region.
    const struct {
        int high, middle;
        ivInt32 region;
    } cases[] = {{64, 0, 2},  {32, 32, 1}, {32, 0, 0}, {22, 21, 2}, {21, 22, 1},
                 {20, 20, 0}, {0, 40, 1},  {0, 32, 0}, {30, 34, 1}};
    CAEEngine& g = e.engine();
    // The largest of the three groups gives the region, and a tie goes to the lower region: 32
    // high and 32 middle give 1, while 32 high and 32 low give 0. With 22, 21 and 21 entries a
    // lead of one is enough.
    for (const auto& k : cases) {
        // Uses the values at the group borders: 121 is the first high one, 75 and 120 are both
        // ends of the middle, and 74 is the first below it.
        for (int i = 0; i < 64; ++i) g.pDoaRing[i] = i < k.high ? 121 : i < k.high + k.middle ? (i % 2 ? 75 : 120) : 74;
        ASSERT_EQ(CAEGetAngle_Beam(e.get(), &angle, &region), 0);
        EXPECT_EQ(region, k.region) << k.high << " high, " << k.middle << " middle";
    }
    // The angle comes from a single entry, not from the whole ring as the region does. Frame count
    // 65 falls on entry 1 of 64, since 65 mod 64 is 1.
    g.nFrameCount = 65;
    g.pDoaRing[1] = 333;
    ASSERT_EQ(CAEGetAngle_Beam(e.get(), &angle, &region), 0);
    EXPECT_EQ(angle, 333);
}

TEST(EngineApi, BeamPowerSumsAllButTheNewestSix) {
    Handle e(Ini());
    ASSERT_EQ(e.status(), 0);
    CAEEngine& g = e.engine();
    ASSERT_EQ(g.nPowerHist, 60);
    // Each beam owns 60 consecutive entries, oldest first.
    for (int b = 0; b < 6; ++b)
        for (int i = 0; i < 60; ++i) g.pBeamPower[b * 60 + i] = static_cast<float>(b * 100 + i);
    for (ivInt32 b = 0; b < 6; ++b) {
        float sum = 0.0f, newest = 0.0f;
        ASSERT_EQ(CAEGetBeamPower(e.get(), b, &sum, &newest), 0);
        // The sum covers entries 0 to 53, whose indices add up to 1431. Beam 2 therefore gives 54
        // * 200 + 1431 = 12231, and its newest entry is 259. These whole numbers are exact in a
        // float, so plain equality works.
        EXPECT_EQ(sum, 54.0f * b * 100 + 53.0f * 54.0f / 2.0f) << b;
        EXPECT_EQ(newest, b * 100.0f + 59.0f);
        float only = 0.0f;
        ASSERT_EQ(CAEGetBeamPower(e.get(), b, nullptr, &only), 0);
        EXPECT_EQ(only, newest);
    }
}

TEST(EngineApi, WakeUpAngleRequest) {
    Handle e(Ini());
    ASSERT_EQ(e.status(), 0);
    PlanarArrayDoaEst& doa = *e.engine().pDoa;
    // A history that points at -10 degrees with full confidence.
    for (int t = 0; t < PlanarArrayDoaEst::kHistLen; ++t) {
        doa.nAzHist[t] = -10;
        doa.fConfHist[t] = 1.0f;
    }
    // The request is rewritten in place. A wake-up length of 31 to 109 and a kick-off length of 1
    // to 19 are kept; if either is outside, both are replaced by 55 and 5. So {40, 20} loses its
    // valid 40 as well.
    const struct {
        TCAEInforDOA in, after;
    } cases[] = {
        {{30, 5, 0}, {55, 5, 0}},  {{31, 1, 0}, {31, 1, 0}}, {{109, 19, 0}, {109, 19, 0}},
        {{110, 5, 0}, {55, 5, 0}}, {{55, 0, 0}, {55, 5, 0}}, {{40, 20, 0}, {55, 5, 0}},
    };
    for (const auto& k : cases) {
        TCAEInforDOA r = k.in;
        ivInt16 angle = 0;
        ASSERT_EQ(CAEGetAngleByWakeUP(e.get(), &r, &angle), 0);
        EXPECT_EQ(r.Len_WakeUP, k.after.Len_WakeUP);
        EXPECT_EQ(r.Len_KickOff, k.after.Len_KickOff);
        EXPECT_EQ(angle, 350);  // -10 turned into 0..359
    }
}

// The all-direction answer: a talker at -10 degrees and a reflection at 100 of 0.6 of its weight
// (not ambiguous), then of 0.8 (ambiguous: the chief beam's sector decides); the window and its
// replacement are those of CAEGetAngleByWakeUP.
TEST(EngineApi, WakeUpDirectionOverAllAzimuths) {
    Handle e(Ini());
    ASSERT_EQ(e.status(), 0);
    PlanarArrayDoaEst& doa = *e.engine().pDoa;
    // bSector tells that the chief beam's sector made the decision, not that it changed the
    // answer: in the third row it is 1 although the talker's 350 would have won anyway.
    const struct {
        float fRivalConf;
        ivInt32 nChief;
        int nAngle, nRival, bSector;
    } cases[] = {
        {0.6f, 2, 350, 100, 0},   // the chief beam's sector (90 .. 150) holds the reflection only
        {0.8f, 2, 100, 100, 1},   // ambiguous: the sector decides
        {0.8f, 0, 350, 100, 1},   // ambiguous, and the sector holds the talker
        {0.8f, -1, 350, 100, 0},  // no chief beam: the highest peak stands
    };
    for (const auto& k : cases) {
        for (int t = 0; t < PlanarArrayDoaEst::kHistLen; ++t) {
            // Interleaves the two directions hop by hop, so any window holds both in nearly equal
            // number and the confidence decides which peak is higher.
            doa.nAzHist[t] = t % 2 ? -10 : 100;
            doa.fConfHist[t] = t % 2 ? 1.0f : k.fRivalConf;
        }
        // A wake-up length of 30 is just too short, so the window becomes 55 and 5 before the
        // search. The peak heights below depend on that replacement.
        TCAEInforDOA r{30, 5, k.nChief};
        TCAEWakeDirection d{};
        ASSERT_EQ(CAEGetWakeUpDirection(e.get(), &r, &d), 0);
        EXPECT_EQ(r.Len_WakeUP, 55);
        EXPECT_EQ(r.Len_KickOff, 5);
        EXPECT_EQ(d.nAngle, k.nAngle) << k.fRivalConf << " " << k.nChief;
        // The highest peak is reported unchanged even when the sector picks the rival, as in the
        // second row, where nAngle is 100.
        EXPECT_EQ(d.nPeak, 350);
        EXPECT_EQ(d.nRival, k.nRival);
        EXPECT_EQ(d.bSector, k.bSector) << k.fRivalConf << " " << k.nChief;
        // Window 49 .. 103: 28 hops at -10 (odd entries) and 27 at 100, each smoothed by the
        // window's centre tap 1.
        EXPECT_FLOAT_EQ(d.fPeak, 28.0f);
        // The rival reaches 16.2 at a confidence of 0.6 and 21.6 at 0.8, against 28 for the
        // talker.
        EXPECT_NEAR(d.fRival, 27.0f * k.fRivalConf, 1e-4f);
    }
}

}  // namespace
