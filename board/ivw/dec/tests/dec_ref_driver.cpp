// Feeds a scripted score stream through one decoder instance and prints what it answers, for
// ref_dec.py. Script on stdin, one command per line:
//   cfg <key> <value>                    module setting (before "start")
//   set <key> <value>                    instance setting (wDecSetParameter, before "start")
//   filler <N> <penalty>                 the filler net: N arcs, arc 0 with that penalty
//   keyword <label> <cm> <pass2> <absorb> <states...> [| <word> <thresh> ...]
//                                        one keyword; -1 in the states is a word boundary
//   start                                 starts the instance on the nets
//   frame <v0> <v1> ...                   one score frame
//   flush                                 end of input
//   reset <full>
// For every frame and the flush it prints the four polls (pre-wake-up, log pcm, warm-up, wake-up
// in that order) as "R <frame> <type> <text>" for each result, and one line per keyword
// "K <frame> <k> <final score> <final cm>". Start prints "S <code>".
#include <stdio.h>
#include <string.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "wdec_inst.h"

int main() {
    DecInterface* mgr = nullptr;
    wIvwDecInitialize(&mgr, "/nonexistent/ivw_g.cfg");
    IVW::FillerNet filler;
    IVW::KeywordNet keywords;
    std::vector<IVW::KeyWord_Arc> arcs;
    std::vector<std::string> labels;
    IVW::wDecDecoder* dec = nullptr;
    std::vector<std::pair<std::string, std::string>> sets;
    std::string line;
    int frame = 0;
    char buf[1024];
    auto poll = [&]() {
        const DecRltType order[4] = {DEC_RLT_PRE_WAKEUP, DEC_RLT_LOG_PCM, DEC_RLT_WARM_UP, DEC_RLT_WAKE_UP};
        for (DecRltType t : order) {
            buf[0] = '\0';
            if (dec->wDecGetCallBackResult(0, t, buf, 1023) != 0)
                printf("R %d %d %s\n", frame, static_cast<int>(t), buf);
        }
        IVW::KeyWordLinesDecoder* lines = dynamic_cast<IVW::KeyWordLinesDecoder*>(dec->keyword());
        for (size_t k = 0; lines != nullptr && k < lines->arcs().size(); ++k) {
            const IVW::KeyWord_ActiveArc* a = lines->arcs()[k];
            printf("K %d %zu %d %d\n", frame, k, a->get_final_score(a->state_count()),
                   a->get_final_cm(a->state_count()));
        }
    };
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "cfg") {
            std::string k, v;
            in >> k >> v;
            CFG_DEC::get_inst().set_para_value(k.c_str(), v.c_str());
        } else if (cmd == "set") {
            std::string k, v;
            in >> k >> v;
            sets.push_back({k, v});
        } else if (cmd == "filler") {
            int n, pen;
            in >> n >> pen;
            delete[] filler.arcs;
            filler.arcs = new IVW::Filler_Arc[n]();
            filler.arc_count = n;
            filler.arcs[0].penalty = static_cast<int16_t>(pen);
        } else if (cmd == "keyword") {
            IVW::KeyWord_Arc arc;
            memset(&arc, 0, sizeof(arc));
            for (int i = 0; i < IVW::kKeywordMaxStates; ++i) arc.states[i] = -1;
            std::string label, tok;
            int cm, pass2, absorb;
            in >> label >> cm >> pass2 >> absorb;
            arc.cm_threshold = static_cast<int16_t>(cm);
            arc.pass2_margin = static_cast<int16_t>(pass2);
            arc.absorb = static_cast<uint8_t>(absorb);
            bool checks = false;
            while (in >> tok) {
                if (tok == "|") {
                    checks = true;
                    continue;
                }
                const int v = std::stoi(tok);
                if (checks) {
                    std::string t2;
                    in >> t2;
                    arc.word_checks[arc.word_check_count].word = static_cast<int16_t>(v);
                    arc.word_checks[arc.word_check_count].threshold = static_cast<int16_t>(std::stoi(t2));
                    ++arc.word_check_count;
                } else if (v < 0) {
                    arc.word_starts[arc.word_count++] = arc.state_count;
                } else {
                    arc.states[arc.state_count++] = static_cast<int16_t>(v);
                }
            }
            arc.label_index = static_cast<int16_t>(labels.size());
            labels.push_back(label);
            arcs.push_back(arc);
        } else if (cmd == "start") {
            keywords.arcs = new IVW::KeyWord_Arc[arcs.size()];
            for (size_t i = 0; i < arcs.size(); ++i) keywords.arcs[i] = arcs[i];
            keywords.arc_count = static_cast<int>(arcs.size());
            keywords.labels = new char[labels.size() + 1][IVW::kKeywordLabelSize]();
            for (size_t i = 0; i < labels.size(); ++i)
                snprintf(keywords.labels[i], IVW::kKeywordLabelSize, "%s", labels[i].c_str());
            keywords.label_count = static_cast<int>(labels.size());
            DecInst* inst = nullptr;
            mgr->wDecCreate(&inst);
            dec = static_cast<IVW::wDecDecoder*>(inst);
            for (auto& kv : sets) dec->wDecSetParameter(kv.first.c_str(), kv.second.c_str());
            tagDecResSet list[2];
            memset(list, 0, sizeof(list));
            list[0].pData = &keywords;
            strcpy(list[0].szType, "IVW_KEYWORD");
            list[0].nResID = 7;
            list[1].pData = &filler;
            strcpy(list[1].szType, "IVW_FILLER");
            printf("S %d\n", dec->wDecStart(list, 2));
        } else if (cmd == "frame") {
            std::vector<short> v;
            int x;
            while (in >> x) v.push_back(static_cast<short>(x));
            dec->wDecProcessFrame(v.data(), static_cast<int>(v.size()));
            poll();
            ++frame;
        } else if (cmd == "flush") {
            dec->wDecFlush();
            poll();
        } else if (cmd == "reset") {
            int full;
            in >> full;
            dec->wDecReset(full);
        }
    }
    if (dec != nullptr) {
        dec->wDecStop();
        mgr->wDecDestroy(dec);
    }
    wIvwDecUninitialize(mgr);
    return 0;
}
