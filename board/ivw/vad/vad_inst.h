/* IVW::VadInst: the energy voice-activity detector of one engine instance. A frame (160 samples)
 * is loud when ln(sum s^2 / 160) exceeds wvad_param_nEnergyThreshold; speech begins when more than
 * 5 of the last 10 frames were loud and ends after wvad_param_nEndGap frames none of which was.
 * Energies are computed when audio is written, judgements made and speech handed out when it is
 * read. Storage is fixed: 40 frames of samples and of loud counts. One thread; no locks. */
#ifndef IVW_VAD_INST_H
#define IVW_VAD_INST_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "cfg_vad.h"
#include "wvad_api.h"

namespace IVW {

const int VAD_FRAME_SAMPLES = 160;
const int VAD_FRAME_BYTES = 320;
const int VAD_RING_FRAMES = 40;
const int VAD_SID_SIZE = 1024;

class VadInst {
public:
    VadInst();
    ~VadInst();

    void start();
    void stop();
    int is_start() const { return bStart_; }
    /* 40006 (nothing stored) when the write would overwrite frames the reads still need. */
    int push_wav(const char* samples, int byteCount);
    void read_wav(char* buffer, int length, int& delivered, VadReadStatus& status);
    void flush();

    int set_param(const char* key, const char* value);
    int get_param(const char* key, char* buffer, int length);

private:
    VadInst(const VadInst&);
    VadInst& operator=(const VadInst&);

    void clear();
    void build_energy(long long from, long long to);
    bool is_a_start_frame(long long t) const;
    bool is_a_end_frame(long long t) const;
    int parse_frame_status(long long t);
    int read_delay(long long room, char* out);
    void flush_end_finish(VadReadStatus& status);
    int loud_count(long long frame) const { return nLoudCum_[frame % VAD_RING_FRAMES]; }

    CFG_VAD* pCfgVad_;
    char sid_[VAD_SID_SIZE];
    int bStart_;
    long long nEndFrame_;
    int16_t wavRing_[VAD_FRAME_SAMPLES * VAD_RING_FRAMES];
    int nLoudCum_[VAD_RING_FRAMES];
    long long nWavWritten_;
    long long nSpeechStart_;
    long long nReadFrame_;
    long long nDelayFrames_;
    long long nEnergyFrames_;
    FILE* pOutFile_;
    std::string strEnergy_;
    std::vector<int> vecSegment_;
};

}  // namespace IVW

#endif
