// The SDK's own message and event objects, the reference-counted holders that carry them across
// threads in looper messages, and the wrapper of the application's listener that keeps the SDK's
// internal error codes from it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "ref_base.h"
#include "result_entity.h"
#include "xelu_message.h"

namespace xelu {

class XELUMessage : public IXELUMessage {
public:
    explicit XELUMessage(int32_t msgType) : XELUMessage(msgType, 0, 0, std::string(), nullptr) {}
    XELUMessage(int32_t msgType, int32_t arg1, int32_t arg2, const std::string& params, Buffer* data)
        : mMsgType(msgType), mArg1(arg1), mArg2(arg2), mParams(params), mData(data) {}

    int32_t getMsgType() const override { return mMsgType; }
    int32_t getArg1() const override { return mArg1; }
    int32_t getArg2() const override { return mArg2; }
    const char* getParams() const override { return mParams.c_str(); }
    const std::string& getParamsString() const { return mParams; }
    Buffer* getData() const override { return mData; }
    void releaseData() override;
    void destroy() override { delete this; }

private:
    int32_t mMsgType;
    int32_t mArg1;
    int32_t mArg2;
    std::string mParams;
    Buffer* mData;
};

class XELUEvent : public IXELUEvent {
public:
    XELUEvent(int32_t type, int32_t arg1, int32_t arg2) : XELUEvent(type, arg1, arg2, std::string(), nullptr) {}
    XELUEvent(int32_t type, int32_t arg1, int32_t arg2, const std::string& info, DataBundle* data)
        : mType(type), mArg1(arg1), mArg2(arg2), mInfo(info), mData(data) {}

    int32_t getEventType() const override { return mType; }
    int32_t getArg1() const override { return mArg1; }
    int32_t getArg2() const override { return mArg2; }
    const char* getInfo() const override { return mInfo.c_str(); }
    IDataBundle* getData() const override { return mData; }
    DataBundle* getBundle() const { return mData; }

private:
    int32_t mType;
    int32_t mArg1;
    int32_t mArg2;
    std::string mInfo;
    DataBundle* mData;  // not owned: an event holder's bundle holder owns it
};

// Owns one message; its destruction gives back the message's buffer reference, exactly once.
class XELUMessageHolder : public android::RefBase {
public:
    explicit XELUMessageHolder(XELUMessage* message) : mMessage(message) {}
    XELUMessage* getMessage() const { return mMessage; }

protected:
    ~XELUMessageHolder() override;

private:
    XELUMessage* const mMessage;
};

// Owns one event and keeps the holder of its bundle alive with it.
class XELUEventHolder : public android::RefBase {
public:
    explicit XELUEventHolder(XELUEvent* event) : mEvent(event) {}
    XELUEvent* getEvent() const { return mEvent; }
    void setBundleHolder(const android::StrongRef<DataBundleHolder>& holder) { mBundleHolder = holder; }

protected:
    ~XELUEventHolder() override;

private:
    XELUEvent* const mEvent;
    android::StrongRef<DataBundleHolder> mBundleHolder;
};

// Forwards events to the application's listener except the errors the SDK handles itself (10141,
// 10142, 90003). detach() waits for a call under way and stops all later ones, so nothing reaches the
// application once it returns; a listener that detaches from inside its own call does not wait.
class InnerListener : public XELUListener, public android::RefBase {
public:
    explicit InnerListener(const XELUListener* listener) : mListener(const_cast<XELUListener*>(listener)) {}
    void onEvent(const IXELUEvent& event) override;
    void detach();

    static bool isInternalError(const IXELUEvent& event);

protected:
    ~InnerListener() override = default;

private:
    std::recursive_mutex mLock;
    XELUListener* mListener;  // guarded by mLock; not owned
};

// The configuration text for logging: the "login" member "key" and every member named "pwd",
// "password" or "encrypt_key", at any depth, masked; a text that is not a JSON object is shown by its
// length only.
std::string maskConfigSecrets(const std::string& text);

}  // namespace xelu
