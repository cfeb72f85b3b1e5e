// Runs audio through one engine instance over the module doubles for ref_ivw_audio.py: the audio
// digest on (logged at the stop) and the front-feature dump on (mode 2, model type 1, so every
// front frame is dumped). Usage: ivw_audio_driver AUDIO SID CHUNK[,CHUNK...]; runs in the current
// folder, where it writes ivw_g.cfg, the log ./log/ivw.log and the dump.
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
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

int fail(const char* what, int code) {
    fprintf(stderr, "%s failed: %d\n", what, code);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s AUDIO SID CHUNK[,CHUNK...]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<char> audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int> chunks;
    std::stringstream list(argv[3]);
    for (std::string item; std::getline(list, item, ',');) chunks.push_back(atoi(item.c_str()));
    if (chunks.empty()) return 2;

    std::ofstream("ivw_g.cfg") << "[ivw]\nwivw_param_bMd5On=1\nwivw_param_bDumpFtrHtkOut=1\nwivw_param_mode=2\n"
                                  "[log]\nwlog_loglevel=0\nwlog_logfile=./log/ivw.log\n";
    ivw_test::register_test_loader();
    ivw_doubles::vpr_type("1");
    IvwInterface* mgr = nullptr;
    int r = wIvwInitialize(&mgr, "ivw_g.cfg");
    if (r != 0) return fail("wIvwInitialize", r);
    const IVW_RES_SET keys[] = {key(100, "IVW_MLP"), key(300, "IVW_KEYWORD"), key(600, "IVW_VPR_MLP"),
                                key(700, "IVW_IVECTOR")};
    for (const IVW_RES_SET& k : keys) {
        if ((r = mgr->wIvwResourceAdd(k, "data", IVW_RES_LOCATION_MEM, 4, nullptr, 0, 0)) != 0)
            return fail("wIvwResourceAdd", r);
    }
    IvwInstBase* inst = nullptr;
    if ((r = mgr->wIvwCreate(&inst)) != 0) return fail("wIvwCreate", r);
    if ((r = inst->wIvwSetParameter("wivw_param_sid", argv[2])) != 0) return fail("wIvwSetParameter", r);
    if ((r = inst->wIvwStart(keys, 4)) != 0) return fail("wIvwStart", r);
    size_t pos = 0;
    for (size_t i = 0; pos < audio.size(); ++i) {
        size_t n = static_cast<size_t>(chunks[i % chunks.size()]);
        if (n > audio.size() - pos) n = audio.size() - pos;
        if ((r = inst->wIvwWrite(audio.data() + pos, static_cast<int>(n), 0)) != 0) return fail("wIvwWrite", r);
        pos += n;
    }
    if ((r = inst->wIvwStop()) != 0) return fail("wIvwStop", r);
    mgr->wIvwDestroy(inst);
    for (const IVW_RES_SET& k : keys) mgr->wIvwResourceDelete(k);
    if ((r = wIvwUninitialize(mgr)) != 0) return fail("wIvwUninitialize", r);
    return 0;
}
