/*
 * Turns an instance's list of resource keys into held references and read locks, and refuses the
 * list when the mode's minimums are not met. Each key's type name becomes a number through the
 * type table; that number picks the group it is counted in and decides whether its lock is tried.
 * start fills pGeneralLinks_ and readLocks_, the look-ups by type read the links, and stop empties
 * both. A start that fails part-way leaves its bindings in place, so stop has to follow whatever
 * start returned.
 */
#include "ivw_res_parser.h"

#include <string.h>

#include <string>

#include "log/logging.h"

namespace IVW {

// The position is the type number, so the order must match the enum in the header: "IVW_SPEECH"
// stands at index 9, which is SPEECH.
const char* const IvwResTypePaser::res_info_table[COUNT] = {
    "IVW_FILLER",     "IVW_MLP",     "IVW_KEYWORD", "IVW_VID",  "IVW_IVECTOR", "IVW_AGE",     "IVW_GENDER",
    "IVW_GENDER_MLP", "IVW_CNN_AGE", "IVW_SPEECH",  "IVW_GRAM", "IVW_CONTENT", "IVW_VPR_MLP", "WFST"};

int IvwResTypePaser::parser_res_type(const char* name) {
    for (int i = 0; i < COUNT; ++i) {
        if (strcmp(name, res_info_table[i]) == 0) return i;
    }
    return -1;
}

// The row is the mode, the columns follow the group enum below; columns 6 to 13 are zero-filled.
// Mode 3, for example, asks for one age or gender resource and nothing else.
const int RES_NUM[4][14] = {
    {1, 1, 1, 0, 0, 0},
    {1, 1, 1, 1, 1, 0},
    {0, 1, 1, 1, 1, 0},
    {0, 0, 0, 0, 0, 1},
};

std::string res_type_of(const WREC_RES_SET& key) {
    return std::string(key.szResType_, strnlen(key.szResType_, WREC_RES_TYPE_SIZE));
}

namespace {

// Columns of RES_NUM.
enum { kFiller, kHmm, kKeyword, kVid, kIvector, kAgeSex, kGroups };

// Several types can meet one minimum: a single "IVW_CONTENT" satisfies the keyword column. start
// counts every -1 as WFST and skips GRAM beforehand, so a new type needs a case here.
int group_of(int type) {
    switch (type) {
    case IvwResTypePaser::FILLER: return kFiller;
    case IvwResTypePaser::MLP: return kHmm;
    case IvwResTypePaser::KEYWORD:
    case IvwResTypePaser::SPEECH:
    case IvwResTypePaser::CONTENT: return kKeyword;
    case IvwResTypePaser::VID:
    case IvwResTypePaser::VPR_MLP: return kVid;
    case IvwResTypePaser::IVECTOR: return kIvector;
    case IvwResTypePaser::AGE:
    case IvwResTypePaser::GENDER:
    case IvwResTypePaser::GENDER_MLP:
    case IvwResTypePaser::CNN_AGE: return kAgeSex;
    default: return -1;  // WFST counts on its own
    }
}

bool read_locked(int type) {
    return type == IvwResTypePaser::IVECTOR || type == IvwResTypePaser::SPEECH || type == IvwResTypePaser::CONTENT;
}

}  // namespace

IvwResParser::IvwResParser(IRes_mgr* mgr, CFG_IVW* cfg) : nGeneralLinks_(0), pResMgr_(mgr), pCfg_(cfg) {
    for (int i = 0; i < kMaxLinks; ++i) pGeneralLinks_[i] = nullptr;
}

// Releases nothing: references and read locks still held must be given back through stop first.
// The manager and the configuration are borrowed.
IvwResParser::~IvwResParser() {}

// Nothing is reset here, so a second start without a stop in between would add to the earlier
// bindings.
int IvwResParser::start(const IVW_RES_SET* resSet, int nRes) {
    const int mode = pCfg_->wivw_param_mode;
    // The minimums are a table by mode: a mode outside it has none to check against.
    if (mode < 0 || mode > 3) {
        IVW_LOG(ERROR) << "start"
                       << " | Mode: " << mode << " is not supported"
                       << " ERROR: ret = " << WIVW_ERROR_INVALID_PARA;
        return WIVW_ERROR_INVALID_PARA;
    }
    if (pResMgr_ == nullptr) {
        IVW_LOG(ERROR) << "start"
                       << " | para "
                       << "pResMgr_"
                       << " is NULL. "
                       << "WIVW_ERROR_NULL_HANDLE"
                       << "=" << WIVW_ERROR_NULL_HANDLE;
        return WIVW_ERROR_NULL_HANDLE;
    }
    int counts[kGroups] = {0};
    int nWfst = 0;
    for (int i = 0; i < nRes; ++i) {
        const std::string type(resSet[i].szType, strnlen(resSet[i].szType, IVW_RES_TYPE_SIZE));
        const int t = IvwResTypePaser::parser_res_type(type.c_str());
        // An unknown type or a GRAM key is logged and skipped, not refused; it shows up as an
        // error only if a minimum is then missed.
        if (t < 0 || t == IvwResTypePaser::GRAM) {
            IVW_LOG(ERROR) << "start"
                           << " | Parse RES fail, ResType: " << type << ", ResId: " << resSet[i].nResID;
            continue;
        }
        const int g = group_of(t);
        if (g >= 0) {
            ++counts[g];
        } else {
            ++nWfst;
        }
        WREC_RES_SET key;
        memset(&key, 0, sizeof(key));
        key.nResID_ = resSet[i].nResID;
        memcpy(key.szResType_, type.c_str(), type.size() < WREC_RES_TYPE_SIZE ? type.size() : WREC_RES_TYPE_SIZE - 1);
        // Counted under the manager's lock, so a delete cannot slip in between look-up and count.
        GeneralResourceLink* link = static_cast<GeneralResourceLink*>(static_cast<Res*>(pResMgr_->Res_acquire(key)));
        if (link == nullptr) {
            IVW_LOG(ERROR) << "start"
                           << " | szResType_ = " << type << " can't found."
                           << " ERROR: ret = " << WIVW_ERROR_RES_NOT_FOUND;
            return WIVW_ERROR_RES_NOT_FOUND;
        }
        // Stored before the lock is tried, so that stop drops this reference even when the lock is
        // busy.
        pGeneralLinks_[nGeneralLinks_++] = link;
        if (read_locked(t)) {
            if (link->get_rw_lock()->try_read_lock() != 0) {
                IVW_LOG(ERROR) << "start"
                               << " | pResLink->try_read_lock error."
                               << " ERROR: ret = " << WIVW_ERROR_RES_BUSY;
                return WIVW_ERROR_RES_BUSY;
            }
            // Recorded only once the lock is held, so stop never unlocks one that was not
            // obtained.
            readLocks_.push_back(link->get_rw_lock());
        }
        // Checked after storing, which keeps the next index inside the array: the 128th link fails
        // the start even if it is the last key.
        if (nGeneralLinks_ >= kMaxLinks) {
            IVW_LOG(ERROR) << "start"
                           << " | GeneralRes Number exceed the limit num(" << kMaxLinks << ")"
                           << " ERROR: ret = " << WIVW_ERROR_INVALID_PARA;
            return WIVW_ERROR_INVALID_PARA;
        }
    }
    const int* need = RES_NUM[mode];
    const char* const texts[kGroups] = {
        ", nFillerRes= ", ", nHMMRes= ", ", nKeyWordRes= ", ", nVidRes= ", ", nIvectorRes= ", ", nAgeSexRes= "};
    for (int g = 0; g < kGroups; ++g) {
        // Fillers and WFSTs are alternatives, so the larger count is taken: no filler and one WFST
        // give 1, enough for mode 0. Surplus resources are accepted.
        const int have = g == kFiller ? (counts[g] > nWfst ? counts[g] : nWfst) : counts[g];
        if (have < need[g]) {
            IVW_LOG(ERROR) << "start"
                           << " | Mode: " << mode << texts[g] << counts[g]
                           << " ERROR: ret = " << WIVW_ERROR_INVALID_PARA;
            return WIVW_ERROR_INVALID_PARA;
        }
    }
    return 0;
}

// Also undoes a partial start, and does nothing when nothing is bound. Locks go first because they
// are reached through the links: once its reference is dropped, a resource may no longer be there
// to unlock.
int IvwResParser::stop() {
    for (RwLock* lock : readLocks_) lock->unlock_read();
    readLocks_.clear();
    while (nGeneralLinks_ > 0) {
        GeneralResourceLink* link = pGeneralLinks_[--nGeneralLinks_];
        pGeneralLinks_[nGeneralLinks_] = nullptr;
        if (link->dec_ref_count() < 0) {
            IVW_LOG(ERROR) << "stop"
                           << " | decRefCount ret = " << WIVW_ERROR_RES_NOT_FOUND;
        }
    }
    return 0;
}

// index is decremented only on a type match: for MLP, KEYWORD, KEYWORD and index 1, the first
// keyword lowers it to 0 and the second is returned. No reference is added, so the link is good
// until stop.
GeneralResourceLink* IvwResParser::get_general_link(const char* type, int index) {
    for (int i = 0; i < nGeneralLinks_; ++i) {
        if (res_type_of(pGeneralLinks_[i]->get_res_set()) == type && index-- == 0) return pGeneralLinks_[i];
    }
    return nullptr;
}

// Valid indexes for get_general_link run from 0 to this count minus 1.
int IvwResParser::get_general_link_num(const char* type) const {
    int n = 0;
    for (int i = 0; i < nGeneralLinks_; ++i) {
        if (res_type_of(pGeneralLinks_[i]->get_res_set()) == type) ++n;
    }
    return n;
}

}  // namespace IVW
