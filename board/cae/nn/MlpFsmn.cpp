// Neural suppression network. The model is checked once, when it is loaded: every layer the network
// runs must exist with shapes that fit the work regions and parameters large enough for what the
// operators read, so Forward itself needs no checks and does no lookups.
#include "MlpFsmn.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ivfsmn_quan_tool.h"

const char* const kMlpLayerNames[MLP_LAYER_COUNT] = {
    "Block1_dnn1", "Block1_P1",   "Block1_cross", "Block1_gcnn1", "Block1_gcnn1_add_bn",
    "Block2_dnn1", "Block2_P1",   "Block2_cross", "Block2_gcnn1", "Block2_gcnn1_add_bn",
    "Block3_dnn1", "Block3_P1",   "Block3_cross", "Block3_gcnn1", "Block3_gcnn1_add_bn",
    "G3_MSE_dnn1", "G3_MSE_dnn2", "G3_cnn_out",   "Other"};

namespace {

const int kRate = 16000;
const int kBands = 128;
const int kSubFrames = 2;
const int kFeaturesPerSub = 256;  // 128 channel bands + 128 echo bands
const int kInLen = kSubFrames * kFeaturesPerSub;
const int kOutLen = kSubFrames * kBands;
const int kMemRows = 21;
const int kMemWidth = 256;
const int kBlocksPerCh = 3;
const int kDefaultChannels = 3;
const int kLocalLen = 512;
const int kBlock = 16;

// The channels argument that selects the default count.
const int kChannelsDefaultArg = -1;

bool Aligned(const void* p, size_t a) { return reinterpret_cast<uintptr_t>(p) % a == 0; }

bool UsableScale(float s) { return std::isfinite(s) && s != 0.0f; }

// A float vector parameter of at least `n` values on a float boundary.
bool FloatParam(const NNResInfo* res, const NNLayerV2* l, NNParamType t, int n) {
    const char* p = NNLayerParam(l, t);
    return p != nullptr && Aligned(p, alignof(float)) &&
           NNLayerParamBytes(res, l, t) >= static_cast<int64_t>(n) * static_cast<int64_t>(sizeof(float));
}

// A grouped product taking `in` inputs with `elem`-byte weights; its outputs must fill whole
// 16-value blocks and fit a work region (twice for the first layer, which runs per sub-frame).
bool ProductLayer(const NNResInfo* res, const NNLayerV2* l, int in, int elem, int copies) {
    const int I = NNLayerInDim(l);
    const int O = NNLayerOutDim(l);
    const int G = NNLayerGroups(l);
    if (I != in || I <= 0 || I > MLP_REGION_Z_BYTES || O <= 0 || O % kBlock != 0 ||
        static_cast<int64_t>(O) * copies > MLP_REGION_FLOATS) {
        return false;
    }
    if (G < 1 || I % G != 0 || O % G != 0) {
        return false;
    }
    const char* w = NNLayerParam(l, NN_PARAM_WEIGHT);
    const int64_t need = static_cast<int64_t>(elem) * (O / G) * (I / G) * G;
    if (w == nullptr || !Aligned(w, static_cast<size_t>(elem)) || NNLayerParamBytes(res, l, NN_PARAM_WEIGHT) < need ||
        !UsableScale(NNLayerScale(l, NN_PARAM_WEIGHT))) {
        return false;
    }
    return !l->has_bias || FloatParam(res, l, NN_PARAM_BIAS, O);
}

bool FsmnLayer(const NNResInfo* res, const NNLayerV2* l) {
    return NNLayerParam(l, NN_PARAM_WEIGHT) != nullptr &&
           NNLayerParamBytes(res, l, NN_PARAM_WEIGHT) >= static_cast<int64_t>(kMemRows) * kMemWidth &&
           UsableScale(NNLayerScale(l, NN_PARAM_WEIGHT));
}

bool BnLayer(const NNResInfo* res, const NNLayerV2* l) {
    return NNLayerOutDim(l) == kMemWidth && FloatParam(res, l, NN_PARAM_BN_MULT, kMemWidth) &&
           FloatParam(res, l, NN_PARAM_BN_OFFSET, kMemWidth);
}

inline void ClipAct(float* x, int n) { clip_data(x, n, NN_ACT_MIN, NN_ACT_MAX); }

}  // namespace

MlpAES2MicTV::MlpAES2MicTV(MLP_Config* config) : pConfig(config) {}

MlpAES2MicTV::~MlpAES2MicTV() {
    if (pState != nullptr) {
        MlpAES2MicTV::Uninitialize();
    }
    if (bOwnConfig && pConfig != nullptr) {
        delete pConfig;
    }
}

int MlpAES2MicTV::Initialize(int channels) {
    if (channels == kChannelsDefaultArg) {
        channels = kDefaultChannels;
    }
    if (pConfig == nullptr || channels < 1 || pState != nullptr) {
        return -1;
    }
    const int bankResult = melBank.Initialize(kRate, pConfig->aes_freq_dim, kBands);

    nSubFrames = kSubFrames;
    nLookAhead = 0;
    nInLen = kInLen;
    nOutLen = kOutLen;
    nMemLen = kMemRows;
    nMemWidth = kMemWidth;
    nBlocksPerCh = kBlocksPerCh;
    nBlocks2PerCh = 0;
    nChannels = channels;

    MlpWorkState* st = new MlpWorkState();
    st->pFrameCount = new int[channels]();
    st->nInLen = nInLen;
    st->nOutLen = nOutLen;
    st->pInput = new float[nInLen]();
    st->pOutput = new float[nOutLen]();
    st->nChannels = channels;
    st->pWorkArea = new float[MLP_WORK_BYTES / sizeof(float)]();
    st->memBlocks.resize(static_cast<size_t>(channels) * nBlocksPerCh);
    for (auto& b : st->memBlocks) {
        b = new FSMN_MemBlock<signed char>();
        b->data = new signed char[static_cast<size_t>(nMemLen) * nMemWidth]();
        b->rows = nMemLen;
        b->width = nMemWidth;
        b->reserved = 0;
        b->counter = 0;
    }
    st->nSubFrames = nSubFrames;
    st->nLookAhead = nLookAhead;
    st->nInLenCopy = nInLen;
    st->nOutLenCopy = nOutLen;
    st->nMemLen = nMemLen;
    st->nMemWidth = nMemWidth;
    st->nMemLen2 = nMemLen2;
    st->nMemWidth2 = nMemWidth2;
    st->nBlocksPerCh = nBlocksPerCh;
    st->nBlocks2PerCh = nBlocks2PerCh;
    st->nChannelsCopy = channels;
    pState = st;
    pWork = st->pWorkArea;

    if (pConfig->aes_model.empty()) {
        if (pConfig->aes_on) {
            std::printf(
                "[WARN] no neural model named by aes_model, neural suppression off until one is loaded;  "
                "Line:%d, Function:%s, File:%s\n",
                __LINE__, __FUNCTION__, __FILE__);
        }
    } else {
        if (LoadNNResource(pConfig->aes_model.c_str(), &resInfo) != 0 || SetOtherParam() != 0) {
            std::printf(
                "[ERROR] neural model \"%s\" not usable (load status %d), neural suppression off;  "
                "Line:%d, Function:%s, File:%s\n",
                pConfig->aes_model.c_str(), static_cast<int>(resInfo.status), __LINE__, __FUNCTION__, __FILE__);
            UnLoadNNResource(&resInfo);
        }
    }
    return bankResult;
}

void MlpAES2MicTV::ReleaseState() {
    MlpWorkState* st = pState;
    if (st == nullptr) {
        return;
    }
    for (auto* b : st->memBlocks) {
        delete[] b->data;
        delete b;
    }
    for (auto* b : st->memBlocks2) {
        delete[] b->data;
        delete b;
    }
    for (int i = 0; i < 2; ++i) {
        delete[] st->pLookAheadF[i];
        delete[] st->pLookAheadS[i];
    }
    delete[] st->pInput;
    delete[] st->pOutput;
    delete[] st->pWorkArea;
    delete[] st->pFrameCount;
    delete st;
    pState = nullptr;
    pWork = nullptr;
}

int MlpAES2MicTV::Uninitialize() {
    UnLoadNNResource(&resInfo);
    bModelReady = false;
    pFeaMean = nullptr;
    pFeaScale = nullptr;
    std::memset(pLayers, 0, sizeof pLayers);
    const int bankResult = melBank.Uninitialize();
    ReleaseState();
    return bankResult;
}

bool MlpAES2MicTV::CheckModel() {
    NNResInfo* res = &resInfo;
    NNLayerV2* L[MLP_LAYER_COUNT];
    for (int i = 0; i < MLP_LAYER_COUNT; ++i) {
        L[i] = GetLayerByName(res, kMlpLayerNames[i]);
        if (L[i] == nullptr) {
            return false;
        }
    }
    const int i8 = 1;
    const int i16 = 2;
    // Block 1: the first layer runs on each 256-feature sub-frame; its two outputs side by side feed P1.
    if (!ProductLayer(res, L[MLP_B1_DNN1], kFeaturesPerSub, i16, kSubFrames) ||
        !ProductLayer(res, L[MLP_B1_P1], kSubFrames * NNLayerOutDim(L[MLP_B1_DNN1]), i8, 1)) {
        return false;
    }
    const int blockStart[3] = {MLP_B1_DNN1, MLP_B2_DNN1, MLP_B3_DNN1};
    for (int b = 0; b < 3; ++b) {
        const int s = blockStart[b];
        if (b > 0 &&
            (!ProductLayer(res, L[s], kMemWidth, i8, 1) || !ProductLayer(res, L[s + 1], NNLayerOutDim(L[s]), i8, 1))) {
            return false;
        }
        // The cross layer fills one memory row, the FSMN filter and batch norm work on that width.
        if (!ProductLayer(res, L[s + 2], NNLayerOutDim(L[s + 1]), i8, 1) || NNLayerOutDim(L[s + 2]) != kMemWidth ||
            !FsmnLayer(res, L[s + 3]) || !BnLayer(res, L[s + 4])) {
            return false;
        }
    }
    if (!ProductLayer(res, L[MLP_G3_DNN1], kMemWidth, i8, 1) ||
        !ProductLayer(res, L[MLP_G3_DNN2], NNLayerOutDim(L[MLP_G3_DNN1]), i8, 1) ||
        !ProductLayer(res, L[MLP_G3_OUT], NNLayerOutDim(L[MLP_G3_DNN2]), i8, 1) ||
        NNLayerOutDim(L[MLP_G3_OUT]) != kOutLen) {
        return false;
    }
    if (!FloatParam(res, L[MLP_OTHER], NN_PARAM_FEAT_MEAN, kFeaturesPerSub) ||
        !FloatParam(res, L[MLP_OTHER], NN_PARAM_FEAT_SCALE, kFeaturesPerSub)) {
        return false;
    }
    std::memcpy(pLayers, L, sizeof pLayers);
    return true;
}

int MlpAES2MicTV::SetOtherParam() {
    NNLayerV2* other = GetLayerByName(&resInfo, "Other");
    pFeaMean = reinterpret_cast<const float*>(NNLayerParam(other, NN_PARAM_FEAT_MEAN));
    pFeaScale = reinterpret_cast<const float*>(NNLayerParam(other, NN_PARAM_FEAT_SCALE));
    bModelReady = CheckModel();
    if (!bModelReady) {
        pFeaMean = nullptr;
        pFeaScale = nullptr;
        std::memset(pLayers, 0, sizeof pLayers);
        return -1;
    }
    return 0;
}

int MlpAES2MicTV::LoadModel(const char* blob, unsigned int size) {
    bModelReady = false;
    if (LoadNNResource(blob, size, &resInfo, true) != 0 || SetOtherParam() != 0) {
        UnLoadNNResource(&resInfo);
        return -1;
    }
    return 0;
}

int MlpAES2MicTV::Forward(int channel) {
    MlpWorkState* st = pState;
    if (!bModelReady || st == nullptr || channel < 0 || channel >= st->nChannels) {
        return -1;
    }
    float* X = st->pWorkArea;
    float* Y = st->pWorkArea + MLP_REGION_Y;
    signed char* Z = reinterpret_cast<signed char*>(st->pWorkArea) + MLP_REGION_Z_BYTE;
    float S1[kLocalLen] = {};
    float S2[kLocalLen] = {};
    NNLayerV2* const* L = pLayers;
    FSMN_MemBlock<signed char>** mem = &st->memBlocks[static_cast<size_t>(channel) * nBlocksPerCh];
    const int W = nMemWidth;

    const int n = st->pFrameCount[channel];
    const int pos = n % nMemLen;
    // Past 2^31 calls the counter restarts at a value with the same row and a full memory.
    st->pFrameCount[channel] =
        n < INT_MAX ? n + 1 : nMemLen + static_cast<int>((static_cast<int64_t>(n) + 1) % nMemLen);

    // The cross layer's clipped output is both the block's skip input (S1) and, rectified, this
    // frame's row of the block's int8 memory; the FSMN filter over that memory replaces it.
    auto memoryStep = [&](int cross, int fsmn, FSMN_MemBlock<signed char>* block, float* in, float* out) {
        Layer_CNN_i8(L[cross], in, Z, out);
        ClipAct(out, W);
        std::memcpy(S1, out, sizeof(float) * W);
        relu_quan(out, W);
        Float32_To_Int8(block->data + static_cast<size_t>(pos) * W, out, W, NN_ACT_SCALE);
        Layer_FSMN_i8(L[fsmn], block, n, out);
    };
    // Blocks 2 and 3 open with a rectified product and a clipped one, from `a` through `b` back to `a`.
    auto blockHead = [&](int dnn, int p1, float* a, float* b) {
        Layer_CNN_i8(L[dnn], a, Z, b);
        clip_data_and_relu(b, NNLayerOutDim(L[dnn]));
        Layer_CNN_i8(L[p1], b, Z, a);
        ClipAct(a, NNLayerOutDim(L[p1]));
    };
    auto blockTail = [&](int bn, float* x) {
        Layer_BN_f32(L[bn], x);
        ClipAct(x, W);
    };

    // Block 1
    int d = NNLayerOutDim(L[MLP_B1_DNN1]);
    for (int k = 0; k < nSubFrames; ++k) {
        Layer_CNN_i16(L[MLP_B1_DNN1], st->pInput + kFeaturesPerSub * k, Y + k * d);
        clip_data_and_relu(Y + k * d, d);
    }
    Layer_CNN_i8(L[MLP_B1_P1], Y, Z, X);
    ClipAct(X, NNLayerOutDim(L[MLP_B1_P1]));
    memoryStep(MLP_B1_CROSS, MLP_B1_GCNN1, mem[0], X, Y);
    std::memcpy(S2, Y, sizeof(float) * W);
    vec_add(Y, S1, W, Y);
    blockTail(MLP_B1_BN, Y);

    // Block 2
    blockHead(MLP_B2_DNN1, MLP_B2_P1, Y, X);
    memoryStep(MLP_B2_CROSS, MLP_B2_GCNN1, mem[1], Y, X);
    vec_add(X, S1, W, X);
    blockTail(MLP_B2_BN, X);

    // Block 3, with a skip connection from block 1's memory output
    blockHead(MLP_B3_DNN1, MLP_B3_P1, X, Y);
    memoryStep(MLP_B3_CROSS, MLP_B3_GCNN1, mem[2], X, Y);
    vec_add(S2, S1, W, X);
    vec_add(Y, X, W, Y);
    blockTail(MLP_B3_BN, Y);

    // Output head
    Layer_CNN_i8(L[MLP_G3_DNN1], Y, Z, X);
    clip_data_and_relu(X, NNLayerOutDim(L[MLP_G3_DNN1]));
    Layer_CNN_i8(L[MLP_G3_DNN2], X, Z, Y);
    clip_data_and_relu(Y, NNLayerOutDim(L[MLP_G3_DNN2]));
    Layer_CNN_i8(L[MLP_G3_OUT], Y, Z, st->pOutput);
    sigmoid_quan(st->pOutput, NNLayerOutDim(L[MLP_G3_OUT]));
    return 0;
}

int MlpAES2MicTV::GetOutPut(float* re, float* im, int stride) {
    MlpWorkState* st = pState;
    if (!bModelReady || st == nullptr || !melBank.bInit || re == nullptr || im == nullptr) {
        return -1;
    }
    const int N = melBank.nBins;
    const int M = melBank.nBands;
    float* gains = st->pWorkArea;  // region X
    for (int k = 0; k < nSubFrames; ++k) {
        melBank.Bark2Freq(st->pOutput + M * k, gains + N * k);
    }
    const int bins = N / kBlock * kBlock;
    for (int k = 0; k < nSubFrames; ++k) {
        float* r = re + static_cast<ptrdiff_t>(k) * stride;
        float* i = im + static_cast<ptrdiff_t>(k) * stride;
        float* g = gains + N * k;
        vec_mul(r, g, bins, r);
        vec_mul(i, g, bins, i);
    }
    return 0;
}
