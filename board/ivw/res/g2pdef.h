/* Grapheme-to-phoneme conversion: the model (G2pRes), a weighted transducer from grapheme clusters
 * ("d", "d|e") to phone clusters ("4", "4|3"), and the converter of one word (Fst_g2p): every cut of
 * the word into known clusters, composed with the model on the fly, read along the cheapest path.
 * The model is read-only once loaded; a converter serves one thread and keeps its arcs in its own
 * pool, reset after every word. */
#ifndef IVW_G2PDEF_H
#define IVW_G2PDEF_H

#include <stdint.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/circleVec.h"

/* One arc, two little-endian words as stored in the model: word 0 bits 0-23 the weight (units of
 * 1/131072), bits 24-31 the next node's bits 0-7; word 1 bits 0-11 the next node's bits 8-19,
 * bits 12-21 the input label, bits 22-31 the output label. */
struct WfstArcG2p {
    uint32_t w0;
    uint32_t w1;
    unsigned weight() const { return w0 & 0xFFFFFFu; }
    int next() const { return static_cast<int>((w0 >> 24) | ((w1 & 0xFFFu) << 8)); }
    int ilabel() const { return static_cast<int>((w1 >> 12) & 0x3FFu); }
    int olabel() const { return static_cast<int>((w1 >> 22) & 0x3FFu); }
    void set(unsigned weight, int next, int ilabel, int olabel) {
        w0 = (weight & 0xFFFFFFu) | ((static_cast<uint32_t>(next) & 0xFFu) << 24);
        w1 = ((static_cast<uint32_t>(next) >> 8) & 0xFFFu) | ((static_cast<uint32_t>(ilabel) & 0x3FFu) << 12) |
             ((static_cast<uint32_t>(olabel) & 0x3FFu) << 22);
    }
};
static_assert(sizeof(WfstArcG2p) == 8, "a grapheme-to-phoneme arc is 8 bytes");

const int kG2pNoLabel = 1023;         /* the composition's own loop arc; a pair that may not combine */
const int kG2pMaxSymbols = 1023;      /* labels are 10-bit and 1023 is taken */
const int kG2pMaxNodes = 1 << 20;     /* node numbers are 20-bit */
const int64_t kG2pNoCost = 900000000; /* a total at or above this never wins */
const unsigned kG2pPoolBlock = 512;   /* arcs per pool block */

struct NetNode {
    int node = 0;
    std::vector<WfstArcG2p*> arcs;
};

class G2pRes {
public:
    G2pRes();
    ~G2pRes();
    /* Reads the four sections (input symbols, output symbols, nodes, finals). 0, or
     * RES_MGR_ERROR_FORMAT when a section runs past the data, a symbol section holds more than 1023
     * texts, or an arc names a node or label the model does not have; the model is then empty. */
    int load_model(const char* data, unsigned length);
    void clear();
    bool empty() const { return nodes.empty(); }

    std::unordered_map<std::string, int> isym_map;
    std::unordered_map<std::string, int> osym_map;
    std::vector<std::string> isyms;
    std::vector<std::string> osyms;
    std::vector<NetNode> nodes;
    std::unordered_map<int, int> finals;
    FixElementMemPool<WfstArcG2p>* pool;

private:
    G2pRes(const G2pRes&);
    G2pRes& operator=(const G2pRes&);
};

class Fst_g2p {
public:
    struct TriState {
        int word_node;
        int model_node;
        int filter;
    };
    struct PathNode {
        int64_t cost;
        int prev;
        int label;
    };
    typedef std::vector<NetNode> Graph;
    /* An arc of the composed graph: its target is a composed-state number, which can pass the 20
     * bits a model arc has room for, so it is kept whole. */
    struct ComposedArc {
        int next;
        unsigned weight;
        int ilabel;
        int olabel;
    };
    typedef std::vector<std::vector<ComposedArc>> ComposedGraph;
    /* Final weight per node of a composed graph, visited in node order (the first met wins a tie). */
    typedef std::map<int, int> Finals;

    Fst_g2p() : pool_(kG2pPoolBlock, 1) {}

    /* Appends the phone texts of the word's cheapest reading: 0 (nothing appended when no reading
     * exists) or -1 for a character other than a letter or '-'. */
    int get_oneword_phonelist(const std::string& word, std::vector<std::string>& phones, const G2pRes& model);
    int word_to_fsa(const std::string& word, Graph& fsa, const G2pRes& model);
    int compose(const Graph& fsa, ComposedGraph& out, Finals& finals, const G2pRes& model);
    int add_arc(std::vector<TriState>& states, std::vector<int>& queue, const WfstArcG2p& arc,
                const std::vector<WfstArcG2p*>& modelArcs, std::vector<ComposedArc>& out,
                std::unordered_map<uint64_t, int>& keys, int filter);
    static int filter_sequence(int x, int y, bool allEps, bool noEps, int s);
    static int bi_search(const std::vector<WfstArcG2p*>& arcs, int label);
    int shortest_path(int64_t& cost, std::vector<std::string>& phones, const ComposedGraph& g, const Finals& finals,
                      const G2pRes& model);
    int get_path(const std::vector<PathNode>& path, int end, std::vector<std::string>& phones,
                 const G2pRes& model) const;
    static int lowercase(const std::string& word, std::string& out);
    static void convert_str(const char* text, std::string& out, int length);
    static void get_input_arc_num(const ComposedGraph& g, std::vector<int>& counts);

private:
    FixElementMemPool<WfstArcG2p> pool_;
};

#endif
