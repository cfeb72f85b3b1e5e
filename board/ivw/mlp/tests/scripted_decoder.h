// A scripted network decoder for the scorer's tests (never linked into a product): it scores blocks
// of kBlock tasks, each score frame being {frame[0], task number}, pads a flushed block with copies
// of its last task, and counts misuse (decoding before a start, a task list it did not drain).
#ifndef IVW_MLP_SCRIPTED_DECODER_H
#define IVW_MLP_SCRIPTED_DECODER_H

#include "mlp_decoder.h"

namespace ivw_test {

class ScriptedDecoder : public IVW::DecoderBase {
public:
    static const int kBlock = 4;
    static const int kOutDim = 2;
    static const int kSlots = 256;  // score frames kept before the storage is reused

    void start_imp(const void* model) override;
    void decode_imp(int flush) override;
    void stop_imp() override;
    void reset_imp() override { ++resets; }

    const void* model = nullptr;
    bool started = false;
    int misuse = 0;
    int resets = 0;
    int next_slot = 0;

    static IVW::DecoderBase* make();
    // The last decoder make() built (not owned).
    static ScriptedDecoder* last;

private:
    void run_block(int count);
};

// Registers make() for every kind 0 and 2-8 while it lives, and restores what was there.
class ScriptedDecoders {
public:
    ScriptedDecoders();
    ~ScriptedDecoders();

private:
    IVW::DecoderMaker old_[9];
};

}  // namespace ivw_test

#endif
