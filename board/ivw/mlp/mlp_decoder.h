/* IVW::DecoderBase: the network decoder an IVW::MlpInst owns. The instance queues the frames it is
 * offered as tasks; the decoder consumes them in blocks, runs its network and queues one score frame
 * per offered frame (each network output repeated by the stride). The kinds are made by
 * make_decoder from wmlp_param_mlp_type; a kind is available once its maker is registered. */
#ifndef IVW_MLP_DECODER_H
#define IVW_MLP_DECODER_H

#include <deque>

namespace IVW {

/* One frame offered to the scorer. */
struct MLPTASK {
    int task_id;
    const int* frame;
};

const int MLP_MAX_TASK = 8;

class DecoderBase {
public:
    DecoderBase();
    virtual ~DecoderBase();
    /* 0 when model is a network of this decoder's kind whose shapes fit what it computes, else the
     * code a start is refused with; nothing changes. */
    virtual int check_model(const void* model) {
        (void)model;
        return 0;
    }
    /* Takes the first start-list entry's model and prepares the network. */
    virtual void start_imp(const void* model) = 0;
    /* Consumes waiting tasks, appends score frames; with flush also scores every frame offered. */
    virtual void decode_imp(int flush) = 0;
    /* Forgets the model and the frame history. */
    virtual void stop_imp() = 0;
    /* Clears the frame history for a new utterance. */
    virtual void reset_imp() {}

    MLPTASK tasks_[MLP_MAX_TASK];
    int ntask_;
    int nframe_;
    int nread_;
    std::deque<const short*> score_queue_;
    short* score_buf_;
    int score_buf_size_;

protected:
    /* Grows score_buf_ (32-byte aligned, contents not kept) to at least bytes; never shrinks. */
    short* score_buffer(int bytes);
    /* Queues one network output frame once per stride (the CFG_MLP singleton's), so that the
     * reader still gets one score frame per offered frame. */
    void queue_score(const short* frame);

private:
    DecoderBase(const DecoderBase&);
    DecoderBase& operator=(const DecoderBase&);
};

typedef DecoderBase* (*DecoderMaker)();

/* The decoder of wmlp_param_mlp_type kind, or null when there is none (1, outside 0-8, or a kind
 * whose maker is not registered). */
DecoderBase* make_decoder(int mlp_type);
/* Registers the maker of kind 0-8 (null removes it) and returns the previous one. */
DecoderMaker set_decoder_maker(int mlp_type, DecoderMaker maker);

/* Heap block aligned to align bytes (a power of two, at most 128), the distance back to the
 * malloc'd address in the byte before it; null when out of memory. */
void* aligned_alloc_with_offset(int bytes, int align);
void aligned_free_with_offset(void* p);

}  // namespace IVW

#endif
