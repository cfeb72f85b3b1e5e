/* The voiceprint resources: the voiceprint model (IVW_VID; up to kVprMaxModels Gaussian mixtures
 * with their projection and optional PLDA tables, in one aligned block) and the enrolled speaker
 * vectors (IVW_IVECTOR; a ring of the last kIvecSlots enrolment vectors and their mean), which
 * update adds to and save writes back in the form load reads. The manager serialises update and
 * save of one resource by its reader/writer lock; the objects have no lock of their own. */
#ifndef IVW_RESLOADER_IVW_VPR_H
#define IVW_RESLOADER_IVW_VPR_H

#include <stdint.h>

#include "mlp_res_header_parser.h"
#include "res_format.h"
#include "res_mgr.h"

namespace IVW {

const int kVprMaxModels = 5;
const int kIvecSlots = 5;

struct VprPlda {
    float* pMat0 = nullptr;
    float* pPldaMean = nullptr;
    float* pMu = nullptr;
    float* pP = nullptr;
    float* pQ = nullptr;
    float* pVv = nullptr;
};

class VprMemResIvw {
public:
    VprMemResIvw() {}
    ~VprMemResIvw() { ivMemalignFree(pMemory); }
    int32_t nFeaDim = 0;
    int32_t nModelNum = 0;
    int32_t nTRowRatio = 0;
    char* pName[kVprMaxModels] = {};
    int32_t nWeightDim[kVprMaxModels] = {};
    float fThreshold[kVprMaxModels] = {};
    float* pWeight[kVprMaxModels] = {};
    float* pMean[kVprMaxModels] = {};
    float* pVar[kVprMaxModels] = {};
    float* pT[kVprMaxModels] = {};
    float* pTVar[kVprMaxModels] = {};
    float* pTVarTTrans[kVprMaxModels] = {};
    VprPlda plda[kVprMaxModels];
    char* pMemory = nullptr;

private:
    VprMemResIvw(const VprMemResIvw&);
    VprMemResIvw& operator=(const VprMemResIvw&);
};

class IvecResIvw {
public:
    IvecResIvw() {}
    ~IvecResIvw();
    int32_t nCount = 0;
    int32_t nTotal = 0;
    int32_t nDim = 0;
    int32_t nConvertWavNum = 0;
    float* pMean = nullptr;
    float* pVector[kIvecSlots] = {};

    /* Puts nDim floats (bytes, any alignment) into slot nTotal mod kIvecSlots; false when the slot
     * cannot be allocated (nothing changed then). */
    bool add(const char* bytes);
    /* pMean = element-wise mean of slots 0 to nCount - 1, summed in slot order. */
    void mean();

private:
    IvecResIvw(const IvecResIvw&);
    IvecResIvw& operator=(const IvecResIvw&);
};

typedef MlpResHeaderParserV3<MlpResFileHeaderV3> VprParser;

class ResLoader_IvwVpr : public ResLoader {
public:
    explicit ResLoader_IvwVpr(Res_mgr* m) : ResLoader(m) {}
    int set_parameter(Res*, const char*, const char*) override { return RES_MGR_ERROR_INVALID_PARA_VALUE; }
    int get_parameter(const Res*, const char*, char*, int) override { return RES_MGR_ERROR_INVALID_PARA_VALUE; }
    int update(Res*, const char*, unsigned, Res**, int) override { return RES_MGR_ERROR_INVALID_LENGTH; }
    int save(Res*, char*, unsigned, unsigned&) override { return RES_MGR_ERROR_INVALID_LENGTH; }
    int unload(Res* res) override;

    /* The model of a working copy of length bytes (header, decoded payload), or null. */
    static VprMemResIvw* load_res(const char* copy, uint64_t length);
    static VprMemResIvw* generate_res(VprParser& parser);

protected:
    int load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res** deps, int count,
                 int offset) override;
};

class ResLoader_IvwIvec : public ResLoader {
public:
    explicit ResLoader_IvwIvec(Res_mgr* m) : ResLoader(m) {}
    int set_parameter(Res*, const char*, const char*) override { return RES_MGR_ERROR_INVALID_PARA_VALUE; }
    int get_parameter(const Res*, const char*, char*, int) override { return RES_MGR_ERROR_INVALID_PARA_VALUE; }
    /* Adds one vector of length bytes (length / 4 must be the resource's nDim once it has one). */
    int update(Res* res, const char* data, unsigned length, Res** deps, int count) override;
    /* A null buffer asks for the size (written = the size + 1); else the buffer must be longer
     * than the resource. */
    int save(Res* res, char* buffer, unsigned length, unsigned& written) override;
    int unload(Res* res) override;

    static IvecResIvw* load_res(const char* copy, uint64_t length);

protected:
    int load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res** deps, int count,
                 int offset) override;
};

}  // namespace IVW

#endif
