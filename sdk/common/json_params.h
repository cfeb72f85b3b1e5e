// xelu::JsonParams: typed key/value parameters over one JSON value, used for block, message and result
// parameters; xelu::JsonParamsHolder: the reference-counted owner of one that travels in handler
// messages. Neither locks: one thread uses an instance at a time.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include "ref_base.h"
#include "xelu_keys.h"

namespace xelu {

// Values are read through their text form: a string as is, an integer in decimal, a real in the JSON
// library's form, a boolean "true"/"false", null the empty text. A member without a text form (an
// array, or an object where a number is asked for) reads as the caller's default.
bool jsonTextForm(const Json::Value& value, std::string& text);
// Null, an empty object or an empty array: what the configuration treats as no value.
inline bool isEmptyJson(const Json::Value& value) {
    return value.isNull() || ((value.isObject() || value.isArray()) && value.empty());
}

class JsonParams {
public:
    JsonParams() = default;
    explicit JsonParams(const Json::Value& json) : mJson(json) {}

    Json::Value& getJson() { return mJson; }
    const Json::Value& getJson() const { return mJson; }

    // Every put does nothing when overwrite is false and the key is present; otherwise it sets the
    // member, turning the params into an object first when they are not one.
    void putString(const std::string& key, const std::string& value, bool overwrite);
    void putInt(const std::string& key, int32_t value, bool overwrite);
    // Stored as a 32-bit integer (truncated): used only for millisecond durations.
    void putLong(const std::string& key, long value, bool overwrite);
    void putInt64(const std::string& key, int64_t value, bool overwrite);
    void putFloat(const std::string& key, float value, bool overwrite);
    void putValue(const std::string& key, const Json::Value& value, bool overwrite);

    // An object member as compact JSON text, a scalar as its text form.
    std::string getString(const std::string& key, const std::string& defaultValue) const;
    // Like getString without the object case; the member is removed.
    std::string takeString(const std::string& key, const std::string& defaultValue);
    int32_t getInt(const std::string& key, int32_t defaultValue) const;
    long getLong(const std::string& key, long defaultValue) const;
    int64_t getInt64(const std::string& key, int64_t defaultValue) const;
    int64_t takeInt64(const std::string& key, int64_t defaultValue);
    float getFloat(const std::string& key, float defaultValue) const;
    JsonParams getObject(const std::string& key, const JsonParams& defaultValue) const;
    JsonParams takeObject(const std::string& key, const JsonParams& defaultValue);

    // True when a member was removed and its value was not null, an empty object or an empty array.
    bool remove(const std::string& key);
    // A member holding null counts as present.
    bool hasKey(const std::string& key) const;
    // For each pair in order, a present old key's value moves to the new key (replacing it).
    void renameKeys(const keys::KeyPair* table, int count);
    // renameKeys with the SDK's long-to-short table.
    void renameToShortKeys() { renameKeys(keys::RENAME_TABLE, keys::RENAME_PAIR_COUNT); }

private:
    const Json::Value* find(const std::string& key) const;
    // The member's text form; false when absent or without one.
    bool readText(const std::string& key, std::string& text) const;
    bool mayPut(const std::string& key, bool overwrite);

    Json::Value mJson;
};

class JsonParamsHolder : public android::RefBase {
public:
    // Takes ownership of params (may be null).
    explicit JsonParamsHolder(JsonParams* params) : mParams(params) {}
    ~JsonParamsHolder() override;
    // The holder keeps ownership.
    JsonParams* getParams() const { return mParams; }

private:
    JsonParams* mParams;
};

}  // namespace xelu
