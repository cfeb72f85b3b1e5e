// One engine instance's wIvwWrite of 32 ms (1024 bytes) of noisy audio with the pattern's resources;
// the CPU time per iteration over 32 ms is the instance's share of a core (three instances below 5 %
// of a core is the aim, i.e. below 530 us each).
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "wivw_api.h"

namespace {

std::vector<char> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int on_wake(void* count, const char*) {
    ++*static_cast<int*>(count);
    return 0;
}

void BM_EngineWrite32ms(benchmark::State& state) {
    const std::string dir = "/tmp/bench_ivw_dec_" + std::to_string(getpid());
    const std::string cmd = std::string("/usr/bin/python3 ") + GEN_IVW_RES + " pattern " + dir;
    if (system(cmd.c_str()) != 0) return state.SkipWithError("resource writer failed");
    char cwd[4096];
    if (getcwd(cwd, sizeof(cwd)) == nullptr || chdir(dir.c_str()) != 0) return state.SkipWithError("no folder");
    IvwInterface* mgr = nullptr;
    if (wIvwInitialize(&mgr, "ivw_g.cfg") != 0) return state.SkipWithError("init failed");
    const char* types[3] = {"IVW_MLP", "IVW_FILLER", "IVW_KEYWORD"};
    const char* files[3] = {"mlp.bin", "filler.txt", "keyword.irf"};
    IVW_RES_SET keys[3];
    for (int i = 0; i < 3; ++i) {
        memset(&keys[i], 0, sizeof(keys[i]));
        snprintf(keys[i].szType, sizeof(keys[i].szType), "%s", types[i]);
        keys[i].nResID = 100 + i;
        std::vector<char> data = read_all(files[i]);
        mgr->wIvwResourceAdd(keys[i], data.data(), IVW_RES_LOCATION_MEM, static_cast<unsigned>(data.size()), nullptr, 0,
                             0);
    }
    IvwInstBase* inst = nullptr;
    mgr->wIvwCreate(&inst);
    int wakes = 0;
    inst->wIvwRegisterCallBacks("func_wake_up", on_wake, &wakes);
    if (inst->wIvwStart(keys, 3) != 0) return state.SkipWithError("start failed");
    // Ten seconds of noise with a tone now and then, written 32 ms at a time in a loop.
    std::vector<short> audio(160000);
    unsigned seed = 3;
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<short>(static_cast<int>(rand_r(&seed) % 2000) - 1000 +
                                      ((i / 8000) % 3 == 0 ? 3000 * sin(2 * M_PI * 430 * i / 16000.0) : 0));
    size_t pos = 0;
    for (auto _ : state) {
        if (pos + 512 > audio.size()) pos = 0;
        inst->wIvwWrite(reinterpret_cast<const char*>(&audio[pos]), 1024, IVW_WRITE_CONTINUE);
        pos += 512;
    }
    inst->wIvwStop();
    mgr->wIvwDestroy(inst);
    for (int i = 0; i < 3; ++i) mgr->wIvwResourceDelete(keys[i]);
    wIvwUninitialize(mgr);
    if (chdir(cwd) != 0) return;
    system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_EngineWrite32ms)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
