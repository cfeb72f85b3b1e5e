/* Constant tables of the feature front end, written by tools/gen_ivw_fea_tables from their rules:
 * the analysis window, the transform's cosine and bit-reversal tables, the logarithm table, the mel
 * bank layouts of 24, 40 and 64 bands and the prior band means of the mean normalisation. */
#ifndef IVW_FEA_TABLES_H
#define IVW_FEA_TABLES_H

namespace IVW {

/* Hamming window of a 400-sample frame, Q15; entry 0 is not read (the first sample uses 79). */
extern const short g_sHamWindow_16K[400];
/* cos(2 pi k / 512), Q15, limited to +-32767; entry k + 128 is -sin(2 pi k / 512). */
extern const short g_pwFFTCosTable_16K[384];
/* Twice the 7-bit reversal of k: the even sample that starts load position k. */
extern const unsigned char g_ucReverseTable_16K[128];
/* round(32768 ln(1 + m / 1024)). */
extern const short g_s16SimpleLnTable[1024];

/* For FFT bin b = j + 1: index[j] is the upper of the two bands the bin feeds (B means only band
 * B - 1, 0 only band 0) and weight[j] the share of the lower band, Q15. */
extern const short g_pwFB24WeightOfFreqSample_16K[255];
extern const unsigned char g_pucFB24IndexOfFreqSample_16K[255];
extern const short g_pwFB40WeightOfFreqSample_16K[255];
extern const unsigned char g_pucFB40IndexOfFreqSample_16K[255];
extern const short g_pwFB64WeightOfFreqSample_16K[255];
extern const unsigned char g_pucFB64IndexOfFreqSample_16K[255];

/* Prior band means of the log filter banks, Q14 natural log: one value per band. */
extern const int MFCC_MEAN_DEV24[24];
extern const int MFCC_MEAN_DEV40[40];
extern const int MFCC_MEAN_DEV64[64];

}  // namespace IVW

#endif
