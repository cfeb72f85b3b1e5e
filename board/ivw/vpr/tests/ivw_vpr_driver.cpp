// Runs the whole wake-word engine with its voiceprint on a folder written by gen_ivw_res's
// write_pattern_vpr (mlp.bin, filler.txt, keyword.irf, vid.bin, ivec.bin, age.bin, ivw_g.cfg):
//   ivw_vpr_driver DIR enrol AUDIO          rebuilds the enrolled vectors from the audio and saves
//                                           them back into DIR/ivec.bin
//   ivw_vpr_driver DIR verify AUDIO [MODE]  runs the audio (engine mode MODE, else the settings'),
//                                           printing "WAKE <text>" and "VPR <text>" per callback and
//                                           "EOA" when the audio has been written, before its end
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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

int on_wake(void*, const char* text) {
    printf("WAKE %s\n", text);
    return 0;
}

int on_vpr(void*, const char* text) {
    printf("VPR %s\n", text);
    return 0;
}

const int kRes = 6;
const char* const kTypes[kRes] = {"IVW_MLP", "IVW_FILLER", "IVW_KEYWORD", "IVW_VID", "IVW_IVECTOR", "IVW_AGE"};
const char* const kFiles[kRes] = {"mlp.bin", "filler.txt", "keyword.irf", "vid.bin", "ivec.bin", "age.bin"};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: ivw_vpr_driver DIR enrol AUDIO | DIR verify AUDIO [MODE]\n");
        return 2;
    }
    const std::string dir = argv[1], what = argv[2];
    IvwInterface* mgr = nullptr;
    int r = wIvwInitialize(&mgr, (dir + "/ivw_g.cfg").c_str());
    if (r != 0) return fprintf(stderr, "init %d\n", r), 1;
    IVW_RES_SET keys[kRes];
    for (int i = 0; i < kRes; ++i) {
        memset(&keys[i], 0, sizeof(keys[i]));
        snprintf(keys[i].szType, sizeof(keys[i].szType), "%s", kTypes[i]);
        keys[i].nResID = 100 + i;
        // An empty ivec.bin is the enrolled-vector resource before any enrolment.
        static const char none = 0;
        std::vector<char> data = read_all(dir + "/" + kFiles[i]);
        const char* bytes = data.empty() ? &none : data.data();
        if ((r = mgr->wIvwResourceAdd(keys[i], bytes, IVW_RES_LOCATION_MEM, static_cast<unsigned>(data.size()), nullptr,
                                      0, 0)) != 0)
            return fprintf(stderr, "add %s %d\n", kFiles[i], r), 1;
    }
    const std::vector<char> audio = read_all(argv[3]);
    if (what == "enrol") {
        if ((r = mgr->wIvwResourceUpdate(keys[4], audio.data(), static_cast<unsigned>(audio.size()), keys, 4)) != 0)
            return fprintf(stderr, "update %d\n", r), 1;
        std::vector<char> saved(1 << 16);
        unsigned n = 0;
        if ((r = mgr->wIvwResourceSave(keys[4], saved.data(), static_cast<unsigned>(saved.size()), n)) != 0)
            return fprintf(stderr, "save %d\n", r), 1;
        std::ofstream(dir + "/ivec.bin", std::ios::binary).write(saved.data(), n);
        printf("ENROLLED %u\n", n);
    } else {
        IvwInstBase* inst = nullptr;
        if ((r = mgr->wIvwCreate(&inst)) != 0) return fprintf(stderr, "create %d\n", r), 1;
        inst->wIvwRegisterCallBacks("func_wake_up", on_wake, nullptr);
        inst->wIvwRegisterCallBacks("func_vpr_rlt", on_vpr, nullptr);
        if (argc == 5 && (r = inst->wIvwSetParameter("wivw_param_mode", argv[4])) != 0)
            return fprintf(stderr, "mode %d\n", r), 1;
        inst->wIvwSetParameter("wivw_param_sid", "verify");
        if ((r = inst->wIvwStart(keys, kRes)) != 0) return fprintf(stderr, "start %d\n", r), 1;
        for (size_t p = 0; p < audio.size(); p += 320) {
            const int n = static_cast<int>(audio.size() - p < 320 ? audio.size() - p : 320);
            if ((r = inst->wIvwWrite(audio.data() + p, n, IVW_WRITE_CONTINUE)) != 0)
                return fprintf(stderr, "write %d\n", r), 1;
        }
        printf("EOA\n");
        inst->wIvwWrite(audio.data(), 0, IVW_WRITE_STOP);
        inst->wIvwStop();
        mgr->wIvwDestroy(inst);
    }
    for (int i = 0; i < kRes; ++i) mgr->wIvwResourceDelete(keys[i]);
    wIvwUninitialize(mgr);
    printf("END\n");
    return 0;
}
