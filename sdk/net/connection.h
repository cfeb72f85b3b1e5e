// The status machine shared by the SDK's two links to the service (the up connection and the push
// connection), and the listener that hears every status change, received frame, error and event.
//
// Threading: the status fields are guarded by the status mutex, which is not recursive;
// onStatusChanged runs with it held, so a listener must not call back into the status operations.
// onReceived, onError and onEvent run without it, on the connection's own threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <json/json.h>

#include "ref_base.h"

class ConnectionListener : public virtual android::RefBase {
public:
    virtual void onStatusChanged(int32_t previous, int32_t current) = 0;
    // The bytes belong to the connection and are valid only during the call.
    virtual void onReceived(const uint8_t* data, int32_t length) = 0;
    virtual void onError(int32_t code, const Json::Value& error) = 0;
    virtual void onEvent(int32_t type, const std::string& text) {
        (void)type;
        (void)text;
    }

protected:
    ~ConnectionListener() override = default;
};

class Connection : public virtual android::RefBase {
public:
    enum Status : int32_t {
        STATUS_IDLE = 1,
        STATUS_CONNECTING = 2,
        STATUS_CONNECT_TIMEOUT = 3,
        STATUS_CONNECT_FAILED = 4,
        STATUS_CONNECTED = 5,
        STATUS_TRANS_ERROR = 6,
        STATUS_DISCONNECTED = 7,
        STATUS_CLOSING = 8,
        STATUS_CLOSED = 9,
    };
    // The event a push connection reports once a registration has succeeded.
    static constexpr int32_t EVENT_REGISTERED = 1;

    Connection() = default;

    virtual void connect(const android::StrongRef<ConnectionListener>& listener) = 0;
    virtual void reconnect() = 0;
    virtual void close() = 0;
    virtual int32_t send(const uint8_t* data, int32_t length) = 0;

    void setListener(const android::StrongRef<ConnectionListener>& listener);
    bool isStatus(int32_t status);
    int32_t getStatus();
    void setStatusQuietly(int32_t status);
    void setStatus(int32_t status) { setStatusQuietly(status); }
    // Notifies the change unless the status is already status or exceptStatus (0 excepts nothing).
    void setStatus(int32_t status, int32_t exceptStatus);
    // Reports a quiet change later: previous -> current, whenever they differ.
    void notifyStatus();
    void notifyError(int32_t code, const std::string& description);

protected:
    ~Connection() override = default;

    // The refusal text of connect / reconnect in the current status, or null when it is accepted so far
    // (the subclass still checks its connect-thread flag).
    const char* connectRefusal();
    const char* reconnectRefusal();
    // Sets closing quietly unless already closing or closed; false when nothing changed.
    bool beginClose();
    android::StrongRef<ConnectionListener> listener();

private:
    std::mutex mStatusMutex;
    int32_t mStatus = STATUS_IDLE;          // guarded by mStatusMutex
    int32_t mPreviousStatus = STATUS_IDLE;  // guarded by mStatusMutex
    std::mutex mListenerMutex;
    android::StrongRef<ConnectionListener> mListener;  // guarded by mListenerMutex
};
