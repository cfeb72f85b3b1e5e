/* Status codes of the voiceprint module. 0 is success; the codes from 90007 up have no symbolic
 * name in the module's interface and are written as numbers where they are returned. */
#ifndef IVW_VPR_CODES_H
#define IVW_VPR_CODES_H

#ifndef WVPR_ERROR_ALREADY_START
#define WVPR_ERROR_ALREADY_START 90002
#endif
#ifndef WVPR_ERROR_NOT_START
#define WVPR_ERROR_NOT_START 90003
#endif
#ifndef WVPR_ERROR_INVALID_PARA
#define WVPR_ERROR_INVALID_PARA 90004
#endif
#ifndef WVPR_ERROR_INVALID_PARA_VALUE
#define WVPR_ERROR_INVALID_PARA_VALUE 90005
#endif
#ifndef WVPR_ERROR_NULL_HANDLE
#define WVPR_ERROR_NULL_HANDLE 90006
#endif

namespace IVW {

const int kVprBufferTooSmall = 90007;   /* "Result buffer is NOT enough." */
const int kVprNoResource = 90008;       /* no usable voiceprint resource */
const int kVprInvalidDecResult = 90009; /* wake-up text without keyword or duration */
const int kVprUnmatchedRes = 90010;     /* keyword resource and speaker model disagree */
const int kVprInvertFail = 90012;       /* a speaker-model matrix cannot be inverted */
const int kVprNoFrames = 90013;         /* no frames in the span */

}  // namespace IVW

#endif
