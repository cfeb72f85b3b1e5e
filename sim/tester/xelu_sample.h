// The SDK sample's objects: AudioFeedThread feeds a 16 kHz 16-bit mono file to the agent in 40 ms
// pieces, MicRecorder wraps the board behind libmicbridge, DemoListener hears the agent's events, and
// XELUTester (supplied by libXELUTester.so, like the listener's handler, the board callback, the file
// reader and the player) runs the interactive sample.
//
// Threads: AudioFeedThread owns one feeding thread; run/stopRun belong to its owner. MicRecorder's
// board callback runs on the protocol service's receiving thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <string>

#include "micbridge.h"
#include "xelu_agent.h"
#include "xelu_message.h"

namespace FileUtil {

// Reads (and writes) data files below a directory ("" for paths taken as they are).
class DataFileHelper {
public:
    explicit DataFileHelper(const std::string& dir);
    ~DataFileHelper();
    DataFileHelper(const DataFileHelper&) = delete;
    DataFileHelper& operator=(const DataFileHelper&) = delete;

    // false (with a message) when the file cannot be opened; truncate is for writing.
    bool openReadFile(const std::string& path, bool inMemory);
    // Up to n bytes into buf: the count, less than 1 at the end or without a file.
    int read(char* buf, int n);
    void rewindReadFile();
    void closeReadFile();
    bool openWriteFile(const std::string& path, bool append);
    bool write(const char* data, int n);
    void closeWriteFile();

private:
    std::string mDir;
    int mReadFd = -1;
    int mWriteFd = -1;
};

}  // namespace FileUtil

class AudioPlayer;

class AudioFeedThread {
public:
    AudioFeedThread(xelu::IXELUAgent* agent, const std::string& audioPath, bool repeat);
    ~AudioFeedThread();
    AudioFeedThread(const AudioFeedThread&) = delete;
    AudioFeedThread& operator=(const AudioFeedThread&) = delete;

    // false when a feeding thread already runs.
    bool run();
    void stopRun();
    // One piece of the file (or its end); the loop goes on while this returns true.
    bool threadLoop();

private:
    static void* threadEntry(void* self);

    xelu::IXELUAgent* mAgent;
    std::string mAudioPath;
    bool mRepeat;
    std::atomic<bool> mRun;
    FileUtil::DataFileHelper* mFileHelper;
    pthread_t thread_id;
    bool thread_created;
    bool mReadSinceRewind;  // the feeding thread's own
};

class MicRecorder {
public:
    explicit MicRecorder(const std::string& audioPath);
    ~MicRecorder();
    MicRecorder(const MicRecorder&) = delete;
    MicRecorder& operator=(const MicRecorder&) = delete;

    bool startRecord();
    void stopRecord();
    bool startRecordOriginal();
    void stopRecordOriginal();
    bool setRecordAngle(int angle);

    // The protocol service's business callback (libXELUTester.so): boot status, audio, wake-ups.
    static int business_proc_callback(business_msg_t businessMsg);

    static hid_device* handle;
    static std::atomic<bool> if_awake;
    static std::atomic<bool> if_success_boot;

    const std::string& audioPath() const { return mAudioPath; }

private:
    std::string mAudioPath;
};

class DemoListener : public xelu::XELUListener {
public:
    DemoListener();
    ~DemoListener() override;
    DemoListener(const DemoListener&) = delete;
    DemoListener& operator=(const DemoListener&) = delete;

    // libXELUTester.so.
    void onEvent(const xelu::IXELUEvent& event) override;

private:
    FileUtil::DataFileHelper* mFileHelper;
};

// libXELUTester.so.
class XELUTester {
public:
    XELUTester();
    ~XELUTester();
    XELUTester(const XELUTester&) = delete;
    XELUTester& operator=(const XELUTester&) = delete;

    void test();

private:
    xelu::IXELUAgent* agent;
    DemoListener listener;
    MicRecorder* micRecorder;
    AudioPlayer* audioPlayer;
};
