/* IVW::IvwResParser, the resource binder of one engine instance: at start it looks the instance's
 * keys up in the resource manager, keeps a reference to every resource found and read-locks those
 * that can be rewritten while instances run ("IVW_IVECTOR", "IVW_SPEECH", "IVW_CONTENT"), then
 * checks the operating mode's minimums; stop releases it all. Runs on the instance's thread; the
 * locks are only tried, never waited for. */
#ifndef IVW_RES_PARSER_H
#define IVW_RES_PARSER_H

#include <vector>

#include "ivw_cfg.h"
#include "ivw_type.h"
#include "wres_api.h"

namespace IVW {

/* The instance's resource types (res_info_table of the binder). */
class IvwResTypePaser {
public:
    enum {
        FILLER = 0,
        MLP = 1,
        KEYWORD = 2,
        VID = 3,
        IVECTOR = 4,
        AGE = 5,
        GENDER = 6,
        GENDER_MLP = 7,
        CNN_AGE = 8,
        SPEECH = 9,
        GRAM = 10,
        CONTENT = 11,
        VPR_MLP = 12,
        WFST = 13,
        COUNT = 14
    };
    /* The index of a type name, or -1. */
    static int parser_res_type(const char* name);
    static const char* const res_info_table[COUNT];
};

/* Minimum resources per mode: filler or WFST, scoring model, keyword, speaker model, enrolled
 * vectors, age and gender (the rest unused). */
extern const int RES_NUM[4][14];

class IvwResParser {
public:
    static const int kMaxLinks = 128;

    IvwResParser(IRes_mgr* mgr, CFG_IVW* cfg);
    ~IvwResParser();

    /* Binds; 0, or 10005 (a key names nothing loaded), 10011 (a read lock is busy), 10006 (128
     * links, a mode minimum missed, a mode outside 0-3). What was bound stays bound until stop. */
    int start(const IVW_RES_SET* resSet, int nRes);
    /* Releases every read lock and every reference, newest reference first. */
    int stop();
    /* The index-th bound resource of the type, in binding order, or null. */
    GeneralResourceLink* get_general_link(const char* type, int index);
    int get_general_link_num(const char* type) const;

private:
    IvwResParser(const IvwResParser&);
    IvwResParser& operator=(const IvwResParser&);

    GeneralResourceLink* pGeneralLinks_[kMaxLinks];
    int nGeneralLinks_;
    IRes_mgr* pResMgr_;
    std::vector<RwLock*> readLocks_;
    CFG_IVW* pCfg_;
};

/* A key's type name as text, bounded by its field even without a terminator. */
std::string res_type_of(const WREC_RES_SET& key);

}  // namespace IVW

#endif
