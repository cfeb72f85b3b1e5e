// The static stage's framing, the chain by feature type, the normalisation builders, the delta
// and speaker stages, and the mends (type 8 with the running mean, band 39, PCEN 0/0).
#include <gtest/gtest.h>
#include <string.h>

#include <cmath>

#include <string>
#include <vector>

#include "fea_cmn.h"
#include "fea_delta.h"
#include "fea_front.h"
#include "fea_static_fb.h"
#include "fea_tables.h"
#include "fea_test_util.h"
#include "ivw_test_util.h"

namespace {

using namespace IVW;
typedef FeaStaticFB<StaticFeatureFB40, StaticFeatureNULL> Static40;
typedef FeaStaticFB<StaticFeatureFB24, StaticFeatureUrvoFB24> Static24U;

// Every frame the stage has released, copied (main values), releasing each.
std::vector<std::vector<int>> drain_main(StaticFeatureBase& st, int dim, int& taken) {
    std::vector<std::vector<int>> out;
    for (; taken < st.get_frame_num(); ++taken) {
        const int* v = st.get_static_ftr_at(taken);
        out.emplace_back(v, v + dim);
        st.pop_frame();
    }
    return out;
}

TEST(FeaFraming, FrameCountsBySampleCount) {
    CFG_FEA cfg = fea_test::settings(4);
    struct {
        int samples;
        int frames;
    } rows[] = {{0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {400 + 160 * 5, 6}, {400 + 160 * 5 - 1, 5}};
    std::vector<short> a = fea_test::audio(2000, 1);
    for (auto& r : rows) {
        Static40 st(&cfg);
        st.push_wav(a.data(), r.samples);
        EXPECT_EQ(st.get_frame_num(), r.frames) << r.samples;
    }
}

TEST(FeaFraming, AnyChunkingGivesTheSameFrames) {
    CFG_FEA cfg = fea_test::settings(4);
    std::vector<short> a = fea_test::audio(16000, 2);
    Static40 whole(&cfg);
    int t0 = 0;
    std::vector<std::vector<int>> ref;
    for (size_t at = 0; at < a.size(); at += 8000) {  // 8000 samples: 50 frames, within the ring
        whole.push_wav(a.data() + at, 8000);
        auto part = drain_main(whole, 40, t0);
        ref.insert(ref.end(), part.begin(), part.end());
    }
    ASSERT_EQ(ref.size(), 98u);
    for (int chunk : {1, 2, 159, 160, 161, 399, 400, 401, 1000}) {
        Static40 st(&cfg);
        int taken = 0;
        std::vector<std::vector<int>> got;
        for (size_t at = 0; at < a.size(); at += chunk) {
            const int n = static_cast<int>(std::min<size_t>(chunk, a.size() - at));
            st.push_wav(a.data() + at, n);
            auto part = drain_main(st, 40, taken);
            got.insert(got.end(), part.begin(), part.end());
        }
        EXPECT_EQ(got, ref) << "chunks of " << chunk;
    }
}

TEST(FeaFraming, ResetStartsFromNewSamplesOnly) {
    CFG_FEA cfg = fea_test::settings(4);
    std::vector<short> old = fea_test::audio(1000, 3), fresh = fea_test::audio(400, 4);
    Static40 st(&cfg);
    st.push_wav(old.data(), 1000);
    EXPECT_EQ(st.get_frame_num(), 4);
    st.reset();
    st.push_wav(fresh.data(), 399);
    EXPECT_EQ(st.get_frame_num(), 0);
    st.push_wav(fresh.data() + 399, 1);
    ASSERT_EQ(st.get_frame_num(), 1);
    Static40 clean(&cfg);
    clean.push_wav(fresh.data(), 400);
    EXPECT_EQ(0, memcmp(st.get_static_ftr_at(0), clean.get_static_ftr_at(0), 40 * sizeof(int)));
}

TEST(FeaFraming, GettersClampAndSecondRingReleases) {
    CFG_FEA cfg = fea_test::settings(2);
    Static24U st(&cfg);
    std::vector<short> a = fea_test::audio(400 + 160 * 3, 5);
    st.push_wav(a.data(), static_cast<int>(a.size()));
    ASSERT_EQ(st.get_frame_num(), 4);
    EXPECT_EQ(st.get_static_ftr_at(-3), st.get_static_ftr_at(0));
    EXPECT_EQ(st.get_static_ftr_at(99), st.get_static_ftr_at(3));
    st.pop_frame();
    EXPECT_EQ(st.get_static_ftr_at(0), st.get_static_ftr_at(1));  // below the oldest held
    EXPECT_NE(st.get_static_LPCC_at(0), nullptr);
    for (int i = 0; i < 6; ++i) st.pop_plp_frame();  // the last two find nothing and do nothing
    EXPECT_EQ(st.get_static_LPCC_at(0), nullptr);
}

TEST(FeaFraming, AFullRingLosesTheExcessAndItsRecordsComeBack) {
    CFG_FEA cfg = fea_test::settings(4);
    Static40 st(&cfg);
    std::vector<short> a = fea_test::audio(20880 + 160 * 200, 6);
    st.push_wav(a.data(), 20880);
    EXPECT_EQ(st.get_frame_num(), 128);
    int taken = 0;
    drain_main(st, 40, taken);
    // 200 more frames without reading: the ring fills again at 128 and the rest are lost.
    for (int k = 0; k < 200; ++k) st.push_wav(a.data() + 20880 + 160 * k, 160);
    EXPECT_EQ(st.get_frame_num(), 256);
}

// Runs a chain over audio in 320-byte writes, reading after each write; the flush at the end.
struct ChainRun {
    int front = 0;          // front-feature frames read
    int speaker = 0;        // speaker frames read
    std::vector<int> last;  // the last front frame
};

ChainRun run_chain(FeaFront& chain, const std::vector<short>& a, int slot) {
    ChainRun r;
    std::vector<int> out(11 * 75, 0);
    float* sp = nullptr;
    auto drain = [&](int flush) {
        while (chain.read_front_fea(out.data(), flush)) ++r.front;
        while (chain.read_urvo_fb(&sp)) {
            EXPECT_NE(sp, nullptr);
            ++r.speaker;
        }
    };
    const char* bytes = reinterpret_cast<const char*>(a.data());
    for (size_t at = 0; at < a.size() * 2; at += 320) {
        chain.push_wav_build_fea(bytes + at, static_cast<int>(std::min<size_t>(320, a.size() * 2 - at)), 0);
        drain(0);
    }
    chain.push_wav_build_fea(nullptr, 0, 1);
    drain(1);
    r.last.assign(out.begin(), out.begin() + slot);
    return r;
}

TEST(FeaChain, ByFeatureType) {
    // 30 frames of audio.
    std::vector<short> a = fea_test::audio(400 + 160 * 29, 8);
    struct {
        int type;
        int front;    // frames served (windows for the delta builder)
        int speaker;  // speaker frames
    } rows[] = {{1, 30, 0}, {2, 30, 30}, {4, 30, 0}, {5, 30, 30}, {7, 0, 30}, {8, 30, 0}};
    for (auto& r : rows) {
        CFG_FEA cfg = fea_test::settings(r.type);
        FeaFront chain(&cfg);
        ASSERT_TRUE(chain.ready()) << r.type;
        chain.start();
        ChainRun run = run_chain(chain, a, 40);
        EXPECT_EQ(run.front, r.front) << "type " << r.type;
        EXPECT_EQ(run.speaker, r.speaker) << "type " << r.type;
        // Started again: frame numbers from 0, same output.
        chain.start();
        ChainRun again = run_chain(chain, a, 40);
        EXPECT_EQ(again.front, r.front);
        EXPECT_EQ(again.last, run.last) << "type " << r.type;
    }
}

class FeaChainLog : public ivw_test::LogTest {};

TEST_F(FeaChainLog, TypesWithoutAChain) {
    open_log(0);
    for (int type : {0, 3, 6, 9, -2}) {
        CFG_FEA cfg = fea_test::settings(type);
        FeaFront chain(&cfg);
        EXPECT_FALSE(chain.ready());
        chain.start();
        std::vector<short> a = fea_test::audio(4000, 1);
        ChainRun run = run_chain(chain, a, 1);
        EXPECT_EQ(run.front + run.speaker, 0);
        chain.stop();
        chain.reset();
    }
    std::vector<std::string> lines = logged_lines();
    std::vector<std::string> errors;
    for (const std::string& l : lines)
        if (l.find("Invalid") != std::string::npos) errors.push_back(l.substr(l.find("] ") + 2));
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[0].find("FeaFront | Invalid pcfg_fea->get_wfea_param_feaType(): 0"), std::string::npos)
        << errors[0];
    EXPECT_NE(errors[1].find("FeaFront | Invalid pcfg_fea->get_wfea_param_feaType(): 9"), std::string::npos);
    EXPECT_NE(errors[2].find("FeaFront | Invalid pcfg_fea->get_wfea_param_feaType(): -2"), std::string::npos);
}

TEST_F(FeaChainLog, Type8WithRunningMeanIsRefusedNotFatal) {
    open_log(2);
    CFG_FEA cfg = fea_test::settings(8);
    cfg.wfea_param_isNoCMN = false;
    cfg.wfea_param_isCMNRecursion = true;
    FeaFront chain(&cfg);  // used to end the process here
    EXPECT_FALSE(chain.ready());
    chain.start();
    ChainRun run = run_chain(chain, fea_test::audio(4000, 2), 1);
    EXPECT_EQ(run.front, 0);
    std::vector<std::string> lines = logged_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::string(prefix_) + "reset | Invalid input  FILTER_BANK_DIM = 64");
    EXPECT_EQ(lines[1], std::string(prefix_) + "FeaFront | mean normalisation refused, feaType = 8");
    // The 24- and 40-band running means are built.
    for (int type : {1, 4}) {
        CFG_FEA c = fea_test::settings(type);
        c.wfea_param_isNoCMN = false;
        FeaFront ok(&c);
        EXPECT_TRUE(ok.ready()) << type;
    }
}

TEST(FeaChain, OddByteCountDropsTheLastByte) {
    // Writes of 5 bytes are 2 samples each; the fifth byte is not carried over.
    std::vector<short> a = fea_test::audio(1200, 9);
    std::vector<char> bytes;
    std::vector<short> kept;
    for (size_t i = 0; i + 1 < a.size(); i += 2) {
        const char* p = reinterpret_cast<const char*>(&a[i]);
        bytes.insert(bytes.end(), p, p + 4);
        bytes.push_back(static_cast<char>(0x7F));
        kept.push_back(a[i]);
        kept.push_back(a[i + 1]);
    }
    CFG_FEA cfg = fea_test::settings(4);
    FeaFront odd(&cfg), even(&cfg);
    odd.start();
    even.start();
    std::vector<int> x(40), y(40);
    int nx = 0, ny = 0;
    for (size_t at = 0; at < bytes.size(); at += 5) {
        odd.push_wav_build_fea(bytes.data() + at, 5, 0);
        while (odd.read_front_fea(x.data(), 0)) ++nx;
    }
    even.push_wav_build_fea(reinterpret_cast<const char*>(kept.data()), static_cast<int>(kept.size() * 2), 0);
    while (even.read_front_fea(y.data(), 0)) ++ny;
    EXPECT_EQ(nx, ny);
    EXPECT_EQ(x, y);
    EXPECT_GT(nx, 0);
}

// A static stage of scripted 24-value frames: value i of frame k is f(k, i). Released frames are
// counted; every frame is released at once (as the pass-through normalisation does).
class ScriptedStatic : public StaticFeatureBase {
public:
    explicit ScriptedStatic(int (*f)(int, int)) : f_(f) {}
    void add(int n) {
        for (int k = 0; k < n; ++k) {
            frames_.emplace_back(24);
            for (int i = 0; i < 24; ++i) frames_.back()[i] = f_(static_cast<int>(frames_.size()) - 1, i);
        }
    }
    void push_wav(const short*, int) override {}
    int* get_static_ftr_at(int k) const override { return at(k); }
    int* get_static_LPCC_at(int) const override { return nullptr; }
    int* get_cmn_ftr_at(int k) const override { return at(k); }
    void flush() override {}
    void reset() override {}
    void pop_frame() override { ++popped; }
    void pop_plp_frame() override {}
    int get_frame_num() const override { return static_cast<int>(frames_.size()); }
    int popped = 0;

private:
    int* at(int k) const {
        if (k < popped) k = popped;
        if (k >= get_frame_num()) k = get_frame_num() - 1;
        return const_cast<int*>(frames_[k].data());
    }
    int (*f_)(int, int);
    std::vector<std::vector<int>> frames_;
};

TEST(FeaDelta, RegressionRoundsDown) {
    EXPECT_EQ(fea_regression_delta(0, 0, 10, 0), 1);   // sum 10
    EXPECT_EQ(fea_regression_delta(0, 10, 0, 0), -2);  // sum -10
    EXPECT_EQ(fea_regression_delta(0, 0, 0, 5), 1);    // 2 * 5
    EXPECT_EQ(fea_regression_delta(0, 0, 0, 0), 0);
}

TEST(FeaDelta, WindowsAndTheirTiming) {
    CFG_FEA cfg = fea_test::settings(1);
    ScriptedStatic src([](int k, int i) { return k * 1000 + i; });
    FeaDeltaNNBuilderFB d(&cfg);
    std::vector<int> out(11 * 72);
    // Window c needs c + 10 released frames.
    src.add(9);
    d.build_fea(&src, 0);
    EXPECT_EQ(d.read_front_fea(out.data(), 0), 0);
    src.add(1);
    d.build_fea(&src, 0);
    ASSERT_EQ(d.read_front_fea(out.data(), 0), 1);
    const int first[11] = {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5};
    for (int j = 0; j < 11; ++j) EXPECT_EQ(out[j * 72], first[j] * 1000) << j;
    EXPECT_EQ(d.read_front_fea(out.data(), 0), 0);
    for (int c = 1; c < 5; ++c) {
        src.add(1);
        d.build_fea(&src, 0);
        ASSERT_EQ(d.read_front_fea(out.data(), 0), 1) << c;
        EXPECT_EQ(d.read_front_fea(out.data(), 0), 0) << c;
    }
    // The fifth window (cursor 4): record 0 twice, then 1 to 9.
    const int fifth[11] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int j = 0; j < 11; ++j) EXPECT_EQ(out[j * 72], fifth[j] * 1000) << j;
    // A linear ramp of 1000 per frame: first deltas 1000 inside, second deltas 0 inside.
    EXPECT_EQ(out[5 * 72 + 24], 1000 * 3277 * 10 >> 15);
    EXPECT_EQ(out[5 * 72 + 48], 0);
    // The flush serves the rest and then releases every record.
    d.build_fea(&src, 1);
    int n = 5;
    while (d.read_front_fea(out.data(), 1)) ++n;
    EXPECT_EQ(n, 14);
    EXPECT_EQ(src.popped, 14);
}

TEST(FeaDelta, ConstantInputGivesZeroDeltas) {
    CFG_FEA cfg = fea_test::settings(1);
    ScriptedStatic src([](int, int i) { return 250000 - 37 * i; });
    FeaDeltaNNBuilderFB d(&cfg);
    std::vector<int> out(11 * 72);
    src.add(30);
    d.build_fea(&src, 1);
    int n = 0;
    while (d.read_front_fea(out.data(), 1)) {
        ++n;
        for (int j = 0; j < 11; ++j)
            for (int i = 0; i < 24; ++i) {
                ASSERT_EQ(out[j * 72 + 24 + i], 0);
                ASSERT_EQ(out[j * 72 + 48 + i], 0);
            }
    }
    EXPECT_EQ(n, 30);
}

TEST(FeaDelta, PitchSlotsKeepTheirTail) {
    CFG_FEA cfg = fea_test::settings(1);
    cfg.wfea_param_isPitch = true;
    ScriptedStatic src([](int k, int i) { return k + i; });
    FeaDeltaNNBuilderFB d(&cfg);
    std::vector<int> out(11 * 75, -7);
    src.add(12);
    d.build_fea(&src, 0);
    ASSERT_EQ(d.read_front_fea(out.data(), 0), 1);
    for (int j = 0; j < 11; ++j) {
        EXPECT_EQ(out[j * 75 + 72], -7);
        EXPECT_EQ(out[j * 75 + 74], -7);
    }
    EXPECT_EQ(out[10 * 75], 5);  // frame 5, band 0
}

TEST(FeaDelta, CopyStageHoldsFourFrames) {
    CFG_FEA cfg = fea_test::settings(4);
    Static40 st(&cfg);
    FeaDeltaNULL<StaticFeatureFB40> d(&cfg);
    std::vector<short> a = fea_test::audio(400 + 160 * 20, 10);
    std::vector<int> out(40);
    int served = 0;
    for (int k = 0; k < 21; ++k) {
        st.push_wav(a.data() + (k == 0 ? 0 : 400 + 160 * (k - 1)), k == 0 ? 400 : 160);
        d.build_fea(&st, 0);
        while (d.read_front_fea(out.data(), 0)) ++served;
        // Frames 0 .. k exist: frame j is served once frame j + 4 has been copied.
        EXPECT_EQ(served, std::max(0, k + 1 - 4)) << k;
    }
    d.build_fea(&st, 1);
    while (d.read_front_fea(out.data(), 1)) ++served;
    EXPECT_EQ(served, 21);
}

TEST(FeaSpeaker, NewestSixtyFourFramesOldestFirst) {
    CFG_FEA cfg = fea_test::settings(2);
    Static24U st(&cfg);
    UrvoFb u;
    float* f = nullptr;
    EXPECT_EQ(u.read_urvo_fb(&f), 0);
    EXPECT_EQ(f, nullptr);
    // 100 frames written, none read.
    for (int k = 0; k < 100; ++k) {
        std::vector<short> a = fea_test::audio(k == 0 ? 400 : 160, 100 + k, 500.0 + 30 * k);
        st.push_wav(a.data(), static_cast<int>(a.size()));
        u.build_urvo_fb(&st, 0);
    }
    int k = 36, n = 0;
    while (u.read_urvo_fb(&f)) {
        ASSERT_NE(f, nullptr);
        ++n;
        ++k;
    }
    EXPECT_EQ(n, 64);
    EXPECT_EQ(k, 100);
    EXPECT_EQ(u.read_urvo_fb(&f), 0);
    EXPECT_EQ(f, nullptr);
}

TEST(FeaSpeaker, ValuesAreTheBankOverOneThousandTwentyFour) {
    // Equal samples: every speaker band is 8, which reads 0.0078125.
    CFG_FEA cfg = fea_test::settings(7);
    FeaFront chain(&cfg);
    chain.start();
    std::vector<short> a(400 + 160 * 2, 321);
    chain.push_wav_build_fea(reinterpret_cast<const char*>(a.data()), static_cast<int>(a.size() * 2), 0);
    float* f = nullptr;
    int n = 0;
    while (chain.read_urvo_fb(&f)) {
        ++n;
        for (int j = 0; j < 24; ++j) EXPECT_EQ(f[j], 0.0078125f);
    }
    EXPECT_EQ(n, 3);
    std::vector<int> out(64);
    EXPECT_EQ(chain.read_front_fea(out.data(), 0), 0);
}

TEST(FeaSpeaker, FrameOrderMatchesTheStage) {
    // Frames 36..99 come out in order: each equals the stage's own record of that frame / 1024.
    CFG_FEA cfg = fea_test::settings(2);
    Static24U st(&cfg);
    UrvoFb u;
    std::vector<short> a = fea_test::audio(400 + 160 * 99, 21);
    for (size_t at = 0; at < a.size(); at += 160) {
        const int n = static_cast<int>(std::min<size_t>(160, a.size() - at));
        st.push_wav(a.data() + at, n);
        u.build_urvo_fb(&st, 0);
    }
    // The expected frames from a stage of their own, released as they come.
    std::vector<std::vector<int>> ref;
    Static24U check(&cfg);
    int released = 0;
    for (size_t at = 0; at < a.size(); at += 160) {
        const int n = static_cast<int>(std::min<size_t>(160, a.size() - at));
        check.push_wav(a.data() + at, n);
        for (; released < check.get_frame_num(); ++released) {
            const int* v = check.get_static_LPCC_at(released);
            ref.emplace_back(v, v + 24);
            check.pop_plp_frame();
        }
    }
    ASSERT_EQ(ref.size(), 100u);
    float* f = nullptr;
    for (int k = 36; k < 100; ++k) {
        ASSERT_EQ(u.read_urvo_fb(&f), 1);
        for (int j = 0; j < 24; ++j) ASSERT_EQ(f[j], ref[k][j] / 1024.0f) << k << " " << j;
    }
}

TEST(FeaNormalisation, PassThroughReleasesEveryFrameAtOnce) {
    FixSizeVec<StaticFeatureFB40*> ring(128);
    FeaCmnBuilderNULL<StaticFeatureFB40> b;
    StaticFeatureFB40 rec[3];
    EXPECT_EQ(b.doFilterBankCMN(&ring, 0), 0);
    for (int k = 0; k < 3; ++k) {
        ring.push_back(&rec[k]);
        EXPECT_EQ(b.doFilterBankCMN(&ring, 0), 1);
        EXPECT_EQ(b.getCMNFrameNum(), k + 1);
    }
    EXPECT_EQ(b.doFilterBankCMN(&ring, 1), 0);
}

TEST(FeaNormalisation, GlobalPriorWeight) {
    FeaCmnBuilderGlobal<StaticFeatureFB24> g;
    const int rows[][2] = {{1, 152}, {50, 115}, {100, 76}, {150, 38}, {198, 1}, {199, 0}, {200, 0}, {500, 0}};
    for (auto& r : rows) EXPECT_EQ(g.prior_weight(r[0]), r[1]) << r[0];
}

template <typename T>
void check_single_frame_flush(const int* prior) {
    enum { B = FeaRecord<T>::kDim };
    FixSizeVec<T*> ring(128);
    FeaCmnBuilderGlobal<T> g;
    T rec;
    for (int j = 0; j < B; ++j) rec.value[j] = 200000 + 1000 * j;
    ring.push_back(&rec);
    EXPECT_EQ(g.doFilterBankCMN(&ring, 0), 0);  // held back
    EXPECT_EQ(g.doFilterBankCMN(&ring, 1), 1);
    for (int j = 0; j < B; ++j) {
        const int x = 200000 + 1000 * j;
        EXPECT_EQ(rec.value[j], x - ((152 * prior[j] + 104 * x) >> 8)) << B << " band " << j;
    }
    // A second flush changes nothing.
    StaticFeatureFB64 before;
    memcpy(before.value, rec.value, sizeof(int) * B);
    EXPECT_EQ(g.doFilterBankCMN(&ring, 1), 1);
    EXPECT_EQ(0, memcmp(before.value, rec.value, sizeof(int) * B));
}

TEST(FeaNormalisation, GlobalFlushOfOneFrameUsesEveryBandsPrior) {
    check_single_frame_flush<StaticFeatureFB24>(MFCC_MEAN_DEV24);
    check_single_frame_flush<StaticFeatureFB40>(MFCC_MEAN_DEV40);  // band 39 from our prior
    check_single_frame_flush<StaticFeatureFB64>(MFCC_MEAN_DEV64);
}

TEST(FeaNormalisation, GlobalReleasesBeforeTheFlushOnLongStreams) {
    // A stream longer than the static ring goes through: frames are released once 100 are in.
    CFG_FEA cfg = fea_test::settings(4);
    cfg.wfea_param_isNoCMN = false;
    cfg.wfea_param_isCMNRecursion = false;
    FeaFront chain(&cfg);
    chain.start();
    ChainRun run = run_chain(chain, fea_test::audio(400 + 160 * 499, 30), 40);
    EXPECT_EQ(run.front, 500);
}

TEST(FeaNormalisation, RunningMeanFollowsALevel) {
    // After many frames of one level the normalised values approach 0.
    FixSizeVec<StaticFeatureFB24*> ring(128);
    FeaCmnBuilderRecursion<StaticFeatureFB24> r;
    StaticFeatureFB24 rec[128];
    int released = 0;
    for (int k = 0; k < 128; ++k) {
        for (int j = 0; j < 24; ++j) rec[k].value[j] = 100000;
        ring.push_back(&rec[k]);
        released += r.doFilterBankCMN(&ring, 0);
    }
    EXPECT_EQ(released, 128);
    EXPECT_EQ(r.getCMNFrameNum(), 128);
    for (int j = 0; j < 24; ++j) {
        EXPECT_LT(rec[0].value[j], 0);  // the prior is above the level at first
        EXPECT_LT(std::abs(rec[127].value[j]), std::abs(rec[0].value[j]) / 4);
    }
}

// The running mean against its closed form: it starts at the prior, and under a level x it closes
// the gap by the factor alpha a frame, mean_n = x + (prior - x) alpha^n, whatever came before (a
// memory of 1 / (1 - alpha) frames, not of everything since the start). The engine truncates the
// mean to an integer at every frame, which leaves it at most 1 / (1 - alpha) units (about 67 of
// the Q14 log scale) below the closed form.
template <typename T>
void check_running_mean_against_closed_form(const int* prior) {
    enum { B = FeaRecord<T>::kDim };
    const double alpha = static_cast<double>(0.985f);
    const double slack = 1.0 / (1.0 - alpha) + 1.0;
    const int kFrames = 600;
    FixSizeVec<T*> ring(kFrames + 1);
    std::vector<T> rec(kFrames);
    FeaCmnBuilderRecursion<T> r;
    // A level for 300 frames, then a level 5 nepers (81920 in Q14) lower: the second level's gap
    // to the mean closes as the first one's did.
    auto level = [](int k, int j) { return (k < 300 ? 250000 : 168080) + 300 * j; };
    // The closed form for piecewise constant levels: frame k (0-based) is the (k + 1)-th step.
    auto mean = [&](int k, int j) {
        const double x1 = level(0, j), x2 = level(300, j);
        const double m299 = x1 + (prior[j] - x1) * std::pow(alpha, 300);
        return k < 300 ? x1 + (prior[j] - x1) * std::pow(alpha, k + 1) : x2 + (m299 - x2) * std::pow(alpha, k - 299);
    };
    for (int k = 0; k < kFrames; ++k) {
        for (int j = 0; j < B; ++j) rec[k].value[j] = level(k, j);
        ring.push_back(&rec[k]);
        ASSERT_EQ(r.doFilterBankCMN(&ring, 0), 1) << k;  // each frame is released at once
        for (int j = 0; j < B; ++j) {
            const double got = level(k, j) - rec[k].value[j];  // the mean the frame lost
            ASSERT_LE(got, mean(k, j) + 1.0) << B << " frame " << k << " band " << j;
            ASSERT_GE(got, mean(k, j) - slack) << B << " frame " << k << " band " << j;
        }
    }
    EXPECT_EQ(r.getCMNFrameNum(), kFrames);
    // Half the step is left 46 frames (ln 2 / -ln alpha = 45.9) into the second level.
    for (int j = 0; j < B; ++j) {
        const double left = static_cast<double>(level(345, j) - rec[345].value[j] - level(300, j)) / (level(0, j) - level(300, j));
        EXPECT_NEAR(left, 0.5, 0.01) << B << " band " << j;
    }
    // A reset starts again from the prior: the first frame loses alpha prior + (1 - alpha) x.
    r.reset();
    ring.clear();
    T one;
    for (int j = 0; j < B; ++j) one.value[j] = 100000;
    ring.push_back(&one);
    ASSERT_EQ(r.doFilterBankCMN(&ring, 0), 1);
    for (int j = 0; j < B; ++j) {
        const double first = alpha * prior[j] + (1.0 - alpha) * 100000.0;
        EXPECT_NEAR(100000 - one.value[j], first, 1.0) << B << " band " << j;
    }
    // Switched off, frames pass unchanged.
    r.disableCMN();
    T off;
    for (int j = 0; j < B; ++j) off.value[j] = 12345 + j;
    ring.push_back(&off);
    ASSERT_EQ(r.doFilterBankCMN(&ring, 0), 1);
    for (int j = 0; j < B; ++j) EXPECT_EQ(off.value[j], 12345 + j);
}

TEST(FeaNormalisation, RunningMeanStartsAtThePriorAndForgetsWithItsTimeConstant) {
    check_running_mean_against_closed_form<StaticFeatureFB24>(MFCC_MEAN_DEV24);
    check_running_mean_against_closed_form<StaticFeatureFB40>(MFCC_MEAN_DEV40);
}

}  // namespace
