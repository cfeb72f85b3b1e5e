/* Entry points of the wake-word engine: bring it up once per process (reference counted) and take
 * it down again. Everything else goes through the manager (ivw_type.h). */
#ifndef WIVW_API_H
#define WIVW_API_H

#include "ivw_type.h"

/* Stores the process-wide manager in *ppIvwMgr and counts a reference; the settings file path may
 * be null ("./ivw_g.cfg"). 0, or WIVW_ERROR_NULL_HANDLE (or a module's code) on failure. */
int wIvwInitialize(IvwInterface** ppIvwMgr, const char* path);

/* Drops one reference of the manager; the last one takes the engine down. 0 or an error code. */
int wIvwUninitialize(IvwInterface* pIvwMgr);

#endif /* WIVW_API_H */
