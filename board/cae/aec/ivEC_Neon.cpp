// Echo canceller: construction from AEC_Config, the reference and microphone steps, the
// coefficient file, teardown, and the per-hop kernels (filter products, foreground and
// background outputs, gradient with proportional factors, output and statistics).
#include "ivEC_Neon.h"

#include <algorithm>

#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ivECCommonCal.h"

namespace {

constexpr float kSampleRate = 16000.0f;
constexpr float kPreemph = 0.9f;
constexpr int kSlowPeriod = 2;
constexpr int kHeadSamples = 1280;       // samples of filter kept apart in foreground and background
constexpr float kPowerRate = 0.35f;      // far-end power smoothing, divided by Mx
constexpr float kSaturation = 32000.0f;  // 16-bit scale
constexpr float kDbfFloor = 640.0f;
constexpr float kDivergence = 10000.0f;  // foreground error over input, per transform sample
// Counted in consecutive hops by screwed_up. At 16 ms a hop, 50 of them are 0.8 s of a foreground
// error far above the microphone energy before the echo state is reset.
constexpr int kDivergenceHops = 50;
constexpr float kSeeFloor = 100.0f;    // per transform sample
constexpr float kFarPowerReg = 10.0f;  // times N^2
constexpr float kRerSxx = 0.00012207f;
constexpr float kRerLeak = 1.5f;
constexpr float kRerSyyFloor = 64.0f;
constexpr float kAdaptedLeak = 0.03f;
constexpr float kInitialStep = 0.25f;
constexpr float kFastLeakRate = 0.25f;  // leak_fast's smoothing per hop: a few hops' memory
// Coefficient file schedule, in active hops (16 ms each): first at 5.12 s of far-end
// activity, then every 30 s.
constexpr int32_t kCoefFirstSave = 320;
constexpr int32_t kCoefSavePeriod = 1875;
// One past kCoefFirstSave, so a count that has run up to INT32_MAX restarts without hitting the
// first-save point again. The periodic saves go on from there.
constexpr int32_t kActiveCountRestart = 321;

// step_count is folded back into [period, 2*period) before it reaches this.
constexpr uint32_t kStepCountLimit = 0x80000000u;

// ---- Allocation in the record's convention ----------------------------------------------

template <typename T>
T *AllocAligned(T **mem, size_t count) {
    *mem = static_cast<T *>(calloc(count + 4, sizeof(T)));
    // calloc's pointer stays in *mem because that is the one free() needs; the caller works on the
    // returned, rounded-up view. The four extra elements pay for the rounding: for floats they are
    // 16 bytes, and rounding uses up at most 15. On failure both the view and *mem are null, so
    // FreeAligned can still run on the pair.
    if (*mem == nullptr) return nullptr;
    uintptr_t p = reinterpret_cast<uintptr_t>(*mem);
    p = (p + 15u) & ~static_cast<uintptr_t>(15u);
    return reinterpret_cast<T *>(p);
}

// Frees through the raw pointer, since the aligned view may lie some bytes into the block.
// Clearing both makes a second call harmless, as free() ignores null.
template <typename T>
void FreeAligned(T **mem, T **view) {
    free(*mem);
    *mem = nullptr;
    *view = nullptr;
}

// Four lane floats on a 16-byte boundary inside a 32-byte allocation whose address is
// stored in the pointer-sized word just before them.
float *AllocScratch4() {
    void *block = calloc(32, 1);
    if (block == nullptr) return nullptr;
    // Room for the stored pointer is reserved before rounding, so the word below the result lies
    // inside the block. With 8-byte pointers and a block on a multiple of 16, the floats start at
    // byte 16 and end at byte 32, exactly the end of the allocation.
    uintptr_t p = reinterpret_cast<uintptr_t>(block) + sizeof(void *);
    p = (p + 15u) & ~static_cast<uintptr_t>(15u);
    memcpy(reinterpret_cast<void *>(p - sizeof(void *)), &block, sizeof(void *));
    return reinterpret_cast<float *>(p);
}

void FreeScratch4(float **scratch) {
    // The null test has to come first, because the block's address is read from memory just below
    // the scratch pointer.
    if (*scratch == nullptr) return;
    void *block;
    memcpy(&block, reinterpret_cast<char *>(*scratch) - sizeof(void *), sizeof(void *));
    free(block);
    *scratch = nullptr;
}

// Releases whatever the record holds and nulls each pointer as it goes, so it serves a half-built
// record after a failed ECInit_Neon as well as a complete one, and can run twice. Each pointer it
// looks at, fft_plan included, must be null or valid on entry.
void ReleaseAll(tagEC_Neon *ec) {
    free(ec->slot_index);
    ec->slot_index = nullptr;
    FreeScratch4(&ec->scratch4);
    free(ec->syy);
    free(ec->sdd);
    free(ec->sey);
    ec->syy = ec->sdd = ec->sey = nullptr;
    FreeAligned(&ec->adapted_mem, &ec->adapted);
    FreeAligned(&ec->screwed_up_mem, &ec->screwed_up);
    FreeAligned(&ec->sum_adapt_mem, &ec->sum_adapt);
    FreeAligned(&ec->leak_est_mem, &ec->leak_est);
    FreeAligned(&ec->leak_fast_mem, &ec->leak_fast);
    FreeAligned(&ec->err_time_mem, &ec->err_time);
    FreeAligned(&ec->ref_time_mem, &ec->ref_time);
    FreeAligned(&ec->ref_spec_mem, &ec->ref_spec);
    FreeAligned(&ec->mic_in_mem, &ec->mic_in);
    FreeAligned(&ec->tail_spec_mem, &ec->tail_spec);
    FreeAligned(&ec->err_mag_avg_mem, &ec->err_mag_avg);
    FreeAligned(&ec->err_spec_mem, &ec->err_spec);
    FreeAligned(&ec->err_spec_w_mem, &ec->err_spec_w);
    FreeAligned(&ec->bg_filter_mem, &ec->bg_filter);
    FreeAligned(&ec->fg_filter_mem, &ec->fg_filter);
    FreeAligned(&ec->davg1_mem, &ec->davg1);
    FreeAligned(&ec->davg2_mem, &ec->davg2);
    FreeAligned(&ec->dvar1_mem, &ec->dvar1);
    FreeAligned(&ec->dvar2_mem, &ec->dvar2);
    FreeAligned(&ec->far_power_mem, &ec->far_power);
    FreeAligned(&ec->far_power_reg_mem, &ec->far_power_reg);
    FreeAligned(&ec->far_power_inv_mem, &ec->far_power_inv);
    FreeAligned(&ec->step_weight_mem, &ec->step_weight);
    FreeAligned(&ec->fg_err_mem, &ec->fg_err);
    FreeAligned(&ec->fg_echo_mem, &ec->fg_echo);
    FreeAligned(&ec->bg_err_mem, &ec->bg_err);
    FreeAligned(&ec->bg_echo_mem, &ec->bg_echo);
    // These two point into the fg_* or bg_* arrays and own nothing, so they are cleared and not
    // freed. The same holds for ref_spec_in and ref_power_in below, which point into whatever the
    // last hand-over named.
    ec->out_err = ec->out_echo = nullptr;
    FreeAligned(&ec->err_mag_mem, &ec->err_mag);
    FreeAligned(&ec->work_time_mem, &ec->work_time);
    FreeAligned(&ec->err_power_mem, &ec->err_power);
    FreeAligned(&ec->err_power_avg_mem, &ec->err_power_avg);
    FreeAligned(&ec->echo_power_avg_mem, &ec->echo_power_avg);
    FreeAligned(&ec->echo_time_mem, &ec->echo_time);
    FreeAligned(&ec->echo_spec_mem, &ec->echo_spec);
    FreeAligned(&ec->echo_power_mem, &ec->echo_power);
    FreeAligned(&ec->prop1_mem, &ec->prop1);
    FreeAligned(&ec->prop1_new_mem, &ec->prop1_new);
    FreeAligned(&ec->prop2_mem, &ec->prop2);
    FreeAligned(&ec->prop2_new_mem, &ec->prop2_new);
    FreeAligned(&ec->prop3_mem, &ec->prop3);
    FreeAligned(&ec->prop3_new_mem, &ec->prop3_new);
    FreeAligned(&ec->ref_power_mem, &ec->ref_power);
    FreeAligned(&ec->pey_mem, &ec->pey);
    FreeAligned(&ec->pyy_mem, &ec->pyy);
    FreeAligned(&ec->sff_mem, &ec->sff);
    FreeAligned(&ec->sff_mic_mem, &ec->sff_mic);
    FreeAligned(&ec->dbf_mem, &ec->dbf);
    FreeAligned(&ec->see_mem, &ec->see);
    FreeAligned(&ec->see_mic_mem, &ec->see_mic);
    FreeAligned(&ec->mic_mem_mem, &ec->mic_mem);
    FreeAligned(&ec->out_mem_mem, &ec->out_mem);
    FreeAligned(&ec->echo_mem_mem, &ec->echo_mem);
    FreeAligned(&ec->notch_mem_mem, &ec->notch_mem);
    FreeAligned(&ec->drive_time_mem, &ec->drive_time);
    FreeAligned(&ec->drive_spec_mem, &ec->drive_spec);
    FreeAligned(&ec->drive_echo_mem, &ec->drive_echo);
    FreeAligned(&ec->drive_carry_mem, &ec->drive_carry);
    ec->ref_spec_in = ec->ref_power_in = nullptr;
    if (ec->fft_plan != nullptr) ivfft_fft_destroy_r2c_float32(ec->fft_plan);
    ec->fft_plan = nullptr;
}

// Requests every array before testing any, so that after a failure each *_mem field has been
// assigned and ReleaseAll can free the lot. ECInit_Neon must have set the lengths, the block
// counts and the microphone and reference counts first. calloc leaves all arrays zero.
bool AllocateArrays(tagEC_Neon *ec) {
    const size_t nc = static_cast<size_t>(ec->mic_num);
    const size_t k = static_cast<size_t>(ec->ref_num);
    const size_t n = static_cast<size_t>(ec->fft_len);
    const size_t f = static_cast<size_t>(ec->frame_len);
    const size_t np = static_cast<size_t>(ec->spec_len);
    const size_t b = static_cast<size_t>(ec->bin_num);
    const size_t mx = static_cast<size_t>(ec->max_blocks);
    const size_t per_mic = nc + 4;  // these arrays carry four spare elements of their own

    ec->adapted = AllocAligned(&ec->adapted_mem, per_mic);
    ec->screwed_up = AllocAligned(&ec->screwed_up_mem, per_mic);
    ec->sum_adapt = AllocAligned(&ec->sum_adapt_mem, per_mic);
    ec->leak_est = AllocAligned(&ec->leak_est_mem, per_mic);
    ec->leak_fast = AllocAligned(&ec->leak_fast_mem, per_mic);
    ec->err_time = AllocAligned(&ec->err_time_mem, nc * n);
    ec->ref_time = AllocAligned(&ec->ref_time_mem, k * n);
    ec->ref_spec = AllocAligned(&ec->ref_spec_mem, static_cast<size_t>(ec->ref_spec_len));
    ec->mic_in = AllocAligned(&ec->mic_in_mem, nc * f);
    ec->tail_spec = AllocAligned(&ec->tail_spec_mem, nc * np);
    ec->err_mag_avg = AllocAligned(&ec->err_mag_avg_mem, nc * np);
    ec->err_spec = AllocAligned(&ec->err_spec_mem, nc * np);
    ec->err_spec_w = AllocAligned(&ec->err_spec_w_mem, nc * np);
    ec->bg_filter = AllocAligned(&ec->bg_filter_mem, nc * static_cast<size_t>(ec->filter_len));
    ec->fg_filter = AllocAligned(&ec->fg_filter_mem, nc * static_cast<size_t>(ec->filter_len));
    ec->davg1 = AllocAligned(&ec->davg1_mem, per_mic);
    ec->davg2 = AllocAligned(&ec->davg2_mem, per_mic);
    ec->dvar1 = AllocAligned(&ec->dvar1_mem, per_mic);
    ec->dvar2 = AllocAligned(&ec->dvar2_mem, per_mic);
    ec->far_power = AllocAligned(&ec->far_power_mem, b + 4);
    ec->far_power_reg = AllocAligned(&ec->far_power_reg_mem, b + 4);
    ec->far_power_inv = AllocAligned(&ec->far_power_inv_mem, b + 4);
    // Sized by np, but the step code addresses the rows at a stride of b, which is np / 2. The
    // same goes for err_mag_avg, err_power_avg and echo_power_avg. Code that walks these arrays
    // must use the stride b, not the allocated width.
    ec->step_weight = AllocAligned(&ec->step_weight_mem, nc * np);
    ec->fg_err = AllocAligned(&ec->fg_err_mem, nc * f);
    ec->fg_echo = AllocAligned(&ec->fg_echo_mem, nc * f);
    ec->bg_err = AllocAligned(&ec->bg_err_mem, nc * f);
    ec->bg_echo = AllocAligned(&ec->bg_echo_mem, nc * f);
    ec->err_mag = AllocAligned(&ec->err_mag_mem, nc * b);
    ec->work_time = AllocAligned(&ec->work_time_mem, nc * n);
    ec->err_power = AllocAligned(&ec->err_power_mem, nc * b);
    ec->err_power_avg = AllocAligned(&ec->err_power_avg_mem, nc * np);
    ec->echo_power_avg = AllocAligned(&ec->echo_power_avg_mem, nc * np);
    ec->echo_time = AllocAligned(&ec->echo_time_mem, nc * n);
    ec->echo_spec = AllocAligned(&ec->echo_spec_mem, nc * np);
    ec->echo_power = AllocAligned(&ec->echo_power_mem, nc * b);
    ec->prop1 = AllocAligned(&ec->prop1_mem, nc * mx);
    ec->prop1_new = AllocAligned(&ec->prop1_new_mem, nc * mx);
    ec->prop2 = AllocAligned(&ec->prop2_mem, nc * mx);
    ec->prop2_new = AllocAligned(&ec->prop2_new_mem, nc * mx);
    ec->prop3 = AllocAligned(&ec->prop3_mem, nc * mx);
    ec->prop3_new = AllocAligned(&ec->prop3_new_mem, nc * mx);
    ec->ref_power = AllocAligned(&ec->ref_power_mem, b + 4);
    ec->pey = AllocAligned(&ec->pey_mem, per_mic);
    ec->pyy = AllocAligned(&ec->pyy_mem, per_mic);
    ec->sff = AllocAligned(&ec->sff_mem, per_mic);
    ec->sff_mic = AllocAligned(&ec->sff_mic_mem, per_mic);
    ec->dbf = AllocAligned(&ec->dbf_mem, per_mic);
    ec->see = AllocAligned(&ec->see_mem, per_mic);
    ec->see_mic = AllocAligned(&ec->see_mic_mem, per_mic);
    ec->mic_mem = AllocAligned(&ec->mic_mem_mem, per_mic);
    ec->out_mem = AllocAligned(&ec->out_mem_mem, per_mic);
    ec->echo_mem = AllocAligned(&ec->echo_mem_mem, per_mic);
    ec->notch_mem = AllocAligned(&ec->notch_mem_mem, 2 * nc + 4);
    ec->drive_time = AllocAligned(&ec->drive_time_mem, kDriveTerms * k * n);
    ec->drive_spec = AllocAligned(&ec->drive_spec_mem, kDriveTerms * static_cast<size_t>(ec->ref_spec_len));
    ec->drive_echo = AllocAligned(&ec->drive_echo_mem, kDriveTerms * (np + n));
    ec->drive_carry = AllocAligned(&ec->drive_carry_mem, (kDriveTerms + 2) * k);

    // One row per ring position. The largest column read is k * mx - 1, for the last reference of
    // the last block, and the row length k * (mx + 1) - 1 covers that for any k of at least 1.
    // ECInit_Neon fills the table with the same shape.
    const size_t rows = mx + 1;
    const size_t cols = k * (mx + 1) - 1;
    ec->slot_index = static_cast<int32_t *>(calloc(rows * cols, sizeof(int32_t)));
    ec->scratch4 = AllocScratch4();
    ec->syy = static_cast<float *>(calloc(nc, sizeof(float)));
    ec->sdd = static_cast<float *>(calloc(nc, sizeof(float)));
    ec->sey = static_cast<float *>(calloc(nc, sizeof(float)));

    // A new array has to be entered here or in the return expression below; otherwise its failed
    // allocation would pass unnoticed and the kernels would write through null.
    float *const views[] = {ec->sum_adapt,
                            ec->leak_est,
                            ec->err_time,
                            ec->ref_time,
                            ec->ref_spec,
                            ec->mic_in,
                            ec->tail_spec,
                            ec->err_mag_avg,
                            ec->err_spec,
                            ec->err_spec_w,
                            ec->bg_filter,
                            ec->fg_filter,
                            ec->davg1,
                            ec->davg2,
                            ec->dvar1,
                            ec->dvar2,
                            ec->far_power,
                            ec->far_power_reg,
                            ec->far_power_inv,
                            ec->step_weight,
                            ec->fg_err,
                            ec->fg_echo,
                            ec->bg_err,
                            ec->bg_echo,
                            ec->err_mag,
                            ec->work_time,
                            ec->err_power,
                            ec->err_power_avg,
                            ec->echo_power_avg,
                            ec->echo_time,
                            ec->echo_spec,
                            ec->echo_power,
                            ec->prop1,
                            ec->prop1_new,
                            ec->prop2,
                            ec->prop2_new,
                            ec->prop3,
                            ec->prop3_new,
                            ec->ref_power,
                            ec->pey,
                            ec->pyy,
                            ec->sff,
                            ec->sff_mic,
                            ec->dbf,
                            ec->see,
                            ec->see_mic,
                            ec->mic_mem,
                            ec->out_mem,
                            ec->echo_mem,
                            ec->notch_mem,
                            ec->drive_time,
                            ec->drive_spec,
                            ec->drive_echo,
                            ec->drive_carry,
                            ec->scratch4,
                            ec->syy,
                            ec->sdd,
                            ec->sey};
    for (float *view : views) {
        if (view == nullptr) return false;
    }
    return ec->adapted != nullptr && ec->screwed_up != nullptr && ec->leak_fast != nullptr && ec->slot_index != nullptr;
}

// A power of two shares no bit with its predecessor: 512 & 511 is 0, while 768 & 767 leaves 512
// and is refused.
bool SupportedFftSize(int n) { return n >= kEcMinFftSize && n <= kEcMaxFftSize && (n & (n - 1)) == 0; }

// ---- Coefficient file -------------------------------------------------------------------

bool HostIsLittleEndian() {
    // The lower-addressed byte of the 16-bit value 1 is 1 on a little-endian host and 0 on a
    // big-endian one.
    const uint16_t probe = 1;
    uint8_t first;
    memcpy(&first, &probe, 1);
    return first == 1;
}

void SwapFloatBytes(float *values, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // The word is moved through an integer with memcpy, because a byte-reversed pattern is no
        // meaningful float and must not pass through float arithmetic. Applying the swap twice
        // restores the values.
        uint32_t w;
        memcpy(&w, &values[i], 4);
        w = (w >> 24) | ((w >> 8) & 0xff00u) | ((w << 8) & 0xff0000u) | (w << 24);
        memcpy(&values[i], &w, 4);
    }
}

// Loads the whole foreground filter and, when it is complete and finite, the background
// filter too. Anything less leaves both filters as they were (zero after the reset).
void LoadCoefficients(tagEC_Neon *ec) {
    const char *path = ec->cfg->aec_coef.c_str();
    FILE *file = fopen(path, "rb");
    if (file == nullptr) return;
    const size_t count = static_cast<size_t>(ec->mic_num) * static_cast<size_t>(ec->filter_len);
    // The file is nothing but the raw floats, so its length is the only check on its shape: a file
    // written for fewer microphones, references or blocks comes up short and is refused. Bytes
    // after the first count floats are not looked at. A file that cannot be opened is no error and
    // leaves the function silently.
    const size_t got = fread(ec->fg_filter, sizeof(float), count, file);
    fclose(file);
    bool ok = got == count;
    if (ok) {
        // Swapping must come before the finite test, which would otherwise judge reversed bytes.
        // One infinity or NaN rejects the whole file, since it would spread through every later
        // filter product.
        if (!HostIsLittleEndian()) SwapFloatBytes(ec->fg_filter, count);
        for (size_t i = 0; i < count && ok; ++i) ok = isfinite(ec->fg_filter[i]) != 0;
    }
    if (!ok) {
        // fread has written straight into the live foreground filter, so a short or bad read must
        // be wiped. The background filter has not been touched yet and needs no clearing.
        memset(ec->fg_filter, 0, count * sizeof(float));
        printf("read eccoef failed.\n");
        fflush(stdout);
        return;
    }
    memcpy(ec->bg_filter, ec->fg_filter, count * sizeof(float));
}

bool WriteLittleEndian(FILE *file, const float *values, size_t count) {
    if (HostIsLittleEndian()) return fwrite(values, sizeof(float), count, file) == count;
    // On a big-endian host the values are swapped in a copy of up to 256 floats at a time, because
    // the filter itself is in use by the canceller and must keep the host's byte order.
    float chunk[256];
    for (size_t done = 0; done < count;) {
        const size_t n = count - done < 256 ? count - done : 256;
        memcpy(chunk, values + done, n * sizeof(float));
        SwapFloatBytes(chunk, n);
        if (fwrite(chunk, sizeof(float), n, file) != n) return false;
        done += n;
    }
    return true;
}

// Writes the foreground filter to a temporary file beside the target and renames it into
// place, so a reader (or a crash) never sees a half-written file.
void SaveCoefficients(tagEC_Neon *ec) {
    const std::string &target = ec->cfg->aec_coef;
    static const char kSuffix[] = ".XXXXXX";
    char temp[4096];
    // sizeof(kSuffix) counts the terminating zero, so it is 8 and the longest path accepted is
    // 4088 characters, which fills temp exactly.
    if (target.size() + sizeof(kSuffix) > sizeof(temp)) {
        printf("open eccoef failed.\n");
        fflush(stdout);
        return;
    }
    memcpy(temp, target.data(), target.size());
    memcpy(temp + target.size(), kSuffix, sizeof(kSuffix));
    // mkstemp replaces the X characters in temp and creates the file, so temp holds the real name
    // from here on. Putting it in the target's own directory keeps both on one file system, which
    // rename needs.
    const int fd = mkstemp(temp);
    FILE *file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        // When fdopen fails the descriptor has no stream to close it, so it is closed here and the
        // empty file removed.
        if (fd >= 0) {
            close(fd);
            unlink(temp);
        }
        printf("open eccoef failed.\n");
        fflush(stdout);
        return;
    }
    // mkstemp creates the file readable by its owner alone; this opens it for reading by others
    // before it takes the target's name. A failure here does not stop the save.
    fchmod(fd, 0644);
    const size_t count = static_cast<size_t>(ec->mic_num) * static_cast<size_t>(ec->filter_len);
    bool ok = WriteLittleEndian(file, ec->fg_filter, count);
    // The calls stand to the left of && so that they run even after a failed write: the stream
    // gets closed in every case, and errors that show up only on flushing still count. The rename
    // is the other way round and is skipped once ok is false, which leaves the previous file in
    // place.
    ok = (fflush(file) == 0) && ok;
    ok = (fclose(file) == 0) && ok;
    ok = ok && rename(temp, target.c_str()) == 0;
    if (!ok) {
        unlink(temp);
        printf("write eccoef failed.\n");
        fflush(stdout);
    }
}

// ---- Packed-spectrum products -----------------------------------------------------------

// y += x * w on one complex pair (DC or Nyquist).
inline void MacPair(const float *x, const float *w, float *y) {
    // For x = 1 + 2i and w = 3 + 4i this adds 3 - 8 = -5 to the real part and 4 + 6 = 10 to the
    // imaginary part. y must not overlap x or w, as y[0] is written before the second line reads
    // them.
    y[0] += x[0] * w[0] - x[1] * w[1];
    y[1] += x[0] * w[1] + x[1] * w[0];
}

// y += x * w over the groups of four bins in floats [from, to).
inline void MacGroups(const float *x, const float *w, float *y, int from, int to) {
    spectral_mac_groups_Neon4(x, w, y, from, to);
}

// w += p * conj(x) * e on one complex pair.
inline void ConjMacPair(const float *x, const float *e, float *w, float p) {
    // For x = 1 + 2i, e = 3 + 4i and p = 1 this adds 3 + 8 = 11 to the real part and 4 - 6 = -2 to
    // the imaginary part, which is (1 - 2i)(3 + 4i).
    w[0] += p * (x[0] * e[0] + x[1] * e[1]);
    w[1] += p * (x[0] * e[1] - x[1] * e[0]);
}

inline void ConjMacGroups(const float *x, const float *e, float *w, float p, int from, int to) {
    spectral_conj_mac_groups_Neon4(x, e, w, p, from, to);
}

// Multiplies one filter block over the bands it has. A packed spectrum is a pair at 0, groups of
// eight floats from 2 to spec_len - 2, and a closing pair; with 512-point transforms that is 64
// groups in floats 2 to 513. The closing pair belongs to the full run alone. band_off1 and
// band_off2 must lie a multiple of eight floats above 2, or the group kernel would split a group.
inline void MacBlock(const tagEC_Neon *ec, const float *x, const float *w, float *y, ECBandRun run) {
    MacPair(x, w, y);
    switch (run) {
    case kEcFullRun:
        MacGroups(x, w, y, 2, ec->spec_len - 2);
        MacPair(x + ec->spec_len - 2, w + ec->spec_len - 2, y + ec->spec_len - 2);
        break;
    case kEcLowMidRun: MacGroups(x, w, y, 2, ec->band_off2); break;
    case kEcLowRun: MacGroups(x, w, y, 2, ec->band_off1); break;
    }
}

// ---- Per-microphone sums ----------------------------------------------------------------

// Energy of one planar row with the lane mapping of the microphone's blocked group: a
// group of four gives one running sum per microphone, a group of two pairs of samples,
// a single microphone four interleaved partial sums, added in lane order.
// Sample i goes to partial sum i % kPartials; the sums are added in order. The count as a constant
// lets the sums live in registers, with no division per sample.
template <int kPartials>
float PartialEnergy(const float *x, int len) {
    float lane[kPartials] = {};
    int i = 0;
    for (; i + kPartials <= len; i += kPartials)
        for (int p = 0; p < kPartials; ++p) lane[p] += x[i + p] * x[i + p];
    // i is a multiple of kPartials here, so the leftovers start again at partial sum 0. With four
    // partials and len = 6, samples 4 and 5 go to sums 0 and 1.
    for (int p = 0; i < len; ++i, ++p) lane[p] += x[i] * x[i];
    float sum = lane[0];
    for (int p = 1; p < kPartials; ++p) sum += lane[p];
    return sum;
}

float MicRowEnergy(const float *x, int len, int mics, int mic) {
    // With six microphones, 0 to 3 share a group of four lanes and get one running sum, while 4
    // and 5 form a group of two and get two. Float addition depends on its order, so another split
    // would change the last bits against the blocked kernels. A group of three also lands in the
    // default, since 4 / 3 is 1.
    switch (4 / ECBlockedLanes(mics, mic)) {
    case 4: return PartialEnergy<4>(x, len);
    case 2: return PartialEnergy<2>(x, len);
    default: return PartialEnergy<1>(x, len);
    }
}

// Four interleaved lane sums of x*y over one row, added in lane order.
float LaneDot(const float *x, const float *y, int len) {
    // len must be a multiple of four; samples beyond the last whole group would be left out of the
    // sum.
    float out4[4];
    mdf_inner_prod_aec2_Neon4(x, y, out4, len / 4);
    return ((out4[0] + out4[1]) + out4[2]) + out4[3];
}

inline float MicSample(const tagEC_Neon *ec, int mic, int i) {
    // With six microphones and 256 samples a hop, sample 10 of microphone 5 lies at 4 * 256 + 2 *
    // 10 + 1 = 1045: past the whole first group, then in a group two lanes wide.
    return ec->mic_in[ECBlockedIndex(ec->mic_num, ec->frame_len, mic, i)];
}

// ---- Saturation ---------------------------------------------------------------------------

inline bool IsClipped(float x) { return x <= -kSaturation || x >= kSaturation; }

// A clipped microphone sample is no linear function of the reference. Adapting on it pulls the
// filter off the echo path, and skipping every clipped hop freezes the filter while a loud
// loudspeaker keeps clipping the microphones; so only the clipped samples themselves leave the
// adaptation error (the first half of each err_time row after the foreground/background decision),
// and the rest of the hop adapts as usual. The outputs are not touched.
void MaskClippedError(tagEC_Neon *ec, const float *mic_hop) {
    // mic_hop interleaves all microphones sample by sample, unlike the blocked mic_in: with four
    // of them, sample 10 of microphone 1 is element 41. The call has to fall after the
    // foreground/background step, which rewrites these rows, and before ECGetAECData_Neon4, which
    // transforms them.
    const int nc = ec->mic_num, f = ec->frame_len, n = ec->fft_len;
    for (int c = 0; c < nc; ++c) {
        float *err = ec->err_time + c * n;
        for (int i = 0; i < f; ++i)
            if (IsClipped(mic_hop[i * nc + c])) err[i] = 0.0f;
    }
}

// ---- Block constraint -------------------------------------------------------------------

void ConstrainBlock(tagEC_Neon *ec, int mic, int block, int ref) {
    // Products of spectra are circular convolutions, so a block acts as a linear filter only while
    // its time response fits in the first frame_len samples. The block is taken to time, its
    // second half cleared, and transformed back; with 512 points, taps 0 to 255 survive. The
    // microphone's work_time row is overwritten as scratch.
    const int k_refs = static_cast<int16_t>(ec->ref_num);
    float *w = ec->bg_filter + mic * ec->filter_len + (block * k_refs + ref) * ec->spec_len;
    float *t = ec->work_time + mic * ec->fft_len;
    ivfft_fft_c2r_1d_rirrrriiiiri_float32_neon(t, w, ec->fft_plan);
    for (int i = ec->frame_len; i < ec->fft_len; ++i) t[i] = 0.0f;
    ivfft_fft_r2c_1d_rirrrriiiiri_float32_neon(w, t, ec->fft_plan);
}

// Picks the bands a block adapts in, relying on band_blocks falling from [0] to [2]. With
// 256-sample hops at level 5 the counts are 18, 12 and 6: blocks 0 to 5 adapt over the full band,
// 6 to 11 in the lower two bands and 12 to 17 in the lowest.
void UpdateBlock(tagEC_Neon *ec, int j) {
    if (j < ec->band_blocks[2]) {
        weighted_spectral_mul_conj_aec_band_Neon4(ec, j, ec->spec_len, 2);
    } else if (j < ec->band_blocks[1]) {
        weighted_spectral_mul_conj_aec_band_Neon4(ec, j, ec->band_off2, 1);
    } else {
        weighted_spectral_mul_conj_aec_band_Neon4(ec, j, ec->band_off1, 0);
    }
}

// Blocks up to fast_blocks adapt on every hop, the older ones on alternate hops; each
// block only in the bands it has.
void UpdateOnSchedule(tagEC_Neon *ec) {
    // Example with 18, 12 and 6 blocks and fast_blocks 5: blocks 0 to 5 run on every hop; parity 0
    // adds 11, 9, 7 and 17, 15, 13, parity 1 adds 10, 8, 6 and 16, 14, 12. So 12 of 18 blocks are
    // adapted per hop. An update touches just its own block's weights, so the order of the loops
    // does not affect the result, but no block may be listed twice in a hop.
    const int m1 = ec->band_blocks[0], m2 = ec->band_blocks[1], m3 = ec->band_blocks[2];
    const int p = ec->fast_blocks;
    const int s = ec->slow_period;
    const int q = ec->hop_parity;
    if (m3 > p + 2) {
        for (int j = p; j >= 0; --j) UpdateBlock(ec, j);
        for (int j = m3 - 1 - q; j > p; j -= s) UpdateBlock(ec, j);
        for (int j = m2 - 1 - q; j >= m3; j -= s) UpdateBlock(ec, j);
        for (int j = m1 - 1 - q; j >= m2; j -= s) UpdateBlock(ec, j);
        return;
    }
    // In this branch the full band reaches at most one block past p, so all its blocks are adapted
    // on each hop and the alternation starts in the longer, narrower bands.
    for (int j = m3 - 1; j >= 0; --j) UpdateBlock(ec, j);
    if (m2 <= p + 2) {
        for (int j = m2 - 1; j >= m3; --j) UpdateBlock(ec, j);
        if (m1 > p + 2) {
            for (int j = p; j >= m2; --j) UpdateBlock(ec, j);
            for (int j = m1 - 1 - q; j > p; j -= s) UpdateBlock(ec, j);
        } else {
            for (int j = m1 - 1; j >= m2; --j) UpdateBlock(ec, j);
        }
    } else {
        for (int j = p; j >= m3; --j) UpdateBlock(ec, j);
        for (int j = m2 - 1 - q; j > p; j -= s) UpdateBlock(ec, j);
        for (int j = m1 - 1 - q; j >= m2; j -= s) UpdateBlock(ec, j);
    }
}

// Keeps the background filter's blocks linear convolutions: block 0 on every hop and
// one more block in rotation, constrained only on hops in which it was adapted.
void ConstrainFilter(tagEC_Neon *ec) {
    const int nc = ec->mic_num;
    const int k_refs = static_cast<int16_t>(ec->ref_num);
    const int mx = ec->max_blocks;
    // The rotating block runs through 1 to mx - 1 and leaves out block 0, which is done on every
    // hop. With 18 blocks, step 16 gives block 17 and step 17 gives block 1 again. mx must be at
    // least 2, or the modulus would be zero.
    const int r = 1 + static_cast<int>(ec->step_count % static_cast<uint32_t>(mx - 1));
    bool previous = false;
    for (int k = 0; k < k_refs; ++k) {
        for (int c = 0; c < nc; ++c) ConstrainBlock(ec, c, 0, k);
        // Ties the rotation to the alternation in UpdateOnSchedule. With 18, 12 and 6 blocks,
        // parity 0 adapts the odd ones above fast_blocks and r + 0 is odd for the same ones;
        // parity 1 selects the even ones. A block skipped on this turn comes round again with the
        // other parity when mx - 1 is odd.
        const bool constrain = r <= ec->fast_blocks || ((r + ec->hop_parity) & 1) != 0 || previous;
        if (constrain) {
            // Cutting the response in time smears it over all bins, also those above the band this
            // block has. MacBlock does not read them for such a block, but they would enter its
            // next inverse transform, so everything from clear_from on is set back to zero.
            int clear_from = ec->spec_len;
            if (r >= ec->band_blocks[1]) {
                clear_from = ec->band_off1;
            } else if (r >= ec->band_blocks[2]) {
                clear_from = ec->band_off2;
            }
            for (int c = 0; c < nc; ++c) {
                ConstrainBlock(ec, c, r, k);
                float *w = ec->bg_filter + c * ec->filter_len + (r * k_refs + k) * ec->spec_len;
                for (int x = clear_from; x < ec->spec_len; ++x) w[x] = 0.0f;
            }
        }
        previous = constrain;
    }
}

// Steps 1-2 of ECGetAECData_Neon4 for kCount microphones from c0 side by side: the better of the
// two filters' results, de-emphasised. Each microphone's de-emphasis is a chain of dependent
// operations per sample; interleaved, the microphones' chains overlap where one after the other
// each waited on its own. Every microphone's arithmetic and its order are unchanged.
template <int kCount>
void DeemphasiseGroup(tagEC_Neon *ec, int c0, float *out) {
    // The comparison is made per microphone, so one may take the foreground and its neighbour the
    // background in the same hop; a tie or a NaN takes the background. out holds nc error rows of
    // n floats and then nc echo rows, of which the second halves are written. With two microphones
    // and n = 512, microphone 1's error starts at 768 and its echo at 1792.
    const int nc = ec->mic_num, n = ec->fft_len, f = ec->frame_len;
    float *err[kCount], *echo[kCount];
    float *errOut[kCount], *echoOut[kCount];
    float errMem[kCount], echoMem[kCount];
    for (int l = 0; l < kCount; ++l) {
        const int c = c0 + l;
        const bool foreground = ec->sff[c] < ec->see[c];
        err[l] = (foreground ? ec->fg_err : ec->bg_err) + c * f;
        echo[l] = (foreground ? ec->fg_echo : ec->bg_echo) + c * f;
        errOut[l] = out + c * n + f;
        echoOut[l] = out + nc * n + c * n + f;
        errMem[l] = ec->out_mem[c];
        echoMem[l] = ec->echo_mem[c];
    }
    const float preemph = ec->preemph;
    for (int i = 0; i < f; ++i)
        for (int l = 0; l < kCount; ++l) {
            // Undoes the pre-emphasis x[i] - 0.9 x[i-1]: an impulse that became 1, -0.9 comes back
            // as 1, then -0.9 + 0.9 = 0. The memories carry over between hops, also when the
            // chosen filter changes, so the output has no restart at the hop edge.
            errMem[l] = err[l][i] + preemph * errMem[l];
            errOut[l][i] = errMem[l];
            echoMem[l] = echo[l][i] + preemph * echoMem[l];
            echoOut[l][i] = echoMem[l];
        }
    for (int l = 0; l < kCount; ++l) {
        ec->out_mem[c0 + l] = errMem[l];
        ec->echo_mem[c0 + l] = echoMem[l];
    }
    // The last microphone's choice stays in the state, as each microphone's used to in turn.
    ec->out_err = err[kCount - 1];
    ec->out_echo = echo[kCount - 1];
}

// Step 7 of ECGetAECData_Neon4 for kCount microphones from c0 side by side: smoothed error and echo
// spectra and the sums of their changes' products, each sum a chain of dependent additions over the
// bins (interleaved, as DeemphasiseGroup). The first copy of bin F/2 is left out so that bin counts
// once.
template <int kCount>
void SmoothSpectraGroup(tagEC_Neon *ec, int c0, float *pey_hop, float *pyy_hop) {
    const int b = ec->bin_num, half_bin = ec->frame_len / 2;
    float *errAvg[kCount], *echoAvg[kCount];
    const float *errPow[kCount], *echoPow[kCount];
    float pey[kCount], pyy[kCount];
    for (int l = 0; l < kCount; ++l) {
        const int c = c0 + l;
        errAvg[l] = ec->err_power_avg + c * b;
        echoAvg[l] = ec->echo_power_avg + c * b;
        float *err_pow = ec->err_power + c * b;
        float *echo_pow = ec->echo_power + c * b;
        // Clearing the average together with the new power makes both differences zero for this
        // entry. The zeros in err_power and echo_power stay, and the step weights and the clipping
        // read them later in the hop.
        echoAvg[l][half_bin] = 0.0f;
        echo_pow[half_bin] = 0.0f;
        errAvg[l][half_bin] = 0.0f;
        err_pow[half_bin] = 0.0f;
        errPow[l] = err_pow;
        echoPow[l] = echo_pow;
        // Starting from 1 keeps pyy_hop at 1 or more for finite spectra, so dividing by it needs
        // no further test. A hop in which no bin changes gives the ratio 1.
        pey[l] = 1.0f;
        pyy[l] = 1.0f;
    }
    const float spec_average = ec->spec_average;
    for (int e = 0; e < b; ++e)
        for (int l = 0; l < kCount; ++l) {
            const float de = errPow[l][e] - errAvg[l][e];
            const float dy = echoPow[l][e] - echoAvg[l][e];
            errAvg[l][e] += spec_average * de;
            echoAvg[l][e] += spec_average * dy;
            pey[l] += de * dy;
            pyy[l] += dy * dy;
        }
    for (int l = 0; l < kCount; ++l) {
        pey_hop[c0 + l] = pey[l];
        pyy_hop[c0 + l] = pyy[l];
    }
}

}  // namespace

// Offers code outside this file's anonymous namespace the very product the filter passes use, with
// the same band limits.
void ec_mac_block_Neon4(const tagEC_Neon *ec, const float *x, const float *w, float *y, ECBandRun run) {
    MacBlock(ec, x, w, y, run);
}

// ---- Entry points -------------------------------------------------------------------------

int ECSetParam_Neon(tagEC_Neon *ec, int id, int value) {
    (void)value;  // the level is taken from the stored configuration
    // blocks_4608 and its fellows must be set before the call. It also rewrites max_blocks, which
    // sizes the arrays, the ring and slot_index, so the level has to be settled before ECInit_Neon
    // allocates.
    if (ec == nullptr || ec->cfg == nullptr || id != kEcParamLevel) return 0;
    const int b4608 = ec->blocks_4608, b3072 = ec->blocks_3072, b1536 = ec->blocks_1536;
    int m1, m2, m3;
    // With 256-sample hops the block counts from the lowest band up are 6, 6, 6 at level 1, then
    // 12, 6, 6, then 18, 6, 6, then 12, 12, 6, and 18, 12, 6 at level 5. A new level must keep m1
    // >= m2 >= m3, on which the band choice per block rests.
    switch (ec->cfg->aec_level) {
    case 1:
        m1 = b1536;
        m2 = b1536;
        m3 = b1536;
        break;
    case 2:
        m1 = b3072;
        m2 = b1536;
        m3 = b1536;
        break;
    case 3:
        m1 = b4608;
        m2 = b1536;
        m3 = b1536;
        break;
    case 4:
        m1 = b3072;
        m2 = b3072;
        m3 = b1536;
        break;
    default:
        m1 = b4608;
        m2 = b3072;
        m3 = b1536;
        // An unknown level runs as 5 and is stored as 5, so the configuration tells what is in
        // use.
        ec->cfg->aec_level = 5;
        break;
    }
    ec->band_blocks[0] = m1;
    ec->band_blocks[1] = m2;
    ec->band_blocks[2] = m3;
    ec->max_blocks = m1;
    return 0;
}

int ECReset_Neon(tagEC_Neon *ec) {
    if (ec == nullptr || ec->bg_filter == nullptr) return kEcNullRecord;
    ec->ring_pos = 0;
    ec->preemph = kPreemph;
    ec->step_count = 0;
    ec->sat_hold = 0;
    // A longer filter smooths the far-end power more slowly: with 18 blocks the rate is 0.35 / 18,
    // about 0.019 a hop. max_blocks must therefore be known before the reset.
    ec->power_rate = kPowerRate / static_cast<float>(ec->max_blocks);
    ec->hop_parity = 0;
    ec->slow_period = kSlowPeriod;
    // With 256-sample hops both are 1280 / 256 = 5. They are read differently: blocks below
    // head_blocks are the head, 0 to 4, while fast adaptation includes block number fast_blocks, 0
    // to 5.
    ec->head_blocks = kHeadSamples / ec->frame_len;
    ec->fast_blocks = kHeadSamples / ec->frame_len;
    ec->drive_level = 0.0f;
    return aec_echo_state_reset_Neon(ec);
}

int ECInit_Neon(tagEC_Neon *ec, int mics, int refs, AEC_Config *config) {
    if (ec == nullptr) return kEcNullRecord;
    ec->cfg = config;
    if (config == nullptr) return kEcNullRecord;
    // A switched-off canceller is a success with nothing allocated. ECUninitialize_Neon looks at
    // the same flag and then releases nothing.
    if (!config->aec_on) return kEcOk;
    // The reference count is limited to INT16_MAX because the kernels read ref_num through an
    // int16_t cast, which would change a larger value.
    if (mics < 1 || mics > kEcMaxMics || refs < 1 || refs > INT16_MAX) return kEcNullRecord;
    const int n = config->aec_fft_size;
    if (!SupportedFftSize(n)) return kEcInitFailed;

    ec->drive_on = 1;
    ec->fft_len = n;
    ec->frame_len = n / 2;
    // Four floats more than the transform, for two extra pairs. With n = 512 there are 516 floats
    // and 258 entries for 257 distinct bins, as the bin at half the hop length is stored twice.
    ec->spec_len = n + 4;
    ec->bin_num = (n + 4) / 2;
    const int f = ec->frame_len;
    // Each count is a length in samples divided by the hop and rounded up: 4608 samples are 18
    // blocks of 256, or 5 blocks of 1024.
    ec->blocks_4608 = (f + 4607) / f;
    ec->blocks_3072 = (f + 3071) / f;
    ec->blocks_1536 = (f + 1535) / f;
    ECSetParam_Neon(ec, kEcParamLevel, config->aec_level);
    const int mx = ec->max_blocks;

    ec->append_fn = ECAppendData_Neon4;
    ec->fg_filter_fn = ECForegroundFilter_Neon4;
    ec->gradient_fn = ECUpdataWeightGradient_Neon4;
    ec->fg_update_fn = ECUpdataForegroundFilter_Neon4;
    ec->output_fn = ECGetAECData_Neon4;
    ec->ref_num = refs;
    // The spectrum ring has one slot more than the filter has blocks. The gradient works with
    // spectra one hop older than the filter does, and the last block would otherwise find its
    // spectrum already overwritten.
    ec->ref_spec_len = refs * (mx + 1) * ec->spec_len;
    ec->filter_len = refs * mx * ec->spec_len;
    ec->mic_num = mics;

    if (!AllocateArrays(ec)) {
        ReleaseAll(ec);
        return kEcInitFailed;
    }
    ECReset_Neon(ec);

    ec->fft_plan = ivfft_fft_alloc_r2c_float32(n);
    if (ec->fft_plan == nullptr) {
        printf("FFT_ASM init error \n");
        fflush(stdout);
        ReleaseAll(ec);
        return kEcInitFailed;
    }

    // Row i gives, for ring position i, the float offset of each spectrum from newest to oldest,
    // so the filter loops need no modulus. With one reference, 18 blocks and n = 512, row 17
    // column 3 is (17 + 3) % 19 = 1, times 516.
    const int slots = refs * (mx + 1);
    const int cols = slots - 1;
    for (int i = 0; i <= mx; ++i) {
        for (int j = 0; j < cols; ++j) {
            ec->slot_index[i * cols + j] = ((i * refs + j) % slots) * ec->spec_len;
        }
    }

    // Has to follow ECReset_Neon, whose state reset would wipe a loaded filter.
    if (!config->aec_coef.empty()) LoadCoefficients(ec);
    return kEcOk;
}

int ECRunRef_Neon(tagEC_Neon *ec, float *ref_hop, void *hand_over) {
    const int k_refs = static_cast<int16_t>(ec->ref_num);
    const int n = ec->fft_len;
    const int f = ec->frame_len;
    const int np = ec->spec_len;
    const int mx = ec->max_blocks;

    // This call precedes ECRunStep_Neon in each hop: it files the new spectrum under a ring
    // position taken from step_count before that function raises it, and fills the hand-over the
    // step reads.
    if (ec->drive_on) DriveReference(ec, ref_hop);
    for (int k = 0; k < k_refs; ++k) {
        float *window = ec->ref_time + k * n;
        float *r = ref_hop + k * (f + 1);
        // The window holds the previous hop in its first half and the new one in its second, as
        // the overlapped transforms need.
        memmove(window, window + f, sizeof(float) * f);
        for (int i = 0; i < f; i += 4) {
            for (int l = 0; l < 4; ++l) window[f + i + l] = r[i + l + 1] - ec->preemph * r[i + l];
        }
        // Each reference row has frame_len + 1 samples, the first being the last sample of the
        // previous hop, which the pre-emphasis of the new first sample needs. It is carried over
        // here inside the caller's buffer, so the caller must keep that buffer between hops and
        // write new samples from index 1 on.
        r[0] = r[f];
    }

    // The position steps down by one each hop, so ring_pos + j is the spectrum j hops back. With
    // 18 blocks, step 0 gives 18, step 18 gives 0 and step 19 gives 18 again.
    ec->ring_pos = mx - static_cast<int>(ec->step_count % static_cast<uint32_t>(mx + 1));
    for (int k = 0; k < k_refs; ++k) {
        ivfft_fft_r2c_1d_rirrrriiiiri_float32_neon(ec->ref_spec + (ec->ring_pos * k_refs + k) * np,
                                                   ec->ref_time + k * n, ec->fft_plan);
        for (int h = 0; ec->drive_on && h < kDriveTerms; ++h) {
            ivfft_fft_r2c_1d_rirrrriiiiri_float32_neon(
                ec->drive_spec + h * ec->ref_spec_len + (ec->ring_pos * k_refs + k) * np,
                ec->drive_time + (h * k_refs + k) * n, ec->fft_plan);
        }
    }

    // Both sums are accumulated over the references, so they must start from zero. sxx covers the
    // new half of each window, so no sample counts in two hops.
    ec->sxx = 0.0f;
    for (int e = 0; e < ec->bin_num; ++e) ec->ref_power[e] = 0.0f;
    for (int k = 0; k < k_refs; ++k) {
        mdf_inner_prod_aec_Ref_Neon(ec->ref_time + k * n + f, &ec->sxx, f);
        power_spectrum_aec_Ref_Neon(ec->ref_spec + (ec->ring_pos * k_refs + k) * np, ec->ref_power, np);
    }

    // The coefficient file is written when the count reaches a schedule point, not on
    // every hop it rests there.
    if (2.0f * ec->sxx > kEcStrongRef * static_cast<float>(n)) {
        // The factor 2 makes this test pass at half the far-end energy that the initial step in
        // ECGetAECData_Neon4 asks for. The sum is formed unsigned because raising INT32_MAX as a
        // signed value would be undefined.
        const uint32_t next = static_cast<uint32_t>(ec->active_count) + 1u;
        ec->active_count = next > static_cast<uint32_t>(INT32_MAX) ? kActiveCountRestart : static_cast<int32_t>(next);
        // The periodic saves fall on counts 1874, 3749 and so on. The test sits inside the branch
        // that raises the count, which is what keeps a resting count from saving again.
        const bool due = ec->active_count == kCoefFirstSave || (ec->active_count + 1) % kCoefSavePeriod == 0;
        if (due && !ec->cfg->aec_coef.empty()) SaveCoefficients(ec);
    }

    ECRefHandOver *out = static_cast<ECRefHandOver *>(hand_over);
    // The hand-over carries pointers into this record, not copies, so it describes this hop until
    // the next ECRunRef_Neon changes the arrays.
    out->ref_time = ec->ref_time;
    out->ref_spec = ec->ref_spec;
    out->ref_power = ec->ref_power;
    out->sxx = ec->sxx;
    return 0;
}

int ECRunStep_Neon(tagEC_Neon *ec, const float *mic_hop, float *out, void *hand_over) {
    // Raised before anything else, so the first hop runs as step 1, the value by which
    // ECGetAECData_Neon4 recognises that it has to seed the far-end power.
    ec->step_count += 1u;
    if (ec->step_count >= kStepCountLimit) {
        // Fold back by whole periods of every index derived from the count, staying
        // clear of the first-hop value.
        const uint32_t mx = static_cast<uint32_t>(ec->max_blocks);
        // The ring position repeats after mx + 1 steps, the constrained block after mx - 1 and the
        // parity after slow_period. With 18 blocks the product is 19 * 17 * 2 = 646, so dropping
        // multiples of it leaves all three indices where they were.
        const uint32_t period = (mx + 1u) * (mx - 1u) * static_cast<uint32_t>(ec->slow_period);
        ec->step_count = ec->step_count % period + period;
    }
    ec->hop_parity = static_cast<int32_t>(ec->step_count % static_cast<uint32_t>(ec->slow_period));

    // The order matters. Appending prepares the microphone samples and takes over the reference;
    // the foreground pass computes the tail spectrum that both filters share; the gradient then
    // adapts the background from the previous hop's weighted error; and the update step reuses the
    // tail with the adapted head.
    ec->append_fn(ec, mic_hop, hand_over);
    ec->fg_filter_fn(ec);
    const DriveTerms drive = ec->drive_on ? DriveSlopeEcho(ec) : DriveTerms{};
    ec->gradient_fn(ec);
    ec->fg_update_fn(ec);

    const int count = ec->mic_num * ec->frame_len;
    for (int i = 0; i < count; ++i) {
        // The first clipped sample found is enough, because the masking walks all microphones
        // itself. It must stand between the update step and output_fn so that the spectrum of the
        // error is formed without the clipped samples.
        if (IsClipped(mic_hop[i])) {
            ec->sat_hold = 1;
            MaskClippedError(ec, mic_hop);
            break;
        }
    }

    // A hop whose filters diverged teaches the drive curve nothing: its terms came through them.
    const bool diverged = ec->output_fn(ec, out) != 0;
    if (ec->drive_on && !diverged) LearnDrive(ec, drive);
    return 0;
}

int ECUninitialize_Neon(tagEC_Neon *ec) {
    if (ec == nullptr) return kEcNullRecord;
    // The configuration is read again here, so it must still exist and have aec_on as it was at
    // ECInit_Neon; with the flag cleared the arrays would not be released.
    if (ec->cfg == nullptr || !ec->cfg->aec_on) return kEcOk;
    ReleaseAll(ec);
    return kEcOk;
}

// ---- Kernels ------------------------------------------------------------------------------

int ECAppendData_Neon4(tagEC_Neon *ec, const float *mic_hop, void *hand_over) {
    const int nc = ec->mic_num;
    const int f = ec->frame_len;
    filter_dc_notch_float_Neon4(ec, mic_hop, f);

    const ECRefHandOver *in = static_cast<const ECRefHandOver *>(hand_over);
    // The hop's kernels read the reference through these borrowed pointers, so the producer's
    // arrays must stay unchanged until the step is over.
    ec->ref_spec_in = in->ref_spec;
    ec->ref_power_in = in->ref_power;
    ec->sxx_in = in->sxx;

    if (!ECLanePathExists(nc)) return 0;
    for (int c = 0; c < nc; ++c) {
        float previous = ec->mic_mem[c];
        for (int i = 0; i < f; ++i) {
            float &v = ec->mic_in[ECBlockedIndex(nc, f, c, i)];
            // The pre-emphasis runs in place, so the value before filtering is kept for the next
            // sample; using the overwritten one would turn the difference into a recursive filter.
            // The last one waits in mic_mem for the next hop.
            const float notched = v;
            v = notched - ec->preemph * previous;
            previous = notched;
        }
        ec->mic_mem[c] = previous;
    }
    return 0;
}

// Sums spectrum times weight over blocks and references, in two modes. Mode 0 computes the tail,
// blocks from head_blocks on, with Wb, keeps it in tail_spec and adds the head with Wa. Mode 1
// adds the head with Wb to the tail already there, so it must follow a mode 0 call in the same
// hop. With 18 blocks and a head of 5, it multiplies 5 blocks instead of 18.
int spectral_mul_accum_aec_band_Neon4(tagEC_Neon *ec, float *X, float *Wa, float *Wb, float *Y, int mode) {
    const int nc = ec->mic_num;
    const int k_refs = static_cast<int16_t>(ec->ref_num);
    const int np = ec->spec_len;
    const int m1 = ec->band_blocks[0], m2 = ec->band_blocks[1], m3 = ec->band_blocks[2];
    const int head = ec->head_blocks;
    const int cols = k_refs * (ec->max_blocks + 1) - 1;
    const int32_t *row = ec->slot_index + ec->ring_pos * cols;

    if (mode == 0) memset(ec->tail_spec, 0, sizeof(float) * nc * np);
    for (int c = 0; c < nc; ++c) {
        float *tail = ec->tail_spec + c * np;
        float *y = Y + c * np;
        const float *wa = Wa + c * ec->filter_len;
        const float *wb = Wb + c * ec->filter_len;
        if (mode == 0) {
            for (int j = head; j < m1; ++j) {
                const ECBandRun run = j < m3 ? kEcFullRun : (j < m2 ? kEcLowMidRun : kEcLowRun);
                for (int k = 0; k < k_refs; ++k) {
                    MacBlock(ec, X + row[j * k_refs + k], wb + (j * k_refs + k) * np, tail, run);
                }
            }
        }
        const float *w_head = mode == 0 ? wa : wb;
        memcpy(y, tail, sizeof(float) * np);
        for (int j = 0; j < head; ++j) {
            for (int k = 0; k < k_refs; ++k) {
                // The head needs no band choice: it spans at most 1280 samples, while the full
                // band reaches at least 1536, so m3 is not below head.
                MacBlock(ec, X + row[j * k_refs + k], w_head + (j * k_refs + k) * np, y, kEcFullRun);
            }
        }
    }
    return 0;
}

int ECForegroundFilter_Neon4(tagEC_Neon *ec) {
    const int nc = ec->mic_num;
    const int n = ec->fft_len;
    const int f = ec->frame_len;
    const int np = ec->spec_len;

    // The echo uses the foreground's own head but the background's tail, so the two filters'
    // results differ in the head blocks and in what the gradient has since changed there.
    spectral_mul_accum_aec_band_Neon4(ec, ec->ref_spec_in, ec->fg_filter, ec->bg_filter, ec->echo_spec, 0);
    for (int c = 0; c < nc; ++c) {
        ivfft_fft_c2r_1d_rirrrriiiiri_float32_neon(ec->err_time + c * n, ec->echo_spec + c * np, ec->fft_plan);
    }
    if (!ECLanePathExists(nc)) return 0;

    // Of each inverse transform the second half is the valid echo. The residual goes to the first
    // half of the same row, so the two do not overlap and the foreground echo stays in the second
    // half, where the update step reads it.
    ec_residual_energy_Neon4(ec->mic_in, ec->err_time + f, ec->err_time, n, nc, f, ec->fg_echo, ec->fg_err,
                             ec->sff_mic);
    float total = 0.0f;
    for (int c = 0; c < nc; ++c) total += ec->sff_mic[c];
    // Every microphone gets the sum, because one decision between the filters is made for all.
    // sff_mic keeps the single energies, which ECGetAECData_Neon4 puts back.
    for (int c = 0; c < nc; ++c) ec->sff[c] = total;
    return 0;
}

int ECUpdataForegroundFilter_Neon4(tagEC_Neon *ec) {
    const int nc = ec->mic_num;
    const int n = ec->fft_len;
    const int f = ec->frame_len;
    const int np = ec->spec_len;
    const size_t filter_floats = static_cast<size_t>(nc) * static_cast<size_t>(ec->filter_len);

    spectral_mul_accum_aec_band_Neon4(ec, ec->ref_spec_in, ec->fg_filter, ec->bg_filter, ec->echo_spec, 1);
    for (int c = 0; c < nc; ++c) {
        ivfft_fft_c2r_1d_rirrrriiiiri_float32_neon(ec->echo_time + c * n, ec->echo_spec + c * np, ec->fft_plan);
    }

    if (ECLanePathExists(nc)) {
        float dbf_total = 0.0f;
        for (int c = 0; c < nc; ++c) {
            float *err = ec->err_time + c * n;
            const float *echo = ec->echo_time + c * n;
            // err[f + i] still holds the foreground echo, so this is the difference of the two
            // filters' echoes. Its energy dbf scales the tests below, and its floor keeps it above
            // zero when the filters agree.
            for (int i = 0; i < f; ++i) err[i] = err[f + i] - echo[f + i];
            ec->dbf[c] = MicRowEnergy(err, f, nc, c) + kDbfFloor;
            dbf_total += ec->dbf[c];
        }
        for (int c = 0; c < nc; ++c) ec->dbf[c] = dbf_total;

        // Overwrites that difference with the background's residual, which is the error adaptation
        // works on. The foreground echo in the second half is left alone.
        ec_residual_energy_Neon4(ec->mic_in, ec->echo_time + f, ec->err_time, n, nc, f, ec->bg_echo, ec->bg_err,
                                 ec->see);
        float see_total = 0.0f;
        for (int c = 0; c < nc; ++c) {
            ec->see_mic[c] = ec->see[c];
            see_total += ec->see[c];
        }
        for (int c = 0; c < nc; ++c) ec->see[c] = see_total;
    }

    const float sff = ec->sff[0];
    const float see = ec->see[0];
    const float dbf = ec->dbf[0];
    const float d = sff - see;
    // Two memories of the gain d, a shorter and a longer one. Each variance uses the squares of
    // its mean's factors: 0.36 and 0.16 are 0.6 and 0.4 squared, 0.7225 and 0.0225 are 0.85 and
    // 0.15 squared.
    ec->davg1[0] = 0.6f * ec->davg1[0] + 0.4f * d;
    ec->davg2[0] = 0.85f * ec->davg2[0] + 0.15f * d;
    ec->dvar1[0] = 0.36f * ec->dvar1[0] + 0.16f * sff * dbf;
    ec->dvar2[0] = 0.7225f * ec->dvar2[0] + 0.0225f * sff * dbf;

    // d * fabsf(d) is a square that keeps its sign, so only a better background can pass. With sff
    // = 10000, see = 5000 and dbf = 2000 it is 25 million against 20 million, and the background
    // is adopted. Either average can also pass, which lets a small but steady gain through.
    const bool update_foreground = d * fabsf(d) > sff * dbf || ec->davg1[0] * fabsf(ec->davg1[0]) > ec->dvar1[0] ||
                                   ec->davg2[0] * fabsf(ec->davg2[0]) > ec->dvar2[0];
    if (update_foreground) {
        // Tells the next ECUpdataWeightGradient_Neon4 to derive the proportional factors afresh
        // from the new foreground filter. The statistics start from zero, as they compared the old
        // pair.
        ec->fg_updated = 1;
        ec->davg1[0] = ec->davg2[0] = ec->dvar1[0] = ec->dvar2[0] = 0.0f;
        memcpy(ec->fg_filter, ec->bg_filter, sizeof(float) * filter_floats);
        return 0;
    }
    ec->fg_updated = 0;
    // Giving up the background takes four times the evidence: with the numbers above, see must
    // exceed 10000 + sqrt(80 million), about 18944, before a single hop does it.
    const bool reset_background = -d * fabsf(d) > 4.0f * sff * dbf ||
                                  -ec->davg1[0] * fabsf(ec->davg1[0]) > 4.0f * ec->dvar1[0] ||
                                  -ec->davg2[0] * fabsf(ec->davg2[0]) > 4.0f * ec->dvar2[0];
    if (reset_background) {
        memcpy(ec->bg_filter, ec->fg_filter, sizeof(float) * filter_floats);
        for (int c = 0; c < nc; ++c) {
            float *err = ec->err_time + c * n;
            float *echo = ec->echo_time + c * n;
            for (int i = 0; i < f; ++i) {
                // The echo and the adaptation error are rebuilt from the foreground's echo, so
                // that this hop's spectra belong to the filter just copied. The echo is assigned
                // first since the next line subtracts it. bg_err, bg_echo and see_mic keep the old
                // background's results for the output choice.
                echo[f + i] = err[f + i];
                if (ECLanePathExists(nc)) err[i] = MicSample(ec, c, i) - echo[f + i];
            }
        }
        for (int c = 0; c < nc; ++c) {
            ec->see[c] = sff;
            ec->davg1[c] = ec->davg2[c] = ec->dvar1[c] = ec->dvar2[c] = 0.0f;
        }
    }
    return 0;
}

int weighted_spectral_mul_conj_aec_band_Neon4(tagEC_Neon *ec, int block, int end, int bands) {
    (void)end;  // the band ranges come from the record
    const int nc = ec->mic_num;
    const int k_refs = static_cast<int16_t>(ec->ref_num);
    const int np = ec->spec_len;
    // The weighted error was computed on the previous hop, against the spectrum that is
    // now one hop older than this block's own.
    const int slot = (ec->ring_pos + block + 1) % (ec->max_blocks + 1);
    // The ring index wraps: at ring position 17 with 18 blocks, block 0 uses slot 18 and block 1
    // uses slot 0. The last block reaches slot 16, the oldest one still held.
    for (int k = 0; k < k_refs; ++k) {
        const float *x = ec->ref_spec_in + (slot * k_refs + k) * np;
        for (int c = 0; c < nc; ++c) {
            float *w = ec->bg_filter + c * ec->filter_len + (block * k_refs + k) * np;
            const float *e = ec->err_spec_w + c * np;
            // Each block and microphone has one factor per band: the first pair goes with the
            // lowest band and the last pair with the highest. Bins above the block's bands are
            // left alone, as MacBlock does not read them.
            const float p1 = ec->prop1[block * nc + c];
            ConjMacPair(x, e, w, p1);
            ConjMacGroups(x, e, w, p1, 2, ec->band_off1);
            if (bands >= 1) {
                ConjMacGroups(x, e, w, ec->prop2[block * nc + c], ec->band_off1, ec->band_off2);
            }
            if (bands >= 2) {
                const float p3 = ec->prop3[block * nc + c];
                ConjMacGroups(x, e, w, p3, ec->band_off2, np - 2);
                ConjMacPair(x + np - 2, e + np - 2, w + np - 2, p3);
            }
        }
    }
    return 0;
}

int ECUpdataWeightGradient_Neon4(tagEC_Neon *ec) {
    const int nc = ec->mic_num;
    const int m1 = ec->band_blocks[0], m2 = ec->band_blocks[1], m3 = ec->band_blocks[2];
    float ratio[kEcMaxMics];
    // The leak correlations of the previous hop; step 9 of ECGetAECData_Neon4 keeps pyy at 1 or
    // more, so this does not divide by zero.
    for (int c = 0; c < nc; ++c) ratio[c] = ec->pey[c] / ec->pyy[c];

    // The factors depend on the foreground filter, so they are recomputed when the last hop
    // replaced it. The new values wait in prop*_new, and below only microphones already marked
    // adapted take them over; the others go on with the factors they have.
    if (ec->fg_updated) {
        mdf_adjust_prop_aec_Freq258_Neon4(ec, ec->fg_filter, 0, ec->band_off1, m1, ec->prop1_new, ratio);
        mdf_adjust_prop_aec_Freq258_Neon4(ec, ec->fg_filter, ec->band_off1, ec->band_off2, m2, ec->prop2_new, ratio);
        mdf_adjust_prop_aec_Freq258_Neon4(ec, ec->fg_filter, ec->band_off2, ec->spec_len, m3, ec->prop3_new, ratio);
    }
    for (int c = 0; c < nc; ++c) {
        if (!ec->adapted[c]) continue;
        for (int j = 0; j < m1; ++j) ec->prop1[j * nc + c] = ec->prop1_new[j * nc + c];
        for (int j = 0; j < m2; ++j) ec->prop2[j * nc + c] = ec->prop2_new[j * nc + c];
        for (int j = 0; j < m3; ++j) ec->prop3[j * nc + c] = ec->prop3_new[j * nc + c];
    }

    // A clipped hop still adapts: its clipped samples were left out of the error it adapts on.
    if (ec->sat_hold != 0) ec->sat_hold -= 1;
    // Adapts with err_spec_w as the previous hop left it, then constrains. Constraining first
    // would let the new gradient put back the wrapped-around part that was just removed.
    UpdateOnSchedule(ec);
    ConstrainFilter(ec);
    return 0;
}

int ECGetAECData_Neon4(tagEC_Neon *ec, float *out) {
    const int nc = ec->mic_num;
    const int n = ec->fft_len;
    const int f = ec->frame_len;
    const int np = ec->spec_len;
    const int b = ec->bin_num;
    const int groups = (b - 2) / 4;
    const float fn = static_cast<float>(n);
    float *lane = ec->scratch4;

    // 1-2. Per microphone, the better of the two filters' results, de-emphasised; up to four
    // microphones side by side.
    for (int c = 0; c < nc; ++c) {
        // Replaces the totals of the joint filter decision with each microphone's own energies, on
        // which the output choice and the step control below depend.
        ec->sff[c] = ec->sff_mic[c];
        ec->see[c] = ec->see_mic[c];
    }
    ECForMicGroups(nc, [&](auto lanes, int c0) { DeemphasiseGroup<decltype(lanes)::value>(ec, c0, out); });

    // 3-4. The adaptation error moves to the second half; hop energies.
    for (int c = 0; c < nc; ++c) {
        float *err = ec->err_time + c * n;
        // The gradient needs the error as a zero half followed by the new samples, matching the
        // valid half of the filter output. The energies are taken on the second halves before the
        // echo's first half is cleared in step 5.
        memcpy(err + f, err, sizeof(float) * f);
        memset(err, 0, sizeof(float) * f);
        const float *echo = ec->echo_time + c * n + f;
        ec->sey[c] = LaneDot(err + f, echo, f);
        ec->syy[c] = LaneDot(echo, echo, f);
    }
    mdf_inner_prod_aec_Neon4_All(ec->mic_in, ec->sdd, f, nc);

    // 5. Error and echo spectra and their power.
    for (int c = 0; c < nc; ++c) {
        ivfft_fft_r2c_1d_rirrrriiiiri_float32_neon(ec->err_spec + c * np, ec->err_time + c * n, ec->fft_plan);
        float *echo = ec->echo_time + c * n;
        memset(echo, 0, sizeof(float) * f);
        ivfft_fft_r2c_1d_rirrrriiiiri_float32_neon(ec->echo_spec + c * np, echo, ec->fft_plan);
        power_spectrum_aec_Neon4_ser(ec->echo_spec + c * np, ec->echo_power + c * b, b);
        power_spectrum_aec_Neon4_ser(ec->err_spec + c * np, ec->err_power + c * b, b);
    }

    // 6. Smoothed far-end power.
    const float *ref_power = ec->ref_power_in;
    if (ec->step_count == 1u) {
        // Starts from the present spectrum; from zero, a rate such as 0.019 would need many hops
        // to reach the real level and the steps would be far too large meanwhile.
        for (int e = 0; e < b; ++e) ec->far_power[e] = 1.0f + ref_power[e];
    }
    ec_far_power_Neon4(ec->far_power, ref_power, ec->power_rate, b);

    // 7. Smoothed spectra and their correlation for the leak estimate, up to four microphones side
    // by side.
    float pey_hop[kEcMaxMics];
    float pyy_hop[kEcMaxMics];
    float rer[kEcMaxMics];
    ECForMicGroups(nc,
                   [&](auto lanes, int c0) { SmoothSpectraGroup<decltype(lanes)::value>(ec, c0, pey_hop, pyy_hop); });

    // 8. Regularised far-end power and its reciprocal, lane by lane.
    const float reg = kFarPowerReg * fn * fn;
    {
        const float *far_power = ec->far_power;
        float *far_reg = ec->far_power_reg, *far_inv = ec->far_power_inv;
        // The first and last entries stand outside the groups of four: with b = 258, entry 0, 64
        // groups over 1 to 256, and entry 257. The added term, 10 * n * n or 2621440 for n = 512,
        // keeps every divisor well above zero and limits the step for a weak reference.
        far_reg[0] = far_power[0] + reg;
        far_inv[0] = 1.0f / far_reg[0];
        for (int g = 0; g < groups; ++g) {
            const int e0 = 1 + 4 * g;
            for (int l = 0; l < 4; ++l) {
                far_reg[e0 + l] = far_power[e0 + l] + reg;
                lane[l] = far_reg[e0 + l];
            }
            for (int l = 0; l < 4; ++l) far_inv[e0 + l] = 1.0f / lane[l];
        }
        far_reg[b - 1] = far_power[b - 1] + reg;
        far_inv[b - 1] = 1.0f / far_reg[b - 1];
    }

    // 9. Divergence check, leak estimate, residual-to-error ratio, end of the first phase.
    int diverged = 0;
    for (int c = 0; c < nc; ++c) {
        // An error that is not a finite number (a microphone sample that was not one) counts too:
        // it has reached the filters, and they would never come back from it.
        if (!(ec->sff[c] <= kDivergence * fn + ec->sdd[c])) {
            // The limit for n = 512 is 5.12 million above the microphone's own energy. One hop
            // within it clears the count, so only an unbroken run leads to the reset.
            ec->screwed_up[c] += 1;
        } else {
            ec->screwed_up[c] = 0;
        }
        if (ec->screwed_up[c] >= kDivergenceHops) {
            aec_echo_state_reset_Neon(ec);
            diverged = 1;
        }

        // Written as a negated comparison so that a NaN also ends at the floor, 51200 for n = 512.
        // see is a divisor from here on.
        if (!(ec->see[c] >= kSeeFloor * fn)) ec->see[c] = kSeeFloor * fn;
        const float see = ec->see[c];
        const float syy = ec->syy[c];
        // The smoothing weight a grows with the echo's share of the error and is capped at
        // beta_max. Without echo it is 0 and the correlations keep their old values, so silence
        // teaches the leak nothing.
        float step = ec->beta0 * syy;
        if (ec->beta_max * see < step) step = ec->beta_max * see;
        const float a = step / see;
        float pey = a * pey_hop[c] + (1.0f - a) * ec->pey[c];
        float pyy = a * pyy_hop[c] + (1.0f - a) * ec->pyy[c];
        // A hop whose spectra were not finite (the one that ended in a reset) leaves the leak's
        // correlations as they were: taken in, it would stay in them for good.
        if (!isfinite(pey) || !isfinite(pyy)) {
            pey = ec->pey[c];
            pyy = ec->pyy[c];
        }
        // The bounds hold the leak between 0.005 and 1: with pyy = 200, a pey of 0.4 is raised to
        // 1.0 and the leak is 0.005. The floor keeps the step from dying out for good.
        if (pyy < 1.0f) pyy = 1.0f;
        if (pey < 0.005f * pyy) pey = 0.005f * pyy;
        if (pey > pyy) pey = pyy;
        ec->pey[c] = pey;
        ec->pyy[c] = pyy;
        const float leak = pey / pyy;
        ec->leak_est[c] = leak;
        const float hop_leak = pey_hop[c] / pyy_hop[c];
        const float fast = hop_leak > 0.0f ? (hop_leak < 1.0f ? hop_leak : 1.0f) : 0.0f;  // a NaN counts 0
        // Moves a quarter of the way to this hop's ratio: from 0 towards a steady 1 it reads 0.25,
        // then 0.4375.
        ec->leak_fast[c] += kFastLeakRate * (fast - ec->leak_fast[c]);

        float r =
            static_cast<float>(static_cast<double>(kRerSxx) * ec->sxx_in + static_cast<double>(kRerLeak) * leak * syy);
        // The energy of the error's part that follows the echo, a lower bound for the residual
        // echo; the added floor avoids a division by zero. The estimate r is lifted to it, held to
        // see, and finally cut to half of see, so rer is at most 0.5. With leak 0.1, syy one
        // million and see 200000, the leak term alone gives 150000, which is cut to 100000.
        const float low = ec->sey[c] * ec->sey[c] / (syy + kRerSyyFloor);
        if (low > see) {
            r = see;
        } else if (r < low) {
            r = low;
        }
        if (static_cast<double>(r) > 0.5 * static_cast<double>(see)) r = 0.5f * see;
        rer[c] = r / see;

        // sum_adapt grows by 0.25 on each hop with a strong reference, so 18 blocks need at least
        // 73 such hops. Multiplying both sides by syy means a hop without echo cannot end the
        // first phase.
        if (ec->adapted[c] == 0 && ec->sum_adapt[c] > static_cast<float>(ec->max_blocks) &&
            leak * syy > kAdaptedLeak * syy) {
            ec->adapted[c] = 1;
        }
    }

    // 10. Step weights: leak-controlled once adapted, a fixed small step before.
    bool any_adapted = false;
    for (int c = 0; c < nc; ++c) any_adapted = any_adapted || ec->adapted[c] != 0;
    if (any_adapted) {
        for (int c = 0; c < nc; ++c) {
            const float *err_pow = ec->err_power + c * b;
            const float *echo_pow = ec->echo_power + c * b;
            // Computed for all microphones once one has adapted; rows of those that have not are
            // overwritten by the next loop, so the order of the two loops matters.
            ec_step_weight_Neon4(err_pow, echo_pow, ec->far_power_reg, ec->leak_est[c], rer[c], b,
                                 ec->step_weight + c * b);
        }
    }
    const bool strong = ec->sxx_in > kEcStrongRef * fn;
    for (int c = 0; c < nc; ++c) {
        if (ec->adapted[c]) continue;
        float *weight = ec->step_weight + c * b;
        if (strong) {
            const float *far_inv = ec->far_power_inv;
            for (int e = 0; e < b; ++e) weight[e] = kInitialStep * far_inv[e];
            ec->sum_adapt[c] += kInitialStep;
        } else {
            // Before the first phase is over, a weak reference gives no usable direction, so the
            // weight is zero and sum_adapt does not grow.
            for (int e = 0; e < b; ++e) weight[e] = 0.0f;
        }
    }
    for (int c = 0; c < nc; ++c) {
        float *weight = ec->step_weight + c * b;
        // The three topmost entries get no weight, so their weighted error is zero and the
        // gradient leaves those bins of the filter unchanged. This has to come after both ways of
        // setting the weights.
        weight[b - 3] = weight[b - 2] = weight[b - 1] = 0.0f;
    }

    // 11-12. Clip error components far above their running magnitude, then weight.
    for (int c = 0; c < nc; ++c) {
        // The result in err_spec_w is what the gradient of the next hop reads, so the weights must
        // be final here.
        const float *err_pow = ec->err_power + c * b;
        float *mag = ec->err_mag + c * b;
        float *mag_avg = ec->err_mag_avg + c * b;
        ec_clip_weight_Neon4(err_pow, mag, mag_avg, ec->err_spec + c * np, ec->err_spec_w + c * np,
                             ec->step_weight + c * b, b, np);
    }

    // 13. Leak estimates for the caller.
    for (int c = 0; c < nc; ++c) out[2 * nc * n + c] = ec->leak_est[c];
    return diverged;
}
