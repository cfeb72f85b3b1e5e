// Runs the bigram filler decoder on a graph and a score stream given on stdin and prints what it
// hands out, for ref_bigram.py. Commands, one per line:
//   cfg <key> <value>              decoder setting (before "start")
//   levels <max level>
//   node <level>                   the next node (ids from 0)
//   emit <from> <weight> <target> <label>
//   eps <from> <weight> <target>   a non-emitting arc
//   final <id>
//   label <a> <b> <c>              the next label's three score indices (labels from 1)
//   start                          prints "S <code>"
//   frame <v0> <v1> ...            prints "F <frame> <filler score> <active arcs> <ring index> <ring score>"
//   flush                          end of input; prints "E <filler score>"
#include <stdio.h>
#include <stdlib.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dec_bigram.h"
#include "wfst_fixture.h"

// Every active arc after a frame: "A <node> <arc of the node> <state 1> <state 2> <state 3>".
static void dump(IVW::FillerBIGramDecoder* dec, ivw_test::WfstFixture& g) {
    IVW::SimpleActNodeMempool& p = dec->node_pool();
    for (int id = 0; id < g.net.node_num; ++id) {
        const int level = IVW::wfst_node_level(IVW::wfst_node(&g.net, id));
        IVW::AcviveNode* n = p.getActNodePtr(id, static_cast<short>(level));
        if (n == nullptr) continue;
        if (n->nScore > IVW::LZERO) printf("N %d %d\n", id, n->nScore);
        const int first = IVW::wfst_node_first_arc(IVW::wfst_node(&g.net, id));
        for (int a = n->nFirstArc; a != -1;) {
            const IVW::ActiveArc* arc = dec->arc(a);
            printf("A %d %d %d %d %d\n", id, static_cast<int>((arc->pArc - g.net.arcs) / 10) - first, arc->token[1],
                   arc->token[2], arc->token[3]);
            a = arc->nNext;
        }
    }
}

int main() {
    ivw_test::WfstFixture g;
    CFG_DEC cfg;
    IVW::FillerBIGramDecoder* dec = nullptr;
    std::string line;
    int frame = 0;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "cfg") {
            std::string k, v;
            in >> k >> v;
            cfg.set_para_value(k.c_str(), v.c_str());
        } else if (cmd == "levels") {
            in >> g.max_level;
        } else if (cmd == "node") {
            ivw_test::FixNode n;
            in >> n.level;
            g.nodes.push_back(n);
        } else if (cmd == "emit" || cmd == "eps") {
            int from = 0;
            ivw_test::FixArc a{0, 0, 0};
            in >> from >> a.weight >> a.target;
            if (cmd == "emit") {
                in >> a.label;
                g.nodes[static_cast<size_t>(from)].emitting.push_back(a);
            } else {
                g.nodes[static_cast<size_t>(from)].nonemitting.push_back(a);
            }
        } else if (cmd == "final") {
            int f;
            in >> f;
            g.finals.push_back(f);
        } else if (cmd == "label") {
            int a, b, c;
            in >> a >> b >> c;
            g.label(a, b, c);
        } else if (cmd == "start") {
            g.pack();
            dec = new IVW::FillerBIGramDecoder(&cfg);
            const void* res[2] = {&g.net, &g.state_map};
            printf("S %d\n", dec->start_imp(res, 2));
        } else if (cmd == "frame") {
            std::vector<short> s;
            int v;
            while (in >> v) s.push_back(static_cast<short>(v));
            const int r = dec->decoder_one_frame_imp(s.data(), static_cast<int>(s.size()));
            const IVW::FillerResultInfo* f = static_cast<IVW::FillerResultInfo*>(dec->get_filler_result());
            if (getenv("BIGRAM_DUMP") != nullptr) dump(dec, g);
            printf("F %d %d %d %d %d %d\n", frame++, r == 0 ? f->nScore : r, dec->active_arcs(), dec->nBestArcIndex,
                   dec->nBestArcScore, dec->prune().get_prune_score());
        } else if (cmd == "flush") {
            dec->decoder_one_frame_imp(nullptr, 0);
            printf("E %d\n", static_cast<IVW::FillerResultInfo*>(dec->get_filler_result())->nScore);
        }
    }
    delete dec;
    return 0;
}
