/* IVW::VprInst: the voiceprint instance behind a wIvwVpr handle. It collects one filter-bank frame
 * per feature frame, and at each wake-up (or the end of audio) cuts the keyword span out of them,
 * lets its attribute classifiers (age, gender) and its verification instance score the span and
 * renders one JSON result. Which parts exist is decided at start from the resource list. One
 * thread drives an instance; it takes no locks. */
#ifndef IVW_VPR_INST_H
#define IVW_VPR_INST_H

#include <map>
#include <string>

#include "cfg_vpr.h"
#include "vpr_lpcc.h"
#include "vpr_mlp.h"
#include "wvid_inst.h"
#include "wvpr_api.h"

namespace IVW {

const int kVprSidSize = 1024;
const int kVprMaxIvecRes = 10;

/* The keyword span of a flush: frames [iBegin, iEnd) and the keyword text. */
struct wakeupInfoType {
    int iBegin;
    int iEnd;
    std::string keyword;
};

/* Kinds of the resource type names a voiceprint list carries (first match of res_info_table). */
class wVprResParser {
public:
    /* 0 acoustic model, 1 side resource of a speaker model, 2 speaker model, 3 keyword, 4 enrolled
     * vector, 5 age classifier, 6 gender classifier; 9 a name outside the table. */
    static int parser_res_type(const char* type);
};

class VprInst {
public:
    /* Attribute names and class labels by classifier kind (0 age, 1 gender). */
    static const char* const rlt_type_[2][4];

    VprInst();
    ~VprInst();

    int start(const IVW_VPR_SET* list, int count);
    int stop();
    int reset();
    int push(const float* fb, const short* scores);
    /* Scores the span of text (a wake-up result text), or every buffered frame when it is null. */
    int flush(const char* text);
    int read_ivector(char* buffer, int length, int& written);
    /* The result text: 0; 90003, 90004 null buffer, 90005 length below 1, 90007 a buffer too small
     * (below 2 bytes, or for the whole text: the head and the verification part stay then). */
    int get_result(char* buffer, int length);
    int get_param(const char* name, char* buffer, int length);
    int set_param(const char* name, const char* value);
    /* The keyword span of a wake-up text (the whole buffered range for null): 0, or 90009 for a
     * text without a keyword or a duration. */
    int parser_wakeup_info(const char* text, wakeupInfoType& span);

    bool is_started() const { return bStart_ != 0; }
    bool is_verifying() const { return bVerify_ != 0; }
    int vid_mode() const { return nVidMode_; }
    int classifier_count() const { return static_cast<int>(mapVprMlp_.size()); }
    const char* sid() const { return szSid_; }
    const VprLPCC* front_end() const { return pLpcc_; }

private:
    VprInst(const VprInst&);
    VprInst& operator=(const VprInst&);

    void drop_parts();
    static void append_section(std::string& text, int kind, const wVprMlpBase& mlp);

    char szSid_[kVprSidSize];
    int bStart_;
    CFG_VPR* pCfg_;
    VprLPCC* pLpcc_;
    wVidInst* pVid_;
    int bVerify_;
    int nVidModel_;
    std::map<int, wVprMlpBase*> mapVprMlp_;
    int nVidMode_;
};

}  // namespace IVW

#endif
