// The engine's 512-point real FFT and per-hop STFT against FFTW (single
// precision, measured plans) on the same sizes; prints each pair's time ratio.
//   bench_cae_fft [benchmark options]
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "MC_STFT.h"
#include "ivFFT.h"

namespace {

// Times the engine's real transforms and its multichannel STFT hop beside FFTW equivalents fed the
// same synthetic signal. FftwReal holds a plan pair with its buffers, and the FFTW functions
// either go through its copying methods or execute a plan directly. Each benchmark prepares plans
// and input before its timed loop. Pairs are matched purely by function name: RatioReporter
// collects times during the runs and main prints the ratios afterwards, so the suffixes _ivfft,
// _fftw and _fftwexec must stay.
constexpr int kN = 512, kHop = 256, kBins = kN / 2 + 1, kChan = 6;

// A sine of amplitude 1000 plus a ramp that repeats 0 to 6. It is deterministic, so both sides of
// a pair transform identical samples.
std::vector<float> Signal(size_t n, float f) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = 1000.0f * std::sin(f * (float)i) + (float)(i % 7);
    return x;
}

// FFTW counterpart of one real transform size: r2c and c2r plans with the
// spectrum handed over in separate real and imaginary arrays, as the engine holds it.
struct FftwReal {
    int n;
    // The plans are bound to these two buffers when they are made, so data has to be copied in
    // before an execute and read out after it.
    float *time;
    fftwf_complex *spec;
    fftwf_plan fwd, inv;
    explicit FftwReal(int size) : n(size) {
        time = fftwf_alloc_real(n);
        // A real input of n samples has n / 2 + 1 distinct bins, 257 for n = 512; the rest are
        // their conjugates.
        spec = fftwf_alloc_complex(n / 2 + 1);
        // Planning with FFTW_MEASURE overwrites both arrays, so input may only be written once
        // both plans exist.
        fwd = fftwf_plan_dft_r2c_1d(n, time, spec, FFTW_MEASURE);
        inv = fftwf_plan_dft_c2r_1d(n, spec, time, FFTW_MEASURE);
    }
    ~FftwReal() {
        fftwf_destroy_plan(fwd);
        fftwf_destroy_plan(inv);
        fftwf_free(time);
        fftwf_free(spec);
    }
    void Forward(const float *in, float *re, float *im) {
        memcpy(time, in, sizeof(float) * n);
        fftwf_execute(fwd);
        for (int k = 0; k <= n / 2; ++k) {
            re[k] = spec[k][0];
            im[k] = spec[k][1];
        }
    }
    // Refills spec on every call because the c2r transform destroys its input; the caller's re and
    // im stay intact for the next iteration.
    void Inverse(const float *re, const float *im, float *out) {
        for (int k = 0; k <= n / 2; ++k) {
            spec[k][0] = re[k];
            spec[k][1] = im[k];
        }
        fftwf_execute(inv);
        // FFTW leaves its transforms unscaled: forward then inverse multiplies a 512-sample signal
        // by 512.
        const float scale = 1.0f / (float)n;  // the engine's inverse scales by 1/N
        for (int i = 0; i < n; ++i) out[i] = time[i] * scale;
    }
};

void R2c_ivfft(benchmark::State &state) {
    const int n = (int)state.range(0);
    ivfft_fft_r2c_state_float32_t *plan = ivfft_fft_alloc_r2c_float32(n);
    std::vector<float> x = Signal(n, 0.37f), re(n / 2 + 1), im(n / 2 + 1);
    for (auto _ : state) {
        ivfft_fft_r2c_1d_rrriii_float32_neon(re.data(), im.data(), x.data(), plan);
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    }
    ivfft_fft_destroy_r2c_float32(plan);
}

void R2c_fftw(benchmark::State &state) {
    const int n = (int)state.range(0);
    FftwReal fftw(n);
    std::vector<float> x = Signal(n, 0.37f), re(n / 2 + 1), im(n / 2 + 1);
    for (auto _ : state) {
        fftw.Forward(x.data(), re.data(), im.data());
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    }
}

// FFTW's transform alone, without moving the spectrum into split arrays.
void R2c_fftwexec(benchmark::State &state) {
    const int n = (int)state.range(0);
    FftwReal fftw(n);
    std::vector<float> x = Signal(n, 0.37f);
    // One copy serves the whole loop, since an out-of-place r2c leaves its input unchanged. It has
    // to follow the constructor, whose planning overwrites the buffer.
    memcpy(fftw.time, x.data(), sizeof(float) * n);
    for (auto _ : state) {
        fftwf_execute(fftw.fwd);
        benchmark::DoNotOptimize(fftw.spec);
        benchmark::ClobberMemory();
    }
}

void C2r_ivfft(benchmark::State &state) {
    const int n = (int)state.range(0);
    ivfft_fft_r2c_state_float32_t *plan = ivfft_fft_alloc_r2c_float32(n);
    std::vector<float> x = Signal(n, 0.37f), re(n / 2 + 1), im(n / 2 + 1), y(n);
    // The spectrum is made once, outside the timed loop, so that only the inverse is measured.
    ivfft_fft_r2c_1d_rrriii_float32_neon(re.data(), im.data(), x.data(), plan);
    for (auto _ : state) {
        ivfft_fft_c2r_1d_rrriii_float32_neon(y.data(), re.data(), im.data(), plan);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    ivfft_fft_destroy_r2c_float32(plan);
}

void C2r_fftw(benchmark::State &state) {
    const int n = (int)state.range(0);
    FftwReal fftw(n);
    std::vector<float> x = Signal(n, 0.37f), re(n / 2 + 1), im(n / 2 + 1), y(n);
    fftw.Forward(x.data(), re.data(), im.data());
    for (auto _ : state) {
        fftw.Inverse(re.data(), im.data(), y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
}

// One hop of the STFT as the engine runs it: 512-point analysis of six
// microphone windows and 512-point overlap-add synthesis of six channels.
void C2r_fftwexec(benchmark::State &state) {
    const int n = (int)state.range(0);
    FftwReal fftw(n);
    std::vector<float> x = Signal(n, 0.37f), re(n / 2 + 1), im(n / 2 + 1);
    fftw.Forward(x.data(), re.data(), im.data());
    for (auto _ : state) {
        fftwf_execute(fftw.inv);  // overwrites its input: the time is what counts here
        benchmark::DoNotOptimize(fftw.time);
        benchmark::ClobberMemory();
    }
}

void StftHop_ivfft(benchmark::State &state) {
    MC_STFT stft;
    stft.Initialization(kN, kHop, kChan, 2, 3);
    std::vector<float> frames = Signal((size_t)kChan * kN, 0.21f);
    std::vector<float> re(kChan * kBins), im(kChan * kBins), out(kChan * kHop);
    for (auto _ : state) {
        stft.Update_Input_data(frames.data(), re.data(), im.data(), kChan);
        // Synthesis takes the spectra that analysis has just written, with no processing between,
        // so the loop measures the transform path alone.
        stft.Update_Output_data(re.data(), im.data(), kChan, 0, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    stft.Uninitialization();
}

// Per channel: window and transform 512 samples, then transform back, window again and
// overlap-add, giving 256 output samples. The ola rows carry over between iterations.
void StftHop_fftw(benchmark::State &state) {
    FftwReal fftw(kN);
    std::vector<float> win(kN), ola((size_t)kChan * kN, 0.0f), tmp(kN), y(kN);
    // Square root of a Hann window, equal to sin(pi * (i + 1) / 513): about 0.006 at both ends and
    // nearly 1 at i = 255 and 256. Applied in analysis and in synthesis it gives a Hann weight,
    // whose halves sum to nearly 1 at a 256-sample hop.
    for (int i = 0; i < kN; ++i) win[i] = std::sqrt(0.5f * (1.0f - std::cos(6.2831855f * (i + 1) / (kN + 1))));
    std::vector<float> frames = Signal((size_t)kChan * kN, 0.21f);
    std::vector<float> re(kChan * kBins), im(kChan * kBins), out(kChan * kHop);
    for (auto _ : state) {
        for (int c = 0; c < kChan; ++c) {
            for (int i = 0; i < kN; ++i) tmp[i] = frames[(size_t)c * kN + i] * win[i];
            fftw.Forward(tmp.data(), &re[c * kBins], &im[c * kBins]);
        }
        for (int c = 0; c < kChan; ++c) {
            float *row = &ola[(size_t)c * kN];
            // The first kHop samples went out on the previous pass, so the row moves down and its
            // tail is cleared before the new frame is added.
            memmove(row, row + kHop, sizeof(float) * (kN - kHop));
            memset(row + kN - kHop, 0, sizeof(float) * kHop);
            fftw.Inverse(&re[c * kBins], &im[c * kBins], y.data());
            for (int i = 0; i < kN; ++i) row[i] += y[i] * win[i];
            // These samples are complete: no later frame reaches them after the next shift.
            memcpy(&out[c * kHop], row, sizeof(float) * kHop);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(R2c_ivfft)->Arg(512)->Arg(1024);
BENCHMARK(R2c_fftw)->Arg(512)->Arg(1024);
BENCHMARK(R2c_fftwexec)->Arg(512)->Arg(1024);
BENCHMARK(C2r_ivfft)->Arg(512)->Arg(1024);
BENCHMARK(C2r_fftw)->Arg(512)->Arg(1024);
BENCHMARK(C2r_fftwexec)->Arg(512)->Arg(1024);
BENCHMARK(StftHop_ivfft);
BENCHMARK(StftHop_fftw);

// Keeps each run's time so that the pairs can be compared at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        // one time per benchmark: the run's, or the median of repetitions
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
                times_[r.run_name.str()] = r.GetAdjustedRealTime();
        // The base class still prints the usual console table.
        ConsoleReporter::ReportRuns(runs);
    }
    // "_fftw": FFTW doing the same work (split spectra, 1/N, windows);
    // "_fftwexec": FFTW's transform alone.
    void PrintRatios() const {
        printf("\nratio of the engine's time to FFTW's:      same work  transform only\n");
        for (const auto &entry : times_) {
            const std::string &name = entry.first;
            // For "R2c_ivfft/512", at is 3: the row is labelled "R2c/512" and its partners are
            // "R2c_fftw/512" and "R2c_fftwexec/512".
            const size_t at = name.find("_ivfft");
            if (at == std::string::npos) continue;
            printf("  %-38s", name.substr(0, at).append(name.substr(at + 6)).c_str());
            for (const char *suffix : {"_fftw", "_fftwexec"}) {
                std::string other = name;
                other.replace(at, 6, suffix);
                const auto it = times_.find(other);
                // A value above 1 means the engine took longer. A dash marks a partner that did
                // not run, through a filter or because, as for StftHop, there is no _fftwexec
                // form.
                if (it != times_.end() && it->second > 0)
                    printf(" %9.2f", entry.second / it->second);
                else
                    printf(" %9s", "-");
            }
            printf("\n");
        }
    }

private:
    // Keyed by full run name, argument included; a later report under the same name replaces the
    // earlier time.
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
    // Removes the options it recognises from argv, so whatever remains is reported as an error and
    // ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
