// The forked child's half of starting the board daemon on the simulated board: the end-to-end tests
// fork, route the child's output to their log reader, then call this.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace host_test {

// Runs `main_path` in `workdir` (the wake-word engine reads ./ivw_g.cfg and logs under ./log),
// reading its capture from `capture`, with the virtual cable, GPIO and system folder under `board`.
// Never returns: exits 127 when the folder or the program cannot be entered.
[[noreturn]] inline void exec_board_daemon(const char* main_path, const std::string& workdir,
                                           const std::string& capture, const std::string& board) {
    if (chdir(workdir.c_str()) != 0) _exit(127);
    setenv("CORVANE_CAPTURE", capture.c_str(), 1);
    setenv("CORVANE_USB_SIM", (board + "/usb").c_str(), 1);
    setenv("CORVANE_GPIO_ROOT", (board + "/gpio").c_str(), 1);
    setenv("CORVANE_SYSTEM_DIR", (board + "/system/").c_str(), 1);
    execl(main_path, "corvane_main", (char*)nullptr);
    _exit(127);
}

}  // namespace host_test
