// Stored geometry tables of the six-microphone circular array (radius 35 mm, 16 kHz,
// 512-point FFT), written by tools/gen_geometry: fixed-beam weights and the mask classes.
#ifndef ARRAY_GEOMETRY_TABLES_H
#define ARRAY_GEOMETRY_TABLES_H

constexpr int kMic6Count = 6;     // microphones, mic i at i*60 degrees
constexpr int kMic6Beams = 6;     // fixed beams, beam b looks at b*60 degrees
constexpr int kMic6Classes = 12;  // mask classes, class c at c*30 degrees
constexpr int kMic6Bins = 257;    // bins of the 512-point transform
constexpr int kMic6WeightSize = kMic6Beams * kMic6Count * kMic6Bins;
constexpr int kMic6RinvSize = kMic6Bins * kMic6Classes * kMic6Count * kMic6Count;
constexpr int kMic6DetSize = kMic6Classes * kMic6Bins;

// Beam weights W[b][m][k] at (b * 6 + m) * 257 + k; a beam is sum_m conj(W) * X_m.
extern const float WeightR_mic6_35mm[kMic6WeightSize];
extern const float WeightI_mic6_35mm[kMic6WeightSize];
// Inverse class covariances at ((k * 12 + c) * 6 + i) * 6 + j.
extern const float RinvR_mic6_35mm[kMic6RinvSize];
extern const float RinvI_mic6_35mm[kMic6RinvSize];
// det(Rinv) / pi^6 of class c at bin k, at c * 257 + k.
extern const float DetRinv_mic6_35mm[kMic6DetSize];

#endif  // ARRAY_GEOMETRY_TABLES_H
