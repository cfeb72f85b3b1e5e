// The two directions of the SDK's API: xelu::IXELUMessage carries a command (with its arguments, a
// parameter text and optionally a buffer) from the application to the agent; xelu::IXELUEvent carries
// an event from the agent to the application's xelu::XELUListener.
//
// Contract:
// - create() copies the parameter text (NULL reads as empty) and keeps the buffer pointer as given,
//   without taking a reference. sendMessage() takes that one reference over; the application then
//   disposes of its own message with destroy(), which never touches the buffer. A message never sent
//   gives its buffer back with releaseData() before destroy().
// - onEvent() runs on the SDK's thread "XELUScheduler", one event at a time. The event and its bundle
//   belong to the SDK and are valid only during the call: copy what you keep.
#pragma once

#include <cstdint>

#include "xelu_buffer.h"
#include "xelu_data_bundle.h"
#include "xelu_export.h"

namespace xelu {

class XELU_API IXELUMessage {
public:
    // Command numbers (getMsgType).
    enum Command : int32_t {
        CMD_GET_STATE = 1,
        CMD_WRITE = 2,
        CMD_STOP_WRITE = 3,
        CMD_RESET = 4,
        CMD_START = 5,
        CMD_STOP = 6,
        CMD_WAKEUP = 7,
        CMD_RESET_WAKEUP = 8,
        CMD_SET_BEAM = 9,
        CMD_SET_PARAMS = 10,
        CMD_SYNC = 13,
        CMD_START_SAVE = 14,
        CMD_STOP_SAVE = 15,
        CMD_BUILD_GRAMMAR = 16,
        CMD_UPDATE_LOCAL_LEXICON = 17,
        CMD_START_THROW_AUDIO = 18,
        CMD_STOP_THROW_AUDIO = 19,
        CMD_RESULT_VALIDATION_ACK = 20,
        CMD_CLEAN_DIALOG_HISTORY = 21,
        CMD_START_RECORD = 22,
        CMD_STOP_RECORD = 23,
        CMD_QUERY_SYNC_STATUS = 24,
        CMD_QUERY_PARAMS = 25,
        CMD_TTS = 27,
    };

    virtual ~IXELUMessage();
    virtual int32_t getMsgType() const = 0;
    virtual int32_t getArg1() const = 0;
    virtual int32_t getArg2() const = 0;
    virtual const char* getParams() const = 0;
    virtual Buffer* getData() const = 0;
    // Gives back one reference of the buffer (if any) and forgets it.
    virtual void releaseData() = 0;
    // Deletes this message; the buffer is left alone.
    virtual void destroy() = 0;

    static IXELUMessage* create(int32_t msgType, int32_t arg1, int32_t arg2, const char* params, Buffer* data);
};

class XELU_API IXELUEvent {
public:
    // Event types (getEventType).
    enum Type : int32_t {
        EVENT_RESULT = 1,
        EVENT_ERROR = 2,
        EVENT_STATE = 3,
        EVENT_WAKEUP = 4,
        EVENT_SLEEP = 5,
        EVENT_VAD = 6,
        EVENT_CMD_RETURN = 8,
        EVENT_CONNECTED_TO_SERVER = 13,
        EVENT_SERVER_DISCONNECTED = 14,
    };

    virtual ~IXELUEvent();
    virtual int32_t getEventType() const = 0;
    virtual int32_t getArg1() const = 0;
    virtual int32_t getArg2() const = 0;
    virtual const char* getInfo() const = 0;
    virtual IDataBundle* getData() const = 0;
};

class XELU_API XELUListener {
public:
    XELUListener();
    virtual ~XELUListener();
    virtual void onEvent(const IXELUEvent& event) = 0;
};

}  // namespace xelu
