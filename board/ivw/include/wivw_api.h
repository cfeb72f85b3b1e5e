/* Entry points of the wake-word engine: bring it up once per process (reference counted) and take
 * it down again. Everything else goes through the manager and its instances (ivw_type.h).
 * Threads: the two calls serialise each other; no other engine call may run concurrently with
 * wIvwUninitialize. A failed initialisation undoes every step it took and leaves the engine down. */
#ifndef WIVW_API_H
#define WIVW_API_H

#include "ivw_type.h"

/* Stores the process-wide manager in *ppIvwMgr (null on failure) and counts a reference. The first
 * call reads the settings file path (null: "./ivw_g.cfg" for the [log] section), opens the engine
 * log and brings up the feature, resource, VAD, voiceprint and decoder modules in that order. 0,
 * WIVW_ERROR_NULL_HANDLE (null ppIvwMgr; resource manager, VAD or decoder failed) or the code of
 * the feature or voiceprint module. */
int wIvwInitialize(IvwInterface** ppIvwMgr, const char* path);

/* Drops one reference of the manager; the last one deletes it and takes the modules down (decoder,
 * voiceprint, VAD, features, resource manager), stopping at the first that fails. 0,
 * WIVW_ERROR_NULL_HANDLE for a pointer that is not the live manager, or the failing module's code. */
int wIvwUninitialize(IvwInterface* pIvwMgr);

#endif /* WIVW_API_H */
