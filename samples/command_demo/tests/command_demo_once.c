/* The demo for one wake-up and one command (awake_count 1), then it ends: what the run script
 * drives on the simulated board, so that the recording is still there to be checked. */
#include <stdio.h>

#include "command_demo.h"

int main(void) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    command_demo_settings();
    if (command_demo_start() != 0) return -1;
    awake_count = 1;
    command_demo_serve_wakeup();
    hid_close();
    return 0;
}
