/* The board daemon's entry point: wires the protocol service to the USB function link and the
 * command handler, then brings up the USB function, the LEDs, the protocol service and capture. */
#ifndef CORVANE_APP_MAIN_H
#define CORVANE_APP_MAIN_H

#include <stdint.h>

/* Transport callbacks of the board's protocol service: the USB function link's bulk pipes. */
int send_data(const uint8_t* data, int size);
int recv_data(uint8_t* data, int size);
/* Framing error on the link: the daemon ends, with a status that says it failed. */
void parse_error_cb(void* service);

#define PARSE_ERROR_EXIT_STATUS 1

#endif
