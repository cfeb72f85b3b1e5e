/* The board's 12 LEDs on GPIO lines: configured at start-up, switched one at a time on command. */
#ifndef CORVANE_APP_LED_H
#define CORVANE_APP_LED_H

#ifdef __cplusplus
extern "C" {
#endif

/* int-sized in both languages, so that any status a caller passes reaches the check in led_switch. */
#ifdef __cplusplus
typedef enum EN_LED_STATUS_TAG : int { LED_OFF = 0, LED_ON = 1 } EN_LED_STATUS;
#else
typedef enum { LED_OFF = 0, LED_ON = 1 } EN_LED_STATUS;
#endif

#define LED_COUNT 12
#define MIC_LED_COUNT 6

/* GPIO line of each LED, by LED index. */
extern const int cLedSerialNum[LED_COUNT];
/* LED at each microphone, by microphone number. */
extern const int gMic2Led[MIC_LED_COUNT];

/* Exports the 12 lines, makes them outputs and switches every LED off: the last switch's result,
 * or -1 at the first failure. */
int led_init(void);
/* Switches one LED: 0, or -1 for a bad index or status or when its value file cannot be opened or written. */
int led_switch(int index, EN_LED_STATUS status);
/* Switches the LED at microphone micNum (0 to 5); -1 for another number. */
int mic_led_switch(int micNum, EN_LED_STATUS status);
/* Switches the LEDs one by one, a second apart, to the opposite of the previous call's state. */
void led_test(void);

#ifdef __cplusplus
}
#endif

#endif
