// Bigram filler decoder; see dec_bigram.h.
#include "dec_bigram.h"

#include <stdio.h>

#include <algorithm>

#include "log/logging.h"

namespace IVW {

namespace {
// Only the low 16 bits of a map entry count, read as signed: 65535 becomes -1, which check_net
// refuses.
inline int state_index(const int* row, int k) { return static_cast<int16_t>(row[k]); }
}  // namespace

FillerBIGramDecoder::FillerBIGramDecoder(CFG_DEC* pcfg)
    : FillerDecoderBase(pcfg),
      pNodePool_(new SimpleActNodeMempool()),
      pArcPool_(new filler_active_arc_mempool()),
      pExitArcs_(new ActiveArc*[kExitArcs]),
      nodeIds_(new int32_t[SimpleActNodeMempool::kSlotsPerLevel]),
      pPrune_(new DecPrune()) {
    // Nothing recorded yet: an index that is no keyword state and no score.
    nBestArcIndex = -1;
    nBestArcScore = 0;
    rlt_.nScore = LZERO;
}

FillerBIGramDecoder::~FillerBIGramDecoder() {
    delete pPrune_;
    delete pArcPool_;
    delete pNodePool_;
    delete[] pExitArcs_;
    delete[] nodeIds_;
}

// Returns null for a usable graph and map, otherwise the reason as text for the log. nNeededDim_
// is written only when everything passed, so a refused graph leaves the previous value.
const char* FillerBIGramDecoder::check_net(const WfstNet* net, const StateIdMap* map) {
    if (net == nullptr || net->nodes == nullptr || net->node_num < 1) return "wfst net without nodes";
    if (net->max_level < 0 || net->max_level > 127) return "node level range";
    if (net->end_node_num < 0 || (net->end_node_num > 0 && net->end_nodes == nullptr)) return "final node list";
    if (map == nullptr || map->state_ids == nullptr || map->state_num < 3) return "state map without rows";
    // Each arc label owns three consecutive map entries, one per state, and labels count from 1:
    // label 2 reads entries 3, 4 and 5. A remainder of state_num that does not fill a row is
    // ignored.
    const int rows = map->state_num / 3;
    int needed = 0;
    for (int i = 0; i < net->node_num; ++i) {
        const unsigned char* n = wfst_node(net, i);
        const int level = wfst_node_level(n);
        if (level < 0 || level > net->max_level) return "node level";
        const int e = wfst_node_emitting(n), ne = wfst_node_nonemitting(n);
        // A node without arcs may carry any first-arc number, since it is never followed.
        if (e + ne == 0) continue;
        const int first = wfst_node_first_arc(n);
        // The sum is made in 64 bits so that a huge first-arc number cannot wrap around and pass
        // the test.
        if (net->arcs == nullptr || first < 0 || static_cast<uint64_t>(first) + e + ne > net->arc_num)
            return "node arcs outside the arc table";
        for (int j = 0; j < e + ne; ++j) {
            const char* a = wfst_arc(net, first + j);
            if (wfst_arc_target(a) >= net->node_num) return "arc target";
            // Arcs from index e on are the non-emitting ones. They consume no score and never look
            // up the map, so only their target is checked.
            if (j >= e) continue;
            const int label = wfst_arc_label(a);
            if (label < 1 || label > rows) return "arc label outside the state map";
            const int* row = map->state_ids + 3 * static_cast<size_t>(label - 1);
            for (int k = 0; k < 3; ++k) {
                const int s = state_index(row, k);
                if (s < 0) return "negative state index";
                needed = std::max(needed, s + 1);
            }
        }
    }
    for (int i = 0; i < net->end_node_num; ++i) {
        const int f = wfst_end_node(net, i);
        if (f < 0 || f >= net->node_num) return "final node id";
    }
    nNeededDim_ = needed;
    return nullptr;
}

// Expects the graph in res[0] and the state map in res[1]; further entries are ignored. Both are
// kept as pointers, not copied, so they must outlive the run. All checks come before the search
// state is touched, and a failed start leaves the decoder stopped.
int FillerBIGramDecoder::start_imp(const void** res, int nres) {
    if (bRunning_) {
        IVW_LOG(ERROR) << "FillerBIGramDecoder::start_imp | FillerBIGramDecoder has been running";
        return WDEC_ERROR_ALREADY_START;
    }
    if (res == nullptr) {
        IVW_LOG(ERROR) << "FillerBIGramDecoder pRes should should not be NULL";
        return WDEC_ERROR_RES_LIST;
    }
    if (nres < 2) {
        IVW_LOG(ERROR) << "FillerBIGramDecoder nRes count must be equal 2, wfstnet mapping";
        return WDEC_ERROR_RES_LIST;
    }
    const WfstNet* net = static_cast<const WfstNet*>(res[0]);
    const StateIdMap* map = static_cast<const StateIdMap*>(res[1]);
    // Every index the frames will follow (levels, arc runs, targets, labels, map rows) is checked
    // once here, so the frame step never reads outside the graph, the map or the pools.
    if (const char* why = check_net(net, map)) {
        IVW_LOG(ERROR) << "FillerBIGramDecoder::start_imp | " << why << " ERROR: ret = " << WDEC_ERROR_RES_LIST;
        return WDEC_ERROR_RES_LIST;
    }
    pNet_ = net;
    pStateMap_ = map->state_ids;
    pNodePool_->start(pNet_);
    clear_search();
    pPrune_->start(pcfg_->wdec_param_BeamThreshold * 256, 0);
    nBestArcIndex = -1;
    nBestArcScore = 0;
    bRunning_ = true;
    return 0;
}

// Brings the search back to a single token: no active arcs, and node 0 holding score 0, from which
// the next frame expands. Both start and reset call it after the node pool has been started with
// the graph.
void FillerBIGramDecoder::clear_search() {
    if (pNet_->node_num > pNodePool_->nNodeCapacity) {
        IVW_LOG(ERROR) << "initNodeOffsetArr | must real wfst node num small than defined MAX_WFST_NODE_NUM"
                       << " ERROR: ret = " << WDEC_ERROR_RES_LIST;
    } else {
        pNodePool_->clear_map();
    }
    pArcPool_->refill();
    pNodePool_->allocate(0, level_of(0), 0);
    rlt_.nScore = LZERO;
}

// Starts a new utterance on the same graph, map and settings, which therefore need no second
// check. Unlike stop, it keeps the decoder running.
void FillerBIGramDecoder::reset_imp() {
    if (!bRunning_) {
        IVW_LOG(ERROR) << "FillerBIGramDecoder::reset_imp | FillerBIGramDecoder must been running, but now not run";
        return;
    }
    pNodePool_->start(pNet_);
    clear_search();
    pPrune_->reset(pcfg_->wdec_param_BeamThreshold * 256, 0);
    nBestArcIndex = -1;
    nBestArcScore = 0;
}

// Besides emptying the pools, stopping replaces the settings copy with the process-wide record, so
// values set on this instance are lost and must be set again before the next start.
void FillerBIGramDecoder::stop_imp() {
    if (!bRunning_) {
        IVW_LOG(ERROR) << "FillerBIGramDecoder::stop_imp | FillerBIGramDecoder must been running, but now not run";
        return;
    }
    *pcfg_ = CFG_DEC::get_inst();
    pNodePool_->start(pNet_);
    pNodePool_->clear_map();
    pArcPool_->refill();
    pPrune_->stop();
    bRunning_ = false;
}

// The filler score is the best token now standing in a final node, or LZERO when none holds one or
// the decoder is stopped. The result lives in this object and is overwritten by the next call.
FillerResultInfoBase* FillerBIGramDecoder::get_filler_result() {
    int best = LZERO;
    for (int i = 0; bRunning_ && i < pNet_->end_node_num; ++i) {
        const int id = wfst_end_node(pNet_, i);
        const int level = (id >= 0 && id < pNet_->node_num) ? level_of(id) : -1;
        AcviveNode* n = pNodePool_->getActNodePtr(id, static_cast<short>(level));
        if (n != nullptr && n->nScore > LZERO && n->nScore > best) best = n->nScore;
    }
    rlt_.nScore = best;
    rlt_.nLMScore = 0;
    rlt_.nAcousticScore = 0;
    return &rlt_;
}

// The frame length is not looked at: the caller must supply at least nNeededDim_ scores, the
// largest state index of the map plus one. A null frame runs the closing pass instead.
int FillerBIGramDecoder::decoder_one_frame_imp(const short* scores, int) {
    if (!bRunning_) {
        IVW_LOG(ERROR) << "FillerBIGramDecoder::decoder_one_frame_imp | FillerBIGramDecoder must been running, but "
                          "now not run"
                       << " ERROR: ret = " << WDEC_ERROR_NULL_HANDLE;
        return WDEC_ERROR_NULL_HANDLE;
    }
    if (scores == nullptr) {
        wPropagateActNodesLayerForLastFrame();
        return 0;
    }
    const int delta = pcfg_->wdec_param_nPredictScoreDelta;
    // This must run before any arc moves, while the best arc is still the one of the previous
    // frame. The prediction made from it and the new scores is what each arc's exit test compares
    // against below.
    if (ActiveArc* best = pPrune_->get_max_score_arc())
        pPrune_->update_arc_predict_score(scores, map_row(best->pArc), delta);
    const int cnt = wPropagateActNodes(scores);
    pPrune_->update_prune_score(pcfg_->wdec_param_BeamThreshold * 256, pcfg_->wdec_param_HistogramThreshold);
    // Arc exits are delivered only after the node pass and the new pruning score. Delivered during
    // the pass, a token could enter the next arc within the same frame and use this frame's scores
    // twice.
    wPropagateAllActiveArcToEndNode(cnt);
    record_best_arc(scores);
    return 0;
}

// The filler-score ring of the keyword lines reads, per frame, the best filler "arc" and its frame
// score: here the score-frame index of the best state of the frame's best active arc and that
// frame's score there; -1 and 0 when no arc is active.
void FillerBIGramDecoder::record_best_arc(const short* scores) {
    const ActiveArc* a = pPrune_->get_max_score_arc();
    nBestArcIndex = -1;
    nBestArcScore = 0;
    if (a == nullptr) return;
    // Entry slot 0 is left out because it has no score index. On equal tokens the earlier state
    // wins: tokens -80, -60, -60 select state 2.
    int k = 1;
    for (int j = 2; j <= 3; ++j)
        if (a->token[j] > a->token[k]) k = j;
    nBestArcIndex = a->state[k];
    nBestArcScore = scores[a->state[k]];
}

// Gathers the ids first because visiting a node can allocate others in the same pool. A node added
// to this level meanwhile is not in the list and waits for the next frame. Slots whose id is no
// longer mapped are passed over.
int FillerBIGramDecoder::collect_level(int level) {
    const AcviveNode* slots = pNodePool_->pLevelNodes[level];
    const int32_t* map = pNodePool_->pNodeMap;
    const int cap = pNodePool_->nNodeCapacity;
    int n = 0;
    for (int s = pNodePool_->level_low(level); s < SimpleActNodeMempool::kSlotsPerLevel; ++s) {
        const int id = slots[s].nNodeId;
        if (id < 0 || id >= cap || map[id] < 0) continue;
        nodeIds_[n++] = id;
    }
    // Sorting makes the visiting order independent of slot positions, and dropping duplicates
    // prevents a node from being advanced twice in one frame: 7, 3, 7 becomes 3, 7.
    std::sort(nodeIds_, nodeIds_ + n);
    return static_cast<int>(std::unique(nodeIds_, nodeIds_ + n) - nodeIds_);
}

// Visits levels from the highest down, so a token that a non-emitting arc passes to a lower level
// is still expanded in this frame.
template <class Visit>
void FillerBIGramDecoder::for_each_live_node(Visit visit) {
    for (int level = pNet_->max_level; level >= 0; --level) {
        const int n = collect_level(level);
        for (int i = 0; i < n; ++i) {
            const int id = nodeIds_[i];
            AcviveNode* node = pNodePool_->getActNodePtr(id, static_cast<short>(level));
            if (node == nullptr) continue;
            if (node->nNodeId != id) {
                printf("error pCurActNode->iNodeID_ != iNodeID error \n");
                continue;
            }
            // The mark was set when the node ran out of arcs. A token arriving since then clears
            // it, so only nodes that stayed idle are returned to the pool.
            if (node->bRecycle)
                pNodePool_->recycle(id, level);
            else
                visit(node);
        }
    }
}

int FillerBIGramDecoder::wPropagateActNodes(const short* scores) {
    int cnt = 0;
    // The running count goes in as the base, so each node appends its exits to pExitArcs_ behind
    // those of the nodes before it.
    for_each_live_node([&](AcviveNode* node) { cnt += wPropagateCurNode(node, scores, cnt); });
    return cnt;
}

// Advances (or frees, below prune) the active arcs from cur to the end of the node's list; prev is
// the arc before cur (-1: cur is the first). Returns the arcs listed for exit.
int FillerBIGramDecoder::advance_tail(AcviveNode* node, int prev, int cur, const short* scores, int base, int prune) {
    int count = 0;
    while (cur != -1) {
        ActiveArc* a = pArcPool_->address(cur);
        // The successor is read first because freeing the arc cuts its link.
        const int next = a->nNext;
        if (a->nBestScore < prune) {
            if (prev == -1)
                node->nFirstArc = next;
            else
                pArcPool_->address(prev)->nNext = next;
            a->nNext = -1;
            pArcPool_->free_index(cur, a);
        } else {
            // The advance must stay the first operand: the arc then moves on even when the exit
            // list is full, and only its exit for this frame is dropped.
            if (wPropagateCurArcDNN(a, scores) && base + count < kExitArcs) pExitArcs_[base + count++] = a;
            prev = cur;
        }
        cur = next;
    }
    return count;
}

// Spends the node's token on its outgoing arcs and advances the arcs already active. The active
// list keeps the order of the graph's emitting arcs, so one parallel walk finds which arcs are
// active and where a new one belongs.
int FillerBIGramDecoder::wPropagateCurNode(AcviveNode* node, const short* scores, int base) {
    const int prune = pPrune_->get_prune_score();
    const int delta = pcfg_->wdec_param_nPredictScoreDelta;
    int count = 0;
    // A token below the threshold opens no new arcs, but paths already inside this node's arcs
    // still have to consume the frame.
    if (node->nScore < prune) {
        if (node->nFirstArc != -1) count = advance_tail(node, -1, node->nFirstArc, scores, base, prune);
        if (node->nFirstArc == -1) node->bRecycle = 1;
        node->nScore = LZERO;
        return count;
    }
    const unsigned char* rec = wfst_node(pNet_, node->nNodeId);
    const int first = wfst_node_first_arc(rec);
    const int emitting = wfst_node_emitting(rec);
    const int nonemitting = wfst_node_nonemitting(rec);
    int prev = -1;
    int cur = node->nFirstArc;
    for (int j = 0; j < emitting; ++j) {
        const char* arc = wfst_arc(pNet_, first + j);
        const int entry = node->nScore - wfst_arc_weight(arc);
        // Leaving the loop gives up all later arcs too, which relies on the graph storing them by
        // rising weight. With score -1000, weight 300 and threshold -1200 the entry is -1300 and
        // the loop ends.
        if (entry < prune) break;
        ActiveArc* a = cur != -1 ? pArcPool_->address(cur) : nullptr;
        if (a != nullptr && a->pArc == arc) {
            // The arc is already active, so the new token only waits in slot 0, where it competes
            // with the path staying in the first state.
            a->token[0] = entry;
            if (wPropagateCurArcDNN(a, scores) && base + count < kExitArcs) pExitArcs_[base + count++] = a;
            prev = cur;
            cur = a->nNext;
            continue;
        }
        const int* row = map_row(arc);
        // An arc is taken from the pool only if its first state would survive this frame.
        if (static_cast<int64_t>(entry) + scores[state_index(row, 0)] <= prune) continue;
        const int idx = pArcPool_->get();
        // With the pool exhausted this entry is lost; the walk goes on with the arcs already
        // active.
        if (idx < 0) continue;
        ActiveArc* na = pArcPool_->address(idx);
        na->nNext = cur;
        if (prev == -1)
            node->nFirstArc = idx;
        else
            pArcPool_->address(prev)->nNext = idx;
        na->nBestScore = entry;
        na->token[0] = entry;
        na->pArc = arc;
        // The state indices must be set before the first advance, which reads state[1].
        wStateIndexInitDNN(na);
        if (wPropagateFirstArcDNN(na, scores) && base + count < kExitArcs) pExitArcs_[base + count++] = na;
        prev = idx;
    }
    // Active arcs behind the point where the walk stopped get no new token but still advance or
    // are freed.
    count += advance_tail(node, prev, cur, scores, base + count, prune);
    // Leaving for another node demands a margin above the threshold: threshold -5000 and delta 2
    // give -5000 + 512 = -4488.
    const int64_t floor = static_cast<int64_t>(prune) + static_cast<int64_t>(delta) * 256;
    for (int j = 0; j < nonemitting; ++j) {
        const char* arc = wfst_arc(pNet_, first + emitting + j);
        const int v = node->nScore - wfst_arc_weight(arc);
        if (v < floor) break;
        wPropagateTokenToNodeDNN(wfst_arc_target(arc), v);
    }
    if (node->nFirstArc == -1) node->bRecycle = 1;
    // The token has been spent; left in place, it would enter the arcs again in the next frame.
    node->nScore = LZERO;
    return count;
}

// Loads the arc's row of the map into states 1 to 3 and empties their tokens. Slot 0 is left alone
// because it already holds the entry score.
void FillerBIGramDecoder::wStateIndexInitDNN(ActiveArc* arc) {
    const int* row = map_row(arc->pArc);
    arc->state[0] = 0;
    for (int k = 1; k <= 3; ++k) {
        arc->state[k] = static_cast<int16_t>(state_index(row, k - 1));
        arc->token[k] = LZERO;
    }
}

// In its first frame a path reaches only the first state. It needs two more frames to reach the
// third, so token[3] is still LZERO in the exit test here.
bool FillerBIGramDecoder::wPropagateFirstArcDNN(ActiveArc* arc, const short* scores) {
    arc->token[1] = arc->token[0] + scores[arc->state[1]];
    arc->nBestScore = arc->token[1];
    arc->token[0] = arc->token[2] = arc->token[3] = LZERO;
    pPrune_->update_prune_score_by_arc(arc, pcfg_->wdec_param_nPredictScoreDelta);
    return arc->token[3] > pPrune_->get_arc_predict_score();
}

bool FillerBIGramDecoder::wPropagateCurArcDNN(ActiveArc* arc, const short* scores) {
    int best = LZERO;
    // Going from the last state to the first reads each predecessor before it is updated, so a
    // token moves at most one state per frame. Tokens -100, -50, LZERO, LZERO with scores -10 and
    // -20 for states 1 and 2 give state 2 = -70 and state 1 = -60.
    for (int k = 3; k >= 1; --k) {
        const int v = std::max(arc->token[k], arc->token[k - 1]);
        // An empty state stays exactly LZERO; adding a score to it would make it look like a live
        // path.
        if (v > LZERO) {
            arc->token[k] = v + scores[arc->state[k]];
            if (arc->token[k] > best) best = arc->token[k];
        }
    }
    arc->nBestScore = best;
    arc->token[0] = LZERO;
    pPrune_->update_prune_score_by_arc(arc, pcfg_->wdec_param_nPredictScoreDelta);
    return arc->token[3] > pPrune_->get_arc_predict_score();
}

// Of the tokens meeting in a node only the best score survives. An arrival also cancels a pending
// recycle, even when its score does not win.
void FillerBIGramDecoder::wPropagateTokenToNodeDNN(int node, int score) {
    const int level = level_of(node);
    AcviveNode* n = pNodePool_->getActNodePtr(node, static_cast<short>(level));
    if (n != nullptr) {
        n->bRecycle = 0;
        if (n->nScore == LZERO || score > n->nScore) n->nScore = score;
        return;
    }
    // A node or level the pool refused is dropped (the graph check at start keeps ids in range);
    // so is a token for a level without a free slot.
    if (node < 0 || node >= pNodePool_->nNodeCapacity || level < 0 || level > pNodePool_->nMaxLevel) return;
    pNodePool_->allocate(node, level, score);
}

// Candidates were listed against the predicted score while the frame was still in progress; here
// they must also beat the final threshold plus the margin. The arc keeps its token, so the path
// may also remain in the third state.
void FillerBIGramDecoder::wPropagateAllActiveArcToEndNode(int cnt) {
    const int64_t thr = static_cast<int64_t>(pPrune_->get_prune_score()) +
                        static_cast<int64_t>(pcfg_->wdec_param_nPredictScoreDelta) * 256;
    for (int i = 0; i < cnt; ++i) {
        const ActiveArc* a = pExitArcs_[i];
        if (a->token[3] > thr) wPropagateTokenToNodeDNN(wfst_arc_target(a->pArc), a->token[3]);
    }
}

void FillerBIGramDecoder::wPropagateActNodesLayerForLastFrame() {
    for_each_live_node([this](AcviveNode* node) { wPropagateCurNodeForLastFrame(node); });
}

// With no scores to add, a token crosses an arc at the cost of its weight alone and lands directly
// in the target node. Active arcs do not move, and the node keeps its own score.
void FillerBIGramDecoder::wPropagateCurNodeForLastFrame(AcviveNode* node) {
    const int prune = pPrune_->get_prune_score();
    if (node->nScore < prune) return;
    const int64_t floor =
        static_cast<int64_t>(prune) + static_cast<int64_t>(pcfg_->wdec_param_nPredictScoreDelta) * 256;
    const unsigned char* rec = wfst_node(pNet_, node->nNodeId);
    const int first = wfst_node_first_arc(rec);
    const int emitting = wfst_node_emitting(rec);
    for (int j = 0; j < emitting; ++j) {
        const char* arc = wfst_arc(pNet_, first + j);
        const int v = node->nScore - wfst_arc_weight(arc);
        // As in the normal pass, stopping here relies on the arcs being stored by rising weight.
        if (v < floor) break;
        wPropagateTokenToNodeDNN(wfst_arc_target(arc), v);
    }
}

}  // namespace IVW
