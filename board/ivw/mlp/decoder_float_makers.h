/* Registers the makers of the float and 8-bit DNN scorer kinds (0, 2, 3 and 4) where no maker is
 * registered yet. */
#ifndef IVW_MLP_DECODER_FLOAT_MAKERS_H
#define IVW_MLP_DECODER_FLOAT_MAKERS_H

namespace IVW {
void register_float_decoders();
}

#endif
