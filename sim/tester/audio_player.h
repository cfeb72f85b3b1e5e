// From the stand-in libXELUTester.so. AudioPlayer: the sample's playback, here a file that receives the PCM it would
// play.
#pragma once

#include <mutex>
#include <string>

#include "xelu_sample.h"

class AudioPlayer {
public:
    explicit AudioPlayer(const std::string& path);
    // Appends one piece; false when the file cannot be written.
    bool play(const char* data, int length);
    long long played();

private:
    std::mutex mMutex;
    FileUtil::DataFileHelper mFile;  // guarded by mMutex
    bool mOpen;                      // guarded by mMutex
    long long mPlayed = 0;           // guarded by mMutex
};
