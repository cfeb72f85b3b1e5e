/* The host's stream and beam settings on their way to the pipeline. The board answers its host
 * before the pipeline runs (the engines take a while to start): a setting that arrives meanwhile is
 * held and applied when the pipeline starts, so that a host's first requests take effect. */
#ifndef CORVANE_APP_PIPELINE_SETTINGS_H
#define CORVANE_APP_PIPELINE_SETTINGS_H

#include "algorithm.h"

/* The raw stream switch and the chief beam: applied to the running pipeline, or held while it starts
 * (a later setting replaces a held one). False when its start has ended without a pipeline. */
bool pipeline_set_ori_record_flag(int flag);
bool pipeline_set_current_beam(int beam);
/* The running pipeline's current beam, else the one held for it, else -1. */
int pipeline_current_beam(void);

/* The pipeline's start has ended with this pipeline (null: none started): the held settings go to
 * it and later settings straight to it. Only the first call counts. */
void pipeline_settings_start_ended(st_algorithm_handle* pipeline);

#endif
