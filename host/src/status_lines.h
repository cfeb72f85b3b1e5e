/* Internal: the library's user-facing status lines (Chinese texts beginning ">>>>>"), one
 * line each on standard output, and the gate that refuses commands while the board is down. */
#ifndef CORVANE_MICBRIDGE_STATUS_LINES_H
#define CORVANE_MICBRIDGE_STATUS_LINES_H

#include <stdio.h>

namespace micbridge {

inline void say(const char* text) { printf("%s\n", text); }

constexpr const char* kNotBooted = ">>>>>麦克风未启动";
constexpr const char* kNotBootedLed = "\n>>>>>麦克风未启动";

/* True when the board is up; otherwise prints the given not-up line. */
bool board_up(const char* not_up_line);

}  // namespace micbridge

#endif
