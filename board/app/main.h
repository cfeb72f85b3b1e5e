/* The board daemon's entry point: wires the protocol service to the USB function link and the
 * command handler, then brings up the USB function, the LEDs, the protocol service and capture. */
#ifndef CORVANE_APP_MAIN_H
#define CORVANE_APP_MAIN_H

#include <stdint.h>

/* Transport callbacks of the board's protocol service: the USB function link's bulk pipes. The
 * receive side runs on the service's receive thread and resets its parser whenever a host comes or
 * goes (every ENABLE and DISABLE). */
int send_data(const uint8_t* data, int size);
int recv_data(uint8_t* data, int size);
int recv_data_wait(uint8_t* data, int size, int timeoutMs);
/* Framing error on the link: already logged by the service, which resynchronises; the daemon serves on. */
void parse_error_cb(void* service);

#endif
