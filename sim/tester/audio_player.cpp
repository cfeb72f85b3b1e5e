// From the stand-in libXELUTester.so: the player writes what it would play into a file.
#include "audio_player.h"

AudioPlayer::AudioPlayer(const std::string& path) : mFile(""), mOpen(mFile.openWriteFile(path, false)) {}

bool AudioPlayer::play(const char* data, int length) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mOpen || !mFile.write(data, length)) {
        return false;
    }
    mPlayed += length;
    return true;
}

long long AudioPlayer::played() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPlayed;
}
