/* CFG_GLOG: the [log] section of the engine settings file, read by wIvwInitialize; the logging
 * facility copies it once per process, at its first use (GlogCfg). */
#ifndef IVW_LOG_GLOG_H
#define IVW_LOG_GLOG_H

#include <string>

class CFG_GLOG {
public:
    CFG_GLOG();
    static CFG_GLOG& get_inst();
    /* Reads section of path when path can be opened; keys missing or empty keep their values.
     * Defined beside the ini reader, in the engine core, so that logging needs no ini code. */
    void init_item(const char* path, const char* section);

    int wlog_loglevel;         /* 0 INFO .. 3 FATAL; anything else opens no log file */
    std::string wlog_logfile;  /* path of the live log file */
    bool wlog_alsologtostderr; /* copy every written line to stderr */
    int wlog_stderrthreshold;  /* copy lines of at least this severity to stderr */
    int wlog_logbufsecs;       /* longest wait of buffered INFO lines */
    int wlog_logcount;         /* rotated copies kept beside the live file */
    int wlog_logmaxsize;       /* MB at which the live file is rotated (0 or less: 1) */
};

#endif
