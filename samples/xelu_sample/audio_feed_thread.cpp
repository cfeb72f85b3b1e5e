// AudioFeedThread: the file goes to the agent at its own pace, 1280 bytes (40 ms of 16 kHz 16-bit
// mono) per piece, so the agent sees audio as a microphone would give it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xelu_sample.h"

namespace {
constexpr int kPieceBytes = 1280;
constexpr useconds_t kPiecePauseUs = 40 * 1000;
constexpr const char* kAudioParams = "data_type=audio,sample_rate=16000";
}  // namespace

AudioFeedThread::AudioFeedThread(xelu::IXELUAgent* agent, const std::string& audioPath, bool repeat)
    : mAgent(agent),
      mAudioPath(audioPath),
      mRepeat(repeat),
      mRun(true),
      mFileHelper(new FileUtil::DataFileHelper("")),
      thread_id(),
      thread_created(false),
      mReadSinceRewind(true) {
    mFileHelper->openReadFile(mAudioPath, false);
}

AudioFeedThread::~AudioFeedThread() {
    // The thread reads through the helper: it ends before the helper goes.
    stopRun();
    delete mFileHelper;
}

void* AudioFeedThread::threadEntry(void* self) {
    AudioFeedThread* feeder = static_cast<AudioFeedThread*>(self);
    while (feeder->threadLoop()) {
    }
    return nullptr;
}

bool AudioFeedThread::run() {
    if (thread_created) {
        return false;
    }
    if (pthread_create(&thread_id, nullptr, threadEntry, this) != 0) {
        std::fprintf(stderr, "AudioFeedThread: cannot create the feeding thread\n");
        std::exit(-1);
    }
    thread_created = true;
    return true;
}

void AudioFeedThread::stopRun() {
    if (!thread_created) {
        return;
    }
    mRun = false;
    pthread_join(thread_id, nullptr);
    thread_created = false;
}

bool AudioFeedThread::threadLoop() {
    char piece[kPieceBytes];
    const int got = mFileHelper->read(piece, kPieceBytes);
    if (got > 0) {
        mReadSinceRewind = true;
        xelu::Buffer* buffer = xelu::Buffer::alloc(static_cast<size_t>(got));
        if (buffer != nullptr) {
            std::memcpy(buffer->data(), piece, static_cast<size_t>(got));
            xelu::IXELUMessage* message =
                xelu::IXELUMessage::create(xelu::IXELUMessage::CMD_WRITE, 0, 0, kAudioParams, buffer);
            if (mAgent != nullptr) {
                mAgent->sendMessage(*message);
            } else {
                // Nobody took the buffer over.
                message->releaseData();
            }
            message->destroy();
        }
        usleep(kPiecePauseUs);
    } else if (mRepeat && mReadSinceRewind) {
        // A file that gives nothing after a rewind (empty, missing) ends like one without repeat,
        // instead of spinning here.
        mReadSinceRewind = false;
        mFileHelper->rewindReadFile();
    } else {
        xelu::IXELUMessage* message =
            xelu::IXELUMessage::create(xelu::IXELUMessage::CMD_STOP_WRITE, 0, 0, kAudioParams, nullptr);
        if (mAgent != nullptr) {
            mAgent->sendMessage(*message);
        }
        message->destroy();
        mFileHelper->closeReadFile();
        mRun = false;
    }
    return mRun;
}
