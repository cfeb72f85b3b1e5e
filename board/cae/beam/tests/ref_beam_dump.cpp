// Runs the beamforming stages on seeded random input and writes their inputs, outputs and
// states as raw float32 files for the numpy reference (ref_beam_check.py).
//   ref_beam_dump <directory>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ArrayGeometryTables.h"
#include "CGMM.h"
#include "GSC.h"
#include "MultiGSC.h"
#include "filterbank.h"
#include "ivPostFilter.h"

namespace {

// 257 is 512 / 2 + 1, the number of bins of a 512-point real transform, so it has to change
// together with the 512 passed to the stages below.
constexpr int kBins = 257;
constexpr int kRefs = 5;

// Keeps one open file per name, so repeated Put calls append records to the same file. The files
// carry no header: record k of every name written once per hop belongs to hop k, and the reader
// has to know each record's length. The object owns its FILE handles and closes them on
// destruction, which is why the run functions take it by reference.
class Dump {
public:
    explicit Dump(std::string dir) : dir_(std::move(dir)) {}
    ~Dump() {
        for (auto &f : files_) std::fclose(f.second);
    }
    template <typename T>
    void Put(const std::string &name, const T *data, size_t n) {
        // Converts element by element, so integer arrays such as indices also end up as float32 on
        // disk.
        std::vector<float> v(data, data + n);
        // operator[] inserts a null pointer for a new name, and the reference lets the handle
        // opened on the next line be stored in the map itself.
        FILE *&f = files_[name];
        if (!f) f = std::fopen((dir_ + "/" + name + ".f32").c_str(), "wb");
        if (!f || std::fwrite(v.data(), sizeof(float), n, f) != n) ok_ = false;
    }
    template <typename T>
    void Put(const std::string &name, const std::vector<T> &v) {
        Put(name, v.data(), v.size());
    }
    bool ok() const { return ok_; }

private:
    std::string dir_;
    std::map<std::string, FILE *> files_;
    // Once false it stays false, so a single check at the end of main covers every Put.
    bool ok_ = true;
};

// The distribution is built anew on each call, so no value it may hold back reaches the next
// array. The scale is the standard deviation of each real or imaginary part.
void Gauss(std::mt19937 &rng, std::vector<float> &v, float scale) {
    std::normal_distribution<float> n(0.0f, scale);
    for (float &x : v) x = n(rng);
}

// Microphone spectra: a plane wave from a random class direction plus noise, at a level
// where the distances are of order one.
void CgmmRun(Dump &d) {
    CGMM cgmm;
    cgmm.Initialization(6, 512, 12, 6, 1, RinvR_mic6_35mm, RinvI_mic6_35mm, DetRinv_mic6_35mm);
    // A fixed seed makes runs repeatable, but every value depends on the order of the draws:
    // adding or moving one changes all the data after it.
    std::mt19937 rng(21);
    std::vector<float> re(6 * kBins), im(6 * kBins), flags(kBins);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int hop = 0; hop < 8; ++hop) {
        Gauss(rng, re, 3000.0f);
        Gauss(rng, im, 3000.0f);
        // The direction advances 30 degrees per hop, from 0 to 210 over the eight hops, so the
        // modulus does not wrap yet.
        const double az = 30.0 * (hop % 12) * 3.14159265358979 / 180.0;
        for (int k = 0; k < kBins; ++k) {
            // The wave has a deviation of 20000 per part against 3000 for the noise already in the
            // arrays, about 16.5 dB more power.
            std::normal_distribution<float> n(0.0f, 20000.0f);
            const float sr = n(rng), si = n(rng);
            // Angular frequency of bin k at 16 kHz. Bins lie 31.25 Hz apart, so k = 32 is 1000 Hz.
            const double w = 2.0 * 3.14159265358979 * k * 16000.0 / 512.0;
            for (int m = 0; m < 6; ++m) {
                // Phase lead of microphone m on a circle of radius 0.035 m with 60 degrees between
                // neighbours, at a sound speed of 343 m/s. At 1000 Hz and azimuth 0, microphone 0
                // leads the centre by 0.64 rad and the opposite microphone 3 lags by as much.
                const double ph = w * 0.035 * std::cos(az - m * 3.14159265358979 / 3.0) / 343.0;
                re[m * kBins + k] += static_cast<float>(sr * std::cos(ph) - si * std::sin(ph));
                im[m * kBins + k] += static_cast<float>(sr * std::sin(ph) + si * std::cos(ph));
            }
            flags[k] = u(rng) < 0.85f ? 1.0f : 0.0f;
        }
        // Has to precede CalcMASK: it records the smoothed distances the hop starts from, while
        // cgmm_dists below holds them as the hop leaves them.
        d.Put("cgmm_prev_dists", cgmm.pDistS, 12 * kBins);
        // Only the inputs are set here. The output pointers read below are filled in by CalcMASK,
        // so they must not be used before the call.
        CGMMIO io{};
        io.pMicR = re.data();
        io.pMicI = im.data();
        io.pSpeechFlag = flags.data();
        cgmm.CalcMASK(&io);
        d.Put("cgmm_mic_re", re);
        d.Put("cgmm_mic_im", im);
        d.Put("cgmm_flags", flags);
        d.Put("cgmm_dist", cgmm.pDist, 12 * kBins);
        d.Put("cgmm_dists", cgmm.pDistS, 12 * kBins);
        d.Put("cgmm_post", cgmm.pPost, 12 * kBins);
        d.Put("cgmm_posts", cgmm.pPostS, 12 * kBins);
        d.Put("cgmm_score", cgmm.pClassScore, 12);
        d.Put("cgmm_beam_posts", io.pBeamPostSmooth, 6 * kBins);
        d.Put("cgmm_beam_post", io.pBeamPostInst, 6 * kBins);
        d.Put("cgmm_beam_score", io.pBeamScore, 6);
        d.Put("cgmm_noise", io.pNoiseMask, 6 * kBins);
        d.Put("cgmm_source", io.pSourceMask, 6 * kBins);
    }
    // The tables do not change between hops, so they are written once, outside the loop.
    d.Put("rinv_re", RinvR_mic6_35mm, kMic6RinvSize);
    d.Put("rinv_im", RinvI_mic6_35mm, kMic6RinvSize);
    d.Put("det_rinv", DetRinv_mic6_35mm, kMic6DetSize);
}

void PutGscState(Dump &d, const std::string &p, const GSC &g) {
    const int n = kRefs * kBins;
    d.Put(p + "_wr", g.pBlockWR, n);
    d.Put(p + "_wi", g.pBlockWI, n);
    d.Put(p + "_gr", g.pCancWR, n);
    d.Put(p + "_gi", g.pCancWI, n);
    d.Put(p + "_p", g.pPrimPowS, kBins);
    d.Put(p + "_s", g.pBlockPowS, n);
}

// Both canceller forms on random spectra with random gates; the state before every call is
// written so that the reference can check each call on its own.
void GscRun(Dump &d) {
    for (int form = 0; form < 2; ++form) {
        const std::string p = form ? "gscfix" : "gsc";
        // A new canceller for each form, so neither starts from weights the other has learnt.
        GSC g;
        // The last argument goes with the procedure called below: 1 for GSCProcess, 0 for
        // GSCProcess_FixNull.
        g.Initialization(kBins, 6, kRefs, form ? 0 : 1);
        std::mt19937 rng(31 + form);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        std::vector<float> yr(kBins), yi(kBins), xr(kRefs * kBins), xi(kRefs * kBins), outR(kBins), outI(kBins),
            nw(kBins), sw(kBins), br(kRefs * kBins), bi(kRefs * kBins);
        for (int call = 0; call < 12; ++call) {
            Gauss(rng, yr, 1000.0f);
            Gauss(rng, yi, 1000.0f);
            Gauss(rng, xr, 700.0f);
            Gauss(rng, xi, 700.0f);
            for (int k = 0; k < kBins; ++k) {
                // Correlate the references with the primary so that the blocking has work.
                for (int m = 0; m < kRefs; ++m) {
                    // Adds (0.4 + 0.1m j) Y to reference m, so the share differs in phase as well
                    // as size: 0.4 for m = 0, 0.4 + 0.4j for m = 4.
                    xr[m * kBins + k] += 0.4f * yr[k] - 0.1f * m * yi[k];
                    xi[m * kBins + k] += 0.4f * yi[k] + 0.1f * m * yr[k];
                }
                // About 30% of the noise gates are exactly 0 and, on the next line, 30% of the
                // source gates exactly 1; the others are fractions. This reaches the closed and
                // fully open cases, which a plain uniform draw would hardly ever hit.
                nw[k] = u(rng) < 0.3f ? 0.0f : u(rng);
                sw[k] = u(rng) < 0.3f ? 1.0f : u(rng);
            }
            if (call == 6) {  // push some weights past the unit circle
                // One part alone already exceeds magnitude 1, whatever the other holds. As 257 is
                // not a multiple of 3, the step of 3 hits different bins in successive references.
                for (int i = 0; i < kRefs * kBins; i += 3) {
                    g.pBlockWR[i] = 1.5f;
                    g.pCancWI[i] = -1.2f;
                }
            }
            // Comes after the overwrite above, so the recorded state is the one the call really
            // starts from.
            PutGscState(d, p + "_pre", g);
            // Filled by position, so the order must follow the declaration of GSCIO. Most members
            // are float pointers, and two of them swapped would still compile.
            GSCIO io{yr.data(),   yi.data(),   xr.data(), xi.data(), 0,         nullptr,
                     outR.data(), outI.data(), nw.data(), sw.data(), br.data(), bi.data()};
            if (form)
                g.GSCProcess_FixNull(&io);
            else
                g.GSCProcess(&io);
            d.Put(p + "_yr", yr);
            d.Put(p + "_yi", yi);
            d.Put(p + "_xr", xr);
            d.Put(p + "_xi", xi);
            d.Put(p + "_nw", nw);
            d.Put(p + "_sw", sw);
            d.Put(p + "_outr", outR);
            d.Put(p + "_outi", outI);
            d.Put(p + "_br", br);
            d.Put(p + "_bi", bi);
            PutGscState(d, p + "_post", g);
        }
    }
}

// The whole multi-beam stage from initialisation, on beams of distinct levels.
void MultiGscRun(Dump &d) {
    MultiGSC m;
    // Initialised once, so the history builds up over all 40 hops and a record depends on the hops
    // before it.
    m.Initialization(6, 512, kRefs, 3);
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> br(6 * kBins), bi(6 * kBins), post(6 * kBins), noise(6 * kBins), source(6 * kBins);
    for (int hop = 0; hop < 40; ++hop) {
        Gauss(rng, br, 500.0f);
        Gauss(rng, bi, 500.0f);
        // The exponents for beams 0 to 5 are 0, 5, 4, 3, 2, 1 in the first ten hops, then 2, 1, 0,
        // 5, 4, 3, then 4, 3, 2, 1, 0, 5, and then the first set again. The loudest beam is
        // therefore 1, 3, 5 and 1, with neighbouring ranks a factor 2.56 apart in power.
        for (int b = 0; b < 6; ++b) {
            // Levels that change the ranking every ten hops.
            const float level = std::pow(1.6f, static_cast<float>((b * 5 + hop / 10 * 2) % 6));
            for (int k = 0; k < kBins; ++k) {
                br[b * kBins + k] *= level;
                bi[b * kBins + k] *= level;
            }
        }
        for (int i = 0; i < 6 * kBins; ++i) {
            post[i] = u(rng);
            // Noise and source masks are drawn independently, so a bin can be set in both or in
            // neither.
            noise[i] = u(rng) < 0.6f ? 1.0f : 0.0f;
            source[i] = u(rng) < 0.4f ? 1.0f : 0.0f;
        }
        d.Put("mgsc_br", br);
        d.Put("mgsc_bi", bi);
        d.Put("mgsc_post", post);
        d.Put("mgsc_noise", noise);
        d.Put("mgsc_source_in", source);
        MultiGSCIO io{};
        io.pBeamR = br.data();
        io.pBeamI = bi.data();
        io.pBeamPostSmooth = post.data();
        io.pNoiseMask = noise.data();
        io.pSourceMask = source.data();
        m.DoMultiGSC(&io);
        d.Put("mgsc_outr", io.pOutR, 3 * kBins);
        d.Put("mgsc_outi", io.pOutI, 3 * kBins);
        d.Put("mgsc_s2r", io.pStage2R, 6 * kBins);
        d.Put("mgsc_s2i", io.pStage2I, 6 * kBins);
        d.Put("mgsc_sel", io.pCurSel, 3);
        const float loud = static_cast<float>(io.nLoudest);
        d.Put("mgsc_loudest", &loud, 1);
        d.Put("mgsc_powhist", m.pPowHist, 6 * MultiGSC::kHistLen);
        float idx[3];
        // Asked after DoMultiGSC, so the answers belong to the history written just above in the
        // same hop.
        for (int s = 0; s < 3; ++s) idx[s] = static_cast<float>(m.Search_index(s));
        d.Put("mgsc_search", idx, 3);
    }
}

// Post-filter on a noise floor with bursts, interference on some hops, both mappings.
void PostFilterRun(Dump &d) {
    for (int map = 0; map < 2; ++map) {
        const std::string p = map ? "pf1" : "pf0";
        // Declared before the filter that receives its address, so it is destroyed after it.
        POST_Config config;
        PostFilter pf;
        pf.Initialize(512, 0, 0, map, &config);
        std::mt19937 rng(51 + map);
        std::vector<float> re(kBins), im(kBins), outR(kBins), outI(kBins), intf(kBins);
        for (int hop = 0; hop < 260; ++hop) {
            Gauss(rng, re, 200.0f);
            Gauss(rng, im, 200.0f);
            // Bursts last 15 hops and are followed by 30 quiet ones: hops 15 to 29, 60 to 74 and
            // so on. The first 15 hops hold the noise floor alone.
            const bool burst = (hop / 15) % 3 == 1;
            std::normal_distribution<float> n(0.0f, 4000.0f);
            for (int k = 0; k < kBins; ++k) {
                if (burst && k > 8 && k < 180) {
                    // Inside a burst every fifth bin gets a deviation of 4000 and the others 800,
                    // over a floor of 200, which leaves peaks with weaker bins between them.
                    re[k] += n(rng) * (k % 5 == 0 ? 1.0f : 0.2f);
                    im[k] += n(rng) * (k % 5 == 0 ? 1.0f : 0.2f);
                }
                // Every ninth hop carries 0, 4e6 and 8e6 in turn across the bins. Hop 18 falls
                // inside a burst and hop 36 outside, so both combinations occur.
                intf[k] = (hop % 9 == 0) ? 4.0e6f * (k % 3) : 0.0f;
            }
            PFIO io{re.data(), im.data(), outR.data(), outI.data(), nullptr, intf.data(), nullptr, 0};
            pf.PFProcess(&io);
            d.Put(p + "_re", re);
            d.Put(p + "_im", im);
            d.Put(p + "_intf", intf);
            d.Put(p + "_outr", outR);
            d.Put(p + "_outi", outI);
            d.Put(p + "_gain", pf.pGain, kBins);
        }
    }
    // These tables do not depend on the mapping, so they are written once after both runs.
    const FilterBankTables t = GetFilterBankTables(256, 24);
    d.Put("fb_left", t.pLeftIdx, 256);
    d.Put("fb_right", t.pRightW, 256);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ref_beam_dump <directory>\n");
        return 2;
    }
    // The directory must already exist, since fopen creates files but no directories.
    Dump d(argv[1]);
    CgmmRun(d);
    GscRun(d);
    MultiGscRun(d);
    PostFilterRun(d);
    // Returns 1 for a failed write and 2 for wrong usage, so a calling script can tell them apart.
    if (!d.ok()) {
        std::fprintf(stderr, "ref_beam_dump: cannot write to %s\n", argv[1]);
        return 1;
    }
    return 0;
}
