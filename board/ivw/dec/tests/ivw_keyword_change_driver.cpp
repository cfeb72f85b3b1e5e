// The wake word changed at run time through the engine: ivw_keyword_change_driver DIR TEXT AUDIO...
// DIR holds mlp.bin, filler.txt, keyword.irf, gram.bin and ivw_g.cfg. Every audio file (16-bit
// mono) is run through a started instance with the keyword of keyword.irf ("BEFORE i WAKE text");
// then the keyword content TEXT is compiled against gram.bin, saved as keyword text and loaded in
// place of the old keyword, as the daemon does ("CHANGE code"; on a failure the old keyword stays),
// and every audio file is run again ("AFTER i WAKE text").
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

const char* g_phase = "";
int g_audio = 0;

int on_wake(void*, const char* text) {
    printf("%s %d WAKE %s\n", g_phase, g_audio, text);
    return 0;
}

IVW_RES_SET key(int id, const char* type) {
    IVW_RES_SET k;
    memset(&k, 0, sizeof(k));
    snprintf(k.szType, sizeof(k.szType), "%s", type);
    k.nResID = id;
    return k;
}

int add_mem(IvwInterface* mgr, const IVW_RES_SET& k, const std::vector<char>& data, const IVW_RES_SET* deps = nullptr,
            int ndeps = 0) {
    return mgr->wIvwResourceAdd(k, data.data(), IVW_RES_LOCATION_MEM, static_cast<unsigned>(data.size()), deps, ndeps,
                                0);
}

int run_all(IvwInterface* mgr, const IVW_RES_SET* keys, int n, char** audios, int count, const char* phase) {
    IvwInstBase* inst = nullptr;
    int r = mgr->wIvwCreate(&inst);
    if (r != 0) return r;
    inst->wIvwRegisterCallBacks("func_wake_up", on_wake, nullptr);
    g_phase = phase;
    for (int i = 0; i < count && r == 0; ++i) {
        g_audio = i;
        if ((r = inst->wIvwStart(keys, n)) != 0) break;
        std::vector<char> audio = read_all(audios[i]);
        for (size_t p = 0; p < audio.size() && r == 0; p += 320) {
            const int len = static_cast<int>(audio.size() - p < 320 ? audio.size() - p : 320);
            r = inst->wIvwWrite(audio.data() + p, len, IVW_WRITE_CONTINUE);
        }
        inst->wIvwWrite(audio.data(), 0, IVW_WRITE_STOP);
        inst->wIvwStop();
    }
    mgr->wIvwDestroy(inst);
    return r;
}

// What the daemon does: grammar and content in, content saved as keyword text, the keyword replaced.
int change_keyword(IvwInterface* mgr, const std::string& dir, const std::string& text, const IVW_RES_SET& keyword) {
    const IVW_RES_SET gram = key(103, "IVW_GRAM");
    const IVW_RES_SET content = key(104, "IVW_CONTENT");
    int r = add_mem(mgr, gram, read_all(dir + "/gram.bin"));
    if (r != 0) return r;
    std::vector<char> data(text.begin(), text.end());
    data.push_back('\0');
    r = add_mem(mgr, content, data, &gram, 1);
    if (r == 0) {
        std::vector<char> saved(65536);
        unsigned written = 0;
        r = mgr->wIvwResourceSave(content, saved.data(), static_cast<unsigned>(saved.size()), written);
        saved.resize(written);
        if (r == 0) r = mgr->wIvwResourceDelete(keyword);
        if (r == 0) r = add_mem(mgr, keyword, saved);
        mgr->wIvwResourceDelete(content);
    }
    mgr->wIvwResourceDelete(gram);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: ivw_keyword_change_driver DIR TEXT AUDIO...\n");
        return 2;
    }
    const std::string dir = argv[1];
    IvwInterface* mgr = nullptr;
    int r = wIvwInitialize(&mgr, (dir + "/ivw_g.cfg").c_str());
    if (r != 0) return fprintf(stderr, "init %d\n", r), 1;
    IVW_RES_SET keys[3] = {key(100, "IVW_MLP"), key(101, "IVW_FILLER"), key(102, "IVW_KEYWORD")};
    const char* files[3] = {"mlp.bin", "filler.txt", "keyword.irf"};
    for (int i = 0; i < 3; ++i)
        if ((r = add_mem(mgr, keys[i], read_all(dir + "/" + files[i]))) != 0)
            return fprintf(stderr, "add %s %d\n", files[i], r), 1;
    if ((r = run_all(mgr, keys, 3, argv + 3, argc - 3, "BEFORE")) != 0) return fprintf(stderr, "run %d\n", r), 1;
    printf("CHANGE %d\n", change_keyword(mgr, dir, argv[2], keys[2]));
    if ((r = run_all(mgr, keys, 3, argv + 3, argc - 3, "AFTER")) != 0) return fprintf(stderr, "run %d\n", r), 1;
    for (int i = 0; i < 3; ++i) mgr->wIvwResourceDelete(keys[i]);
    wIvwUninitialize(mgr);
    printf("END\n");
    return 0;
}
