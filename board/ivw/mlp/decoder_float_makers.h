/* Registers the makers of the float scorer kinds (0 and 4) where no maker is registered yet. */
#ifndef IVW_MLP_DECODER_FLOAT_MAKERS_H
#define IVW_MLP_DECODER_FLOAT_MAKERS_H

namespace IVW {
void register_float_decoders();
}

#endif
