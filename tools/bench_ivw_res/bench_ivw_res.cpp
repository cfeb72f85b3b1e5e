// Load times of the wake-word resources that the board loads at start: a decoding-graph container
// of 100,000 arcs and a keyword file of 16 keywords, both written by tools/gen_ivw_res; and the wake
// word changed at run time: the toy grammar (gram.bin) loaded, and keyword texts compiled against it
// ("derid", spelled by the grapheme-to-phoneme model, and a Chinese keyword of 8 alternatives).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "res_keyword.h"
#include "res_mgr.h"
#include "wdec_api.h"

namespace {

// Runs the Python generator through the shell and returns the path it was told to write, or an
// empty string if the command exits non-zero. The process id keeps concurrent runs apart; within
// one process the same kind gives the same path, so each benchmark unlinks its file when done.
std::string generate(const char* kind, const char* count) {
    std::string path = "/tmp/bench_ivw_res_" + std::to_string(getpid()) + "_" + kind;
    std::string cmd = std::string("/usr/bin/python3 ") + GEN_IVW_RES + " " + kind + " " + path + " " + count;
    if (system(cmd.c_str()) != 0) return std::string();
    return path;
}

// Every key has id 1, so resources differ by type alone, and a delete or query can rebuild an
// equal key instead of keeping the one used to add.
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
        // Deleting in each pass makes the next pass load afresh; the reported time is therefore
        // load plus delete.
        mgr->Res_delete(key("WFST"));
    }
    destroyResMgr(mgr);
    unlink(path.c_str());
}
BENCHMARK(BM_LoadWfst100kArcs)->Unit(benchmark::kMillisecond);

void BM_LoadKeywords16(benchmark::State& state) {
    const char* kinds[] = {"IVW_MAP", "IVW_FILLER", "IVW_KEYWORD", "IVW_SPEECH"};
    // The array order matters: the index becomes the enum value, so IVW_KEYWORD is registered as
    // 2. The map belongs to a singleton and keeps these entries after this benchmark ends.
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

// Reads in binary mode so the bytes arrive unchanged; a file that cannot be opened gives an empty
// string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void BM_LoadToyGram(benchmark::State& state) {
    std::string path = generate("gram", "");
    std::string data = read_file(path);
    IRes_mgr* mgr = createResMgr(nullptr);
    for (auto _ : state) {
        if (mgr->Res_addM(key("IVW_GRAM"), data.data(), static_cast<unsigned>(data.size()), nullptr, 0, 0) != 0)
            state.SkipWithError("load failed");
        mgr->Res_delete(key("IVW_GRAM"));
    }
    destroyResMgr(mgr);
    unlink(path.c_str());
}
BENCHMARK(BM_LoadToyGram)->Unit(benchmark::kMicrosecond);

void compile(benchmark::State& state, const char* text) {
    std::string path = generate("gram", "");
    std::string data = read_file(path);
    IRes_mgr* mgr = createResMgr(nullptr);
    const WREC_RES_SET gram = key("IVW_GRAM");
    // The grammar is loaded once, outside the timing. If this fails, the skipped state makes the
    // loop below run zero times, and the cleanup still happens.
    if (mgr->Res_addM(gram, data.data(), static_cast<unsigned>(data.size()), nullptr, 0, 0) != 0)
        state.SkipWithError("grammar failed");
    int entries = 0;
    for (auto _ : state) {
        // The length counts the terminating null: "derid;nCM:600" has 13 characters, so 14 is
        // passed.
        if (mgr->Res_addM(key("IVW_CONTENT"), text, static_cast<unsigned>(strlen(text)) + 1, &gram, 1, 0) != 0) {
            state.SkipWithError("compile failed");
            // SkipWithError does not leave the loop by itself; without the break, the query below
            // would look for content that was not added.
            break;
        }
        IVW::GeneralResourceLink* link = dynamic_cast<IVW::GeneralResourceLink*>(mgr->Res_query(key("IVW_CONTENT")));
        // Read before the delete, while the manager still holds the resource.
        entries = static_cast<IVW::KeywordNet*>(link->res_data)->arc_count;
        mgr->Res_delete(key("IVW_CONTENT"));
    }
    state.counters["entries"] = entries;
    destroyResMgr(mgr);
    unlink(path.c_str());
}

void BM_CompileDerid(benchmark::State& state) { compile(state, "derid;nCM:600"); }
BENCHMARK(BM_CompileDerid)->Unit(benchmark::kMicrosecond);

// "天地人" (UTF-8): 2 x 3 x 2 readings in the toy grammar, of which the first 8 are built.
void BM_CompileChinese8Alternatives(benchmark::State& state) {
    // The semicolon also ends the last hex escape; a hex digit there would be absorbed into it.
    compile(state, "\xe5\xa4\xa9\xe5\x9c\xb0\xe4\xba\xba;nCM:900");
}
BENCHMARK(BM_CompileChinese8Alternatives)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
