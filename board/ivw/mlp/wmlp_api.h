/* The scoring module: feature frames in, one frame of 16-bit scores (1/256 natural-log units, one
 * per network output) out per frame, over opaque IVW::MlpInst instances, each owning one network
 * decoder chosen by wmlp_param_mlp_type when it is created. Used by the feature module only.
 * Ownership: a score frame handed out belongs to the decoder and stays valid until the next push or
 * flush on the same instance. Threads: none inside; one instance is driven by one thread, and the
 * CFG_MLP singleton is read without a lock (only initialise writes it). Every pointer argument is
 * checked; a failed check changes nothing and returns the code below. */
#ifndef IVW_WMLP_API_H
#define IVW_WMLP_API_H

#include "wfea_api.h"

#define WMLP_ERROR_INVALID_PARA 50002       /* null key; a key or decoder kind the module does not take */
#define WMLP_ERROR_INVALID_PARA_VALUE 50003 /* null value, list or frame; bad count, stride or value text */
#define WMLP_ERROR_INVALID_HANDLE 50004     /* null instance or out pointer */
#define WMLP_ERROR_BUFFER_SMALL 50005       /* the value does not fit the caller's buffer */

namespace IVW {
class MlpInst;
}

/* Reads [mlp] into the CFG_MLP singleton; 0. */
int wIvwMLPInitialize(const char* path);
int wIvwMLPUninitialize();
/* Creates an instance and its decoder; 50002 (and nothing in *out) for a decoder kind there is none of. */
int wIvwMLPCreate(IVW::MlpInst** out);
void wIvwMLPDestroy(IVW::MlpInst* inst);
/* Binds the first entry's model; at most 8 entries (50003 beyond). A started instance stays as it is. */
int wIvwMLPStart(IVW::MlpInst* inst, const MLP_RES_SET* list, int count);
int wIvwMLPStop(IVW::MlpInst* inst);
/* Starts a new utterance in the decoder's frame history; the score frames a flush made beyond the
 * frames pushed (its padding) are dropped, the others stay readable. */
void wIvwMLPReset(IVW::MlpInst* inst);
int wIvwMLPParameterSet(IVW::MlpInst* inst, const char* key, const char* value);
int wIvwMLPParameterGet(IVW::MlpInst* inst, const char* key, char* buffer, int length);
/* Offers one feature frame (the model's feature dimension of Q14 values, kept by the caller until
 * its score frame has been read) and runs the network when a block is complete. 50003 while the
 * stride setting is below 1. */
int wIvwMLPPushTask(IVW::MlpInst* inst, const int* frame);
/* Hands out at most count score frames, oldest first, never more than frames were pushed. */
int wIvwMLPReadMlpFea(IVW::MlpInst* inst, const short** out, int count);
/* Makes the decoder score every frame offered so far. */
int wIvwMLPFlushTask(IVW::MlpInst* inst);

#endif
