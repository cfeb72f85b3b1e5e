// Runs the grapheme-to-phoneme converter, the grammar container and the keyword text compiler on
// files written by tools/gen_ivw_res and prints what they built, for ref_gram.py:
//   g2p MODEL WORD...          the model (bytes after the g2pmodel header): load result, then per word
//                              its result, cost and phones
//   arcs MODEL                 every arc as node, weight, next node, input label, output label
//   gram FILE                  the container through the resource manager: result, rows per slot
//   compile GRAM [--per-reading] [--latin] [--deps=N] TEXT [UPDATE_TEXT]
//                              the content text (and an update): result, entries, labels, and whether
//                              the saved text loads back as an equal keyword net
//   number TEXT MODE           number2alpha
//   read GRAM TEXT             gene_state_seq's sequences and reading texts
// Texts starting with "@" name a file holding the bytes. Log lines go to stderr.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "g2pdef.h"
#include "ivw_cfg.h"
#include "log/logging.h"
#include "res_content.h"
#include "res_gram.h"
#include "res_mgr.h"
#include "wdec_api.h"

namespace {

// Opens in binary mode so the bytes arrive unaltered. A file that cannot be opened is not
// reported: the iterator is at its end at once and the result is an empty string.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A text that really begins with "@" has to be passed through a file. An empty argument has a
// terminator as its first character, so it stays an empty text.
std::string text_arg(const char* a) { return a[0] == '@' ? read_all(a + 1) : std::string(a); }

// The whole struct is zeroed first, so the bytes after the type name are the same in two keys made
// from the same arguments. A type name too long for the field is cut but still terminated.
WREC_RES_SET key(int id, const char* type) {
    WREC_RES_SET k;
    memset(&k, 0, sizeof(k));
    k.nResID_ = id;
    snprintf(k.szResType_, sizeof(k.szResType_), "%s", type);
    return k;
}

// Prints one line per entry in net order, then the label table that the entries' label numbers
// index. Word checks appear as word:threshold.
void print_net(const IVW::KeywordNet* net) {
    printf("entries %d labels %d\n", net->arc_count, net->label_count);
    for (int i = 0; i < net->arc_count; ++i) {
        const IVW::KeyWord_Arc& a = net->arcs[i];
        printf("entry states");
        for (int s = 0; s < a.state_count; ++s) printf(" %d", a.states[s]);
        printf(" | label %d cm %d absorb %d id %d pass2 %d starts", a.label_index, a.cm_threshold, a.absorb,
               a.keyword_id, a.pass2_margin);
        for (int s = 0; s < a.word_count; ++s) printf(" %d", a.word_starts[s]);
        printf(" | checks");
        for (int s = 0; s < a.word_check_count; ++s)
            printf(" %d:%d", a.word_checks[s].word, a.word_checks[s].threshold);
        printf("\n");
    }
    for (int i = 0; i < net->label_count; ++i) printf("label %s\n", net->labels[i]);
}

// Compares entry by entry in order, so the same entries in another order count as different.
// Labels are compared by their text, because two nets may number the same label differently.
// pass2_margin is printed by print_net but takes no part in this comparison.
bool same_net(const IVW::KeywordNet* a, const IVW::KeywordNet* b) {
    if (a->arc_count != b->arc_count) return false;
    for (int i = 0; i < a->arc_count; ++i) {
        const IVW::KeyWord_Arc& x = a->arcs[i];
        const IVW::KeyWord_Arc& y = b->arcs[i];
        // The counts are compared before the arrays, since the loops below index both nets with
        // the counts of x alone.
        if (x.state_count != y.state_count || x.cm_threshold != y.cm_threshold || x.absorb != y.absorb ||
            x.keyword_id != y.keyword_id || x.word_count != y.word_count || x.word_check_count != y.word_check_count ||
            strcmp(a->labels[x.label_index], b->labels[y.label_index]) != 0)
            return false;
        for (int s = 0; s < x.state_count; ++s)
            if (x.states[s] != y.states[s]) return false;
        for (int s = 0; s < x.word_count; ++s)
            if (x.word_starts[s] != y.word_starts[s]) return false;
        for (int s = 0; s < x.word_check_count; ++s)
            if (x.word_checks[s].word != y.word_checks[s].word ||
                x.word_checks[s].threshold != y.word_checks[s].threshold)
                return false;
    }
    return true;
}

// Gives null when r is null or is not a GeneralResourceLink. The second cast is unchecked, so r
// must come from a key whose resource holds a KeywordNet. The result is the link's own pointer,
// not a copy.
const IVW::KeywordNet* net_of(IRes* r) {
    IVW::GeneralResourceLink* link = dynamic_cast<IVW::GeneralResourceLink*>(r);
    return link == nullptr ? nullptr : static_cast<const IVW::KeywordNet*>(link->res_data);
}

// Runs each word through the converter stage by stage to get at the cost, then once more through
// the single public call, and prints both result codes and whether the phones match.
int cmd_g2p(int argc, char** argv) {
    std::string model = read_all(argv[2]);
    G2pRes res;
    printf("load %d\n", res.load_model(model.data(), static_cast<unsigned>(model.size())));
    for (int i = 3; i < argc; ++i) {
        Fst_g2p conv;
        Fst_g2p::Graph fsa;
        std::vector<std::string> phones;
        // Stays -1 in the output when word_to_fsa fails, because shortest_path then never runs.
        int64_t cost = -1;
        int r = conv.word_to_fsa(argv[i], fsa, res);
        if (r == 0) {
            Fst_g2p::ComposedGraph g;
            Fst_g2p::Finals finals;
            conv.compose(fsa, g, finals, res);
            r = conv.shortest_path(cost, phones, g, finals, res);
        }
        // The public path as the compiler calls it must agree.
        std::vector<std::string> again;
        // A fresh converter is used, so nothing left in conv by the staged run can influence this
        // result.
        int r2 = Fst_g2p().get_oneword_phonelist(argv[i], again, res);
        printf("word %s rc %d %d cost %lld phones", argv[i], r, r2, static_cast<long long>(cost));
        for (const std::string& p : phones) printf(" %s", p.c_str());
        // Only the phones decide between "same" and "differs"; the two result codes stand side by
        // side on the line to be compared by the reader of the output.
        printf(" | %s\n", again == phones ? "same" : "differs");
    }
    return 0;
}

// The node number in the first column is the node's index in the table, and arcs are printed in
// their stored order, so the output can be compared line by line.
int cmd_arcs(char** argv) {
    std::string model = read_all(argv[2]);
    G2pRes res;
    const int r = res.load_model(model.data(), static_cast<unsigned>(model.size()));
    printf("load %d nodes %zu isyms %zu osyms %zu\n", r, res.nodes.size(), res.isyms.size(), res.osyms.size());
    for (size_t n = 0; n < res.nodes.size(); ++n)
        for (const WfstArcG2p* a : res.nodes[n].arcs)
            printf("%zu %u %d %d %d\n", n, a->weight(), a->next(), a->ilabel(), a->olabel());
    for (const auto& f : res.finals) printf("final %d %d\n", f.first, f.second);
    return 0;
}

// Each grammar is loaded under id 1, which is the key the commands query afterwards. The file's
// bytes are freed on return, so the commands depend on the loaded resource not pointing into them.
int add_gram(IRes_mgr* mgr, const char* path) {
    std::string data = read_all(path);
    return mgr->Res_addM(key(1, "IVW_GRAM"), data.data(), static_cast<unsigned>(data.size()), nullptr, 0, 0);
}

int cmd_gram(IRes_mgr* mgr, char** argv) {
    int r = add_gram(mgr, argv[2]);
    printf("gram %d\n", r);
    // A failed load is a result to be printed, not a driver error, so the exit status is still 0.
    // Stopping here also keeps the query below from running without a grammar.
    if (r != 0) return 0;
    const IVW::GeneralResourceLink* link = dynamic_cast<IVW::GeneralResourceLink*>(mgr->Res_query(key(1, "IVW_GRAM")));
    const IVW::GramMemResIvw* gram = static_cast<const IVW::GramMemResIvw*>(link->res_data);
    printf("slots");
    // Slots are printed in index order with "-" for an empty one, so the position on the line is
    // the slot number: "slots 3 - 5" means 3 rows in slot 0, none loaded in slot 1 and 5 rows in
    // slot 2.
    for (IVW::GramSubResBase* s : gram->slots) {
        if (s == nullptr)
            printf(" -");
        else
            printf(" %d", s->get_count());
    }
    // The cast gives null for an empty slot as well as for a slot of another type, and both are
    // printed as 0 nodes.
    const IVW::GramG2pLoader* g2p = dynamic_cast<const IVW::GramG2pLoader*>(gram->slots[IVW::GRAM_G2P_MODEL]);
    printf("\ng2p_nodes %zu\n", g2p == nullptr ? static_cast<size_t>(0) : g2p->model.nodes.size());
    printf("rm %d\n", mgr->Res_delete(key(1, "IVW_GRAM")));
    return 0;
}

// Compiles a text against the grammar, optionally updates it, prints the net and then checks that
// saving and reloading it gives the same net. Ids keep the resources apart: 1 is the grammar, 2
// the compiled content, 3 the reloaded keyword text.
int cmd_compile(IRes_mgr* mgr, int argc, char** argv) {
    int a = 3;
    int ndeps = 1;
    // Options must come before the text, as the loop stops at the first argument without "--". For
    // "compile G --latin --deps=2 T U" it stops with a at 5, so argv[5] is the text and argv[6]
    // the update. A text that itself begins with "--" has to be given as "@file".
    for (; a < argc && strncmp(argv[a], "--", 2) == 0; ++a) {
        if (strncmp(argv[a], "--deps=", 7) == 0) ndeps = atoi(argv[a] + 7);
        // These settings belong to a process-wide object, so they are set before the text is
        // compiled. Without a flag the setting keeps its existing value.
        if (strcmp(argv[a], "--per-reading") == 0) CFG_RES::get_inst().wres_param_normal_alphabetic = true;
        if (strcmp(argv[a], "--latin") == 0) CFG_RES::get_inst().wres_param_input_chinese = false;
    }
    printf("gram %d\n", add_gram(mgr, argv[2]));
    WREC_RES_SET gram = key(1, "IVW_GRAM");
    // Holds the same grammar twice so that --deps can try 0, 1 or 2 dependencies; the array has no
    // room for more.
    WREC_RES_SET deps[2] = {gram, gram};
    std::string text = text_arg(argv[a]);
    int r = mgr->Res_addM(key(2, "IVW_CONTENT"), text.data(), static_cast<unsigned>(text.size()),
                          ndeps == 0 ? nullptr : deps, ndeps, 0);
    printf("compile %d\n", r);
    if (r != 0) return 0;
    // The update is given exactly one grammar, whatever --deps said for the first load.
    if (a + 1 < argc) {
        std::string more = text_arg(argv[a + 1]);
        printf("update %d\n",
               mgr->Res_update(key(2, "IVW_CONTENT"), more.data(), static_cast<unsigned>(more.size()), &gram, 1));
    }
    // Queried after the update, so the printed net includes its effect.
    const IVW::KeywordNet* net = net_of(mgr->Res_query(key(2, "IVW_CONTENT")));
    print_net(net);
    unsigned need = 0;
    // The first save has no buffer and only asks for the size; the second one writes. The extra
    // byte in the vector gives data() a real element to point to even when the size is 0.
    mgr->Res_save(key(2, "IVW_CONTENT"), nullptr, 0, need);
    std::vector<char> saved(need + 1);
    unsigned written = 0;
    r = mgr->Res_save(key(2, "IVW_CONTENT"), saved.data(), need, written);
    // A failed save passes its own code on as the round trip's result, and nothing is loaded under
    // id 3.
    int k = r != 0 ? r : mgr->Res_addM(key(3, "IVW_KEYWORD"), saved.data(), written, nullptr, 0, 0);
    // The nets are compared only when the reload succeeded, so a failure prints "differs" without
    // querying a resource that was never added.
    printf("roundtrip %d %s\n", k,
           k == 0 && same_net(net, net_of(mgr->Res_query(key(3, "IVW_KEYWORD")))) ? "equal" : "differs");
    return 0;
}

// Calls the content loader directly instead of going through the manager, to show the sequences
// before they become a net. The loader gets a null manager, so the grammar it needs is set by
// hand.
int cmd_read(IRes_mgr* mgr, char** argv) {
    printf("gram %d\n", add_gram(mgr, argv[2]));
    const IVW::GeneralResourceLink* link = dynamic_cast<IVW::GeneralResourceLink*>(mgr->Res_query(key(1, "IVW_GRAM")));
    IVW::ResLoader_IvwContent loader(nullptr);
    loader.pGramRes_ = static_cast<const IVW::GramMemResIvw*>(link->res_data);
    std::vector<IVW::StateSeq> seqs;
    std::vector<std::string> readings;
    int r = loader.gene_state_seq(text_arg(argv[3]), seqs, readings);
    printf("read %d seqs %zu\n", r, seqs.size());
    for (size_t i = 0; i < seqs.size(); ++i) {
        printf("seq");
        for (int16_t s : seqs[i]) printf(" %d", s);
        printf(" | starts");
        // Word starts and readings are matched to sequences by index; a list shorter than seqs
        // leaves its part of the line empty.
        if (i < loader.wordBounds_.size())
            for (int b : loader.wordBounds_[i]) printf(" %d", b);
        printf(" | %s\n", i < readings.size() ? readings[i].c_str() : "");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: see the head of gram_driver.cpp\n");
        return 2;
    }
    // Log lines are sent to stderr before logging is started, which leaves stdout to the results
    // alone.
    IVW::google::GlogCfg::get_inst().stderrOnly = true;
    IVW::google::InitGoogleLogging("ivw");
    IVW::google::GlobalLogController::get_inst().min_log_level_ = 0;
    const std::string cmd = argv[1];
    if (cmd == "g2p") return cmd_g2p(argc, argv);
    if (cmd == "arcs") return cmd_arcs(argv);
    if (cmd == "number" && argc == 4) {
        std::string out;
        std::string t = text_arg(argv[2]);
        IVW::ResLoader_IvwContent::number2alpha(t.data(), static_cast<int>(t.size()), atoi(argv[3]), out);
        // The brackets make an empty result and leading or trailing spaces visible.
        printf("[%s]\n", out.c_str());
        return 0;
    }
    // Maps each type name to its position in this list as the enum value, "IVW_MAP" to 0 up to
    // "IVW_CONTENT" to 4, so the order here matters. It is filled before the manager loads
    // anything; the commands above do not need it.
    const char* kinds[] = {"IVW_MAP", "IVW_FILLER", "IVW_KEYWORD", "IVW_SPEECH", "IVW_CONTENT"};
    for (int i = 0; i < 5; ++i)
        IVW::DecResParserSingleton::get_inst().res_map_[kinds[i]] = static_cast<IVW::WDEC_RES_TYPE>(i);
    IRes_mgr* mgr = createResMgr(nullptr);
    // Stays 2, the same status as the usage error, when no command matches or its argument count
    // is wrong.
    int r = 2;
    if (cmd == "gram") r = cmd_gram(mgr, argv);
    if (cmd == "compile" && argc >= 4) r = cmd_compile(mgr, argc, argv);
    if (cmd == "read" && argc == 4) r = cmd_read(mgr, argv);
    destroyResMgr(mgr);
    fflush(stdout);
    return r;
}
