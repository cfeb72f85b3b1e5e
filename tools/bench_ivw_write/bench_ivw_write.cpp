// Cost of the engine instance's audio path per 320-byte piece (10 ms), over the scripted module
// doubles, so that what is measured is the instance itself: call trace, digest, piece loop, feature and decoder
// calls, the four polls of every frame, and a wake-up every 100 frames through its slot and
// callback. With the VAD off and on; logging off as on the board by default.
#include <benchmark/benchmark.h>
#include <string.h>

#include <vector>

#include "ivw_cfg.h"
#include "ivw_module_doubles.h"
#include "test_res_loader_double.h"
#include "wivw_api.h"

namespace {

IVW_RES_SET key(int id, const char* type) {
    IVW_RES_SET k = {};
    k.nResID = id;
    snprintf(k.szType, sizeof(k.szType), "%s", type);
    return k;
}

int on_wake(void* user, const char*) {
    ++*static_cast<long*>(user);
    return 0;
}

void run(benchmark::State& state, bool vad, int bytes, bool digest = true) {
    ivw_test::register_test_loader();
    ivw_doubles::reset();
    CFG_IVW::get_inst() = CFG_IVW();
    CFG_IVW::get_inst().wivw_param_bVadOn = vad;
    CFG_IVW::get_inst().wivw_param_bMd5On = digest;
    if (vad) ivw_doubles::vad_steps({{VAD_STATE_BEGIN, 3, -1}});
    ivw_doubles::dec_result_every(DEC_RLT_WAKE_UP, 100, 0, "wake");
    IvwInterface* mgr = nullptr;
    if (wIvwInitialize(&mgr, "/nonexistent/ivw_g.cfg") != 0) {
        state.SkipWithError("wIvwInitialize");
        return;
    }
    const IVW_RES_SET keys[] = {key(100, "IVW_MLP"), key(200, "IVW_FILLER"), key(300, "IVW_KEYWORD")};
    for (const IVW_RES_SET& k : keys) mgr->wIvwResourceAdd(k, "data", IVW_RES_LOCATION_MEM, 4, nullptr, 0, 0);
    IvwInstBase* inst = nullptr;
    long wakes = 0;
    if (mgr->wIvwCreate(&inst) != 0 || inst->wIvwRegisterCallBacks("func_wake_up", on_wake, &wakes) != 0 ||
        inst->wIvwStart(keys, 3) != 0) {
        state.SkipWithError("instance");
        return;
    }
    std::vector<char> pcm(static_cast<size_t>(bytes), 7);
    char result[1024];
    int len = 0;
    for (auto _ : state) {
        if (inst->wIvwWrite(pcm.data(), bytes, 0) != 0) state.SkipWithError("wIvwWrite");
        inst->wIvwGetResult("rlt_wake_up", result, sizeof(result), len);
    }
    state.SetItemsProcessed(state.iterations() * (bytes / 320));
    state.counters["wakes"] = static_cast<double>(wakes);
    inst->wIvwStop();
    mgr->wIvwDestroy(inst);
    for (const IVW_RES_SET& k : keys) mgr->wIvwResourceDelete(k);
    wIvwUninitialize(mgr);
}

// One 320-byte piece per call, as the daemon's adapter writes.
void BM_WritePiece(benchmark::State& state) { run(state, false, 320); }
BENCHMARK(BM_WritePiece);

void BM_WritePieceVad(benchmark::State& state) { run(state, true, 320); }
BENCHMARK(BM_WritePieceVad);

// Without the audio digest (wivw_param_bMd5On off, its default).
void BM_WritePieceNoDigest(benchmark::State& state) { run(state, false, 320, false); }
BENCHMARK(BM_WritePieceNoDigest);

}  // namespace

BENCHMARK_MAIN();
