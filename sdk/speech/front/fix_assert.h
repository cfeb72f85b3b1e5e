// Fatal check of the VAD front library: a failed one is a programming error of the caller (null
// instance, heap misuse), never a consequence of audio data, so it ends the process, in every build.
#ifndef XELU_SPEECH_FRONT_FIX_ASSERT_H
#define XELU_SPEECH_FRONT_FIX_ASSERT_H

[[noreturn]] void UrvoFrontAssertFail(const char* expr, const char* file, int line);

#define URVO_FRONT_ASSERT(expr) ((expr) ? (void)0 : UrvoFrontAssertFail(#expr, __FILE_NAME__, __LINE__))

#endif
