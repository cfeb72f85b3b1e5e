// Test-side fake board: listens on the virtual cable's socket as the board does, parses the
// host's frames with the protocol library and answers from a script the test gives it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <deque>
#include <string>
#include <thread>

#include "micbridge.h"

namespace board_test {

// One frame as the board received it from the host.
struct BoardFrame {
    uint8_t opcode = 0;
    uint8_t mod = 0;
    uint8_t msg = 0;
    std::string body;       // raw body bytes (JSON bodies include their NUL)
    size_t connection = 0;  // 1 for the first connection the board accepted, 2 for the next...
};

class ScriptedBoard {
public:
    // Called on the board's reading thread for every frame from the host.
    using Script = std::function<void(const BoardFrame&, ScriptedBoard&)>;

    explicit ScriptedBoard(std::string socket_path);
    ~ScriptedBoard();
    ScriptedBoard(const ScriptedBoard&) = delete;
    ScriptedBoard& operator=(const ScriptedBoard&) = delete;

    void set_script(Script script);
    // Plugging in listens on the socket; unplugging drops the host and stops listening.
    void plug();
    void unplug();

    // Frames from the host in arrival order; false when none arrived within the time-out.
    bool next_frame(BoardFrame* out, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // The raw bytes the board read, across connections: waits until n are there and takes them.
    bool take_raw(size_t n, std::string* out, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until the board has accepted n connections in all.
    bool wait_connections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Frames to the host, built by the protocol library; false when no host is connected, or
    // when connection is given (as BoardFrame numbers them) and another host is connected now.
    bool send(uint8_t opcode, uint8_t mod, uint8_t msg, const void* body, size_t len, size_t connection = 0);
    bool send_text(uint8_t opcode, uint8_t mod, uint8_t msg, const std::string& json);
    bool answer_ok(const BoardFrame& request);  // {"errcode": 0, "errstring": "ok"}

    const std::string& path() const { return path_; }

private:
    void serve();
    void read_connection(int fd);
    static int on_frame(business_msg_t msg);

    const std::string path_;
    Script script_;
    int listen_fd_ = -1;
    std::thread server_;
    std::unique_ptr<protocol_service_t> parser_;  // touched only by the server thread

    std::atomic<bool> unplugging_{false};
    std::mutex io_lock_;  // guards conn_fd_, conn_number_ and outgoing_ (one frame on the wire at a time)
    int conn_fd_ = -1;
    size_t conn_number_ = 0;                        // the connection conn_fd_ is, counted as connections_ counts
    std::unique_ptr<protocol_service_t> outgoing_;  // its send queue holds built frames

    std::mutex lock_;  // guards frames_, raw_ and connections_
    std::condition_variable changed_;
    std::deque<BoardFrame> frames_;
    std::string raw_;
    size_t connections_ = 0;
};

// The JSON text cJSON prints for the compact text json: what the library sends as a body.
std::string formatted(const std::string& json);

}  // namespace board_test
