// Runs the whole wake-word engine (real feature, scoring, VAD and keyword decoder modules; the
// voiceprint a double) on resources in a folder and one beam's 16-bit audio, and prints every
// wake-up text: ivw_wake_driver <folder with mlp.bin, filler.txt, keyword.irf, ivw_g.cfg> <audio.raw>.
#include <stdio.h>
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: ivw_wake_driver DIR AUDIO\n");
        return 2;
    }
    const std::string dir = argv[1];
    IvwInterface* mgr = nullptr;
    int r = wIvwInitialize(&mgr, (dir + "/ivw_g.cfg").c_str());
    if (r != 0) return fprintf(stderr, "init %d\n", r), 1;
    const char* types[3] = {"IVW_MLP", "IVW_FILLER", "IVW_KEYWORD"};
    const char* files[3] = {"mlp.bin", "filler.txt", "keyword.irf"};
    IVW_RES_SET keys[3];
    for (int i = 0; i < 3; ++i) {
        memset(&keys[i], 0, sizeof(keys[i]));
        snprintf(keys[i].szType, sizeof(keys[i].szType), "%s", types[i]);
        keys[i].nResID = 100 + i;
        std::vector<char> data = read_all(dir + "/" + files[i]);
        if ((r = mgr->wIvwResourceAdd(keys[i], data.data(), IVW_RES_LOCATION_MEM, static_cast<unsigned>(data.size()),
                                      nullptr, 0, 0)) != 0)
            return fprintf(stderr, "add %s %d\n", files[i], r), 1;
    }
    IvwInstBase* inst = nullptr;
    if ((r = mgr->wIvwCreate(&inst)) != 0) return fprintf(stderr, "create %d\n", r), 1;
    inst->wIvwRegisterCallBacks("func_wake_up", on_wake, nullptr);
    if ((r = inst->wIvwStart(keys, 3)) != 0) return fprintf(stderr, "start %d\n", r), 1;
    std::vector<char> audio = read_all(argv[2]);
    for (size_t p = 0; p < audio.size(); p += 320) {
        const int n = static_cast<int>(audio.size() - p < 320 ? audio.size() - p : 320);
        if ((r = inst->wIvwWrite(audio.data() + p, n, IVW_WRITE_CONTINUE)) != 0) return fprintf(stderr, "write %d\n", r), 1;
    }
    inst->wIvwWrite(audio.data(), 0, IVW_WRITE_STOP);
    inst->wIvwStop();
    mgr->wIvwDestroy(inst);
    for (int i = 0; i < 3; ++i) mgr->wIvwResourceDelete(keys[i]);
    wIvwUninitialize(mgr);
    printf("END\n");
    return 0;
}
