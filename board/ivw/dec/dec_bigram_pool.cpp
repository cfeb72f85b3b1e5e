// Pools and pruning of the bigram filler decoder; see dec_bigram_pool.h.
#include "dec_bigram_pool.h"

#include "dec_filler.h"
#include "log/logging.h"

namespace IVW {

// ---- active nodes -------------------------------------------------------------------------------

SimpleActNodeMempool::~SimpleActNodeMempool() {
    // The entries of pLevelNodes and pLevelFree point into pNodes and pFreeLists, so freeing the
    // two blocks and the pointer tables releases everything; the entries must not be deleted one
    // by one.
    delete[] pNodes;
    delete[] pNodeMap;
    delete[] pFreeLists;
    delete[] pLevelNodes;
    delete[] pLevelFree;
    delete[] pLevelFreeCount;
    delete[] pLevelLow_;
}

// Throws away every slot and allocates one block for nodes and one for free lists, each cut into
// equal parts per level. It fills neither the free lists nor the low marks and leaves nMaxLevel
// alone; start does that straight after. On the first call the pointers are null, which delete[]
// accepts.
void SimpleActNodeMempool::build_levels(int levels) {
    delete[] pNodes;
    delete[] pFreeLists;
    delete[] pLevelNodes;
    delete[] pLevelFree;
    delete[] pLevelFreeCount;
    delete[] pLevelLow_;
    const size_t slots = static_cast<size_t>(levels) * kSlotsPerLevel;
    pNodes = new AcviveNode[slots];
    for (size_t i = 0; i < slots; ++i) pNodes[i] = {LZERO, -1, -1, 0};
    pFreeLists = new int32_t[slots];
    pLevelNodes = new AcviveNode*[levels];
    pLevelFree = new int32_t*[levels];
    pLevelFreeCount = new int32_t[levels];
    pLevelLow_ = new int32_t[levels];
    for (int l = 0; l < levels; ++l) {
        // With 10240 slots per level, level 2 begins at element 20480 of both blocks, so a slot
        // number only means something together with its level.
        pLevelNodes[l] = pNodes + static_cast<size_t>(l) * kSlotsPerLevel;
        pLevelFree[l] = pFreeLists + static_cast<size_t>(l) * kSlotsPerLevel;
    }
}

void SimpleActNodeMempool::start(const WfstNet* net) {
    if (net == nullptr) {
        IVW_LOG(ERROR) << "filler active node mempool start error, wfst net res is NULL error";
        return;
    }
    // Storage only grows: a later graph with fewer levels or nodes reuses the larger tables.
    // Levels count from 0, hence the extra one in the table size.
    if (pNodes == nullptr || net->max_level > nMaxLevel) {
        build_levels(net->max_level + 1);
        nMaxLevel = net->max_level;
    }
    // Only a newly allocated map is filled with -1 here; a reused one keeps its entries until
    // clear_map wipes them.
    if (pNodeMap == nullptr || net->node_num > nNodeCapacity) {
        delete[] pNodeMap;
        nNodeCapacity = net->node_num;
        pNodeMap = new int32_t[static_cast<size_t>(nNodeCapacity)];
        for (int i = 0; i < nNodeCapacity; ++i) pNodeMap[i] = -1;
    }
    for (int l = 0; l <= nMaxLevel; ++l) {
        // The free list is a stack holding its own indices, so slot 10239 goes out first and use
        // grows downwards. The low mark starts one past the last slot, which makes a walk of an
        // unused level empty.
        for (int i = 0; i < kSlotsPerLevel; ++i) pLevelFree[l][i] = i;
        pLevelFreeCount[l] = kSlotsPerLevel;
        pLevelLow_[l] = kSlotsPerLevel;
    }
}

// Forgets which nodes are active without returning their slots; the free lists are refilled by
// start.
void SimpleActNodeMempool::clear_map() {
    for (int i = 0; i < nNodeCapacity; ++i) pNodeMap[i] = -1;
}

AcviveNode* SimpleActNodeMempool::getActNodePtr(int node, short level) {
    if (node < 0 || node >= nNodeCapacity) {
        IVW_LOG(ERROR) << "getActNodePtr | the iNode must small than defined MAX_WFST_NODE_NUM"
                       << " ERROR: ret = " << 0;
        return nullptr;
    }
    if (level < 0 || level > nMaxLevel) {
        IVW_LOG(ERROR) << "getActNodePtr | the iNode level must small than defined MAX_NODE_LEVEL"
                       << " ERROR: ret = " << 0;
        return nullptr;
    }
    // The map holds a slot within a level, not the level itself, so the caller must pass the
    // node's own level or it gets another node's record.
    const int slot = pNodeMap[node];
    if (slot < 0) return nullptr;
    return &pLevelNodes[level][slot];
}

// Neither node nor level is checked here, and the node must not be active already: a second call
// would overwrite its map entry, and the earlier slot could no longer be found or recycled. Look
// the node up with getActNodePtr first.
AcviveNode* SimpleActNodeMempool::allocate(int node, int level, int score) {
    if (pLevelFreeCount[level] <= 0) return nullptr;
    const int slot = pLevelFree[level][--pLevelFreeCount[level]];
    if (slot < pLevelLow_[level]) pLevelLow_[level] = slot;
    pNodeMap[node] = slot;
    AcviveNode* n = &pLevelNodes[level][slot];
    *n = {score, node, -1, 0};
    return n;
}

void SimpleActNodeMempool::recycle(int node, int level) {
    // Out-of-range ids and levels are only reported by the original texts; the recycle is skipped
    // rather than write outside the map or the level tables.
    if (node < 0 || node >= nNodeCapacity) {
        IVW_LOG(ERROR) << "recycleNodePtr | the iNode must small than defined MAX_WFST_NODE_NUM";
        return;
    }
    if (level < 0 || level > nMaxLevel) {
        IVW_LOG(ERROR) << "recycleNodePtr | the iNode level must small than defined MAX_NODE_LEVEL";
        return;
    }
    // The slot's record is not wiped on recycling, so it still shows the old node id and score
    // until allocate reuses it.
    const int slot = pNodeMap[node];
    if (slot < 0) {
        IVW_LOG(ERROR) << "recycleOffsetItem | the node need to recycle must be exit in node offset array";
        return;
    }
    // The node is unmapped before the free list is checked, so it counts as inactive even when the
    // push below is refused.
    pNodeMap[node] = -1;
    if (pLevelFreeCount[level] >= kSlotsPerLevel) {
        IVW_LOG(ERROR) << "recycleNodePtr | out free list range, check it";
        return;
    }
    pLevelFree[level][pLevelFreeCount[level]++] = slot;
}

// ---- active arcs --------------------------------------------------------------------------------

filler_active_arc_mempool::filler_active_arc_mempool() {
    for (int i = 0; i < kArcs; ++i) {
        arcs[i].nBestScore = LZERO;
        arcs[i].nNext = -1;
        arcs[i].pArc = nullptr;
        for (int k = 0; k < 4; ++k) {
            arcs[i].state[k] = 0;
            arcs[i].token[k] = LZERO;
        }
    }
    refill();
}

// Hands out the most recently freed index, or 65535 first after a refill. The record still holds
// its previous contents, so the caller has to set every field it relies on.
int filler_active_arc_mempool::get() {
    if (nCount < 0) IVW_LOG(ERROR) << "filler_active_arc_mempool get_offset error | free list index must > 0";
    if (nCount <= 0) return -1;
    return freeList[--nCount];
}

ActiveArc* filler_active_arc_mempool::address(int i) {
    if (i < 0 || i >= kArcs) {
        IVW_LOG(ERROR) << "get_active_arc_ptr | offset must be >= 0"
                       << " ERROR: ret = " << 0;
        return nullptr;
    }
    return &arcs[i];
}

void filler_active_arc_mempool::free_index(int i, const ActiveArc* arc) {
    if (i < 0 || i >= kArcs) return;
    // A mismatch is only logged; index i is freed regardless. The count check below keeps the push
    // inside freeList but does not detect an index freed twice, so each one must be given back
    // once.
    if (&arcs[i] != arc) IVW_LOG(ERROR) << "filler_arctive_arc_mempool Free | pWaitFree and offset must be correspond";
    if (nCount < kArcs) freeList[nCount++] = i;
}

// All indices handed out earlier become invalid at this point, because get will issue them again.
void filler_active_arc_mempool::refill() {
    for (int i = 0; i < kArcs; ++i) freeList[i] = i;
    nCount = kArcs;
}

// ---- pruning ------------------------------------------------------------------------------------

DecPrune::DecPrune()
    : best_score_(LZERO),
      last_best_score_(LZERO),
      last_node_min_score_(LZERO),
      max_score_arc_(nullptr),
      arc_predict_score_(LZERO),
      beam_(LZERO),
      prune_score_(LZERO) {
    memset(hist_, 0, sizeof(hist_));
}

void DecPrune::start(int beam, int) {
    beam_ = beam;
    max_score_arc_ = nullptr;
    prune_score_ = last_node_min_score_ = best_score_ = last_best_score_ = LZERO;
}

void DecPrune::reset(int beam, int unused) { start(beam, unused); }

void DecPrune::stop() {
    beam_ = prune_score_ = last_node_min_score_ = best_score_ = last_best_score_ = LZERO;
    max_score_arc_ = nullptr;
}

void DecPrune::update_prune_score_by_arc(ActiveArc* arc, int delta) {
    const int s = arc->nBestScore;
    // The strict comparison keeps the first of several equally good arcs.
    if (s > best_score_) {
        best_score_ = s;
        max_score_arc_ = arc;
    }
    // 64-bit differences: a dead arc (LZERO) against a live best must not wrap into bin 0.
    const int64_t d = static_cast<int64_t>(last_best_score_) - s;
    const int64_t bin = d < 0 ? 0 : d >> 8;
    if (bin < kBins) ++hist_[bin];
    // The exit threshold can only rise during a frame. A score of 1000 with beam_ 3000 and delta 2
    // proposes 1000 - 3000 + 512 = -1488.
    const int64_t p = static_cast<int64_t>(s) - beam_ + static_cast<int64_t>(delta) * kBinWidth;
    if (p > arc_predict_score_) arc_predict_score_ = static_cast<int32_t>(p < INT32_MAX ? p : INT32_MAX);
}

void DecPrune::update_arc_predict_score(const short* scores, const int* states, int delta) {
    // The best arc is dereferenced unchecked, so the caller must make sure there is one. It is the
    // arc left by the previous frame, since update_prune_score does not clear it; clearing it here
    // lets this frame's arcs choose a new one.
    const int64_t v = static_cast<int64_t>(max_score_arc_->nBestScore) + scores[static_cast<int16_t>(states[0])];
    max_score_arc_ = nullptr;
    const int64_t p = (v >= LZERO ? v : LZERO) - beam_ + static_cast<int64_t>(delta) * kBinWidth;
    arc_predict_score_ = static_cast<int32_t>(p < INT32_MIN ? INT32_MIN : (p > INT32_MAX ? INT32_MAX : p));
}

// Lowers the threshold T bin by bin until enough arcs lie above it or the beam limit lo is
// reached. With best 5000, previous best 4000 and beam 2000, lo is 3000 and T starts at 4000. If
// the bins hold 50 and 80 arcs and histThreshold is 100, T drops once to 3744 and stops there;
// with too few arcs it would end at 3000.
void DecPrune::update_prune_score(int beam, int histThreshold) {
    const int64_t lo = static_cast<int64_t>(best_score_) - beam;
    int64_t T = lo > last_best_score_ ? lo : last_best_score_;
    const int64_t stop = T - static_cast<int64_t>(kBins) * kBinWidth;
    int64_t cum = 0;
    for (int k = 0;; ++k) {
        cum += k < kBins ? hist_[k] : 0;
        if (cum >= histThreshold) break;
        T -= kBinWidth;
        if (lo > T) {
            T = lo;
            break;
        }
        // T falls in whole bin widths, so it meets stop exactly after 2048 steps. This ends the
        // loop when the beam reaches further down than the histogram.
        if (T == stop) break;
    }
    auto clamp32 = [](int64_t v) {
        return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
    };
    last_node_min_score_ = clamp32(lo);
    // This frame's best becomes the reference for the next histogram, so it must be saved before
    // best_score_ is reset below.
    last_best_score_ = best_score_;
    prune_score_ = clamp32(T);
    // The beam actually achieved, never wider than the beam argument because T is not below lo;
    // the next frame's exit thresholds use it. In the example above it is 5000 - 3744 = 1256.
    beam_ = clamp32(static_cast<int64_t>(best_score_) - T);
    memset(hist_, 0, sizeof(hist_));
    best_score_ = LZERO;
    arc_predict_score_ = LZERO;
}

}  // namespace IVW
