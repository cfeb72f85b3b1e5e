// One frame of the bigram filler decoder at the default pruning (beam 150 x 256, 6000 arcs) on
// generated filler graphs of about 1k, 10k and 100k arcs (tools/gen_ivw_res filler-graph, loaded by
// the graph loader), over random score frames. Counters: active arcs after the frame.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "dec_bigram.h"
#include "res_mgr.h"

namespace {

void BM_BigramFrame(benchmark::State& state) {
    const int arcs = static_cast<int>(state.range(0));
    const std::string path = "/tmp/bench_ivw_bigram_" + std::to_string(getpid()) + "_" + std::to_string(arcs);
    const std::string cmd =
        std::string("/usr/bin/python3 ") + GEN_IVW_RES + " filler-graph " + path + " " + std::to_string(arcs);
    if (system(cmd.c_str()) != 0) return state.SkipWithError("graph writer failed");
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return state.SkipWithError("no graph");
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fclose(f);
    IVW::Res_mgr* mgr = static_cast<IVW::Res_mgr*>(createResMgr(nullptr));
    WREC_RES_SET key{};
    key.nResID_ = 1;
    strncpy(key.szResType_, "WFST", sizeof(key.szResType_) - 1);
    if (mgr->Res_add(key, path.c_str(), static_cast<unsigned>(size), nullptr, 0) != 0) {
        destroyResMgr(mgr);
        return state.SkipWithError("graph load failed");
    }
    IVW::GeneralResourceLink* link = dynamic_cast<IVW::GeneralResourceLink*>(mgr->Res_query(key));
    const void* res[2] = {link->res_data, dynamic_cast<IVW::GeneralResourceLink*>(link->sub_res[0])->res_data};
    CFG_DEC cfg;
    IVW::FillerBIGramDecoder dec(&cfg);
    if (dec.start_imp(res, 2) != 0) return state.SkipWithError("start failed");
    // 500 frames of 12 scores in the range of log-probabilities, repeated.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> score(-3000, 0);
    std::vector<short> frames(500 * 12);
    for (short& v : frames) v = static_cast<short>(score(rng));
    size_t t = 0;
    long active = 0, n = 0;
    for (auto _ : state) {
        dec.decoder_one_frame_imp(&frames[(t++ % 500) * 12], 12);
        active += dec.active_arcs();
        ++n;
    }
    state.counters["active_arcs"] = n > 0 ? static_cast<double>(active) / n : 0;
    dec.stop_imp();
    mgr->Res_delete(key);
    destroyResMgr(mgr);
    unlink(path.c_str());
}
BENCHMARK(BM_BigramFrame)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
