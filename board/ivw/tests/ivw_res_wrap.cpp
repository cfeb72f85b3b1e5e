// Link-time wraps of the resource manager's creation and destruction (the engine's tests link with
// --wrap=createResMgr,--wrap=destroyResMgr): they join the module doubles' call trace and can fail
// like them ("createResMgr" makes no manager), while the real manager does the work.
#include "ivw_module_doubles.h"
#include "res_mgr.h"

extern "C" {
IRes_mgr* __real_createResMgr(const char* path);
int __real_destroyResMgr(IRes_mgr* mgr);

IRes_mgr* __wrap_createResMgr(const char* path) {
    ivw_doubles::note_call("res_create");
    if (ivw_doubles::scripted_failure("createResMgr") != 0) return nullptr;
    return __real_createResMgr(path);
}

int __wrap_destroyResMgr(IRes_mgr* mgr) {
    ivw_doubles::note_call("res_destroy");
    if (int f = ivw_doubles::scripted_failure("destroyResMgr")) return f;
    return __real_destroyResMgr(mgr);
}
}
