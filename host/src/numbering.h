/* Internal: the host's numbering of microphones, LEDs and angles against the board's. */
#ifndef CORVANE_MICBRIDGE_NUMBERING_H
#define CORVANE_MICBRIDGE_NUMBERING_H

namespace micbridge {

constexpr int kMicCount = 6;
constexpr int kLedCount = 12;
constexpr int kAllLedsOff = 99; /* host LED that switches every LED off */

inline bool mic_valid(int mic) { return mic >= 0 && mic < kMicCount; }
inline bool led_valid(int led) { return (led >= 0 && led < kLedCount) || led == kAllLedsOff; }

/* Host mic 0 is board beam 0; the others run the other way round the circle. */
inline int mic_to_board_beam(int mic) { return mic == 0 ? 0 : kMicCount - mic; }
inline int board_beam_to_mic(int beam) { return beam == 0 ? 0 : kMicCount - beam; }
/* The board's LEDs run the other way round, starting at host LED 8; 99 becomes -79, which
 * lights nothing on the board after it switched all off. */
inline int led_to_board(int led) { return led <= 8 ? 8 - led : 20 - led; }
inline int board_angle_to_host(int angle) { return angle == 0 ? 0 : 360 - angle; }
/* The nearest of the 12 LEDs 30 degrees apart; exactly halfway rounds down. */
inline int angle_to_led(int angle) {
    const int q = angle / 30;
    const int led = angle % 30 > 15 ? q + 1 : q;
    return led == kLedCount ? 0 : led;
}

}  // namespace micbridge

#endif
