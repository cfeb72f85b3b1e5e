// Makers of the float scorers, registered by the scorer module's initialisation.
#include "decoder_float_makers.h"

#include "decoder_cnn_float.h"
#include "decoder_dnn.h"
#include "decoder_shufflenet_float.h"
#include "decoder_shufflenet_v2_float.h"

namespace IVW {

namespace {
// A kind that already has a maker (a test's double) keeps it.
void offer(int kind, DecoderMaker maker) {
    DecoderMaker old = set_decoder_maker(kind, maker);
    if (old != nullptr) set_decoder_maker(kind, old);
}
}  // namespace

void register_float_decoders() {
    offer(0, &DecoderDNNFloat::make);
    offer(2, &DecoderDNNChar::make);
    offer(3, &DecoderDNNCharSparse::make);
    offer(4, &DecoderCNNFloat::make);
    offer(6, &DecoderCNNFloatShuffle::make);
    offer(7, &DecoderCNNFloatShuffleV2::make);
}

}  // namespace IVW
