/* The speaker-embedding models (IVW_GENDER_MLP, IVW_CNN_AGE, IVW_VPR_MLP): one compressed container
 * of up to kVprMaxKeywords sub-models, one per wake-up keyword, loaded into one model object whose
 * weights and keyword texts share one 32-byte aligned block. The voiceprint module reads the
 * objects field by field; they never change after the load.
 *
 * Five kinds, chosen by the first sub-model's type string: float CNN (0), float and fixed-point
 * fully convolutional (2, 3; kind 3 with Winograd F(2x2,3x3) kernels of its inner 3x3 layers), and
 * float and fixed-point shuffle networks (4, 5) laid out as a table of layer records. Each object
 * carries its own kind, so models of different kinds can be loaded and released side by side. */
#ifndef IVW_RESLOADER_IVW_CNN_VECTOR_H
#define IVW_RESLOADER_IVW_CNN_VECTOR_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "mlp_res_header_parser.h"
#include "res_format.h"
#include "res_mgr.h"

namespace IVW {

const int kVprMaxKeywords = 5;
const int kCnnVectorMaxLayers = 8;
const int kShuffleMaxRecords = 128;
const int kShuffleMaxShortcuts = 16;
const int kShuffleTrailerBytes = 384;

enum CnnVectorKind {
    kCnnVectorFloat = 0,
    kCnnVectorFix = 1,
    kFullyCnnVectorFloat = 2,
    kFullyCnnVectorFix = 3,
    kShuffleVectorFloat = 4,
    kShuffleVectorFix = 5,
    kCnnVectorUnknown = 7
};

/* A convolution layer of kinds 0 and 2. */
struct CnnVectorLayer {
    float* pWeight = nullptr;
    float* pBias = nullptr;
    float* pBnBeta = nullptr;
    float* pBnGamma = nullptr;
    float* pBnMean = nullptr;
    float* pBnVar = nullptr;
    int32_t nKernelCol = 3;
    int32_t nKernelRow = 3;
    int32_t nPadCol = 1;
    int32_t nPadRow = 1;
    int32_t nInChannel = 1;
    int32_t nOutChannel = 1;
    int32_t nWeightCol = 0;
    int32_t nWeightRow = 0;
};

template <class T>
struct CnnVectorRes {
    CnnVectorLayer layer[kCnnVectorMaxLayers];
    int32_t nDim = 0;
    T* pFcWeight = nullptr;
    T* pFcBias = nullptr;
    T* pMean = nullptr;
    T* pVar = nullptr;
    T* pFactor = nullptr;
    int32_t nFcCol = 0;
    int32_t nFcRow = 0;
    int32_t nLayerNum = 0;
    T* pMat0 = nullptr;
    T* pPldaMean = nullptr;
    T* pMu = nullptr;
    T* pP = nullptr;
    T* pQ = nullptr;
    T* pVv = nullptr;
};

/* A layer of kind 3. The first layer's weights are 16-bit, the others 8-bit; the Winograd blocks
 * of an inner 3x3 layer are owned by the record. */
struct FullyCnnVectorFixLayer {
    FullyCnnVectorFixLayer() {}
    ~FullyCnnVectorFixLayer() { release_winograd(); }
    void release_winograd() {
        for (short* b : winogradKernel) delete[] b;
        winogradKernel.clear();
    }
    void* pWeight = nullptr;
    int32_t* pBias = nullptr;
    float* pBnBeta = nullptr;
    float* pBnMean = nullptr;
    float* pBnGamma = nullptr;
    int32_t nKernelCol = 3;
    int32_t nKernelRow = 3;
    int32_t nPadCol = 1;
    int32_t nPadRow = 1;
    int32_t nInChannel = 1;
    int32_t nOutChannel = 1;
    int32_t nWeightCol = 0;
    int32_t nWeightRow = 0;
    std::vector<short*> winogradKernel;

private:
    FullyCnnVectorFixLayer(const FullyCnnVectorFixLayer&);
    FullyCnnVectorFixLayer& operator=(const FullyCnnVectorFixLayer&);
};

/* The exponents (q2, q3) of one variable; (-1, -1) when it is absent. */
struct FixQ {
    int32_t nQ1 = 0;
    int32_t nQ2 = 0;
};

struct FullyCnnVectorFixRes {
    FullyCnnVectorFixLayer layer[kCnnVectorMaxLayers];
    FixQ weightQ[kCnnVectorMaxLayers];
    FixQ biasQ[kCnnVectorMaxLayers];
    FixQ gammaQ[kCnnVectorMaxLayers];
    FixQ betaQ[kCnnVectorMaxLayers];
    FixQ bnMeanQ[kCnnVectorMaxLayers];
    FixQ meanQ;
    FixQ varQ;
    int32_t nDim = 0;
    int32_t* pMean = nullptr;
    int32_t* pVar = nullptr;
    int8_t* pFcWeight = nullptr;
    int32_t* pFcBias = nullptr;
    int32_t nLayerNum = 0;
    int32_t nFcDim = 0;
};

/* A record of the shuffle kinds: a weighted layer or a pooling branch. */
template <class W, class B>
struct VprShuffleLayer {
    uint8_t bShortcutSource = 0;
    uint8_t bFlag1 = 0;
    uint8_t bConcat = 0;
    uint8_t bFlag3 = 0;
    int32_t nPadRow = 0;
    int32_t nPadCol = 0;
    int32_t nKernelCol = 1;
    int32_t nKernelRow = 1;
    int32_t nStrideCol = 1;
    int32_t nStrideRow = 1;
    int32_t nInChannel = 1;
    int32_t nOutChannel = 1;
    int32_t nWeightCol = 0;
    int32_t nWeightRow = 0;
    int32_t nGammaFlag = 0;
    W* pWeight = nullptr; /* kind 5, layer 0: 16-bit values */
    B* pBias = nullptr;
    float* pBnWeight = nullptr;
    float* pBnBias = nullptr;
    float* pBnMean = nullptr;
    float* pBnVar = nullptr;
    float* pGamma = nullptr;
    std::string strName;
};

struct CnnVectorShuffleRes {
    VprShuffleLayer<float, float> layer[kShuffleMaxRecords];
    int32_t nConvNum = 0;
    int32_t nPoolNum = 0;
    int32_t nDim = 0;
    float* pMean = nullptr;
    float* pVar = nullptr;
    int32_t nLayerNum = 0;
    int32_t nReserved[6] = {0, 0, 0, 0, 0, 0};
};

struct CnnVectorShuffleFixRes {
    VprShuffleLayer<signed char, int> layer[kShuffleMaxRecords];
    int32_t nConvNum = 0;
    int32_t nPoolNum = 0;
    int32_t nDim = 0;
    int32_t* pMean = nullptr;
    int32_t* pVar = nullptr;
    int32_t nLayerNum = 0;
    int8_t* pQBias = nullptr;
    int32_t* pQWeight = nullptr;
    int8_t* pQOut = nullptr;
    int8_t* pQfc = nullptr;
    int32_t nReserved[6] = {0, 0, 0, 0, 0, 0};
};

/* What every speaker model object shares: its kind, so that it is released the way it was built. */
class CnnVectorVprResBase {
public:
    explicit CnnVectorVprResBase(int kind) : nResType(kind) {}
    virtual ~CnnVectorVprResBase() {}
    const int nResType;
    uint64_t nMemoryBytes = 0; /* size of the weight block */

private:
    CnnVectorVprResBase(const CnnVectorVprResBase&);
    CnnVectorVprResBase& operator=(const CnnVectorVprResBase&);
};

template <class T>
class CnnVectorVprRes : public CnnVectorVprResBase {
public:
    explicit CnnVectorVprRes(int kind) : CnnVectorVprResBase(kind) {}
    ~CnnVectorVprRes() override { ivMemalignFree(pMemory); }
    T res[kVprMaxKeywords];
    char* pKeyword[kVprMaxKeywords] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    float fThreshold[kVprMaxKeywords] = {0, 0, 0, 0, 0};
    int32_t nKeywordNum = 0;
    char* pMemory = nullptr;
};

typedef MlpResHeaderParserV3<MlpResFileHeaderV3> VecParserV3;
typedef MlpResHeaderParserV3<MlpResFileHeaderV5> VecParserV5;

class ResLoader_IvwCnnVector : public ResLoader {
public:
    explicit ResLoader_IvwCnnVector(Res_mgr* m) : ResLoader(m) {}
    int set_parameter(Res*, const char*, const char*) override { return 0; }
    int get_parameter(const Res*, const char*, char*, int) override { return 0; }
    int update(Res*, const char*, unsigned, Res**, int) override { return 0; }
    int save(Res*, char*, unsigned, unsigned& written) override {
        written = 0;
        return 0;
    }
    int unload(Res* res) override;

    /* The model of the payload (length bytes: container header and sub-models): 0 with the model in
     * out (null for the kinds and cases that build none), 60011 for a container or sub-model that
     * does not hold together. */
    static int load_res(const char* payload, uint64_t length, CnnVectorVprResBase*& out);

    /* Appends the four Winograd F(2x2,3x3) kernel blocks of an 8-bit kernel of outChannels x
     * inChannels x 3 x 3 values (plain order) to out; false when an allocation fails. */
    static bool conv3x3s1_winograd23_transform_kernel_int8_neon(const signed char* kernel, std::vector<short*>& out,
                                                                int inChannels, int outChannels);

    /* The kind of the last container whose type string was read (process-wide, informational:
     * every model object keeps its own). */
    static std::atomic<int> nResType_;

protected:
    int load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res** deps, int count,
                 int offset) override;
};

}  // namespace IVW

#endif
