/* The offline voice-command demo: runs until it is stopped. */
#include "command_demo.h"

#include <stdio.h>

int main(void) {
    setvbuf(stdout, NULL, _IOLBF, 0);  // a line at a time, also into a pipe
    command_demo_settings();
    if (command_demo_start() != 0) return -1;
    for (;;) command_demo_serve_wakeup();
}
