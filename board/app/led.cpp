// LEDs through the GPIO sysfs files (or the plain folder that stands in for them off the board).
#include "led.h"

#include "board_log.h"
#include "gpio_sysfs.h"

#include <stdio.h>
#include <unistd.h>

extern "C" {
// Switches the board's LEDs by writing short texts to GPIO attribute files. Start-up exports the
// lines, sets each one's direction and then turns the LEDs off through the same switch routine
// that later commands use. That routine opens and closes the value file on each call, so no
// descriptor is kept between calls. The test routine alone keeps state: the status its next pass
// will write.
const int cLedSerialNum[LED_COUNT] = {95, 94, 71, 63, 64, 65, 66, 67, 68, 69, 59, 60};
const int gMic2Led[MIC_LED_COUNT] = {8, 10, 0, 2, 4, 6};
}

namespace {

constexpr int kPathSize = 256;
constexpr int kNumberTextSize = 16;
constexpr char kDirectionOut[] = "out";
constexpr unsigned kTestStepSeconds = 1;

// led_test's state: what the next call switches the LEDs to. Only the test routine touches it.
EN_LED_STATUS g_nNextTestStatus = LED_ON;

}  // namespace

extern "C" int led_init(void) {
    char path[kPathSize];
    gpio_export_path(path, kPathSize);
    int fd = gpio_open(path);
    if (fd < 0) {
        BOARD_LOG_ERROR("open %s fail fd = %d", path, fd);
        return -1;
    }
    for (int gpio : cLedSerialNum) {
        char text[kNumberTextSize];
        int n = snprintf(text, sizeof(text), "%d", gpio);
        gpio_write(fd, text, n);  // a line that is already exported refuses; that is fine
    }
    gpio_close(fd);

    // A line's direction file appears once the line is exported, hence a second pass after the
    // export file is closed.
    for (int gpio : cLedSerialNum) {
        gpio_attr_path(path, kPathSize, gpio, "direction");
        BOARD_LOG_DEBUG("direction = %s", path);
        fd = gpio_open(path);
        if (fd < 0) {
            BOARD_LOG_ERROR("open %s fail fd = %d", path, fd);
            return -1;
        }
        gpio_write(fd, kDirectionOut, sizeof(kDirectionOut) - 1);
        gpio_close(fd);
    }

    int ret = 0;
    for (int i = 0; i < LED_COUNT; ++i) ret = led_switch(i, LED_OFF);
    return ret;
}

extern "C" int led_switch(int index, EN_LED_STATUS status) {
    if (index < 0 || index >= LED_COUNT) {
        BOARD_LOG_ERROR("led index error %d", index);
        return -1;
    }
    char path[kPathSize];
    gpio_attr_path(path, kPathSize, cLedSerialNum[index], "value");
    int fd = gpio_open(path);
    if (fd < 0) {
        BOARD_LOG_ERROR("open %s fail fd = %d", path, fd);
        return -1;
    }
    // The value file is already open here, so this exit has to close it too.
    if (status != LED_OFF && status != LED_ON) {
        BOARD_LOG_ERROR("status error");
        gpio_close(fd);
        return -1;
    }
    // LED_ON (1) becomes the character '1'; the file takes text, not a binary number.
    char value = static_cast<char>('0' + status);
    int written = gpio_write(fd, &value, 1);
    gpio_close(fd);
    if (written != 1) {
        BOARD_LOG_ERROR("write %s fail ret = %d", path, written);
        return -1;
    }
    return 0;
}

extern "C" int mic_led_switch(int micNum, EN_LED_STATUS status) {
    if (micNum < 0 || micNum >= MIC_LED_COUNT) {
        BOARD_LOG_ERROR("mic num error = %d", micNum);
        return -1;
    }
    return led_switch(gMic2Led[micNum], status);
}

extern "C" void led_test(void) {
    for (int i = 0; i < LED_COUNT; ++i) {
        // The result is ignored, so one failing LED does not stop the pass.
        led_switch(i, g_nNextTestStatus);
        sleep(kTestStepSeconds);
    }
    // Flipped after the loop, so that one pass gives all the LEDs the same status.
    g_nNextTestStatus = (g_nNextTestStatus == LED_ON) ? LED_OFF : LED_ON;
}
