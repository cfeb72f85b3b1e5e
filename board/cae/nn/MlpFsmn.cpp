// Neural suppression network. The model is checked once, when it is loaded: every layer the network
// runs must exist with shapes that fit the work regions and parameters large enough for what the
// operators read, so Forward itself needs no checks and does no lookups.
#include "MlpFsmn.h"

#include <algorithm>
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

}  // namespace

MlpAES2MicTV::MlpAES2MicTV(MLP_Config* config, const NNKernels& kernels) : pConfig(config), pKernels(&kernels) {}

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
    st->pInput = new float[static_cast<size_t>(channels) * nInLen]();
    st->pOutput = new float[static_cast<size_t>(channels) * nOutLen]();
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
                __LINE__, __FUNCTION__, __FILE_NAME__);
        }
    } else {
        if (LoadNNResource(pConfig->aes_model.c_str(), &resInfo) != 0 || SetOtherParam() != 0) {
            std::printf(
                "[ERROR] neural model \"%s\" not usable (load status %d), neural suppression off;  "
                "Line:%d, Function:%s, File:%s\n",
                pConfig->aes_model.c_str(), static_cast<int>(resInfo.status), __LINE__, __FUNCTION__, __FILE_NAME__);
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
    // The spacing of a batch's vectors in regions X and Y holds any layer's output (the first
    // layer's two side by side) and the memory width; region Z holds each vector's widest input.
    int stride = std::max(kMemWidth, kSubFrames * NNLayerOutDim(L[MLP_B1_DNN1]));
    int inMax = 0;
    const int eightBit[] = {MLP_B1_P1, MLP_B1_CROSS, MLP_B2_DNN1, MLP_B2_P1,   MLP_B2_CROSS, MLP_B3_DNN1,
                            MLP_B3_P1, MLP_B3_CROSS, MLP_G3_DNN1, MLP_G3_DNN2, MLP_G3_OUT};
    for (int i : eightBit) {
        stride = std::max(stride, NNLayerOutDim(L[i]));
        inMax = std::max(inMax, NNLayerInDim(L[i]));
    }
    nBatchStride = stride;
    nBatchInMax = inMax;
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
    Run(channel, 1, st->pInput, st->pOutput);
    return 0;
}

int MlpAES2MicTV::ForwardBatch(int first, int count) {
    MlpWorkState* st = pState;
    if (!bModelReady || st == nullptr || first < 0 || count < 1 || count > st->nChannels - first) {
        return -1;
    }
    // Batches whose vectors do not fit the work regions side by side run one channel at a time.
    const int fits = std::min({static_cast<int>(kMlpMaxBatch), static_cast<int>(MLP_REGION_FLOATS) / nBatchStride,
                               static_cast<int>(MLP_REGION_Z_BYTES) / nBatchInMax});
    const int per = std::max(fits, 1);
    for (int done = 0; done < count; done += per) {
        const int n = std::min(per, count - done);
        Run(first + done, n, st->pInput + static_cast<size_t>(done) * nInLen,
            st->pOutput + static_cast<size_t>(done) * nOutLen);
    }
    return 0;
}

void MlpAES2MicTV::Run(int first, int count, const float* in, float* out) {
    MlpWorkState* st = pState;
    float* X = st->pWorkArea;
    float* Y = st->pWorkArea + MLP_REGION_Y;
    signed char* Z = reinterpret_cast<signed char*>(st->pWorkArea) + MLP_REGION_Z_BYTE;
    NNLayerV2* const* L = pLayers;
    const int W = nMemWidth;
    const int sd = nBatchStride;
    // Per vector: the cross layer's clipped output (S1) and block 1's memory output (S2).
    float S1[kMlpMaxBatch][kMemWidth];
    float S2[kMlpMaxBatch][kMemWidth];
    int frame[kMlpMaxBatch];
    int row[kMlpMaxBatch];
    FSMN_MemBlock<signed char>** mem[kMlpMaxBatch];
    for (int v = 0; v < count; ++v) {
        const int channel = first + v;
        mem[v] = &st->memBlocks[static_cast<size_t>(channel) * nBlocksPerCh];
        const int n = st->pFrameCount[channel];
        frame[v] = n;
        row[v] = n % nMemLen;
        // Past 2^31 calls the counter restarts at a value with the same row and a full memory.
        st->pFrameCount[channel] =
            n < INT_MAX ? n + 1 : nMemLen + static_cast<int>((static_cast<int64_t>(n) + 1) % nMemLen);
    }
    auto at = [&](float* region, int v) { return region + static_cast<size_t>(v) * sd; };
    // An 8-bit product layer over the batch, from region `a` to region `b`.
    const NNKernels& k = *pKernels;
    auto product = [&](int layer, float* a, float* b) { Layer_CNN_i8(k, L[layer], a, sd, Z, b, sd, count); };
    auto clipAct = [&](float* x, int n) { k.clip(x, n, NN_ACT_MIN, NN_ACT_MAX); };
    auto clipAndRelu = [&](float* x, int n) { k.clip(x, n, 0.0f, NN_ACT_MAX); };

    // The cross layer's clipped output is both the block's skip input (S1) and, rectified, this
    // frame's row of the block's int8 memory; the FSMN filter over that memory replaces it.
    auto memoryStep = [&](int cross, int fsmn, int block, float* a, float* b) {
        product(cross, a, b);
        for (int v = 0; v < count; ++v) {
            float* o = at(b, v);
            FSMN_MemBlock<signed char>* m = mem[v][block];
            clipAct(o, W);
            std::memcpy(S1[v], o, sizeof(float) * W);
            k.max(o, W, 0.0f);
            k.quantise(m->data + static_cast<size_t>(row[v]) * W, o, W, NN_ACT_SCALE);
            Layer_FSMN_i8(k, L[fsmn], m, frame[v], o);
        }
    };
    // Blocks 2 and 3 open with a rectified product and a clipped one, from `a` through `b` back to `a`.
    auto blockHead = [&](int dnn, int p1, float* a, float* b) {
        product(dnn, a, b);
        for (int v = 0; v < count; ++v) clipAndRelu(at(b, v), NNLayerOutDim(L[dnn]));
        product(p1, b, a);
        for (int v = 0; v < count; ++v) clipAct(at(a, v), NNLayerOutDim(L[p1]));
    };
    auto blockTail = [&](int bn, float* x) {
        k.batch_norm(L[bn], x);
        clipAct(x, W);
    };

    // Block 1: the first layer runs on each 256-feature sub-frame, its two outputs side by side.
    const int d = NNLayerOutDim(L[MLP_B1_DNN1]);
    Layer_CNN_i16(k, L[MLP_B1_DNN1], const_cast<float*>(in), kFeaturesPerSub, Y, d, nSubFrames * count);
    for (int v = 0; v < nSubFrames * count; ++v) clipAndRelu(Y + static_cast<size_t>(v) * d, d);
    Layer_CNN_i8(k, L[MLP_B1_P1], Y, nSubFrames * d, Z, X, sd, count);
    for (int v = 0; v < count; ++v) clipAct(at(X, v), NNLayerOutDim(L[MLP_B1_P1]));
    memoryStep(MLP_B1_CROSS, MLP_B1_GCNN1, 0, X, Y);
    for (int v = 0; v < count; ++v) {
        float* y = at(Y, v);
        std::memcpy(S2[v], y, sizeof(float) * W);
        k.add(y, S1[v], W, y);
        blockTail(MLP_B1_BN, y);
    }

    // Block 2
    blockHead(MLP_B2_DNN1, MLP_B2_P1, Y, X);
    memoryStep(MLP_B2_CROSS, MLP_B2_GCNN1, 1, Y, X);
    for (int v = 0; v < count; ++v) {
        float* x = at(X, v);
        k.add(x, S1[v], W, x);
        blockTail(MLP_B2_BN, x);
    }

    // Block 3, with a skip connection from block 1's memory output
    blockHead(MLP_B3_DNN1, MLP_B3_P1, X, Y);
    memoryStep(MLP_B3_CROSS, MLP_B3_GCNN1, 2, X, Y);
    for (int v = 0; v < count; ++v) {
        float* x = at(X, v);
        float* y = at(Y, v);
        k.add(S2[v], S1[v], W, x);
        k.add(y, x, W, y);
        blockTail(MLP_B3_BN, y);
    }

    // Output head
    product(MLP_G3_DNN1, Y, X);
    for (int v = 0; v < count; ++v) clipAndRelu(at(X, v), NNLayerOutDim(L[MLP_G3_DNN1]));
    product(MLP_G3_DNN2, X, Y);
    for (int v = 0; v < count; ++v) clipAndRelu(at(Y, v), NNLayerOutDim(L[MLP_G3_DNN2]));
    Layer_CNN_i8(k, L[MLP_G3_OUT], Y, sd, Z, out, nOutLen, count);
    for (int v = 0; v < count; ++v) sigmoid_quan(out + static_cast<size_t>(v) * nOutLen, NNLayerOutDim(L[MLP_G3_OUT]));
}

int MlpAES2MicTV::GetOutPut(float* re, float* im, int stride) { return GetBatchOutPut(0, re, im, stride); }

int MlpAES2MicTV::GetBatchOutPut(int slot, float* re, float* im, int stride, float floor) {
    MlpWorkState* st = pState;
    if (!bModelReady || st == nullptr || !melBank.bInit || re == nullptr || im == nullptr || slot < 0 ||
        slot >= st->nChannels) {
        return -1;
    }
    const int N = melBank.nBins;
    const int M = melBank.nBands;
    const float* masks = st->pOutput + static_cast<size_t>(slot) * nOutLen;
    float* gains = st->pWorkArea;  // region X
    for (int k = 0; k < nSubFrames; ++k) {
        melBank.Bark2Freq(masks + M * k, gains + N * k);
    }
    const int bins = N / kBlock * kBlock;
    for (int k = 0; k < nSubFrames; ++k) {
        float* r = re + static_cast<ptrdiff_t>(k) * stride;
        float* i = im + static_cast<ptrdiff_t>(k) * stride;
        float* g = gains + N * k;
        if (floor > 0.0f) pKernels->max(g, bins, floor);
        pKernels->mul(r, g, bins, r);
        pKernels->mul(i, g, bins, i);
    }
    return 0;
}
