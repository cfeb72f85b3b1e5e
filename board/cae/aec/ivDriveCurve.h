// The loudspeaker's drive curve: a loudspeaker driven into saturation leaves an echo no linear
// filter follows, so the echo canceller's reference can pass x -> tanh(sqrt(v) x) / sqrt(v), its
// bend v learnt on microphone 0's error. The state lives in the canceller's record (drive_*).
#ifndef IV_DRIVE_CURVE_H
#define IV_DRIVE_CURVE_H

struct tagEC_Neon;

// The drive curve at one reference sample (16-bit scale) for the bend v, and in *slope its
// derivative in v.
float ECDriveCurve(float x, float v, float *slope);

// What a hop gives the drive curve's learning: microphone 0's error against its echo's slope in
// v, the slope's part along the echo estimate taken out (the filters' own gain follows that part).
struct DriveTerms {
    bool valid = false;
    float num = 0.0f;
    float den = 0.0f;
    float ee = 0.0f;
};

// The steps of a hop, in the canceller's order. Before the reference's own window: the reference
// hop (as ECRunRef_Neon takes it) through the curve while it is engaged, the reference's active
// level, and the curve's slope in v, pre-emphasised, into its window.
void DriveReference(tagEC_Neon *ec, float *ref_hop);
// After the foreground output: the slope spectra through microphone 0's filter, against its error.
DriveTerms DriveSlopeEcho(tagEC_Neon *ec);
// At the end of the hop: a step of the curve's bend. A term that is not finite makes the curve
// forget what it learnt (DriveForget).
void LearnDrive(tagEC_Neon *ec, const DriveTerms &t);
// Forgets what the curve learnt through microphone 0's filter: the bend, the running correlations,
// the engagement and the learning hops. The reference's active level stays.
void DriveForget(tagEC_Neon *ec);

#endif  // IV_DRIVE_CURVE_H
