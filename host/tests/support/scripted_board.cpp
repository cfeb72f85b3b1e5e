// Test-side fake board: socket server, frame parsing and answering through the protocol library.
#include "scripted_board.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace board_test {

namespace {

// The protocol library's callback gets only the message, with no pointer to the board. serve()
// sets this on its own thread, so on_frame() finds the right object even when several boards run
// in one process.
thread_local ScriptedBoard* t_board = nullptr;  // the board whose server thread is parsing
thread_local size_t t_connection = 0;

// Fails if it is ever called: frames leave through ScriptedBoard::send(), which writes them to the
// socket itself.
int never_called_send(const uint8_t*, int) { return -1; }

}  // namespace

// Parses and prints again, so {"a":1} comes back spread over three lines. Text that does not parse
// gives a marker string instead of a failure, which then shows up as the body.
std::string formatted(const std::string& json) {
    cJSON* obj = cJSON_Parse(json.c_str());
    if (obj == nullptr) return "<no JSON: " + json + ">";
    char* text = cJSON_Print(obj);
    std::string s(text);
    cJSON_free(text);
    cJSON_Delete(obj);
    return s;
}

// Two separate services, so that receiving and sending share no protocol state: parser_ belongs to
// the server thread, outgoing_ to whichever thread holds io_lock_.
ScriptedBoard::ScriptedBoard(std::string socket_path)
    : path_(std::move(socket_path)), parser_(new protocol_service_t()), outgoing_(new protocol_service_t()) {
    parser_->businessProcCb = &ScriptedBoard::on_frame;
    // Frames are built with the library's posting functions and taken off this queue at once.
    outgoing_->sendMsg = never_called_send;
    outgoing_->protocolServiceHandle.send_queue = queue_create();
}

// unplug() must come first: it joins the server thread, whose script may still be in send() using
// this queue.
ScriptedBoard::~ScriptedBoard() {
    unplug();
    queue_destroy_complete(outgoing_->protocolServiceHandle.send_queue, nullptr);
}

void ScriptedBoard::set_script(Script script) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = std::move(script);
}

void ScriptedBoard::plug() {
    if (listen_fd_ >= 0) return;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    // A socket file left at this path would make bind() fail.
    unlink(path_.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Listening starts before the thread does, so a host can connect as soon as plug() returns.
    if (listen_fd_ < 0 || bind(listen_fd_, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listen_fd_, 4) != 0) {
        perror("scripted board: listen");
        abort();
    }
    server_ = std::thread(&ScriptedBoard::serve, this);
}

// Both shutdowns are needed before the join: the first ends accept4(), the second ends a blocked
// read(). A script must not call this, since it runs on the thread being joined.
void ScriptedBoard::unplug() {
    if (listen_fd_ < 0) return;
    unplugging_ = true;  // a sender waiting for room lets go of io_lock_
    shutdown(listen_fd_, SHUT_RDWR);
    {
        std::lock_guard<std::mutex> io(io_lock_);
        // Only shut down, not closed: the server thread may still be reading from the descriptor
        // and closes it itself.
        if (conn_fd_ >= 0) shutdown(conn_fd_, SHUT_RDWR);
    }
    server_.join();
    unplugging_ = false;
    close(listen_fd_);
    listen_fd_ = -1;
    unlink(path_.c_str());
}

// Serves one host at a time; a further one waits in the listen backlog until the current
// connection ends.
void ScriptedBoard::serve() {
    t_board = this;
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // unplugged
        {
            std::lock_guard<std::mutex> io(io_lock_);
            if (unplugging_) {  // a host that connected just before: unplug() has no fd to shut
                close(fd);
                return;
            }
            conn_fd_ = fd;
            // Where both locks are held, io_lock_ is taken first. Keep that order, or two threads
            // can deadlock.
            std::lock_guard<std::mutex> guard(lock_);
            conn_number_ = t_connection = ++connections_;
        }
        changed_.notify_all();
        read_connection(fd);
        // Clearing conn_fd_ and closing under io_lock_ keeps send() from writing to a closed or
        // reused descriptor.
        std::lock_guard<std::mutex> io(io_lock_);
        conn_fd_ = -1;
        conn_number_ = 0;
        close(fd);
    }
}

void ScriptedBoard::read_connection(int fd) {
    clean_protocol_data(parser_.get());  // a new host starts a new byte stream
    protocol_service_handle_t& h = parser_->protocolServiceHandle;
    for (;;) {
        const ssize_t n = read(fd, h.read_buf, sizeof h.read_buf);
        if (n <= 0) return;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // Recorded before parsing, so take_raw() also sees bytes that never make up a frame.
            raw_.append((const char*)h.read_buf, (size_t)n);
        }
        changed_.notify_all();
        h.rb_length = (int)n;
        parse_message(parser_.get());
    }
}

int ScriptedBoard::on_frame(business_msg_t msg) {
    ScriptedBoard* self = t_board;
    BoardFrame f;
    f.opcode = msg.opcode;
    f.mod = msg.modId;
    f.msg = msg.msgId;
    if (msg.data != nullptr) f.body.assign((const char*)msg.data, msg.length);
    f.connection = t_connection;
    Script script;
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        self->frames_.push_back(f);
        // Copied here and called after lock_ is released, so a script may itself call set_script()
        // or next_frame(). A frame already being handled keeps the script it started with.
        script = self->script_;
    }
    self->changed_.notify_all();
    if (script) script(f, *self);
    return 0;
}

bool ScriptedBoard::next_frame(BoardFrame* out, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!changed_.wait_for(guard, timeout, [this] { return !frames_.empty(); })) return false;
    *out = frames_.front();
    frames_.pop_front();
    return true;
}

// Takes all n bytes or none. With 10 bytes buffered and n = 4, the first 4 are handed out and 6
// stay for the next call.
bool ScriptedBoard::take_raw(size_t n, std::string* out, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    if (!changed_.wait_for(guard, timeout, [this, n] { return raw_.size() >= n; })) return false;
    out->assign(raw_, 0, n);
    raw_.erase(0, n);
    return true;
}

// The count runs on across unplug() and plug(), so n = 2 waits for the first reconnection.
bool ScriptedBoard::wait_connections(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [this, n] { return connections_ >= n; });
}

bool ScriptedBoard::send(uint8_t opcode, uint8_t mod, uint8_t msg, const void* body, size_t len, size_t connection) {
    std::lock_guard<std::mutex> io(io_lock_);
    if (conn_fd_ < 0 || (connection != 0 && connection != conn_number_)) return false;
    protocol_service_t* svc = outgoing_.get();
    int rc;
    switch (opcode) {
    case OPCODE_RESPONSE: rc = send_response_message(mod, msg, body, (int)len, svc); break;
    case OPCODE_NOTIFICATION: rc = send_notification_message(mod, msg, body, (int)len, svc); break;
    case OPCODE_INDICATION: rc = send_indication_message(mod, msg, body, (int)len, svc); break;
    default: rc = send_request_message(mod, msg, body, (int)len, svc); break;
    }
    void* item = nullptr;
    // The posting function only queues the built frame. Taking it off at once under io_lock_
    // leaves the queue empty for the next call.
    if (rc != 0 || queue_get(svc->protocolServiceHandle.send_queue, &item) != Q_OK) return false;
    const uint8_t* frame = (const uint8_t*)item;
    message_client_header_t hdr;
    memcpy(&hdr, frame, sizeof hdr);
    // The header's length covers the body alone, so a 10-byte body makes PROTOCOL_HEADER_SIZE + 10
    // bytes on the wire.
    const size_t total = hdr.length + PROTOCOL_HEADER_SIZE;
    size_t done = 0;
    while (done < total && !unplugging_) {
        struct pollfd pfd = {conn_fd_, POLLOUT, 0};
        // Waits at most 100 ms at a time, so that a host that has stopped reading cannot keep
        // unplug() from getting io_lock_.
        if (poll(&pfd, 1, 100) <= 0) continue;
        // MSG_NOSIGNAL turns a vanished host into an error return instead of a SIGPIPE that would
        // end the test process.
        const ssize_t n = ::send(conn_fd_, frame + done, total - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    free(item);
    return done == total;
}

bool ScriptedBoard::send_text(uint8_t opcode, uint8_t mod, uint8_t msg, const std::string& json) {
    const std::string body = formatted(json);
    // The extra byte sends the terminating NUL as part of the body.
    return send(opcode, mod, msg, body.c_str(), body.size() + 1);
}

bool ScriptedBoard::answer_ok(const BoardFrame& request) {
    return send_text(OPCODE_RESPONSE, request.mod, request.msg, R"({"errcode":0,"errstring":"ok"})");
}

}  // namespace board_test
