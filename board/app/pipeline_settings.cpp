// Pipeline settings. The command handler (protocol receive thread) and the start-up (main thread)
// meet here; one lock orders a setting against the end of the start, so none is lost between them.
#include "pipeline_settings.h"

#include "uplink.h"

#include <mutex>

namespace {

// A setting held for the pipeline.
struct Held {
    bool bSet = false;
    int nValue = 0;
};

std::mutex g_lock;  // guards everything below
bool g_bStartEnded = false;
st_algorithm_handle* g_pipeline = nullptr;  // once the start has ended; never released afterwards
Held g_ori;
Held g_beam;

// Applies the setting to the running pipeline or holds it; false without a pipeline.
template <class Apply>
bool Set(Held* held, int value, Apply apply) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g_bStartEnded) {
        held->bSet = true;
        held->nValue = value;
        return true;
    }
    if (g_pipeline == nullptr) return false;
    apply(g_pipeline, value);
    return true;
}

}  // namespace

bool pipeline_set_ori_record_flag(int flag) { return Set(&g_ori, flag, set_ori_record_flag); }

bool pipeline_set_current_beam(int beam) { return Set(&g_beam, beam, set_current_beam); }

int pipeline_current_beam(void) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (!g_bStartEnded) return g_beam.bSet ? g_beam.nValue : -1;
    return get_current_beam(g_pipeline);
}

void pipeline_settings_start_ended(st_algorithm_handle* pipeline) {
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_bStartEnded) return;
    g_bStartEnded = true;
    g_pipeline = pipeline;
    if (pipeline != nullptr) {
        if (g_ori.bSet) set_ori_record_flag(pipeline, g_ori.nValue);
        if (g_beam.bSet) set_current_beam(pipeline, g_beam.nValue);
    }
    g_ori = Held();
    g_beam = Held();
}
