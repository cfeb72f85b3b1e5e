/*
 * Runs one voiceprint session: it gathers feature frames, passes those of a wake-up span to
 * attribute classifiers and a speaker model, and renders their answers as one JSON text. start()
 * sorts the resource records and decides from their mix which parts exist and whether the session
 * verifies a speaker. push() stores frames, flush() picks the span, builds PLP frames and runs the
 * parts, and get_result() then reads what they hold. bStart_ gates these calls, while parameters
 * can be read and set outside a session too. Both stop() and reset() end the session and restore
 * the configuration and the speaker id.
 */
#include "vpr_inst.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "log/logging.h"
#include "perf_log.h"
#include "vpr_codes.h"
#include "vpr_log.h"

namespace IVW {

namespace {

// Upper bound on the characters read from a type name, so neither the lookup nor the log text
// depends on a terminator.
const int kTypeSize = 16;
const int kPieceSize = 64;
const int kCmnDim = 13;
const char* const kUndefinedSid = "undefined";

struct ResInfo {
    const char* name;
    int kind;
};
// The kind selects the branch in start(): 0 to 3 are handed to the speaker model instance, where 1
// and 2 both count as speaker models, 4 is an enrolled vector, and 5 and 6 are classifiers.
const ResInfo res_info_table[] = {{"IVW_MLP", 0},        {"IVW_VID", 2},     {"IVW_KEYWORD", 3},
                                  {"IVW_IVECTOR", 4},    {"IVW_AGE", 5},     {"IVW_GENDER", 6},
                                  {"IVW_GENDER_MLP", 1}, {"IVW_VPR_MLP", 1}, {"IVW_CNN_AGE", 1}};
const int kUnknownRes = 9;

std::string type_text(const IVW_VPR_SET& r) { return std::string(r.szType, strnlen(r.szType, kTypeSize)); }

// Front-end width by the module's model kind: 24 for the i-vector model, 40 or 64 filter banks else.
unsigned fb_dim(int kind) {
    if (kind == 0) return 24;
    if (kind == 4 || kind == 5 || kind >= 7) return 64;
    return 40;
}

void set_sid(char* sid, const char* text) {
    // strncpy() writes no terminator when the text fills the space, so the last byte is set by
    // hand and a longer id is cut.
    strncpy(sid, text, kVprSidSize - 1);
    sid[kVprSidSize - 1] = '\0';
}

// The text split at ',', '"' and ':' (runs give no empty token); a byte 0x80-0xFE with a byte after
// it opens a two-byte character whose second byte is never a delimiter.
std::vector<std::string> tokens_of(const char* text) {
    // For example {"keyword":"abc","iduration":"50"} gives the tokens {, keyword, abc, iduration,
    // 50 and }. The quotes split off the braces, so keys can be compared as whole tokens.
    std::vector<std::string> out;
    std::string cur;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != '\0'; ++p) {
        // A lead byte at the very end has only the terminator behind it. It then falls to the last
        // branch as a single byte, which keeps p from stepping past the end.
        if (*p >= 0x80 && *p <= 0xFE && p[1] != '\0') {
            cur += static_cast<char>(p[0]);
            cur += static_cast<char>(p[1]);
            ++p;
        } else if (*p == ',' || *p == '"' || *p == ':') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(*p);
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

}  // namespace

// The row is the classifier's key in mapVprMlp_, 0 for age and 1 for gender. Column 0 names the
// section and column i + 1 labels class i, so the order must follow the classifier's outputs.
const char* const VprInst::rlt_type_[2][4] = {{"age", "middle", "child", "old"}, {"gender", "female", "male", ""}};

int wVprResParser::parser_res_type(const char* type) {
    if (type == nullptr) return kUnknownRes;
    // The comparison includes the terminator of the shorter name, so "IVW_GENDER_MLP" does not
    // match the "IVW_GENDER" entry although it begins with it.
    for (const ResInfo& r : res_info_table)
        if (strncmp(type, r.name, kTypeSize) == 0) return r.kind;
    return kUnknownRes;
}

// The instance works on its own copy of the global configuration. The front-end width is fixed
// here from the model kind, so that kind has to be set globally before construction. Mode 2 means
// no speaker model: start() then creates none.
VprInst::VprInst()
    : bStart_(0),
      pCfg_(new CFG_VPR(CFG_VPR::get_inst())),
      pLpcc_(new VprLPCC(fb_dim(CFG_VPR::get_inst().wvpr_param_nIvectorType))),
      pVid_(nullptr),
      bVerify_(0),
      nVidModel_(0),
      nVidMode_(2) {
    PerfLogRpt trace("VprInst");
    set_sid(szSid_, kUndefinedSid);
}

VprInst::~VprInst() {
    delete pCfg_;
    delete pLpcc_;
    drop_parts();
}

// Deletes the parts without stopping them, and clears the pointer and the map so that a second
// call does nothing.
void VprInst::drop_parts() {
    delete pVid_;
    pVid_ = nullptr;
    for (auto& m : mapVprMlp_) delete m.second;
    mapVprMlp_.clear();
}

int VprInst::start(const IVW_VPR_SET* list, int count) {
    PerfLogRpt trace("start");
    if (bStart_) return vpr_refuse("!bStart_", "WVPR_ERROR_ALREADY_START", WVPR_ERROR_ALREADY_START);
    if (list == nullptr) return vpr_refuse("pResSet", "WVPR_ERROR_NULL_HANDLE", WVPR_ERROR_NULL_HANDLE);
    if (count < 1) return vpr_refuse("nRes", "WVPR_ERROR_INVALID_PARA_VALUE", WVPR_ERROR_INVALID_PARA_VALUE);
    // Set before anything is loaded, so a start that fails further down leaves the session open:
    // stop() or reset() must come before the next start().
    bStart_ = 1;
    nVidModel_ = 0;
    // Parts left by a reset (the engine never resets) are replaced, not reused.
    if (pVid_ != nullptr) pVid_->stop();
    drop_parts();

    // Each record adds at most one entry, so count entries are enough.
    std::vector<IVW_VPR_SET> vid(static_cast<size_t>(count));
    IVW_VPR_SET ivec[kVprMaxIvecRes];
    int nMlp = 0, nKeyword = 0, nVid = 0, nIvec = 0;
    for (int i = 0; i < count; ++i) {
        const int kind = wVprResParser::parser_res_type(list[i].szType);
        switch (kind) {
        case 0:
            ++nMlp;
            vid[nVid++] = list[i];
            break;
        case 1:
        case 2:
            ++nVidModel_;
            vid[nVid++] = list[i];
            break;
        case 3:
            ++nKeyword;
            vid[nVid++] = list[i];
            break;
        case 4:
            if (nIvec < kVprMaxIvecRes) {
                ivec[nIvec++] = list[i];
            } else {
                IVW_LOG(WARNING) << "Number of IVW_IVECTOR is out bound(" << kVprMaxIvecRes << ").";
            }
            break;
        case 5:
        case 6: {
            const int key = kind == 5 ? 0 : 1;
            // The map takes ownership before start() runs. If that fails, the classifier stays in
            // the map and is freed by stop() or by the next start().
            wVprMlpBase* mlp = new wVprMlpBase();
            // A second record of a kind is started (it must be usable) but the first one stays.
            const bool kept = mapVprMlp_.insert(std::make_pair(key, mlp)).second;
            const int r = mlp->start(&list[i], 1);
            if (!kept) delete mlp;
            if (r != 0) {
                IVW_LOG(ERROR) << "RES parser fail, res_type = " << type_text(list[i])
                               << " ERROR: ret = " << kVprNoResource;
                return kVprNoResource;
            }
            break;
        }
        default: IVW_LOG(WARNING) << "Useless RES in pResSet: " << type_text(list[i]); break;
        }
    }
    // Verification needs exactly one IVW_MLP record, a speaker model and a keyword. With one
    // speaker model the mode is 0, with two or more it is 1. Speaker models without that set run
    // in mode 1 unverified. The mode decides in get_result() whether get_rlt() adds its part.
    if (nMlp == 1) {
        if (nVidModel_ == 1 && nKeyword >= 1) {
            bVerify_ = 1;
            nVidMode_ = 0;
        } else if (nVidModel_ >= 2 && nKeyword >= 1) {
            bVerify_ = 1;
            nVidMode_ = 1;
        } else if (nVidModel_ >= 1) {
            bVerify_ = 0;
            nVidMode_ = 1;
        } else {
            bVerify_ = 0;
        }
    } else {
        bVerify_ = 0;
        if (nVidModel_ >= 1) nVidMode_ = 1;
    }
    // Keyword, IVW_MLP or enrolled records alone are not enough: there must be a classifier or a
    // speaker model.
    if (mapVprMlp_.empty() && nVidModel_ == 0) {
        IVW_LOG(ERROR) << "VID instance start fail."
                       << " ERROR: ret = " << kVprNoResource;
        return kVprNoResource;
    }
    IVW_LOG(INFO) << "nVidResSet= " << nVid << ", mapVprMlp_.size= " << mapVprMlp_.size();
    if (nVidMode_ != 2) {
        pVid_ = new wVidInst(pCfg_, szSid_);
        const int r = pVid_->start(vid.data(), nVid);
        if (r != 0) {
            IVW_LOG(ERROR) << "VID start fail."
                           << " ERROR: ret = " << r;
            pVid_->stop();
            return r;
        }
        // Enrolment comes after a successful start of the speaker model; the vectors were held
        // back in ivec until then.
        if (nIvec > 0) pVid_->enroll_ivector(ivec, nIvec);
    }
    IVW_LOG(INFO) << "start"
                  << " | Success, Inst param: " << pCfg_->dump();
    return 0;
}

// Ends the session and frees its parts, so the next start() loads anew. Values set through
// set_param() are lost, because the global configuration is copied back.
int VprInst::stop() {
    PerfLogRpt trace("stop");
    if (!bStart_) return vpr_refuse("bStart_", "WVPR_ERROR_NOT_START", WVPR_ERROR_NOT_START);
    *pCfg_ = CFG_VPR::get_inst();
    pLpcc_->stop();
    if (pVid_ != nullptr) {
        pVid_->stop();
        delete pVid_;
        pVid_ = nullptr;
    }
    for (auto& m : mapVprMlp_) {
        // A classifier whose start failed is still in the map, so it is deleted without being
        // stopped.
        if (m.second->is_started()) m.second->stop();
        delete m.second;
    }
    mapVprMlp_.clear();
    set_sid(szSid_, kUndefinedSid);
    bVerify_ = 0;
    bStart_ = 0;
    return 0;
}

// Ends the session like stop() but keeps the parts allocated; the next start() drops them. push()
// and flush() are refused until then.
int VprInst::reset() {
    PerfLogRpt trace("reset");
    if (!bStart_) return vpr_refuse("bStart_", "WVPR_ERROR_NOT_START", WVPR_ERROR_NOT_START);
    *pCfg_ = CFG_VPR::get_inst();
    pLpcc_->reset();
    // bVerify_ is tested here and cleared only below; clearing it first would skip the speaker
    // model's reset.
    if (bVerify_ && pVid_ != nullptr) pVid_->reset();
    for (auto& m : mapVprMlp_) m.second->reset();
    bVerify_ = 0;
    bStart_ = 0;
    set_sid(szSid_, kUndefinedSid);
    return 0;
}

int VprInst::push(const float* fb, const short* scores) {
    PerfLogRpt trace("push");
    if (!bStart_) return vpr_refuse("bStart_", "WVPR_ERROR_NOT_START", WVPR_ERROR_NOT_START);
    if (fb == nullptr) return vpr_refuse("pfFb", "WVPR_ERROR_NULL_HANDLE", WVPR_ERROR_NULL_HANDLE);
    // The frame is stored before the scores are handled, so it stays in the front end even if the
    // speaker model refuses its scores.
    pLpcc_->push(fb);
    // Scores matter only to a verifying session; otherwise they are ignored and may be null.
    if (bVerify_ && pVid_ != nullptr) {
        const int r = pVid_->push(scores);
        if (r != 0) {
            IVW_LOG(ERROR) << "VID push fail."
                           << " ERROR: ret = " << r;
            return r;
        }
    }
    return 0;
}

// Turns the wake-up text into a frame span that ends at the newest stored frame. Without text the
// span covers all stored frames and the caller's keyword is kept.
int VprInst::parser_wakeup_info(const char* text, wakeupInfoType& span) {
    if (text != nullptr) {
        const std::vector<std::string> tok = tokens_of(text);
        std::string keyword;
        int start = 0, duration = 0;
        // A key takes the following token as its value and skips it, so a keyword spelled like a
        // key is not read as one. Stopping one token early guarantees that the value exists.
        for (size_t i = 0; i + 1 < tok.size(); ++i) {
            if (tok[i] == "keyword") {
                keyword = tok[++i];
            } else if (tok[i] == "istart") {
                start = atoi(tok[++i].c_str());
            } else if (tok[i] == "iduration") {
                duration = atoi(tok[++i].c_str());
            }
        }
        // A duration that is missing or not a number comes out of atoi() as 0 and is refused here
        // too.
        if (keyword.empty() || duration == 0) {
            IVW_LOG(ERROR) << "Invalid input DEC result."
                           << " ERROR: ret = " << kVprInvalidDecResult;
            return kVprInvalidDecResult;
        }
        IVW_LOG(INFO) << "keyword: " << keyword << ", iStartFrame= " << start << ", iDuration= " << duration;
        span.keyword = keyword;
        // The span counts back from the end: with frames 0 to 200 and a duration of 50 it is 150
        // to 200. If the oldest stored frame is 170, the begin is raised to 170.
        span.iEnd = pLpcc_->get_fb_end();
        const int from = span.iEnd - duration;
        span.iBegin = pLpcc_->get_fb_begin() > from ? pLpcc_->get_fb_begin() : from;
    } else {
        span.iBegin = pLpcc_->get_fb_begin();
        span.iEnd = pLpcc_->get_fb_end();
    }
    IVW_LOG(INFO) << "pWakeupInfo.iBegin= " << span.iBegin << ", pWakeupInfo.iEnd= " << span.iEnd;
    return 0;
}

int VprInst::flush(const char* text) {
    PerfLogRpt trace("flush");
    if (!bStart_) return vpr_refuse("bStart_", "WVPR_ERROR_NOT_START", WVPR_ERROR_NOT_START);
    wakeupInfoType span = {0, 0, "undefine"};
    int r = parser_wakeup_info(text, span);
    if (r != 0) {
        IVW_LOG(ERROR) << "parser DEC rlt fail."
                       << " ERROR: ret = " << r;
        return r;
    }
    // An empty span is not an error: no part runs and the call succeeds.
    if (span.iBegin >= span.iEnd) {
        IVW_LOG(INFO) << "PLP Builder is empty.";
        return 0;
    }
    r = pLpcc_->build_plp(span.iBegin, span.iEnd);
    if (r != 0) {
        IVW_LOG(ERROR) << "build PLP fail."
                       << " ERROR: ret = " << r;
        return r;
    }
    int ret = 0;
    // The classifiers run before the normalisation below, so they get the PLP frames as
    // build_plp() made them. One that fails is logged and does not keep the others from running.
    for (auto& m : mapVprMlp_) {
        ret = m.second->flush(pLpcc_);
        if (ret != 0) IVW_LOG(WARNING) << "VPR MLP flush fail, type = " << m.first << ", err = " << ret;
    }
    if (nVidMode_ != 2 && pVid_ != nullptr) {
        if (CFG_VPR::get_inst().wvpr_param_cmn) {
            r = pLpcc_->normalize_plp(kCmnDim);
            if (r != 0) {
                IVW_LOG(ERROR) << "normalize PLP fail."
                               << " ERROR: ret = " << r;
                return r;
            }
        }
        ret = pVid_->flush(pLpcc_, span.keyword.c_str(), static_cast<int>(span.keyword.size()), span.iBegin, span.iEnd);
        if (ret != 0)
            IVW_LOG(WARNING) << "VID instance flush fail for keyword \"" << span.keyword << "\", err = " << ret;
    }
    // The early returns above skip this call; a failing classifier or speaker model does not.
    pLpcc_->stop();
    if (ret != 0)
        IVW_LOG(ERROR) << "pVprInst_ flush fail for keyword \"" << span.keyword << "\"."
                       << " ERROR: ret = " << ret;
    return ret;
}

int VprInst::read_ivector(char* buffer, int length, int& written) {
    PerfLogRpt trace("read_ivector");
    if (!bStart_) return vpr_refuse("bStart_", "WVPR_ERROR_NOT_START", WVPR_ERROR_NOT_START);
    if (buffer == nullptr) return vpr_refuse("pValue", "WVPR_ERROR_INVALID_PARA", WVPR_ERROR_INVALID_PARA);
    // Without verification this succeeds and leaves written untouched, so the caller has to preset
    // it.
    if (!bVerify_ || pVid_ == nullptr) return 0;
    const int r = pVid_->read_ivector(buffer, length, written);
    if (r != 0)
        IVW_LOG(ERROR) << "VID MLP read i-vector fail, "
                       << " ERROR: ret = " << r;
    return r;
}

// Appends one classifier's JSON section, with each class's share of the total and the index of the
// best. Outputs {1, 3} of the gender classifier give "female":"0.2500","male":"0.7500" and
// "gender_type":"1". Without outputs the section holds only the type, as -1.
void VprInst::append_section(std::string& text, int kind, const wVprMlpBase& mlp) {
    char piece[kPieceSize];
    const char* const* names = rlt_type_[kind];
    snprintf(piece, sizeof(piece), ",{\"%s\":[{", names[0]);
    text += piece;
    int index = -1;
    const int n = mlp.get_out_dim();
    const float* out = mlp.get_out_fea();
    if (n >= 1 && out != nullptr) {
        float sum = 0.0f;
        // The sum covers all outputs, while the loop below prints at most kVprMlpMaxClasses of
        // them, the ones that can have a label.
        for (int i = 0; i < n; ++i) sum += out[i];
        float best = -1.0f;
        for (int i = 0; i < n && i < kVprMlpMaxClasses; ++i) {
            const float v = out[i] / sum;
            snprintf(piece, sizeof(piece), "\"%s\":\"%.4f\",", names[i + 1], static_cast<double>(v));
            text += piece;
            // Strictly greater, so on a tie the lower class index wins.
            if (v > best) {
                best = v;
                index = i;
            }
        }
    }
    snprintf(piece, sizeof(piece), "\"%s_type\":\"%d\"}]}", names[0], index);
    text += piece;
}

int VprInst::get_result(char* buffer, int length) {
    PerfLogRpt trace("get_result");
    if (!bStart_) return vpr_refuse("bStart_", "WVPR_ERROR_NOT_START", WVPR_ERROR_NOT_START);
    if (buffer == nullptr) return vpr_refuse("pRlt", "WVPR_ERROR_INVALID_PARA", WVPR_ERROR_INVALID_PARA);
    if (length < 1) return vpr_refuse("nLen", "WVPR_ERROR_INVALID_PARA_VALUE", WVPR_ERROR_INVALID_PARA_VALUE);
    buffer[0] = '\0';
    // The head is written with length - 2 characters at most: a 1-byte buffer has no room at all.
    if (length < 2) {
        IVW_LOG(ERROR) << "Result buffer is NOT enough."
                       << " ERROR: ret = " << kVprBufferTooSmall;
        return kVprBufferTooSmall;
    }
    // A head that is cut fills length - 2 characters, and adding the 2 closing ones then fails the
    // size check at the end. A truncated id is therefore never returned as success.
    snprintf(buffer, static_cast<size_t>(length - 1), "{\"rlt\":[{\"sid\":\"%s\"}", szSid_);
    if (nVidMode_ == 1 && pVid_ != nullptr) {
        // The used length is measured again before each addition, since every part writes at the
        // current end of the text. In mode 1 with verification both parts add theirs.
        const int used = static_cast<int>(strlen(buffer));
        pVid_->get_rlt(buffer + used, length - used);
    }
    if (bVerify_ && pVid_ != nullptr) {
        const int used = static_cast<int>(strlen(buffer));
        pVid_->is_wakeup(buffer + used, length - used);
    }
    // Sections are collected outside the buffer, so they are written either completely or not at
    // all.
    std::string sections;
    for (const auto& m : mapVprMlp_) append_section(sections, m.first, *m.second);
    const size_t used = strlen(buffer);
    // The 2 is for the closing brackets, and the strict comparison leaves a byte for the
    // terminator. With the id "undefined" the head takes 27 characters, so without further parts
    // the buffer needs at least 30 bytes. On failure it still holds the unclosed text.
    if (sections.size() + 2 + used < static_cast<size_t>(length)) {
        snprintf(buffer + used, static_cast<size_t>(length) - used, "%s]}", sections.c_str());
        return 0;
    }
    IVW_LOG(ERROR) << "Result buffer is NOT enough."
                   << " ERROR: ret = " << kVprBufferTooSmall;
    return kVprBufferTooSmall;
}

int VprInst::get_param(const char* name, char* buffer, int length) {
    PerfLogRpt trace("get_param");
    if (name == nullptr) return vpr_refuse("param", "WVPR_ERROR_INVALID_PARA", WVPR_ERROR_INVALID_PARA);
    if (buffer == nullptr) return vpr_refuse("value", "WVPR_ERROR_INVALID_PARA_VALUE", WVPR_ERROR_INVALID_PARA_VALUE);
    if (length <= 6) return vpr_refuse("len>6", "WVPR_ERROR_INVALID_PARA_VALUE", WVPR_ERROR_INVALID_PARA_VALUE);
    // The configuration is asked first; only names it does not know reach the checks below, where
    // the speaker id is handled because it lives in this class.
    if (pCfg_->get_para_value(name, buffer, length)) return 0;
    if (strcmp(name, "wvpr_param_special_none") == 0) return WVPR_ERROR_INVALID_PARA;
    if (strcmp(name, "wvpr_param_sid") == 0) {
        // The terminator counts: "undefined" needs 10 bytes.
        const int need = static_cast<int>(strlen(szSid_)) + 1;
        if (length < need) {
            IVW_LOG(ERROR) << " err, param = " << name << ", need buff = " << need
                           << " ERROR: ret = " << kVprBufferTooSmall;
            return kVprBufferTooSmall;
        }
        memcpy(buffer, szSid_, static_cast<size_t>(need));
        return 0;
    }
    // The buffer may hold anything the caller left there, so strnlen() keeps the logged text
    // within length.
    IVW_LOG(ERROR) << " invalid para , param = " << name << ", value = " << std::string(buffer, strnlen(buffer, length))
                   << " ERROR: ret = " << WVPR_ERROR_INVALID_PARA;
    return WVPR_ERROR_INVALID_PARA;
}

int VprInst::set_param(const char* name, const char* value) {
    PerfLogRpt trace("set_param");
    if (name == nullptr) return vpr_refuse("param", "WVPR_ERROR_INVALID_PARA", WVPR_ERROR_INVALID_PARA);
    if (value == nullptr) return vpr_refuse("value", "WVPR_ERROR_INVALID_PARA_VALUE", WVPR_ERROR_INVALID_PARA_VALUE);
    int r = 0;
    // A name the configuration knows ends here, with its own verdict on the value in r.
    if (pCfg_->set_para_value(name, value, r)) return r;
    if (strcmp(name, "wvpr_param_special_none") == 0) {
        IVW_LOG(WARNING) << "set_param"
                         << " | Unmatched param: " << name;
        return WVPR_ERROR_INVALID_PARA;
    }
    // An id that is too long is cut by set_sid() and still counts as success. It lasts until
    // stop() or reset() puts "undefined" back.
    if (strcmp(name, "wvpr_param_sid") == 0) set_sid(szSid_, value);
    return 0;
}

}  // namespace IVW
