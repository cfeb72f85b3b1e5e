/* The board's command handler: the protocol service's business callback. It acts on each request
 * of the host (streaming, raw audio, beam and LED choice, wake word, version, exit) and answers
 * with a response frame carrying a JSON text. */
#ifndef CORVANE_APP_BUSINESS_PROC_H
#define CORVANE_APP_BUSINESS_PROC_H

#include <atomic>

#include "protocol_proc_unit.h"

#define BUSINESS_ANSWER_SIZE 4096
#define BOARD_CHIP_TYPE "3605R"
#define BOARD_VERSION "1.1.3"
#define BOARD_BEAM_MIN (-1) /* no chief beam */
#define BOARD_BEAM_MAX 5
#define BOARD_LED_MAX 11

/* Handles one received frame on the protocol receive thread; 0 (the daemon ends inside it for
 * SYSTEM_REBOOT). */
int business_proc_cb(business_msg_t businessMsg);

/* Ends the daemon at once with the status, its log flushed. The other threads are not wound down
 * (and no static object is destroyed under them). */
void end_daemon(int status);

/* Answer builders: write the text into buf (BUSINESS_ANSWER_SIZE bytes); 0, or -1 when the JSON
 * cannot be printed into it. */
int creat_package_recv_response(char* buf, int errcode, const char* errstring);
int creat_version_info_response(char* buf);
int creat_get_beam_response(char* buf);

#endif
