// Tables of the VAD front library, written by tools/gen_front_tables (see its rules there).
#ifndef XELU_SPEECH_FRONT_FIX_TABLES_H
#define XELU_SPEECH_FRONT_FIX_TABLES_H

#include <cstdint>

extern const int16_t kFixLnTable[1024];        // 32768 ln(1 + i/1024)
extern const int16_t kFixSqrtTable[769];       // 32768 sqrt(0.25 + i/1024), last entry 32767
extern const uint16_t kFixExpTable[257];       // 65535 e^(-i/256)
extern const int32_t kFixExpSteps[11];         // 65536 e^(j - 5)
extern const int32_t kFixLsaGainFine[1024];    // 32768 e^(E1(v)/2), v = i/1024
extern const uint16_t kFixLsaGainCoarse[512];  // 32768 e^(E1(v)/2), v = (1024 + 8i)/1024
extern const int16_t kNrHalfWindow[128];       // analysis and synthesis half window
extern const int16_t kNrHann31[31];            // speech-absence smoothing window, sum 32768
extern const int16_t kNrCos[128];              // 32767 cos(2 pi k / 256)
extern const int16_t kNrSin[128];              // -32767 sin(2 pi k / 256)

#endif
