/*
 * Ends the life of messages and events, filters what reaches the application's listener and masks
 * configuration text for logs. Destroying a message does not give back its buffer reference;
 * releaseData does, so the message holder calls it before the delete. Events pass through
 * InnerListener under the lock that detach also takes.
 */
#include "xelu_messages.h"

#include <json/value.h>

#include "json_util.h"

namespace xelu {

IXELUMessage::~IXELUMessage() = default;
IXELUEvent::~IXELUEvent() = default;
XELUListener::XELUListener() = default;
XELUListener::~XELUListener() = default;

// Null params become an empty string, since a std::string must not be built from a null pointer.
IXELUMessage* IXELUMessage::create(int32_t msgType, int32_t arg1, int32_t arg2, const char* params, Buffer* data) {
    return new XELUMessage(msgType, arg1, arg2, params != nullptr ? std::string(params) : std::string(), data);
}

void XELUMessage::releaseData() {
    if (mData != nullptr) {
        mData->release(0);
        // Clearing the pointer keeps a second call from releasing the same reference again.
        mData = nullptr;
    }
}

XELUMessageHolder::~XELUMessageHolder() {
    if (mMessage != nullptr) {
        mMessage->releaseData();
        delete mMessage;
    }
}

XELUEventHolder::~XELUEventHolder() {
    // The event goes first: it has a raw pointer to the bundle that the bundle holder keeps alive.
    delete mEvent;
    mBundleHolder.clear();
}

bool InnerListener::isInternalError(const IXELUEvent& event) {
    if (event.getEventType() != IXELUEvent::EVENT_ERROR) {
        return false;
    }
    const int32_t code = event.getArg1();
    return code == 10141 || code == 10142 || code == 90003;
}

void InnerListener::onEvent(const IXELUEvent& event) {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    if (mListener == nullptr || isInternalError(event)) {
        return;
    }
    // The call is made with the lock held, which is what makes detach wait; it also means that
    // threads deliver events one at a time.
    mListener->onEvent(event);
}

void InnerListener::detach() {
    std::lock_guard<std::recursive_mutex> lock(mLock);
    mListener = nullptr;
}

namespace {

// Names that stand for a secret wherever they appear; "key" is one only in "login" (elsewhere it
// names parameters).
const char* const kSecretNames[] = {"pwd", "password", "encrypt_key"};

// Names must match exactly, including case. A secret member is replaced whole, even if it is an
// object or array; other values are searched recursively.
void maskSecretMembers(Json::Value& value) {
    if (value.isObject()) {
        for (const std::string& name : value.getMemberNames()) {
            Json::Value& member = value[name];
            bool secret = false;
            for (const char* secretName : kSecretNames) {
                secret = secret || name == secretName;
            }
            if (secret) {
                member = "***";
            } else {
                maskSecretMembers(member);
            }
        }
    } else if (value.isArray()) {
        for (Json::Value& item : value) {
            maskSecretMembers(item);
        }
    }
}

}  // namespace

std::string maskConfigSecrets(const std::string& text) {
    Json::Value root;
    if (!JsonUtil::parse(text, root) || !root.isObject()) {
        return "<" + std::to_string(text.size()) + " bytes>";
    }
    Json::Value& login = root["login"];
    if (login.isObject()) {
        if (login.isMember("key")) {
            login["key"] = "***";
        }
    } else if (login.isNull()) {
        // The lookup by operator[] has added a null "login" if there was none; removing it keeps
        // the logged text from showing a member the input lacked.
        root.removeMember("login");
    }
    maskSecretMembers(root);
    return JsonUtil::toString(root);
}

}  // namespace xelu
