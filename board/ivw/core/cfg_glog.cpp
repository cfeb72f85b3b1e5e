/* CFG_GLOG::init_item: the [log] section, read with the engine's ini reader. */
#include "ivw_ini_section.h"
#include "log/glog.h"

// An unreadable or null path returns before any field is touched, so the values already held
// stand; no default path is tried.
void CFG_GLOG::init_item(const char* path, const char* section) {
    if (path == nullptr || !spIvw::detail::path_is_readable(path)) return;
    spIvw::ini_section_t ini;
    ini.open(path, section);
    ini.get_int_value("wlog_loglevel", wlog_loglevel);
    const spIvw::attr_val_t<char>* file = ini.find("wlog_logfile");
    // An absent or empty entry must not blank the log file name already held, so only a non-empty
    // value replaces it.
    if (file != nullptr && !file->value.empty()) {
        wlog_logfile = file->value;
        spIvw::trim_str(wlog_logfile, "\"");
    }
    ini.get_bool_value("wlog_alsologtostderr", wlog_alsologtostderr);
    ini.get_int_value("wlog_stderrthreshold", wlog_stderrthreshold);
    ini.get_int_value("wlog_logbufsecs", wlog_logbufsecs);
    ini.get_int_value("wlog_logcount", wlog_logcount);
    ini.get_int_value("wlog_logmaxsize", wlog_logmaxsize);
}
