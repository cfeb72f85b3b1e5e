/* Numbering functions of the API, the library's version, and the board-up gate. */
#include "numbering.h"

#include "micbridge.h"
#include "status_lines.h"
#include "shared_state.h"

namespace micbridge {

bool board_up(const char* not_up_line) {
    if (load_shared(is_boot)) return true;
    say(not_up_line);
    return false;
}

}  // namespace micbridge

using namespace micbridge;

extern "C" {

const char* get_software_version(void) { return "R-2.2"; }

// Angles past the last LED's half wrap round: 345 gives LED 11, but 346 rounds up to 12 and
// becomes LED 0.
int get_led_based_angle(int angle) {
    if (!board_up(kNotBootedLed)) return MICBRIDGE_ERR_NOT_BOOTED;
    if (angle < 0 || angle > 359) {
        say("\n>>>>>输入角度有误");
        return MICBRIDGE_ERR_RANGE;
    }
    return angle_to_led(angle);
}

int get_led_based_mic_id(int mic) {
    if (!board_up(kNotBootedLed)) return MICBRIDGE_ERR_NOT_BOOTED;
    if (!mic_valid(mic)) {
        say("\n>>>>>输入麦克风编号有误");
        return MICBRIDGE_ERR_RANGE;
    }
    // Twelve LEDs to six microphones puts each microphone at an even LED: 5 gives 10.
    return 2 * mic;
}

}  // extern "C"
