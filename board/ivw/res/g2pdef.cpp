// The grapheme-to-phoneme model and the one-word converter.
#include "g2pdef.h"

#include <string.h>

#include "ivw_str_split.h"
#include "log/logging.h"
#include "perf_log.h"
#include "res_format.h"
#include "res_mgr.h"

namespace {

// Loads a weighted network from four binary sections and uses it to turn one word into phone
// texts. Symbols are read first, then nodes, then final weights, because arcs and finals are
// checked against what was read before them, and any failure empties the model. A word becomes a
// graph of letter clusters, is composed with the model by matching labels, and the cheapest path
// through the result is spelled out. Graphs hold bare pointers to arcs owned by a pool, one in the
// model and one in the converter, so a pool may be reset only when its graph is finished with.
const unsigned kSectionHeader = 128;
// Offset within the header of the 32-bit data length, which does not count the header itself.
const unsigned kSectionLengthAt = 96;

// One section: its data after the 128-byte header; false when the header or data runs past end.
bool next_section(const char* data, unsigned length, unsigned& pos, const char*& body, unsigned& size) {
    // The values are unsigned, so a pos beyond length would wrap the subtraction to a large
    // number; the second test catches that case.
    if (length - pos < kSectionHeader || pos > length) return false;
    size = IVW::u32_at(data + pos + kSectionLengthAt);
    pos += kSectionHeader;
    // pos is at most length here, so this subtraction cannot wrap, whereas pos + size could.
    if (size > length - pos) return false;
    body = data + pos;
    pos += size;
    return true;
}

// Texts lie one after another, each ended by a NUL, and a text's label is its position: "d", "e"
// after an empty table get 0 and 1. An empty text ends the list early, so padding zeros after the
// last text are harmless. The last text may lack its NUL, since strnlen stops at the section's
// end.
bool read_symbols(const char* body, unsigned size, std::vector<std::string>& texts,
                  std::unordered_map<std::string, int>& map) {
    unsigned p = 0;
    while (p < size) {
        const char* s = body + p;
        size_t n = strnlen(s, size - p);
        if (n == 0) break;
        // Keeps the highest label at 1022, so no symbol can be confused with kG2pNoLabel.
        if (texts.size() >= static_cast<size_t>(kG2pMaxSymbols)) return false;
        texts.emplace_back(s, n);
        map[texts.back()] = static_cast<int>(texts.size()) - 1;  // a repeated text keeps the later label
        p += static_cast<unsigned>(n) + 1;
    }
    return true;
}

}  // namespace

G2pRes::G2pRes() : pool(new FixElementMemPool<WfstArcG2p>(kG2pPoolBlock, 1)) {}

// NetNode does not free its arcs; they go with the pool.
G2pRes::~G2pRes() { delete pool; }

// Nodes are dropped before the pool is reset, so no arc pointer outlasts the arcs it points to.
void G2pRes::clear() {
    isym_map.clear();
    osym_map.clear();
    isyms.clear();
    osyms.clear();
    nodes.clear();
    finals.clear();
    pool->reset();
}

int G2pRes::load_model(const char* data, unsigned length) {
    clear();
    unsigned pos = 0;
    const char* body = nullptr;
    unsigned size = 0;
    // Each next_section call overwrites body and size, so a section must be used up before the
    // next is fetched; && stops at the first failure. After the chain, body and size describe the
    // node section.
    bool ok = data != nullptr && next_section(data, length, pos, body, size) &&
              read_symbols(body, size, isyms, isym_map) && next_section(data, length, pos, body, size) &&
              read_symbols(body, size, osyms, osym_map) && next_section(data, length, pos, body, size);
    // Nodes: a count and that many arcs each, until the section ends.
    for (unsigned p = 0; ok && p < size;) {
        if (size - p < 4 || nodes.size() >= static_cast<size_t>(kG2pMaxNodes)) {
            ok = false;
            break;
        }
        int32_t k = static_cast<int32_t>(IVW::u32_at(body + p));
        p += 4;
        // The product is taken in 64 bits so that a huge count cannot wrap past the test. A count
        // of 3 needs 24 bytes after its own 4.
        if (k < 0 || static_cast<uint64_t>(k) * 8 > size - p) {
            ok = false;
            break;
        }
        NetNode node;
        // A node's number is its place in the section, which is what arcs and finals refer to.
        node.node = static_cast<int>(nodes.size());
        node.arcs.reserve(static_cast<size_t>(k));
        for (int32_t a = 0; a < k; ++a, p += 8) {
            WfstArcG2p* arc = pool->Malloc();
            arc->w0 = IVW::u32_at(body + p);
            arc->w1 = IVW::u32_at(body + p + 4);
            node.arcs.push_back(arc);
        }
        nodes.push_back(std::move(node));
    }
    // Every arc names a node and labels that exist: the converter indexes by them unchecked.
    for (size_t n = 0; ok && n < nodes.size(); ++n)
        for (const WfstArcG2p* arc : nodes[n].arcs)
            if (static_cast<size_t>(arc->next()) >= nodes.size() ||
                static_cast<size_t>(arc->ilabel()) >= isyms.size() ||
                static_cast<size_t>(arc->olabel()) >= osyms.size()) {
                // The break leaves only the inner loop; the cleared ok ends the outer one.
                ok = false;
                break;
            }
    ok = ok && next_section(data, length, pos, body, size);
    // Pairs of node number and weight. Fewer than 8 bytes left at the end are ignored, and a
    // repeated node takes the later weight.
    for (unsigned p = 0; ok && p + 8 <= size; p += 8) {
        int32_t node = static_cast<int32_t>(IVW::u32_at(body + p));
        if (node < 0 || static_cast<size_t>(node) >= nodes.size()) {
            ok = false;
            break;
        }
        finals[node] = static_cast<int32_t>(IVW::u32_at(body + p + 4));
    }
    if (!ok) {
        clear();
        return RES_MGR_ERROR_FORMAT;
    }
    return 0;
}

// ---- converter ----------------------------------------------------------------------------------

int Fst_g2p::lowercase(const std::string& word, std::string& out) {
    out.clear();
    for (char c : word) {
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if ((c >= 'a' && c <= 'z') || c == '-') {
            out += c;
        } else {
            IVW_LOG(ERROR) << "g2p input word: " << word << " has bad character which donot support"
                           << " ERROR: ret = " << -1;
            return -1;
        }
    }
    return 0;
}

// Builds the key form used by the symbol table: the three letters "dee" become "d|e|e", a single
// letter stays as it is.
void Fst_g2p::convert_str(const char* text, std::string& out, int length) {
    out.clear();
    for (int i = 0; i < length; ++i) {
        if (i > 0) out += '|';
        out += text[i];
    }
}

// Node i stands for the position before letter i and node n for the word's end. With "d", "e" and
// "d|e" known, "de" gives the arcs 0 to 1, 1 to 2 and 0 to 2, so each path from 0 to n is one cut
// of the word. An empty word gives a single node that is both start and end.
int Fst_g2p::word_to_fsa(const std::string& word, Graph& fsa, const G2pRes& model) {
    std::string w;
    if (lowercase(word, w) != 0) {
        IVW_LOG(ERROR) << "word_to_fsa"
                       << " | lowercase err. word = " << word;
        return -1;
    }
    const int n = static_cast<int>(w.size());
    fsa.assign(static_cast<size_t>(n) + 1, NetNode());
    std::string cluster;
    for (int i = 0; i <= n; ++i) {
        fsa[static_cast<size_t>(i)].node = i;
        for (int h = 1; i < n && h <= n - i; ++h) {
            convert_str(w.data() + i, cluster, h);
            auto it = model.isym_map.find(cluster);
            // An unknown cluster adds no arc; if nothing known starts at a position, no cut can
            // pass through it.
            if (it == model.isym_map.end()) continue;
            WfstArcG2p* arc = pool_.Malloc();
            arc->set(0, i + h, it->second, it->second);
            fsa[static_cast<size_t>(i)].arcs.push_back(arc);
        }
    }
    return 0;
}

// Returns the next filter state, or kG2pNoLabel to refuse the pair. With the flags add_arc passes,
// the loop arc always yields 0. A word arc labelled 0 is refused against a real output label, as
// model arcs with input label 0 are left to the loop arc.
int Fst_g2p::filter_sequence(int x, int y, bool allEps, bool noEps, int s) {
    if (x == kG2pNoLabel) return allEps ? kG2pNoLabel : noEps ? 0 : 1;
    if (y != kG2pNoLabel) return x == 0 ? kG2pNoLabel : 0;
    return s != 0 ? kG2pNoLabel : 0;
}

// The arcs must be in ascending input label order. Returns the first of a run of equal labels, so
// the caller can walk it forwards: in 2, 5, 5, 5, 9 a search for 5 hits index 2 and steps back to
// 1.
int Fst_g2p::bi_search(const std::vector<WfstArcG2p*>& arcs, int label) {
    int lo = 0, hi = static_cast<int>(arcs.size()) - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int l = arcs[static_cast<size_t>(mid)]->ilabel();
        if (l == label) {
            while (mid > 0 && arcs[static_cast<size_t>(mid) - 1]->ilabel() == label) --mid;
            return mid;
        }
        if (l < label)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// Pairs one word arc with each model arc whose input label equals its output label. A pair of
// nodes seen before reuses its state number; a new one gets the next number and is queued for
// expansion.
int Fst_g2p::add_arc(std::vector<TriState>& states, std::vector<int>& queue, const WfstArcG2p& arc,
                     const std::vector<WfstArcG2p*>& modelArcs, std::vector<ComposedArc>& out,
                     std::unordered_map<uint64_t, int>& keys, int filter) {
    int i = bi_search(modelArcs, arc.olabel());
    if (i < 0) return 0;
    for (size_t k = static_cast<size_t>(i); k < modelArcs.size() && modelArcs[k]->ilabel() == arc.olabel(); ++k) {
        const WfstArcG2p& m = *modelArcs[k];
        int f = filter_sequence(arc.ilabel(), m.olabel(), false, true, filter);
        if (f == kG2pNoLabel) continue;
        // Both node numbers are 20-bit: a decimal key of the pair would collide.
        const uint64_t key = (static_cast<uint64_t>(arc.next()) << 32) | static_cast<uint32_t>(m.next());
        auto it = keys.find(key);
        int target;
        if (it != keys.end()) {
            target = it->second;
        } else {
            target = static_cast<int>(states.size());
            states.push_back({arc.next(), m.next(), f});
            queue.push_back(target);
            keys.emplace(key, target);
        }
        // Word arcs and the loop arc weigh 0, so the sum is the model arc's weight.
        out.push_back({target, (arc.weight() + m.weight()) & 0xFFFFFFu, arc.ilabel(), m.olabel()});
    }
    return 0;
}

// Starts from node 0 on both sides and builds only the states that can be reached from there.
int Fst_g2p::compose(const Graph& fsa, ComposedGraph& out, Finals& finals, const G2pRes& model) {
    out.clear();
    finals.clear();
    if (fsa.empty() || model.nodes.empty()) return 0;
    std::vector<TriState> states{{0, 0, 0}};
    std::vector<int> queue{0};
    std::unordered_map<uint64_t, int> keys{{0, 0}};
    const int last = static_cast<int>(fsa.size()) - 1;
    WfstArcG2p loop;
    for (size_t q = 0; q < queue.size(); ++q) {
        const int s = queue[q];
        // Every state keeps its node, arcs or not, so that node and state numbers agree.
        if (out.size() <= static_cast<size_t>(s)) out.resize(static_cast<size_t>(s) + 1);
        // A copy, because add_arc grows states and a reference could be left dangling.
        const TriState st = states[static_cast<size_t>(s)];
        // A state is final only when the whole word is consumed and the model node is itself
        // final.
        if (st.word_node == last) {
            auto f = model.finals.find(st.model_node);
            if (f != model.finals.end()) finals[s] = f->second;
        }
        const std::vector<WfstArcG2p*>& marcs = model.nodes[static_cast<size_t>(st.model_node)].arcs;
        // The loop arc stays on the same word node and matches model arcs with input label 0,
        // which move the model on without using a letter.
        loop.set(0, st.word_node, kG2pNoLabel, 0);
        add_arc(states, queue, loop, marcs, out[static_cast<size_t>(s)], keys, st.filter);
        for (const WfstArcG2p* a : fsa[static_cast<size_t>(st.word_node)].arcs)
            add_arc(states, queue, *a, marcs, out[static_cast<size_t>(s)], keys, st.filter);
    }
    out.resize(states.size());
    return 0;
}

void Fst_g2p::get_input_arc_num(const ComposedGraph& g, std::vector<int>& counts) {
    counts.assign(g.size(), 0);
    for (const std::vector<ComposedArc>& arcs : g)
        for (const ComposedArc& a : arcs) ++counts[static_cast<size_t>(a.next)];
}

// Relaxes arcs in topological order: a state is queued when its last incoming arc has been used,
// so in a graph without cycles its cost is settled before its own arcs are read.
int Fst_g2p::shortest_path(int64_t& cost, std::vector<std::string>& phones, const ComposedGraph& g,
                           const Finals& finals, const G2pRes& model) {
    std::vector<int> arriving;
    get_input_arc_num(g, arriving);
    std::vector<PathNode> path(g.size(), PathNode{kG2pNoCost, -1, 0});
    if (!g.empty()) {
        path[0].cost = 0;
        std::vector<int> queue{0};
        for (size_t q = 0; q < queue.size(); ++q) {
            const int n = queue[q];
            for (const ComposedArc& a : g[static_cast<size_t>(n)]) {
                PathNode& t = path[static_cast<size_t>(a.next)];
                if (--arriving[static_cast<size_t>(a.next)] == 0) queue.push_back(a.next);
                // Strictly less, so the first arc found wins among equal costs.
                if (path[static_cast<size_t>(n)].cost + a.weight < t.cost) {
                    t.cost = path[static_cast<size_t>(n)].cost + a.weight;
                    t.prev = n;
                    t.label = a.olabel;
                }
            }
        }
    }
    if (finals.empty()) {
        IVW_LOG(ERROR) << "g2p_wordlat has no endnode"
                       << " ERROR: ret = " << -1;
        return -1;
    }
    int best = -1;
    int64_t bestCost = kG2pNoCost;
    for (const auto& f : finals) {
        const int64_t total = path[static_cast<size_t>(f.first)].cost + f.second;
        if (total < bestCost) {
            bestCost = total;
            best = f.first;
        }
    }
    cost = bestCost;
    // With no total below kG2pNoCost best stays -1, and phones is left as it was.
    if (best >= 0) get_path(path, best, phones, model);
    return 0;
}

int Fst_g2p::get_path(const std::vector<PathNode>& path, int end, std::vector<std::string>& phones,
                      const G2pRes& model) const {
    std::vector<int> labels;
    // Each step goes to a node of strictly lower cost or nearer node 0: at most one visit per node.
    size_t steps = 0;
    for (int n = end; n > 0 && steps++ < path.size(); n = path[static_cast<size_t>(n)].prev) {
        const PathNode& p = path[static_cast<size_t>(n)];
        if (p.prev < 0) break;
        // Labels 0 to 2 produce no phones.
        if (p.label >= 3) labels.push_back(p.label);
    }
    // Labels were gathered from the end of the word, so they are read in reverse; a text such as
    // "4|3" appends two phones.
    for (auto it = labels.rbegin(); it != labels.rend(); ++it)
        spIvw::split_full_str(model.osyms[static_cast<size_t>(*it)], phones, "|", -1);
    return 0;
}

int Fst_g2p::get_oneword_phonelist(const std::string& word, std::vector<std::string>& phones, const G2pRes& model) {
    PerfLogRpt trace("get_oneword_phonelist");
    Graph fsa;
    if (word_to_fsa(word, fsa, model) != 0) {
        IVW_LOG(ERROR) << "word to fsa err"
                       << " ERROR: ret = " << -1;
        pool_.reset();
        return -1;
    }
    ComposedGraph composed;
    Finals finals;
    compose(fsa, composed, finals, model);
    int64_t cost = 0;
    // The result is not passed on: a word without a reading returns 0 with phones unchanged.
    shortest_path(cost, phones, composed, finals, model);
    // Only now, since compose reads the word graph's arcs out of this pool.
    pool_.reset();
    return 0;
}
