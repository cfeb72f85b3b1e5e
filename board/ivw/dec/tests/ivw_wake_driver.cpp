// Runs the whole wake-word engine (every module real) on resources in a folder and one beam's 16-bit
// audio, and prints every wake-up text: ivw_wake_driver <folder with mlp.bin, filler.txt or
// filler.wfst, keyword.irf, ivw_g.cfg> <audio.raw>.
// With a chief beam after them, the audio is an 8-channel capture file (32-bit frames) that the array
// engine's two steps turn into the beam first, as on the board; then KEY=VALUE arguments replace
// keys of the board's cae.ini (to measure what a stage of the array engine does to the wake word), and
// beam=PATH writes the beam the engine heard (16-bit mono).
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "gen_cae_ini.h"
#include "ivCAE.h"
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

constexpr int kCaeFrames = CAE_FRAME_SAMPLES;
constexpr int kCaeChannels = 8;
constexpr int kChiefChannel = 3;  // the chief beam's output channel

// The capture frames through both steps of the array engine (the board's cae.ini with the chief
// beam); the chief beam's 16-bit output as bytes, or empty on a failure (reported).
std::vector<char> chief_beam(const std::vector<char>& capture, int beam, std::map<std::string, std::string> keys) {
    std::string ini, unknown;
    keys["nChiefBeam"] = std::to_string(beam);
    if (!corvane::caeini::CaeIniText(keys, &ini, &unknown)) {
        fprintf(stderr, "cae.ini has no key %s\n", unknown.c_str());
        return {};
    }
    ivHandle first = nullptr, second = nullptr;
    if (CAECreate(&first, ini.c_str()) != 0 || CAECreate(&second, ini.c_str()) != 0) {
        fprintf(stderr, "cae create failed\n");
        if (first != nullptr) CAEDel(first);
        return {};
    }
    std::vector<uint32_t> block((CAE_STEP1_BLOCK_BYTES + 3) / 4, 0);  // 4-byte aligned
    std::vector<float> frames(static_cast<size_t>(kCaeFrames) * kCaeChannels);
    std::vector<char> out;
    const size_t blockBytes = frames.size() * sizeof(int32_t);
    for (size_t p = 0; p + blockBytes <= capture.size(); p += blockBytes) {
        for (size_t i = 0; i < frames.size(); ++i) {
            int32_t v;
            memcpy(&v, capture.data() + p + i * sizeof(v), sizeof(v));
            frames[i] = static_cast<float>(v) / 65536.0f;  // 24 significant bits in the top of the word
        }
        ivPointer pcm = nullptr;
        ivInt16 n = 0, ch = 0;
        if (CAEAppendAudioData(first, frames.data(), kCaeFrames) != 0 || CAERunStep_Thread1(first, block.data()) != 0 ||
            CAERunStep_Thread2(second, block.data(), &pcm, &n, &ch) != 0 || ch <= kChiefChannel || n != kCaeFrames) {
            fprintf(stderr, "cae step failed\n");
            out.clear();
            break;
        }
        const char* chief = static_cast<const char*>(pcm) + kChiefChannel * kCaeFrames * sizeof(int16_t);
        out.insert(out.end(), chief, chief + kCaeFrames * sizeof(int16_t));
    }
    CAEDel(first);
    CAEDel(second);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> caeKeys;
    std::string beamPath;
    for (int i = 4; i < argc; ++i) {
        const char* eq = strchr(argv[i], '=');
        if (eq == nullptr || eq == argv[i]) {
            argc = 0;  // the usage below
            break;
        }
        const std::string key(argv[i], static_cast<size_t>(eq - argv[i]));
        (key == "beam" ? beamPath : caeKeys[key]) = eq + 1;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: ivw_wake_driver DIR AUDIO | DIR CAPTURE CHIEF_BEAM [KEY=VALUE ...] [beam=PATH]\n");
        return 2;
    }
    const std::string dir = argv[1];
    IvwInterface* mgr = nullptr;
    int r = wIvwInitialize(&mgr, (dir + "/ivw_g.cfg").c_str());
    if (r != 0) return fprintf(stderr, "init %d\n", r), 1;
    // A graph filler (filler.wfst, for the bigram decoder) takes the filler net's place; the graph
    // loader reads its file itself.
    const bool graph = std::ifstream(dir + "/filler.wfst").good();
    const char* types[3] = {"IVW_MLP", graph ? "WFST" : "IVW_FILLER", "IVW_KEYWORD"};
    const char* files[3] = {"mlp.bin", graph ? "filler.wfst" : "filler.txt", "keyword.irf"};
    IVW_RES_SET keys[3];
    for (int i = 0; i < 3; ++i) {
        memset(&keys[i], 0, sizeof(keys[i]));
        snprintf(keys[i].szType, sizeof(keys[i].szType), "%s", types[i]);
        keys[i].nResID = 100 + i;
        const std::string path = dir + "/" + files[i];
        std::vector<char> data = read_all(path);
        if (graph && i == 1)
            r = mgr->wIvwResourceAdd(keys[i], path.c_str(), IVW_RES_LOCATION_FILE, static_cast<unsigned>(data.size()),
                                     nullptr, 0, 0);
        else
            r = mgr->wIvwResourceAdd(keys[i], data.data(), IVW_RES_LOCATION_MEM, static_cast<unsigned>(data.size()),
                                     nullptr, 0, 0);
        if (r != 0) return fprintf(stderr, "add %s %d\n", files[i], r), 1;
    }
    IvwInstBase* inst = nullptr;
    if ((r = mgr->wIvwCreate(&inst)) != 0) return fprintf(stderr, "create %d\n", r), 1;
    inst->wIvwRegisterCallBacks("func_wake_up", on_wake, nullptr);
    if ((r = inst->wIvwStart(keys, 3)) != 0) return fprintf(stderr, "start %d\n", r), 1;
    std::vector<char> audio = read_all(argv[2]);
    if (argc >= 4) {
        if ((audio = chief_beam(audio, atoi(argv[3]), caeKeys)).empty()) return 1;
        if (!beamPath.empty()) {
            std::ofstream out(beamPath, std::ios::binary);
            if (!out.write(audio.data(), static_cast<std::streamsize>(audio.size())))
                return fprintf(stderr, "cannot write %s\n", beamPath.c_str()), 1;
        }
    }
    for (size_t p = 0; p < audio.size(); p += 320) {
        const int n = static_cast<int>(audio.size() - p < 320 ? audio.size() - p : 320);
        if ((r = inst->wIvwWrite(audio.data() + p, n, IVW_WRITE_CONTINUE)) != 0)
            return fprintf(stderr, "write %d\n", r), 1;
    }
    inst->wIvwWrite(audio.data(), 0, IVW_WRITE_STOP);
    inst->wIvwStop();
    mgr->wIvwDestroy(inst);
    for (int i = 0; i < 3; ++i) mgr->wIvwResourceDelete(keys[i]);
    wIvwUninitialize(mgr);
    printf("END\n");
    return 0;
}
