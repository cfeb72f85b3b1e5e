// The scheduler's two uploaders: each turns one operation event or one text request into a data block
// (begin and end in one) and writes it into the cloud session. They keep no state between calls and
// report no failure of the write (the session reports its own errors).
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include "json_params.h"
#include "ref_base.h"
#include "xelu_session.h"

namespace xelu {

class EventUploader : public android::RefBase {
public:
    static constexpr const char* TAG = "EventUploader";
    explicit EventUploader(const android::StrongRef<XELUSession>& session);

    // 1 "idle", 2 "ready", 3 "working", anything else "idle".
    static std::string stateName(int32_t state);
    // data NULL: an event without data ("event_only" "1", data type "null").
    void uploadEvent(const std::string& scene, const std::string& event, const std::string& state,
                     const std::string& lastState, const Json::Value& operation, const char* data, int32_t length,
                     const std::string& dataType, const std::string& source);
    // The operation {"name": name}, "null" for an empty name.
    void uploadEvent(const std::string& scene, const std::string& event, const std::string& state,
                     const std::string& lastState, const std::string& name, const char* data, int32_t length,
                     const std::string& dataType, const std::string& source);

protected:
    ~EventUploader() override;

private:
    const android::StrongRef<XELUSession> mSession;
};

class TextUploader : public android::RefBase {
public:
    static constexpr const char* TAG = "TextUploader";
    explicit TextUploader(const android::StrongRef<XELUSession>& session);

    // Completes params in place; always 0. A NULL data pointer or a negative length sends no bytes.
    int32_t uploadText(JsonParams& params, const char* data, int32_t length);

protected:
    ~TextUploader() override;

private:
    const android::StrongRef<XELUSession> mSession;
};

}  // namespace xelu
