// The voiceprint model and enrolled-vector loaders: the stored container's checks, the model
// builder, and the enrolled vectors' ring, mean, update and save.
#include "resloader_ivw_vpr.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "ivw_cfg.h"
#include "log/logging.h"
#include "md5.h"

namespace IVW {

namespace {

// The type field starts at byte 4 and may fill all 32 bytes without a terminator, so strnlen
// bounds the read before the string is built.
std::string header_type(const char* h) { return std::string(h + 4, strnlen(h + 4, 32)); }

// The key's type has the same risk: a name as long as the field has no terminator, so the length
// is capped at the field's size.
std::string key_type(const WREC_RES_SET& key) {
    return std::string(key.szResType_, strnlen(key.szResType_, WREC_RES_TYPE_SIZE));
}

// Builds the per-model variable name from a pattern with one %d: "mean_%d" with j = 2 gives
// "mean_2". Names longer than 63 characters would be cut by snprintf.
std::string indexed(const char* format, int j) {
    char name[64];
    snprintf(name, sizeof(name), format, j);
    return name;
}

// Absent variables give -1, which callers can tell from a present variable with no rows.
int rows_of(const VprParser& p, const std::string& name) {
    int k = p.get_var_index(name.c_str());
    return k < 0 ? -1 : p.header.var_rows[k];
}

// The element counts a model's arrays must reach for its S states, D feature values and i-vector size R.
struct VprNeed {
    // A name pattern with exactly one %d, filled with the model index by indexed.
    const char* format;
    // The least number of elements, rows times columns, that the variable must hold.
    int64_t count;
};

// a · b, held at INT64_MAX: the factors come from the file's row and column counts.
int64_t times(int64_t a, int64_t b) { return a != 0 && b > INT64_MAX / a ? INT64_MAX : a * b; }

// The first present variable of model j holding fewer elements than its shape asks for, or empty.
std::string short_variable(const VprParser& p, const VprNeed* needs, int n, int j, int64_t& have, int64_t& need) {
    for (int i = 0; i < n; ++i) {
        const std::string name = indexed(needs[i].format, j);
        const int k = p.get_var_index(name.c_str());
        // An absent variable is no shortage here; generate_res itself demands the ones a model
        // cannot do without.
        if (k < 0) continue;
        // One factor is widened first so that the product of the two counts is formed in 64 bits.
        // On a hit, have and need keep the values for the caller's message.
        have = static_cast<int64_t>(p.header.var_rows[k]) * p.header.var_cols[k];
        need = needs[i].count;
        if (have < need) return name;
    }
    return std::string();
}

}  // namespace

// ---- voiceprint model ---------------------------------------------------------------------------

int ResLoader_IvwVpr::load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res**, int,
                               int offset) {
    if (res == nullptr || length == 0 || data == nullptr) {
        IVW_LOG(ERROR) << "resType " << key_type(key) << " is NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    // Every header field below is read relative to h, not to data.
    const char* h = data + offset;
    // Both lengths come from the file: the digest and the copy must stay inside the given bytes.
    const uint64_t head = length >= RES_HEADER_V3_SIZE ? u16_at(h + 2) : 0;
    // Header fields are read only when a whole header is present; otherwise both stay 0 and the
    // next test refuses the resource. The 64-bit type keeps head + payload from wrapping, since it
    // adds a 16-bit and a 32-bit value.
    const uint64_t payload = length >= RES_HEADER_V3_SIZE ? u32_at(h + 96) : 0;
    if (length < RES_HEADER_V3_SIZE || head < RES_HEADER_V3_SIZE || head + payload > length) {
        IVW_LOG(ERROR) << "load_imp"
                       << " | header or payload beyond the resource"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    // The digest covers the payload as stored, so it must be checked before decryption. The
    // enrolled vectors do the opposite: their digest is taken over the decoded payload.
    std::string digest = STDMD5::MD5(h + head, static_cast<unsigned>(payload)).hexdigest();
    // The header holds the digest as 32 hex characters from byte 62, with no terminator to rely
    // on, hence the fixed count.
    if (strncmp(h + 62, digest.c_str(), 32) != 0) {
        IVW_LOG(ERROR) << "Res " << header_type(h) << " is InValid"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    // Decryption works in place and the caller's bytes are const, so the rest runs on a private
    // copy. It is gone when this call returns, so the model must not keep pointers into it.
    std::vector<char> copy(h, h + head + payload);
    // Comparing 8 characters includes the terminator, so only the exact marker "ENCRYPT" matches.
    // The header is left alone because load_res still reads its plain fields.
    if (strncmp(h + 104, "ENCRYPT", 8) == 0) decrypt_data(copy.data() + head, static_cast<unsigned>(payload));
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "load_imp"
                       << " | load link should not be NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    // The link takes ownership of the model; unload deletes it. A null result has already dropped
    // everything built so far.
    link->res_data = load_res(copy.data(), copy.size());
    return link->res_data != nullptr ? 0 : RES_MGR_ERROR_CHECK;
}

// Walks the sub-records of the decoded payload, each a header followed by its own payload, and
// builds the model from the one typed "VPR_MODEL". The caller must already have checked that the
// outer header fits in length, because its fields are read here without a test.
VprMemResIvw* ResLoader_IvwVpr::load_res(const char* copy, uint64_t length) {
    const uint64_t head = u16_at(copy + 2);
    const int n = u16_at(copy + 60);
    const char* body = nullptr;
    uint64_t body_len = 0;
    uint64_t o = head;
    for (int k = 0; k < n; ++k) {
        // The offset o never passes length: it starts at the checked header size and grows only by
        // amounts that fit the remainder. That keeps length - o from wrapping.
        const uint64_t sub = length - o >= RES_HEADER_V3_SIZE ? u16_at(copy + o + 2) : 0;
        const uint64_t len = sub != 0 ? u32_at(copy + o + 96) : 0;
        if (sub < RES_HEADER_V3_SIZE || sub + len > length - o) {
            IVW_LOG(ERROR) << "load_res"
                           << " | sub-record " << k << " beyond the payload"
                           << " ERROR: ret = " << 0;
            return nullptr;
        }
        // The walk does not stop at a match, so later records are still bounds-checked, and if
        // several carry this type the last one is used.
        if (strncmp(copy + o + 4, "VPR_MODEL", 32) == 0) {
            body = copy + o + sub;
            body_len = len;
        }
        o += sub + len;
    }
    // This also catches a header that announces no sub-records, since the loop then never runs.
    if (body == nullptr) {
        IVW_LOG(ERROR) << "load_res"
                       << " | InValid VPR Res."
                       << " ERROR: ret = " << 0;
        return nullptr;
    }
    std::unique_ptr<VprParser> p(new VprParser());
    // The parser has to accept the header through init before check may look at the variables; the
    // short-circuit keeps that order.
    if (!p->init(body, body_len) || !p->check()) {
        IVW_LOG(ERROR) << "load_res"
                       << " | model header or variables beyond the sub-record"
                       << " ERROR: ret = " << 0;
        return nullptr;
    }
    // A different resource type is refused without a log line here; load_imp turns the null into
    // RES_MGR_ERROR_CHECK.
    if (!p->is_type("VPR_RES")) return nullptr;
    return generate_res(*p);
}

// Places the arrays of all models one after another in a single block owned by the result. Each
// register call takes the cursor and returns the next position. The unique_ptr frees the object
// and its block on every early return, so only a complete model reaches the caller.
VprMemResIvw* ResLoader_IvwVpr::generate_res(VprParser& p) {
    std::unique_ptr<VprMemResIvw> m(new VprMemResIvw());
    // Four bytes per element plus a tenth as spare room: 1000 elements ask for 4400 bytes.
    const uint64_t size = static_cast<uint64_t>(static_cast<double>(p.get_none_vec_align_element_count()) * 4 * 1.1);
    // A null block stands for three cases: nothing to store, a size over the cap, or a failed
    // allocation. The next test treats only a nonzero size as an error.
    m->pMemory =
        size == 0 || size > kMlpMaxBlockBytes ? nullptr : static_cast<char*>(ivMemalign(static_cast<unsigned>(size)));
    if (m->pMemory == nullptr && size != 0) {
        IVW_LOG(ERROR) << "generate_res"
                       << " | malloc size " << size << " Failed"
                       << " ERROR: ret = " << 0;
        return nullptr;
    }
    // The parser must know the block's bounds before the first register call, as these calls place
    // their values in it.
    p.set_block(m->pMemory, m->pMemory + size);
    m->nModelNum = p.parse_nlayers("mean_*");
    // A file without means yields an empty model rather than a failure, so readers must look at
    // nModelNum before using the arrays.
    if (m->nModelNum <= 0) return m.release();
    // The names "mean_0" to "mean_9" count up to ten models; the object holds five.
    if (m->nModelNum > kVprMaxModels) {
        IVW_LOG(ERROR) << "generate_res"
                       << " | " << m->nModelNum << " models, at most " << kVprMaxModels << " ERROR: ret = " << 0;
        return nullptr;
    }
    // The write cursor into the block. It must be carried from each register call to the next, or
    // two arrays would overlap.
    char* at = m->pMemory;
    std::string failed;
    // Only the first null pointer's name is kept. The loop goes on and the failure is reported
    // after it, so an error found by a dimension or size test inside the loop is the one logged
    // instead.
    auto check = [&](const std::string& name, const void* out) {
        if (out == nullptr && failed.empty()) failed = name;
    };
    for (int j = 0; j < m->nModelNum; ++j) {
        const std::string threshold = indexed("threshold_%d", j), mean = indexed("mean_%d", j);
        // Every model needs both: the threshold's first value is read, the mean sets the dimension.
        if (p.get_var_index(threshold.c_str()) < 0 || p.get_var_index(mean.c_str()) < 0) {
            IVW_LOG(ERROR) << "generate_res"
                           << " | model " << j << " lacks its threshold or mean"
                           << " ERROR: ret = " << 0;
            return nullptr;
        }
        const std::string name = indexed("name_%d", j);
        at = p.register_value_typed(name.c_str(), m->pName[j], at);
        check(name, m->pName[j]);
        // The threshold array takes room in the block like the others, but only its first value is
        // kept in the object.
        float* thr = nullptr;
        at = p.register_value_typed(threshold.c_str(), thr, at);
        check(threshold, thr);
        if (thr != nullptr) m->fThreshold[j] = thr[0];
        const std::string weight = indexed("weight_%d", j);
        at = p.register_value_typed_noalign(weight.c_str(), m->pWeight[j], at);
        check(weight, m->pWeight[j]);
        const int wk = p.get_var_index(weight.c_str());
        // The column count of the weights is the number of states S used in the size checks below.
        // Without weights it is 0, which makes every need that has S as a factor 0 too.
        m->nWeightDim[j] = wk < 0 ? 0 : p.header.var_cols[wk];
        at = p.register_value_typed_noalign(mean.c_str(), m->pMean[j], at);
        check(mean, m->pMean[j]);
        const int rows = rows_of(p, mean);
        bool matched = true;
        // The first model's mean fixes the feature dimension for the whole object; a later model
        // with other rows is refused, since there is one nFeaDim for all.
        if (j == 0) {
            m->nFeaDim = rows;
        } else if (rows != m->nFeaDim) {
            matched = false;
        }
        const std::string var = indexed("var_%d", j), t = indexed("t_%d", j);
        at = p.register_value_typed_noalign(var.c_str(), m->pVar[j], at);
        check(var, m->pVar[j]);
        at = p.register_value_typed_noalign(t.c_str(), m->pT[j], at);
        check(t, m->pT[j]);
        // The rows of t per feature value give the i-vector size R: 24000 rows with a dimension of
        // 60 give 400. The division drops any remainder.
        const int ratio = rows_of(p, t) / m->nFeaDim;
        if (j == 0) {
            m->nTRowRatio = ratio;
        } else if (ratio != m->nTRowRatio) {
            matched = false;
        }
        // Both mismatches are collected in one flag so that they share this report.
        if (!matched) {
            IVW_LOG(ERROR) << "generate_res"
                           << " | Unmatched VPR input FEA dim."
                           << " ERROR: ret = " << 0;
            return nullptr;
        }
        const std::string tv = indexed("t_var_%d", j), tvt = indexed("t_var_t_trans_%d", j);
        at = p.register_value_typed_noalign(tv.c_str(), m->pTVar[j], at);
        check(tv, m->pTVar[j]);
        at = p.register_value_typed_noalign(tvt.c_str(), m->pTVarTTrans[j], at);
        check(tvt, m->pTVarTTrans[j]);
        // The presence of mat0 alone decides whether model j has PLDA tables. Without it the other
        // five are not looked up and the pointers in plda[j] stay null.
        const bool has_plda = p.get_var_index(indexed("mat0_%d", j).c_str()) >= 0;
        if (has_plda) {
            VprPlda& d = m->plda[j];
            const char* formats[6] = {"mat0_%d", "pldamean_%d", "mu_%d", "P_%d", "Q_%d", "vv_%d"};
            // Entry f here must belong to the name in entry f of formats; reordering one list
            // alone would swap the tables without any error.
            float** fields[6] = {&d.pMat0, &d.pPldaMean, &d.pMu, &d.pP, &d.pQ, &d.pVv};
            for (int f = 0; f < 6; ++f) {
                const std::string v = indexed(formats[f], j);
                at = p.register_value_typed_noalign(v.c_str(), *fields[f], at);
                check(v, *fields[f]);
            }
        }
        // The object keeps no element counts: its readers take the arrays by these shapes, so an
        // array shorter than its shape would be read past its end.
        const int64_t S = m->nWeightDim[j] > 0 ? m->nWeightDim[j] : 0, D = m->nFeaDim,
                      R = m->nTRowRatio > 0 ? m->nTRowRatio : 0;
        // With S = 2, D = 3 and R = 4 the needs are SD = 6, SRD = 24, SRR = 32 and RR = 16 floats.
        // Using times keeps an overflowing product at the maximum, which then fails the size test
        // instead of wrapping to a small number that passes.
        const int64_t SD = times(S, D), SRD = times(SD, R), SRR = times(times(S, R), R), RR = times(R, R);
        // The PLDA entries have to stay last, because a model without these tables is checked
        // against a shortened list.
        const VprNeed needs[] = {{"weight_%d", S},   {"mean_%d", SD},   {"var_%d", SD},
                                 {"t_%d", SRD},      {"t_var_%d", SRD}, {"t_var_t_trans_%d", SRR},
                                 {"pldamean_%d", R}, {"mu_%d", R},      {"P_%d", RR},
                                 {"Q_%d", RR},       {"vv_%d", RR}};
        const int kPldaNeeds = 5;  // the last entries, checked only for a model with PLDA tables
        // Eleven entries in all: a model without PLDA tables is checked against the first six.
        const int n = static_cast<int>(sizeof(needs) / sizeof(needs[0])) - (has_plda ? 0 : kPldaNeeds);
        int64_t have = 0, need = 0;
        const std::string small = short_variable(p, needs, n, j, have, need);
        if (!small.empty()) {
            IVW_LOG(ERROR) << "generate_res"
                           << " | variable " << small << " holds " << have << " floats, the model needs " << need
                           << " ERROR: ret = " << 0;
            return nullptr;
        }
    }
    // Tested only once the loop is done, so a null pointer in any of the models refuses the whole
    // resource.
    if (!failed.empty()) {
        IVW_LOG(ERROR) << "generate_res"
                       << " | variable " << failed << " has another element type or no room"
                       << " ERROR: ret = " << 0;
        return nullptr;
    }
    return m.release();
}

// Frees the model and then its link, so res must not be used after a successful call. The cast has
// to name the type that load_imp stored, or the wrong destructor would run.
int ResLoader_IvwVpr::unload(Res* res) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "unload"
                       << " | pReslink should not be null";
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    delete static_cast<VprMemResIvw*>(link->res_data);
    delete link;
    return 0;
}

// ---- enrolled vectors ---------------------------------------------------------------------------

IvecResIvw::~IvecResIvw() {
    delete[] pMean;
    // Slots never filled are still null, and delete[] accepts null.
    for (float* v : pVector) delete[] v;
}

// Once the ring is full the oldest vector is overwritten: with nTotal = 7 the next one goes to
// slot 7 % 5 = 2. The slot's buffer is sized from nDim when first used and then reused, so nDim
// must be set before the first call and must not change later.
bool IvecResIvw::add(const char* bytes) {
    const int s = nTotal % kIvecSlots;
    if (pVector[s] == nullptr) {
        pVector[s] = new (std::nothrow) float[static_cast<size_t>(nDim)];
        if (pVector[s] == nullptr) return false;
    }
    // A byte copy, because the source may lie at any alignment.
    memcpy(pVector[s], bytes, static_cast<size_t>(nDim) * 4);
    ++nTotal;
    // nTotal keeps counting to pick the slot, while nCount stops at kIvecSlots and tells readers
    // how many slots hold a vector.
    nCount = nTotal < kIvecSlots ? nTotal : kIvecSlots;
    return true;
}

// Needs pMean allocated and at least one vector, as it divides by nCount; load_res and update both
// call it only after a successful add. Two vectors holding 1 and 3 at some index give 2 there.
void IvecResIvw::mean() {
    for (int k = 0; k < nDim; ++k) {
        float sum = 0;
        for (int s = 0; s < nCount; ++s) sum += pVector[s][k];
        pMean[k] = sum / static_cast<float>(nCount);
    }
}

int ResLoader_IvwIvec::load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET&, const Res**, int,
                                int offset) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "load_imp"
                       << " | load link should not be NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    // Zero length creates an empty resource for a new speaker, and data is not touched. Its nDim
    // of 0 tells update that the first vector may set the dimension.
    if (length == 0) {
        link->res_data = new IvecResIvw();
        return 0;
    }
    const char* h = data + offset;
    // The length test comes first so that the header reads stay inside the data. The 64-bit
    // payload length is compared with length on its own before it enters the sum, which could
    // otherwise wrap. Unlike the voiceprint model, the sizes must match exactly.
    if (length < RES_HEADER_V3_SIZE || u16_at(h + 2) < RES_HEADER_V3_SIZE || u64_at(h + 96) > length ||
        static_cast<uint64_t>(u16_at(h + 2)) + u64_at(h + 96) != length) {
        IVW_LOG(ERROR) << "load_imp"
                       << " | Res length differs from header + payload"
                       << " ERROR: ret = " << RES_MGR_ERROR_CHECK;
        return RES_MGR_ERROR_CHECK;
    }
    const unsigned head = u16_at(h + 2);
    std::vector<char> copy(h, h + length);
    // The payload is always decoded here, with no marker to ask first, because save always encodes
    // it. Only the outer header is stored plain.
    decrypt_data(copy.data() + head, length - head);
    link->res_data = load_res(copy.data(), length);
    return link->res_data != nullptr ? 0 : RES_MGR_ERROR_CHECK;
}

// Takes the decoded copy, checks its digest and adds the records in file order. With more than
// kIvecSlots records the later ones replace the first: of seven, records 5 and 6 end up in slots 0
// and 1.
IvecResIvw* ResLoader_IvwIvec::load_res(const char* copy, uint64_t length) {
    const int n = u16_at(copy + 60);
    // An empty resource comes only from zero length, never from a stored container without
    // records; save likewise refuses to write one.
    if (n == 0) {
        IVW_LOG(ERROR) << "Invalid RES."
                       << " ERROR: ret = " << 0;
        return nullptr;
    }
    std::unique_ptr<IvecResIvw> m(new IvecResIvw());
    const uint64_t head = u16_at(copy + 2);
    // Taken over the decoded payload, matching save, which computes it before encrypting.
    std::string digest = STDMD5::MD5(copy + head, static_cast<unsigned>(length - head)).hexdigest();
    if (strncmp(copy + 62, digest.c_str(), 32) != 0) {
        IVW_LOG(ERROR) << "Res " << header_type(copy) << " is InValid"
                       << " ERROR: ret = " << 0;
        return nullptr;
    }
    uint64_t o = head;
    for (int k = 0; k < n; ++k) {
        // Every record and its vector must lie inside the payload.
        const uint64_t sub = length - o >= RES_HEADER_V3_SIZE ? u16_at(copy + o + 2) : 0;
        const uint64_t len = sub != 0 ? u64_at(copy + o + 96) : 0;
        // The record length is a full 64-bit value, so it is compared with what remains after the
        // header instead of being added to sub, where the sum could wrap. The test on sub must
        // come first to keep that subtraction from going below zero.
        if (sub < RES_HEADER_V3_SIZE || sub > length - o || len > length - o - sub) {
            IVW_LOG(ERROR) << "Invalid RES."
                           << " ERROR: ret = " << 0;
            return nullptr;
        }
        // The first record sets the dimension for all: 1600 bytes make it 400 floats, and any
        // later record must match.
        if (m->nDim == 0) m->nDim = static_cast<int32_t>(len / 4);
        // A vector of no floats or of a length that is not whole floats is no vector.
        if (len == 0 || len % 4 != 0 || len / 4 != static_cast<uint64_t>(m->nDim) || !m->add(copy + o + sub)) {
            IVW_LOG(ERROR) << "Invalid input i-vector dim."
                           << " ERROR: ret = " << 0;
            return nullptr;
        }
        o += sub + len;
    }
    // Possible only now, as the dimension is known from the records, and required before mean
    // writes its result.
    m->pMean = new (std::nothrow) float[static_cast<size_t>(m->nDim)];
    if (m->pMean == nullptr) return nullptr;
    m->nConvertWavNum = CFG_RES::get_inst().wres_param_convert_wav_num;
    m->mean();
    return m.release();
}

// Adds one enrolment to the ring and recomputes the mean. The object is changed in place without a
// lock, so the caller must keep other users of the resource out meanwhile.
int ResLoader_IvwIvec::update(Res* res, const char* data, unsigned length, Res**, int) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    IvecResIvw* m = link == nullptr ? nullptr : static_cast<IvecResIvw*>(link->res_data);
    if (m == nullptr) {
        IVW_LOG(ERROR) << " | Resource link should not be NULL."
                       << " ERROR: ret = " << RES_MGR_ERROR_NULL_HANDLE;
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    const uint64_t dim = length / 4;
    // Nothing changes on a refused update, the first vector's dimension included.
    if (data == nullptr || length == 0 || length % 4 != 0 || (m->nDim != 0 && dim != static_cast<uint64_t>(m->nDim))) {
        IVW_LOG(ERROR) << " | Invalid RES len."
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    // First vector of an empty resource. The mean's buffer is allocated before any field changes,
    // so if that fails the resource is still empty.
    if (m->nDim == 0) {
        float* mean = new (std::nothrow) float[dim];
        if (mean == nullptr) return RES_MGR_ERROR_INVALID_PARA_VALUE;
        m->pMean = mean;
        m->nDim = static_cast<int32_t>(dim);
    }
    if (!m->add(data)) return RES_MGR_ERROR_INVALID_PARA_VALUE;
    m->nConvertWavNum = CFG_RES::get_inst().wres_param_convert_wav_num;
    // The mean is rebuilt from the vectors held, so an overwritten one no longer counts in it.
    m->mean();
    return 0;
}

// Writes one outer header, then a header and the raw floats for each vector held. Callers ask for
// the size with a null buffer first and then pass a buffer of that size.
int ResLoader_IvwIvec::save(Res* res, char* buffer, unsigned length, unsigned& written) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr || link->res_data == nullptr) {
        IVW_LOG(ERROR) << "save"
                       << " | Resource link should not be NULL, ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    const IvecResIvw* m = static_cast<const IvecResIvw*>(link->res_data);
    written = 0;
    if (m->nCount == 0) {
        IVW_LOG(ERROR) << " | Invalid RES, ret = " << RES_MGR_ERROR_NOT_EXIST
                       << " ERROR: ret = " << RES_MGR_ERROR_NOT_EXIST;
        return RES_MGR_ERROR_NOT_EXIST;
    }
    const uint64_t vec = static_cast<uint64_t>(m->nDim) * 4;
    // Three vectors of 400 floats take four headers and 4800 bytes.
    const uint64_t total = RES_HEADER_V3_SIZE + static_cast<uint64_t>(m->nCount) * (RES_HEADER_V3_SIZE + vec);
    if (total >= 0xFFFFFFFFull) {  // the size and the asked size + 1 must both fit a length word
        IVW_LOG(ERROR) << "save"
                       << " | Input buffer length is not enough"
                       << " ERROR: ret = " << RES_MGR_ERROR_BUFFER_SMALL;
        return RES_MGR_ERROR_BUFFER_SMALL;
    }
    written = static_cast<unsigned>(total);
    if (buffer == nullptr) {
        // One more than the real size, because the test below wants length strictly greater than
        // total; a buffer of exactly the reported size then passes.
        written = static_cast<unsigned>(total + 1);
        return 0;
    }
    // written already holds the size of the resource here, even though nothing is stored.
    if (length <= total) {
        IVW_LOG(ERROR) << "save"
                       << " | Input buffer length is not enough"
                       << " ERROR: ret = " << RES_MGR_ERROR_BUFFER_SMALL;
        return RES_MGR_ERROR_BUFFER_SMALL;
    }
    Res_Header_V3 top = RES_HEADER_V3_DEFAULT;
    top.sub_count = static_cast<uint16_t>(m->nCount);
    top.payload_len = total - RES_HEADER_V3_SIZE;
    Res_Header_V3 sub = RES_HEADER_V3_DEFAULT;
    sub.sub_count = 1;
    sub.payload_len = vec;
    char* payload = buffer + RES_HEADER_V3_SIZE;
    char* at = payload;
    // Slot order is kept, so a reloaded resource sums the vectors in the same order and arrives at
    // the same mean.
    for (int s = 0; s < m->nCount; ++s) {
        memcpy(at, &sub, RES_HEADER_V3_SIZE);
        memcpy(at + RES_HEADER_V3_SIZE, m->pVector[s], vec);
        at += RES_HEADER_V3_SIZE + vec;
    }
    // The digest must be taken before encrypt_data changes the payload, since load_res checks it
    // after decoding.
    std::string digest = STDMD5::MD5(payload, static_cast<unsigned>(total - RES_HEADER_V3_SIZE)).hexdigest();
    memcpy(top.md5, digest.data(), 32);
    memcpy(buffer, &top, RES_HEADER_V3_SIZE);
    // The record headers are encrypted along with the vectors; the outer header stays readable
    // because load_imp needs its lengths before it can decode.
    encrypt_data(payload, static_cast<unsigned>(total - RES_HEADER_V3_SIZE));
    return 0;
}

int ResLoader_IvwIvec::unload(Res* res) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "unload"
                       << " | pReslink should not be null";
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    // Deleting the vectors object also frees the mean and all slots through its destructor. A link
    // whose load failed may hold null here, which delete accepts.
    delete static_cast<IvecResIvw*>(link->res_data);
    delete link;
    return 0;
}

}  // namespace IVW
