/* The search state of the bigram (WFST) filler decoder in fixed-capacity structures that are never
 * touched by the allocator while decoding: active nodes in per-level slot pools with a node-id map,
 * active arcs in one pool with a free-index stack, and the per-frame pruning statistics (best score,
 * a 2048-bin histogram of 256 units, the beam-and-histogram threshold, the predicted exit threshold).
 * Also the readers of the graph's packed node and arc records. */
#ifndef IVW_DEC_BIGRAM_POOL_H
#define IVW_DEC_BIGRAM_POOL_H

#include <stdint.h>
#include <string.h>

#include "res_wfst.h"

namespace IVW {

// ---- graph records ------------------------------------------------------------------------------

const int kWfstNodeBytes = 8;
const int kWfstArcBytes = 10;

inline const unsigned char* wfst_node(const WfstNet* net, int id) {
    return reinterpret_cast<const unsigned char*>(net->nodes) + static_cast<size_t>(id) * kWfstNodeBytes;
}
inline int wfst_node_level(const unsigned char* n) { return static_cast<int8_t>(n[0]); }
inline int wfst_node_first_arc(const unsigned char* n) {
    return static_cast<int32_t>(static_cast<uint32_t>(n[1]) << 8 | static_cast<uint32_t>(n[2]) << 16 |
                                static_cast<uint32_t>(n[3]) << 24) >>
           8;
}
inline int wfst_node_emitting(const unsigned char* n) { return n[4] | n[5] << 8; }
inline int wfst_node_nonemitting(const unsigned char* n) { return n[6] | n[7] << 8; }

inline const char* wfst_arc(const WfstNet* net, int index) {
    return net->arcs + static_cast<size_t>(index) * kWfstArcBytes;
}
inline uint64_t wfst_arc_bits(const char* a) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
/* The arc's cost, subtracted from a token that crosses it. */
inline int wfst_arc_weight(const char* a) { return static_cast<int>(wfst_arc_bits(a) & 0xFFFF); }
inline int wfst_arc_target(const char* a) { return static_cast<int>((wfst_arc_bits(a) >> 16) & 0x7FFFFF); }
/* Labels count from 1. */
inline int wfst_arc_label(const char* a) { return static_cast<int>((wfst_arc_bits(a) >> 39) & 0x7FFFFF); }

inline int wfst_end_node(const WfstNet* net, int i) {
    int32_t v;
    memcpy(&v, net->end_nodes + 4 * static_cast<size_t>(i), 4);
    return v;
}

// ---- active nodes -------------------------------------------------------------------------------

struct AcviveNode {
    int32_t nScore;     // token waiting at the node; LZERO when none
    int32_t nNodeId;    // -1 in a slot never used
    int32_t nFirstArc;  // pool index of the node's first active arc, -1 when none
    uint8_t bRecycle;   // 1 when the node has no active arcs left; a new token clears it
};

struct ActiveArc {
    int32_t nBestScore;  // best state score after the last update; LZERO when none is alive
    int32_t nNext;       // next active arc of the same node, -1 at the end
    const char* pArc;    // the graph arc this active arc follows
    int16_t state[4];    // score-frame index of model states 1 to 3 in elements 1 to 3
    int32_t token[4];    // element 0 the entry token, 1 to 3 the state scores
};

class SimpleActNodeMempool {
public:
    static const int kSlotsPerLevel = 10240;

    SimpleActNodeMempool() {}
    ~SimpleActNodeMempool();
    /* Sizes (first call) or grows the structures for net and refills every level's free list. */
    void start(const WfstNet* net);
    /* The node's slot, or null (out of range: logged; not active: silent). */
    AcviveNode* getActNodePtr(int node, short level);
    /* A slot on level for node holding score, or null when the level has no free slot. */
    AcviveNode* allocate(int node, int level, int score);
    /* Gives the node's slot back to its level. */
    void recycle(int node, int level);
    void clear_map();
    /* The lowest slot index of level ever handed out since the last start: no slot below it has
     * held a node, so walks of the level can begin there. */
    int level_low(int level) const { return pLevelLow_[level]; }

    int32_t nMaxLevel = -1;
    int32_t nNodeCapacity = 0;
    AcviveNode* pNodes = nullptr;
    int32_t* pNodeMap = nullptr;
    int32_t* pFreeLists = nullptr;
    AcviveNode** pLevelNodes = nullptr;
    int32_t** pLevelFree = nullptr;
    int32_t* pLevelFreeCount = nullptr;

private:
    SimpleActNodeMempool(const SimpleActNodeMempool&);
    SimpleActNodeMempool& operator=(const SimpleActNodeMempool&);
    void build_levels(int levels);

    int32_t* pLevelLow_ = nullptr;
};

class filler_active_arc_mempool {
public:
    static const int kArcs = 65536;

    filler_active_arc_mempool();
    /* A free index, or -1 when none is left. */
    int get();
    /* The arc at index i, or null for a negative index (logged). */
    ActiveArc* address(int i);
    /* Gives index i back; arc is the record the caller believes it frees. */
    void free_index(int i, const ActiveArc* arc);
    /* Every index free again; the records are left as they are. */
    void refill();
    int free_count() const { return nCount; }

    ActiveArc arcs[kArcs];
    int32_t freeList[kArcs];
    int32_t nCount = 0;
};

class DecPrune {
public:
    static const int kBins = 2048;
    static const int kBinWidth = 256;

    DecPrune();
    ~DecPrune() {}
    void start(int beam, int);
    void reset(int beam, int);
    void stop();
    int get_prune_score() const { return prune_score_; }
    int get_arc_predict_score() const { return arc_predict_score_; }
    int get_last_node_min_score() const { return last_node_min_score_; }
    ActiveArc* get_max_score_arc() const { return max_score_arc_; }
    /* After every arc update: best score, histogram, exit threshold. */
    void update_prune_score_by_arc(ActiveArc* arc, int delta);
    /* Frame start: the exit threshold predicted from last frame's best arc; states is the model-state
     * row of that arc's label. */
    void update_arc_predict_score(const short* scores, const int* states, int delta);
    /* Frame end: the prune threshold for the next frame. */
    void update_prune_score(int beam, int histThreshold);

    int32_t best_score_;
    int32_t last_best_score_;
    int32_t last_node_min_score_;
    uint16_t hist_[kBins];
    ActiveArc* max_score_arc_;
    int32_t arc_predict_score_;
    int32_t beam_;
    int32_t prune_score_;
};

}  // namespace IVW

#endif
