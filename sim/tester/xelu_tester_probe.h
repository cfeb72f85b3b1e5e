// For tests of the sample's objects: what the stand-in tester's board callback has stored so far.
#pragma once

// Waits until the callback has appended at least bytes of denoised audio; false after timeoutMs.
bool xeluTesterWaitBoardBytes(long long bytes, int timeoutMs);
