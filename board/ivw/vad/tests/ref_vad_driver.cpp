// Runs the energy VAD over a plan for ref_vad.py: argv audio file (16-bit mono), plan file, output
// file for the delivered audio, threshold, end gap. Plan lines: "w <bytes>" writes the next bytes of
// the audio, "r <length>" reads once, "f" flushes. Each read prints "<state> <frame> <bytes>", each
// refused write "refused <code>".
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "wvad_api.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s audio plan out threshold gap\n", argv[0]);
        return 2;
    }
    std::ifstream af(argv[1], std::ios::binary);
    std::vector<char> audio((std::istreambuf_iterator<char>(af)), std::istreambuf_iterator<char>());
    std::ifstream plan(argv[2]);
    FILE* out = fopen(argv[3], "wb");
    if (out == nullptr || wIvwVadInitialize("/nonexistent/ivw_g.cfg") != 0) return 1;
    VadInst* inst = nullptr;
    if (wIvwVadCreateInst(&inst) != 0 || wIvwVadSetParameter(inst, "wvad_param_nEnergyThreshold", argv[4]) != 0 ||
        wIvwVadSetParameter(inst, "wvad_param_nEndGap", argv[5]) != 0)
        return 1;
    std::string op;
    size_t pos = 0;
    std::vector<char> buf(8192);
    while (plan >> op) {
        if (op == "w") {
            size_t n;
            plan >> n;
            if (pos + n > audio.size()) return 1;
            const int r = wIvwVadWrite(inst, audio.data() + pos, static_cast<int>(n));
            if (r != 0) {
                printf("refused %d\n", r);
            } else {
                pos += n;
            }
        } else if (op == "r") {
            int length;
            plan >> length;
            int got = -1;
            VadReadStatus st = {99, 99};
            if (wIvwVadRead(inst, buf.data(), length, &got, &st) != 0) return 1;
            printf("%d %d %d\n", st.nVadState, st.nFrameID, got);
            fwrite(buf.data(), 1, static_cast<size_t>(got), out);
        } else if (op == "f") {
            if (wIvwVadFlush(inst) != 0) return 1;
        }
    }
    fclose(out);
    wIvwVadDestroyInst(inst);
    wIvwVadUninitialize();
    return 0;
}
