/* The bigram (WFST) filler decoder, chosen by "bigrame": tokens pass frame by frame over a graph
 * whose emitting arcs each carry a three-state left-to-right model scored through the label-to-state
 * map, with beam and histogram pruning; the keyword lines get the best token that has reached a
 * final node. Resources: "WFST_NET" then "RES_MAP", borrowed from start to stop. */
#ifndef IVW_DEC_BIGRAM_H
#define IVW_DEC_BIGRAM_H

#include "dec_bigram_pool.h"
#include "dec_filler.h"

namespace IVW {

class FillerBIGramDecoder : public FillerDecoderBase {
public:
    static const int kExitArcs = filler_active_arc_mempool::kArcs;

    explicit FillerBIGramDecoder(CFG_DEC* pcfg);
    ~FillerBIGramDecoder() override;
    FillerResultInfoBase* get_filler_result() override;
    /* 30005 when not running; a null frame runs the end-of-input pass. */
    int decoder_one_frame_imp(const short* scores, int dim) override;
    /* 0 when running afterwards; 30002 when already running, 30004 for a list or graph it cannot
     * decode (the decoder then stays not running). */
    int start_imp(const void** res, int nres) override;
    void stop_imp() override;
    void reset_imp() override;
    int get_dim() const override { return 0; }
    int needed_dim() const override { return bRunning_ ? nNeededDim_ : 0; }
    FillerKind kind() const override { return FILLER_BIGRAM; }

    bool running() const { return bRunning_; }
    /* Active arcs in use (for reports). */
    int active_arcs() const { return filler_active_arc_mempool::kArcs - pArcPool_->free_count(); }
    const DecPrune& prune() const { return *pPrune_; }
    SimpleActNodeMempool& node_pool() { return *pNodePool_; }
    const ActiveArc* arc(int index) const { return pArcPool_->address(index); }

private:
    FillerBIGramDecoder(const FillerBIGramDecoder&);
    FillerBIGramDecoder& operator=(const FillerBIGramDecoder&);

    /* 0, or why the graph and map cannot be decoded safely. */
    const char* check_net(const WfstNet* net, const StateIdMap* map);
    void clear_search();
    const int* map_row(const char* arc) const { return pStateMap_ + 3 * static_cast<size_t>(wfst_arc_label(arc) - 1); }
    int level_of(int node) const { return wfst_node_level(wfst_node(pNet_, node)); }
    int collect_level(int level);
    /* Visits the active nodes from the top level down, ids ascending within a level; a node marked for
     * recycling goes back to the pool instead, and one that does not carry its slot's id is reported
     * and passed over. */
    template <class Visit>
    void for_each_live_node(Visit visit);
    int wPropagateActNodes(const short* scores);
    int wPropagateCurNode(AcviveNode* node, const short* scores, int base);
    int advance_tail(AcviveNode* node, int prev, int cur, const short* scores, int base, int prune);
    bool wPropagateCurArcDNN(ActiveArc* arc, const short* scores);
    bool wPropagateFirstArcDNN(ActiveArc* arc, const short* scores);
    void wStateIndexInitDNN(ActiveArc* arc);
    void wPropagateTokenToNodeDNN(int node, int score);
    void wPropagateAllActiveArcToEndNode(int cnt);
    void wPropagateActNodesLayerForLastFrame();
    void wPropagateCurNodeForLastFrame(AcviveNode* node);
    void record_best_arc(const short* scores);

    SimpleActNodeMempool* pNodePool_;
    filler_active_arc_mempool* pArcPool_;
    ActiveArc** pExitArcs_;
    int32_t* nodeIds_;
    bool bRunning_ = false;
    const WfstNet* pNet_ = nullptr;
    const int32_t* pStateMap_ = nullptr;
    FillerResultInfo rlt_;
    DecPrune* pPrune_;
    int nNeededDim_ = 0;
};

}  // namespace IVW

#endif
