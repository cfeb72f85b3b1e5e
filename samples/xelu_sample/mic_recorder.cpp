// MicRecorder: the board behind libmicbridge, opened and booted before the sample records from it.
#include <chrono>
#include <cstdio>
#include <thread>

#include "xelu_sample.h"

// Static, so all MicRecorder objects share one board handle and one pair of flags; a new object
// resets them.
hid_device* MicRecorder::handle = nullptr;
std::atomic<bool> MicRecorder::if_awake{false};
std::atomic<bool> MicRecorder::if_success_boot{false};

MicRecorder::MicRecorder(const std::string& audioPath) : mAudioPath(audioPath) {
    // Cleared before the protocol service starts, so that a true seen below belongs to this boot.
    if_success_boot = false;
    if_awake = false;
    handle = hid_open();
    if (handle == nullptr) {
        puts(">>>>>无法打开麦克风设备，设备被占用");
        // No board: no protocol service on it, nothing to wait for.
        return;
    }
    puts(">>>>>成功打开麦克风设备");
    protocol_proc_init(send_to_usb_device, recv_from_usb_device, business_proc_callback, err_proc);
    get_system_status();
    // Gives the board one second to answer the status question before the waiting message is
    // printed.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!if_success_boot) {
        puts(">>>>>开机中，请稍等！");
        // Polls every 100 ms with no time limit; a nonzero is_reboot ends the wait too.
        while (!if_success_boot && __atomic_load_n(&is_reboot, __ATOMIC_ACQUIRE) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    puts(">>>>>开机成功！");
}

MicRecorder::~MicRecorder() {
    printf(">>>>>销毁XELU代理!\n\n");
    // Must come before hid_close, or the stop request could no longer reach the board. It is sent
    // even if stopRecord has already been called.
    finish_to_record_denoised_sound();
    if (handle != nullptr) {
        hid_close();
        handle = nullptr;
    }
    printf(">>>>>停止所有录音\n\n");
    fflush(stdout);
}

bool MicRecorder::startRecord() {
    start_to_record_denoised_sound();
    printf(">>>>>开始录降噪音频\n\n");
    fflush(stdout);
    return true;
}

void MicRecorder::stopRecord() {
    finish_to_record_denoised_sound();
    printf(">>>>>停止录降噪音频\n\n");
    fflush(stdout);
}

bool MicRecorder::startRecordOriginal() {
    start_to_record_original_sound();
    printf(">>>>>开始录音原始音频\n\n");
    fflush(stdout);
    return true;
}

void MicRecorder::stopRecordOriginal() {
    finish_to_record_original_sound();
    printf(">>>>>停止录原始音频\n\n");
    fflush(stdout);
}

bool MicRecorder::setRecordAngle(int /*angle*/) { return if_success_boot; }
