// Load times of the wake-word resources that the board loads at start: a decoding-graph container
// of 100,000 arcs and a keyword file of 16 keywords, both written by tools/gen_ivw_res.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "res_keyword.h"
#include "res_mgr.h"
#include "wdec_api.h"

namespace {

std::string generate(const char* kind, const char* count) {
    std::string path = "/tmp/bench_ivw_res_" + std::to_string(getpid()) + "_" + kind;
    std::string cmd = std::string("/usr/bin/python3 ") + GEN_IVW_RES + " " + kind + " " + path + " " + count;
    if (system(cmd.c_str()) != 0) return std::string();
    return path;
}

WREC_RES_SET key(const char* type) {
    WREC_RES_SET k = {};
    k.nResID_ = 1;
    snprintf(k.szResType_, sizeof(k.szResType_), "%s", type);
    return k;
}

void BM_LoadWfst100kArcs(benchmark::State& state) {
    std::string path = generate("wfst", "100000");
    IRes_mgr* mgr = createResMgr(nullptr);
    for (auto _ : state) {
        if (mgr->Res_add(key("WFST"), path.c_str(), 1, nullptr, 0) != 0) state.SkipWithError("load failed");
        mgr->Res_delete(key("WFST"));
    }
    destroyResMgr(mgr);
    unlink(path.c_str());
}
BENCHMARK(BM_LoadWfst100kArcs)->Unit(benchmark::kMillisecond);

void BM_LoadKeywords16(benchmark::State& state) {
    const char* kinds[] = {"IVW_MAP", "IVW_FILLER", "IVW_KEYWORD", "IVW_SPEECH"};
    for (int i = 0; i < 4; ++i)
        IVW::DecResParserSingleton::get_inst().res_map_[kinds[i]] = static_cast<IVW::WDEC_RES_TYPE>(i);
    std::string path = generate("keyword", "16");
    IRes_mgr* mgr = createResMgr(nullptr);
    for (auto _ : state) {
        if (mgr->Res_add(key("IVW_KEYWORD"), path.c_str(), 0, nullptr, 0) != 0) state.SkipWithError("load failed");
        mgr->Res_delete(key("IVW_KEYWORD"));
    }
    destroyResMgr(mgr);
    unlink(path.c_str());
}
BENCHMARK(BM_LoadKeywords16)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
