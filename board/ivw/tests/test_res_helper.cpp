// The rebuild of enrolled resources over a scripted engine manager and instance.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "ivw_cfg.h"
#include "ivw_res_helper.h"

namespace {

// One recorded wIvwWrite call. Offsets are kept instead of pointers so that a test can check that
// the pieces are contiguous.
struct Write {
    size_t offset;  // from the audio's start
    int bytes;
    int flag;
};

// Records every call; answers with scripted codes and results.
class ScriptInst : public IvwInstBase {
public:
    int wIvwSetParameter(const char* p, const char* v) override {
        params.push_back(std::string(p) + "=" + v);
        return set_rc;
    }
    int wIvwGetParameter(const char*, char*, int) override { return 0; }
    int wIvwGetResult(const char* type, char* out, int room, int& len) override {
        types.push_back(type);
        // Once the script runs out, the call succeeds but leaves out and len untouched. This is
        // how a test plays an engine that has nothing to report.
        if (next >= results.size()) return 0;
        const std::string& r = results[next++];
        // The room has to include the terminator. The result counts as consumed even when it is
        // refused, because next has already moved on.
        if (static_cast<int>(r.size()) + 1 > room) return 10009;
        memcpy(out, r.c_str(), r.size() + 1);
        len = static_cast<int>(r.size());
        return 0;
    }
    int wIvwRegisterCallBacks(const char*, PIVWCallBack, void*) override { return 0; }
    int wIvwUnRegisterCallBacks(const char*) override { return 0; }
    // Clearing audio_base makes the first write after each start the new zero for offsets, so
    // every session is measured from its own audio.
    int wIvwStart(const IVW_RES_SET* list, int n) override {
        ++starts;
        keys.assign(list, list + n);
        audio_base = nullptr;
        return 0;
    }
    int wIvwStop() override {
        ++stops;
        return 0;
    }
    int wIvwWrite(const char* s, int n, int flag) override {
        if (audio_base == nullptr) audio_base = s;
        writes.push_back({static_cast<size_t>(s - audio_base), n, flag});
        // The last element is the running total of the open session. A write with flag 1 closes it
        // and opens a new zero, so after n finished sessions the vector holds n + 1 elements.
        written_bytes.back() += n;
        if (flag == 1) written_bytes.push_back(0);
        // The current write is already in the list, so size 2 means this is the second write. The
        // count runs over all sessions, not per start.
        return writes.size() == 2 ? write_rc_second : 0;
    }
    std::vector<std::string> params, types, results;
    std::vector<IVW_RES_SET> keys;
    std::vector<Write> writes;
    std::vector<int> written_bytes{0};
    const char* audio_base = nullptr;
    size_t next = 0;
    int set_rc = 0, write_rc_second = 0, starts = 0, stops = 0;
};

class ScriptMgr : public IvwInterface {
public:
    // Hands out the address of a member even when create_rc reports a failure. The manager keeps
    // ownership, which is why wIvwDestroy only counts.
    int wIvwCreate(PIvwInstBase* out) override {
        ++creates;
        *out = &inst;
        return create_rc;
    }
    int wIvwDestroy(PIvwInstBase) override {
        ++destroys;
        return 0;
    }
    int wIvwSetParam(const char*, const char*) override { return 0; }
    int wIvwGetParam(const char*, char*, int) override { return 0; }
    int wIvwResourceAdd(const IVW_RES_SET&, const void*, IVW_RES_LOCATION, unsigned int, const IVW_RES_SET*,
                        unsigned int, unsigned int) override {
        return 0;
    }
    int wIvwResourceUpdate(const IVW_RES_SET&, const void*, unsigned int, const IVW_RES_SET*, unsigned int) override {
        return 0;
    }
    int wIvwResourceSave(const IVW_RES_SET&, char*, unsigned int, unsigned int&) override { return 0; }
    int wIvwResourceDelete(const IVW_RES_SET&) override { return 0; }
    int wIvwResourceSetParameter(const IVW_RES_SET&, const char*, const char*) override { return 0; }
    int wIvwResourceGetParameter(const IVW_RES_SET&, const char*, char*, int) override { return 0; }
    ScriptInst inst;
    int create_rc = 0, creates = 0, destroys = 0;
};

// The zero fill together with the copy limit of one less than the field keeps szType terminated,
// even for a type name that is too long.
IVW_RES_SET key(int id, const char* type) {
    IVW_RES_SET k;
    memset(&k, 0, sizeof(k));
    k.nResID = id;
    strncpy(k.szType, type, sizeof(k.szType) - 1);
    return k;
}

// The simulation switch lives in a process-wide singleton, so it is saved and restored around each
// test; otherwise one test's setting would leak into the next.
class ResHelper : public ::testing::Test {
protected:
    void SetUp() override { saved = CFG_IVW::get_inst().wivw_param_bUseRegisSimulation; }
    void TearDown() override { CFG_IVW::get_inst().wivw_param_bUseRegisSimulation = saved; }
    // Runs one extraction with a filler and an MLP key as dependencies. The content is copied into
    // out only on success, while start keeps the raw pointer so that a test can compare it with
    // the helper's cursor.
    int extract(const char* type, const std::vector<char>& audio, std::string& out) {
        IVW_RES_SET deps[] = {key(2, "IVW_FILLER"), key(3, "IVW_MLP")};
        char* p = nullptr;
        int n = -1;
        int r = helper.extract(&mgr, key(1, type), audio.data(), static_cast<unsigned>(audio.size()), &p, n, deps, 2);
        if (r == 0) out.assign(p, n);
        start = p;
        return r;
    }
    bool saved = false;
    char* start = nullptr;
    ScriptMgr mgr;
    IVW::IvwResHelperMgr helper;
};

TEST_F(ResHelper, SpeechRunsTheAudioInTenMillisecondPieces) {
    // Ten milliseconds of 16-bit audio at 16 kHz is 160 samples or 320 bytes. The 1000 bytes split
    // into three full pieces and one of 40, followed by an empty write whose flag 1 ends the
    // audio.
    std::vector<char> audio(1000, 1);
    mgr.inst.results = {"state text"};
    std::string out;
    ASSERT_EQ(extract("IVW_SPEECH", audio, out), 0);
    EXPECT_EQ(out, "state text");
    EXPECT_EQ(mgr.inst.params, (std::vector<std::string>{"wdec_param_bFillerDec=true", "wivw_param_sid=register_wav"}));
    EXPECT_EQ(mgr.inst.types, std::vector<std::string>{"rlt_dec_state"});
    ASSERT_EQ(mgr.inst.writes.size(), 5u);
    int sizes[] = {320, 320, 320, 40, 0};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(mgr.inst.writes[i].bytes, sizes[i]);
        // The offsets expected are 0, 320, 640, 960 and, for the closing empty write, 960 + 40 =
        // 1000, just past the audio.
        EXPECT_EQ(mgr.inst.writes[i].offset, 320u * std::min(i, 3) + (i == 4 ? 40 : 0));
        EXPECT_EQ(mgr.inst.writes[i].flag, i == 4 ? 1 : 0);
    }
    // The resource's own key comes first, with the dependencies after it in the order given.
    ASSERT_EQ(mgr.inst.keys.size(), 3u);
    EXPECT_STREQ(mgr.inst.keys[0].szType, "IVW_SPEECH");
    EXPECT_STREQ(mgr.inst.keys[2].szType, "IVW_MLP");
    EXPECT_EQ(mgr.inst.stops, 1);
    EXPECT_EQ(mgr.destroys, 1);
    EXPECT_EQ(helper.pCursor, start) << "the cursor is back at the start of the content";
}

TEST_F(ResHelper, FailuresAndTheirCodes) {
    // 700 bytes make pieces of 320, 320 and 60 plus the closing empty write, hence the four writes
    // expected below.
    std::vector<char> audio(700, 0);
    std::string out;
    mgr.inst.write_rc_second = 10007;
    // A result is on offer, so the code returned can only come from the failed write and not from
    // a missing result.
    mgr.inst.results = {"x"};
    EXPECT_EQ(extract("IVW_SPEECH", audio, out), 10007);
    EXPECT_EQ(mgr.inst.writes.size(), 4u) << "every piece is written whatever the earlier results";
    EXPECT_EQ(mgr.inst.stops, 1);
    EXPECT_EQ(mgr.destroys, 1);

    ScriptMgr m2;
    IVW::IvwResHelperMgr h2;
    char* p = nullptr;
    int n = 0;
    // Here no result is scripted: every engine call succeeds, yet the extraction has to fail, and
    // still stop and destroy the instance.
    EXPECT_EQ(h2.extract(&m2, key(1, "IVW_SPEECH"), audio.data(), 700, &p, n, nullptr, 0), WIVW_ERROR_NO_RESULT);
    EXPECT_EQ(m2.inst.stops, 1);
    EXPECT_EQ(m2.destroys, 1);
    // The four calls from here each spoil one argument: the type, the manager, the audio pointer
    // and the audio length.
    EXPECT_EQ(h2.extract(&m2, key(1, "IVW_KEYWORD"), audio.data(), 700, &p, n, nullptr, 0), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(h2.extract(nullptr, key(1, "IVW_SPEECH"), audio.data(), 700, &p, n, nullptr, 0), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(h2.extract(&m2, key(1, "IVW_SPEECH"), nullptr, 700, &p, n, nullptr, 0), WIVW_ERROR_INVALID_PARA);
    EXPECT_EQ(h2.extract(&m2, key(1, "IVW_SPEECH"), audio.data(), 0, &p, n, nullptr, 0), WIVW_ERROR_INVALID_PARA);
    // Set last because it stays in force for every later call on m2. The engine's own code is
    // passed through unchanged.
    m2.create_rc = 10008;
    EXPECT_EQ(h2.extract(&m2, key(1, "IVW_SPEECH"), audio.data(), 700, &p, n, nullptr, 0), 10008);
}

// A sine of f Hz at 16 kHz.
std::vector<char> sine(double f, int samples) {
    std::vector<char> out(2 * samples);
    for (int i = 0; i < samples; ++i) {
        // An amplitude of 8000 stays well within a short, so the cast only drops the fraction.
        short s = static_cast<short>(8000 * sin(2 * M_PI * f * i / 16000.0));
        memcpy(&out[2 * i], &s, 2);
    }
    return out;
}

// Estimates the pitch from sign changes. A sine changes sign twice per period, so about 880
// changes in 16000 samples give 440 Hz. Zero counts as positive, and n must not be 0.
double crossings_per_second(const short* s, unsigned n) {
    int c = 0;
    for (unsigned i = 1; i < n; ++i) c += (s[i - 1] < 0) != (s[i] < 0);
    return c * 16000.0 / n / 2;
}

TEST_F(ResHelper, RegistrationSimulationAddsASlowerAndAFasterCopy) {
    CFG_IVW::get_inst().wivw_param_bUseRegisSimulation = true;
    std::vector<char> audio = sine(440, 16000);
    // One result per pass; the joined text below shows that the passes run in the order original,
    // slower, faster.
    mgr.inst.results = {"same", "slow", "fast"};
    std::string out;
    ASSERT_EQ(extract("IVW_IVECTOR", audio, out), 0);
    EXPECT_EQ(out, "sameslowfast");
    // Three finished sessions plus the open zero that the double keeps at the end.
    ASSERT_EQ(mgr.inst.written_bytes.size(), 4u);
    EXPECT_EQ(mgr.inst.written_bytes[0], 32000);
    // Twice the length is about 64000 bytes and two thirds about 21400. The tolerance leaves room
    // for a converter that works in whole frames.
    EXPECT_NEAR(mgr.inst.written_bytes[1] / 32000.0, 2.0, 0.05);
    EXPECT_NEAR(mgr.inst.written_bytes[2] / 32000.0, 0.67, 0.05);
    EXPECT_EQ(mgr.inst.starts, 3);

    // Room for twice the 16000 input samples. The input length is passed in bytes, while the
    // output room is passed in samples.
    std::vector<short> slow(16000 * 2);
    unsigned count = 0;
    helper.convertAudio(audio.data(), 32000, slow.data(), static_cast<unsigned>(slow.size()), count, -50);
    // Leaves out 2000 samples at each end, where the edges could disturb the count. Plain
    // resampling to double length would halve the pitch to 220 Hz, far outside the tolerance of
    // 10.
    EXPECT_NEAR(crossings_per_second(slow.data() + 2000, count - 4000), 440, 10) << "pitch unchanged";

    CFG_IVW::get_inst().wivw_param_bUseRegisSimulation = false;
    // A fresh manager and helper, so that no results or content from the first part carry over.
    ScriptMgr m2;
    IVW::IvwResHelperMgr h2;
    // The second result must stay unread: with the switch off, only the original audio is run.
    m2.inst.results = {"one", "two"};
    char* p = nullptr;
    int n = 0;
    ASSERT_EQ(h2.extract(&m2, key(1, "IVW_IVECTOR"), audio.data(), 32000, &p, n, nullptr, 0), 0);
    EXPECT_EQ(std::string(p, n), "one");
}

}  // namespace
