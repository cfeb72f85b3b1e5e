// The loudspeaker's drive curve: a loudspeaker driven into saturation leaves an echo no linear
// filter follows, so the echo canceller's reference can pass x -> tanh(sqrt(v) x) / sqrt(v), with a
// bend of its own for each half (v+ where x >= 0, v- where x < 0: a loudspeaker may compress its
// two halves apart), plus an even term c q(x), q an even function of x that flattens past the
// reference's active rms, its DC taken off (a loudspeaker that bends its halves the same way,
// expanding one, radiates no DC); all three learnt on microphone 0's error. The state lives in the canceller's record (drive_*).
#ifndef IV_DRIVE_CURVE_H
#define IV_DRIVE_CURVE_H

struct tagEC_Neon;

// The curve's halves, the index of their bends and slopes: x >= 0, then x < 0; then the even
// term's, whose slope in c is q(x) itself.
constexpr int kDrivePos = 0;
constexpr int kDriveNeg = 1;
constexpr int kDriveHalves = 2;
constexpr int kDriveEven = 2;
constexpr int kDriveTerms = 3;
// The slopes' powers and cross powers, the upper triangle row by row: 00 01 02 11 12 22.
constexpr int kDriveCross = kDriveTerms * (kDriveTerms + 1) / 2;
constexpr int DriveCrossIndex(int a, int b) {
    return a <= b ? a * kDriveTerms - a * (a - 1) / 2 + (b - a) : DriveCrossIndex(b, a);
}

// The drive curve at one reference sample (16-bit scale) for the bends v_pos (x >= 0) and v_neg
// (x < 0), and in *slope its derivative in the bend of x's own half (in the other's it is 0).
float ECDriveCurve(float x, float v_pos, float v_neg, float *slope);

// What a hop gives the drive curve's learning: microphone 0's error against its echo's slope in
// each bend and in the even term, each slope's part along the echo estimate taken out (the
// filters' own gain follows that part), and the slopes' powers and cross powers (they overlap in
// time).
struct DriveTerms {
    bool valid = false;
    float num[kDriveTerms] = {0.0f, 0.0f, 0.0f};  // error times the slope in v+, in v-, in c
    float den[kDriveCross] = {};                  // slope powers and cross powers (DriveCrossIndex)
    float ee = 0.0f;
};

// The steps of a hop, in the canceller's order. Before the reference's own window: the reference
// hop (as ECRunRef_Neon takes it) through the curve while it is engaged, the reference's active
// level, and the curve's slopes in v+, v- and c, pre-emphasised, into their windows.
void DriveReference(tagEC_Neon *ec, float *ref_hop);
// After the foreground output: the slope spectra through microphone 0's filter, against its error.
DriveTerms DriveSlopeEcho(tagEC_Neon *ec);
// At the end of the hop: a step of the curve's bends and even term. A term that is not finite
// makes the curve forget what it learnt (DriveForget).
void LearnDrive(tagEC_Neon *ec, const DriveTerms &t);
// Forgets what the curve learnt through microphone 0's filter: both bends, the even term, the
// running correlations, the engagement and the learning hops. The reference's active level stays.
void DriveForget(tagEC_Neon *ec);

#endif  // IV_DRIVE_CURVE_H
