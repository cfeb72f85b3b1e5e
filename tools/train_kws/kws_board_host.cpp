// kws_board_host [KEYWORD]: the host side of the board benchmark (kws_board_report.py). Opens the
// board through libmicbridge (the cable named by CORVANE_USB_SIM, the libusb stand-in on
// LD_LIBRARY_PATH), optionally changes the wake word to KEYWORD with set_awake_word, then prints
//   SET_IVW <errcode>      the board's answer to the change (with KEYWORD)
//   READY                  the board answers and wakes on the wanted keyword
//   WAKE <beam> <angle>    each wake-up notification, in the order received
//   SYNC                   after a "sync" line on stdin: the board answered a beam query, so every
//                          notification it sent before the query has been printed
// and closes the link at the end of stdin. Exits 1 when the board does not answer.
#include <cjson/cJSON.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "micbridge.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kAnswerTimeout = std::chrono::seconds(30);
// The board refuses a wake word change until its pipeline runs, which starts once a host is there.
constexpr int kChangeAttempts = 150;
constexpr auto kChangeRetryPause = std::chrono::milliseconds(200);

// Guarded by lock: answers from the receive thread for the main thread. stdout is written under
// it too, so notifications and the main thread's lines keep their order.
struct Inbox {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::pair<uint8_t, uint8_t>> answers;  // module, message
    std::deque<std::string> bodies;
};
Inbox& g = *new Inbox();  // outlives the service's threads at exit

int OnFrame(business_msg_t msg) {
    const char* text = reinterpret_cast<const char*>(msg.data);
    std::lock_guard<std::mutex> guard(g.lock);
    if (msg.opcode == OPCODE_NOTIFICATION && msg.modId == WAKEUP_MODULE_ID && msg.msgId == WAKEUP_RES) {
        cJSON* root = text != nullptr ? cJSON_ParseWithLength(text, msg.length) : nullptr;
        const cJSON* beam = cJSON_GetObjectItemCaseSensitive(root, "beam");
        const cJSON* angle = cJSON_GetObjectItemCaseSensitive(root, "angle");
        std::printf("WAKE %d %d\n", cJSON_IsNumber(beam) ? beam->valueint : -1,
                    cJSON_IsNumber(angle) ? angle->valueint : -1);
        std::fflush(stdout);
        cJSON_Delete(root);
    } else if (msg.opcode == OPCODE_RESPONSE) {
        g.answers.emplace_back(msg.modId, msg.msgId);
        g.bodies.emplace_back(text != nullptr ? text : "", text != nullptr ? strnlen(text, msg.length) : 0);
        g.changed.notify_all();
    }
    return 0;
}

int Recv(uint8_t* buf, int len) { return recv_from_usb_device(buf, len); }
int Send(const uint8_t* data, int len) { return send_to_usb_device(data, len); }

// The board's answer to (module, message): its JSON body, or false after the timeout.
bool Answer(uint8_t mod, uint8_t msg, std::string* body) {
    std::unique_lock<std::mutex> guard(g.lock);
    const auto deadline = Clock::now() + kAnswerTimeout;
    for (;;) {
        while (!g.answers.empty()) {
            const auto a = g.answers.front();
            std::string b = std::move(g.bodies.front());
            g.answers.pop_front();
            g.bodies.pop_front();
            if (a.first == mod && a.second == msg) {
                *body = std::move(b);
                return true;
            }
        }
        if (g.changed.wait_until(guard, deadline) == std::cv_status::timeout && g.answers.empty()) return false;
    }
}

void Say(const std::string& line) {
    std::lock_guard<std::mutex> guard(g.lock);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int Fail(const char* what) {
    std::fprintf(stderr, "kws_board_host: FAILED: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: kws_board_host [KEYWORD] (the cable: CORVANE_USB_SIM)\n");
        return 2;
    }
    if (hid_open() == nullptr) return Fail("cannot open the board");
    protocol_proc_init(Send, Recv, OnFrame, err_proc);
    std::string body;
    if (get_system_status() != 0 || !Answer(SYSTEM_MODULE_ID, VERSION_INFO, &body))
        return Fail("the board does not answer its status");
    __atomic_store_n(&is_boot, 1, __ATOMIC_RELEASE);
    if (argc == 2) {
        int code = -1;
        for (int i = 0; i < kChangeAttempts && code != 0; ++i) {
            if (i > 0) std::this_thread::sleep_for(kChangeRetryPause);  // the board gives no sign when it is up
            if (set_awake_word(argv[1]) != 0 || !Answer(WAKEUP_MODULE_ID, SET_IVW, &body))
                return Fail("no answer to the wake word change");
            code = whether_set_succeed(body.c_str(), "errcode");
        }
        Say("SET_IVW " + std::to_string(code));
        if (code != 0) return Fail("the board refused the wake word");
    }
    Say("READY");
    for (std::string line; std::getline(std::cin, line);) {
        if (line != "sync") continue;
        if (get_major_mic_id() != 0 || !Answer(RECORD_MODULE_ID, GET_BEAM, &body))
            return Fail("no answer to the beam query");
        Say("SYNC");
    }
    hid_close();
    return 0;
}
