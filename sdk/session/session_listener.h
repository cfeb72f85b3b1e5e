// The session's consumer and the messages its transport posts to it. The transport (data sender,
// receiver, syncher) posts SessionMessage numbers to the session's thread "XELUSession"; only that
// thread calls the SessionListener, in posting order.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "json_params.h"
#include "ref_base.h"

// what of a session message, with what each poster puts into it.
enum SessionMessage : int32_t {
    // arg1 previous push-connection status, arg2 new status.
    SESSION_MSG_PUSH_STATUS = 1,
    // str the stream's scene, obj the RecvResult.
    SESSION_MSG_RESULT = 2,
    // arg1 error code, obj a JsonParamsHolder with the error params.
    SESSION_MSG_PUSH_ERROR = 3,
    // arg1 previous up-connection status, arg2 new status.
    SESSION_MSG_UP_STATUS = 4,
    // arg1 error code, obj a JsonParamsHolder with the error params (always present).
    SESSION_MSG_SEND_ERROR = 5,
    // arg1 the result time-out code (10120), obj a JsonParamsHolder.
    SESSION_MSG_RESULT_TIMEOUT = 6,
    // arg1 dtype, arg2 result code (0 success), str the result text, obj a JsonParamsHolder with "tag"
    // and "time_spent", or null.
    SESSION_MSG_SYNC_RESULT = 7,
    // The channel registration completed.
    SESSION_MSG_REGISTERED = 8,
    // Reset the connection (login lost, or five failed up connects).
    SESSION_MSG_RESET = 9,
    // Posted by the session itself 5000 ms after SESSION_MSG_REGISTERED.
    SESSION_MSG_AFTER_REGISTERED = 10,
};

class SessionListener : public android::RefBase {
public:
    // connected: 1 the session's registration came up, 0 it went down.
    virtual void onConnectionChanged(int32_t connected) = 0;
    virtual void onResult(const xelu::JsonParams& params, const std::map<std::string, std::string>& contents) = 0;
    virtual void onSyncResult(const xelu::JsonParams& params, int32_t code) = 0;
    virtual void onError(int32_t code, const xelu::JsonParams& params) = 0;

protected:
    ~SessionListener() override = default;
};
