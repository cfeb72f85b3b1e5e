// Neural residual-echo and noise suppressor: log band energies of an output channel and of the echo
// estimate in, per-band gains out, through a quantised feed-forward network with FSMN memory.
// The stage runs only with a complete, validated model (IsModelReady); otherwise spectra pass unmasked.
#ifndef CORVANE_CAE_MLPFSMN_H
#define CORVANE_CAE_MLPFSMN_H

#include <vector>

#include "NNRes_Loader.h"
#include "filterbank.h"
#include "ivCAEConfig.h"
#include "operator.h"

// The interface through which the engine holds its network.
class MlpFsmn {
public:
    virtual ~MlpFsmn() = default;
    virtual int Initialize(int channels) = 0;
    virtual int Uninitialize() = 0;
    virtual int Forward(int channel) = 0;
    virtual int GetOutPut(float* re, float* im, int stride) = 0;
    virtual int SetOtherParam() = 0;
};

// Work area of the network, in floats and bytes.
enum {
    MLP_REGION_FLOATS = 25600,   // size of regions X and Y
    MLP_REGION_Y = 25600,        // float offset of region Y
    MLP_REGION_Z_BYTE = 204800,  // byte offset of the int8 scratch region Z
    MLP_WORK_BYTES = 230400,
    MLP_REGION_Z_BYTES = MLP_WORK_BYTES - MLP_REGION_Z_BYTE
};

// The layers of the network in the order Forward runs them, then the feature normaliser.
enum MlpLayerId {
    MLP_B1_DNN1,
    MLP_B1_P1,
    MLP_B1_CROSS,
    MLP_B1_GCNN1,
    MLP_B1_BN,
    MLP_B2_DNN1,
    MLP_B2_P1,
    MLP_B2_CROSS,
    MLP_B2_GCNN1,
    MLP_B2_BN,
    MLP_B3_DNN1,
    MLP_B3_P1,
    MLP_B3_CROSS,
    MLP_B3_GCNN1,
    MLP_B3_BN,
    MLP_G3_DNN1,
    MLP_G3_DNN2,
    MLP_G3_OUT,
    MLP_OTHER,
    MLP_LAYER_COUNT
};

// Names of the layers, indexed by MlpLayerId.
extern const char* const kMlpLayerNames[MLP_LAYER_COUNT];

// Channels the network runs together (ForwardBatch runs more in passes of this many).
constexpr int kMlpMaxBatch = 4;

// Working state built by Initialize, shared by all channels (calls are strictly sequential).
struct MlpWorkState {
    int* pFrameCount = nullptr;  // Forward calls per channel
    int nInLen = 0;
    int nOutLen = 0;
    // [nChannels x nInLen]: per channel 2 sub-frames x (128 channel bands + 128 echo bands); Forward
    // reads the first nInLen, ForwardBatch one slot per channel of the batch.
    float* pInput = nullptr;
    float* pOutput = nullptr;  // [nChannels x nOutLen]: per channel 2 masks x 128 band gains, slots as pInput
    int nChannels = 0;
    float* pWorkArea = nullptr;                           // MLP_WORK_BYTES: regions X, Y (float) and Z (int8)
    std::vector<FSMN_MemBlock<signed char>*> memBlocks;   // block 3c + b: channel c, network block b + 1
    std::vector<FSMN_MemBlock<signed char>*> memBlocks2;  // second memory set (empty)
    float* pLookAheadF[2] = {nullptr, nullptr};
    short* pLookAheadS[2] = {nullptr, nullptr};
    int nSubFrames = 0, nLookAhead = 0, nInLenCopy = 0, nOutLenCopy = 0, nMemLen = 0, nMemWidth = 0;
    int nMemLen2 = 0, nMemWidth2 = 0, nBlocksPerCh = 0, nBlocks2PerCh = 0, nChannelsCopy = 0;
};

class MlpAES2MicTV : public MlpFsmn {
public:
    // `kernels`: the form of the network's kernels for the object's life (a test may name another).
    explicit MlpAES2MicTV(MLP_Config* config, const NNKernels& kernels = NNEngineKernels());
    ~MlpAES2MicTV() override;
    MlpAES2MicTV(const MlpAES2MicTV&) = delete;
    MlpAES2MicTV& operator=(const MlpAES2MicTV&) = delete;

    // Sets up the filter bank and buffers for `channels` channels (-1: 3) and loads the model named by
    // "aes_model". Returns the filter bank's result (0), or -1 for a bad channel count or a null
    // configuration; a model that fails to load or validate is reported on standard output and
    // leaves the stage off.
    int Initialize(int channels) override;
    // Releases what Initialize built and the model; the filter bank's result.
    int Uninitialize() override;
    // Runs the network for `channel` on the input features of slot 0 into output slot 0. 0, or -1
    // (nothing done) without a ready model, before Initialize or for a channel out of range.
    int Forward(int channel) override;
    // Runs the network for channels first .. first + count - 1 together, channel first + i on input
    // slot i (pInput + i * nInLen) into output slot i: what Forward gives each, with each weight
    // loaded once for up to four channels. 0, or -1 (nothing done) without a ready model, before
    // Initialize or for channels out of range.
    int ForwardBatch(int first, int count);
    // Multiplies bins 0 .. 16*floor(N/16)-1 of two spectra `stride` floats apart by the two masks of
    // the last Forward. 0, or -1 (spectra untouched) without a ready model or with null arrays.
    int GetOutPut(float* re, float* im, int stride) override;
    // The same with the masks of output slot `slot` (ForwardBatch), none of them below `floor`; -1
    // also for a slot out of range.
    int GetBatchOutPut(int slot, float* re, float* im, int stride, float floor = 0.0f);
    // Checks that the loaded model holds every layer with usable shapes and the feature mean and
    // scale of "Other", and takes those vectors. 0 when the model is complete, else -1 (stage off).
    int SetOtherParam() override;

    // Loads a model blob (copied) and checks it. 0, or -1 with the stage off.
    int LoadModel(const char* blob, unsigned int size);
    // True once a complete, validated model is loaded: the only state in which Forward masks.
    bool IsModelReady() const { return bModelReady; }

    NNResInfo resInfo;       // model record
    MelFilterBank melBank;   // 512 bins <-> 128 bands
    float* pWork = nullptr;  // work area; the pipeline may use region Y as scratch
    int nSubFrames = 0;      // 2, also the number of masks
    int nLookAhead = 0;
    int nInLen = 0;     // 512
    int nOutLen = 0;    // 256
    int nMemLen = 0;    // 21
    int nMemWidth = 0;  // 256
    int nMemLen2 = 0;
    int nMemWidth2 = 0;
    int nBlocksPerCh = 0;   // 3
    int nBlocks2PerCh = 0;  // 0
    int nChannels = 0;
    MLP_Config* pConfig = nullptr;
    const float* pFeaMean = nullptr;   // 256 values from "Other" (type 3), null without a model
    const float* pFeaScale = nullptr;  // 256 values from "Other" (type 7), null without a model
    bool bLoaded = false;              // set by the engine after it loaded a model blob into this object
    bool bOwnConfig = false;           // the destructor deletes pConfig
    MlpWorkState* pState = nullptr;

private:
    bool CheckModel();
    void ReleaseState();
    // The network on `count` (1 .. kMlpMaxBatch) channels from `first`, inputs and outputs `count`
    // consecutive slots from `in` and `out`; in the work regions each channel's vector of a layer
    // lies nBatchStride floats after the previous channel's.
    void Run(int first, int count, const float* in, float* out);

    const NNKernels* pKernels;                 // chosen at construction, never null
    NNLayerV2* pLayers[MLP_LAYER_COUNT] = {};  // resolved at validation; Forward does no lookups
    bool bModelReady = false;
    int nBatchStride = 0;  // floats between the vectors of a batch in the work regions (validation)
    int nBatchInMax = 0;   // widest 8-bit product input, bytes per vector in region Z (validation)
};

#endif
