// The host's half of the wake-up tests: libmicbridge over the stand-in libusb linked to a WakeBoard,
// wake-up notifications kept in order while the test waits for answers, and the final count.
#pragma once

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "host_side.h"
#include "micbridge.h"
#include "wake_board.h"

namespace host_test {

struct Wake {
    int beam = -1;
    int angle = -1;
};

inline int AngleDistance(int a, double b) {
    const double d = fmod(fabs(a - b), 360.0);
    return static_cast<int>(lround(d > 180.0 ? 360.0 - d : d));
}

// Board: a WakeBoard with bool write_resources(). `what` names what must wake the board, in messages.
template <class Board>
class WakeTest : public ::testing::Test {
protected:
    explicit WakeTest(const char* what) : what_(what) {}

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(stand_in_loaded()) << "libusb comes from " << loaded_libusb_path();
        ASSERT_TRUE(board_.write_resources());
        ASSERT_TRUE(board_.start(CORVANE_MAIN_PATH)) << "the board's cable did not come up";
        ASSERT_NE(open_link(board_.dir().file("board/usb")), nullptr);
        forget_received_and_writes();  // what an earlier test's board sent
        ASSERT_EQ(get_system_status(), 0);
        HostFrame f;
        ASSERT_TRUE(answer(SYSTEM_MODULE_ID, VERSION_INFO, &f));
        set_boot(1);
    }
    void TearDown() override {
        if (HasFailure())
            fprintf(stderr, "the daemon's log ends:\n%s",
                    board_.log_tail(getenv("CORVANE_TEST_SHOW_LOG") ? 100000 : 60).c_str());
        hid_close();
        board_.stop();
    }

    // The next answer with these ids; wake-up notifications met on the way are kept.
    bool answer(uint8_t mod, uint8_t msg, HostFrame* out) {
        while (next_received(out, std::chrono::seconds(30))) {
            if (out->opcode == OPCODE_RESPONSE && out->mod == mod && out->msg == msg) return true;
            keep(*out);
        }
        return false;
    }

    void keep(const HostFrame& f) {
        if (f.opcode != OPCODE_NOTIFICATION || f.mod != WAKEUP_MODULE_ID || f.msg != WAKEUP_RES) return;
        Wake w;
        cJSON* root = cJSON_Parse(f.body.c_str());
        const cJSON* beam = cJSON_GetObjectItemCaseSensitive(root, "beam");
        const cJSON* angle = cJSON_GetObjectItemCaseSensitive(root, "angle");
        if (cJSON_IsNumber(beam)) w.beam = beam->valueint;
        if (cJSON_IsNumber(angle)) w.angle = angle->valueint;
        cJSON_Delete(root);
        wakes_.push_back(w);
    }

    // Feeds the scene and waits until the wake-ups it must give have come: nWakes from `angle`, or
    // with nWakes < 0 one per pattern of the scene.
    ::testing::AssertionResult play_scene(const Scene& s, double angle, int nWakes) {
        for (int i = 0; i < (nWakes < 0 ? s.patterns : nWakes); ++i) expected_.push_back(angle);
        if (!board_.feed(s)) return ::testing::AssertionFailure() << "the daemon does not read its capture";
        const auto bound = std::chrono::steady_clock::now() + kWakeBound;
        HostFrame f;
        while (wakes_.size() < expected_.size() && std::chrono::steady_clock::now() < bound &&
               next_received(&f, std::chrono::seconds(5)))
            keep(f);
        if (wakes_.size() < expected_.size())
            return ::testing::AssertionFailure()
                   << wakes_.size() << " wake-ups for " << expected_.size() << " " << what_;
        return ::testing::AssertionSuccess();
    }

    // Every scene's audio through the wake-word thread and every notification received: one per
    // expected wake-up, each from a valid beam (and, with bFacing, within the tolerance of its source).
    ::testing::AssertionResult settle(bool bFacing = false) {
        if (!board_.drain()) return ::testing::AssertionFailure() << "the wake-word thread did not finish the capture";
        HostFrame f;
        if (get_major_mic_id() != 0 || !answer(RECORD_MODULE_ID, GET_BEAM, &f))
            return ::testing::AssertionFailure() << "no answer to the beam query";
        std::ostringstream got;
        for (const Wake& w : wakes_) got << " (beam " << w.beam << ", " << w.angle << " deg)";
        printf("wake-ups:%s\n", got.str().c_str());
        if (wakes_.size() != expected_.size())
            return ::testing::AssertionFailure()
                   << wakes_.size() << " wake-ups for " << expected_.size() << " " << what_ << ":" << got.str();
        for (size_t i = 0; i < wakes_.size(); ++i) {
            if (wakes_[i].beam < 0 || wakes_[i].beam > 5 ||
                (bFacing && AngleDistance(wakes_[i].angle, expected_[i]) > kAngleTolerance))
                return ::testing::AssertionFailure()
                       << "wake-up " << i << " should face " << expected_[i] << " deg:" << got.str();
        }
        return ::testing::AssertionSuccess();
    }

    // A wake word change and the board's answer code.
    int change_answer(HostFrame* f) {
        if (!answer(WAKEUP_MODULE_ID, SET_IVW, f)) return -1;
        cJSON* root = cJSON_Parse(f->body.c_str());
        const cJSON* code = cJSON_GetObjectItemCaseSensitive(root, "errcode");
        const int r = cJSON_IsNumber(code) ? code->valueint : -1;
        cJSON_Delete(root);
        return r;
    }

    static constexpr int kAngleTolerance = 15;
    // Only a failure waits this long.
    static constexpr auto kWakeBound = std::chrono::seconds(90);

    Board board_;
    std::vector<Wake> wakes_;
    std::vector<double> expected_;
    const char* what_;
};

}  // namespace host_test
