/*
 * Reads and writes named members of one JSON value, which may hold something other than an object.
 * Reads go through find, which treats a non-object as having no members; text and integer reads
 * then convert with jsonTextForm. Writes go through mayPut, which decides on overwriting and makes
 * the value an object. The pointer from find leads into the value itself, so the take and rename
 * methods copy what they need before removing the member.
 */
#include "json_params.h"

#include <cstdlib>

#include "json_util.h"

namespace xelu {

// On false, text is left as it was. Integers go through the largest type so that 64-bit values
// keep all their digits.
bool jsonTextForm(const Json::Value& value, std::string& text) {
    switch (value.type()) {
    case Json::nullValue: text.clear(); return true;
    case Json::intValue: text = std::to_string(value.asLargestInt()); return true;
    case Json::uintValue: text = std::to_string(value.asLargestUInt()); return true;
    case Json::realValue:
    case Json::stringValue:
    case Json::booleanValue: text = value.asString(); return true;
    default: return false;
    }
}

const Json::Value* JsonParams::find(const std::string& key) const {
    // jsoncpp throws when a member is looked up in anything but an object or null.
    if (!mJson.isObject()) {
        return nullptr;
    }
    return mJson.find(key.data(), key.data() + key.size());
}

bool JsonParams::hasKey(const std::string& key) const { return find(key) != nullptr; }

// A non-object has no keys, so even a put without overwrite goes through and discards an array or
// scalar held before.
bool JsonParams::mayPut(const std::string& key, bool overwrite) {
    if (!overwrite && hasKey(key)) {
        return false;
    }
    if (!mJson.isObject()) {
        mJson = Json::Value(Json::objectValue);
    }
    return true;
}

void JsonParams::putString(const std::string& key, const std::string& value, bool overwrite) {
    if (mayPut(key, overwrite)) {
        mJson[key] = value;
    }
}

void JsonParams::putInt(const std::string& key, int32_t value, bool overwrite) {
    if (mayPut(key, overwrite)) {
        mJson[key] = value;
    }
}

void JsonParams::putLong(const std::string& key, long value, bool overwrite) {
    if (mayPut(key, overwrite)) {
        mJson[key] = static_cast<int32_t>(value);
    }
}

void JsonParams::putInt64(const std::string& key, int64_t value, bool overwrite) {
    if (mayPut(key, overwrite)) {
        mJson[key] = Json::Int64(value);
    }
}

void JsonParams::putFloat(const std::string& key, float value, bool overwrite) {
    if (mayPut(key, overwrite)) {
        mJson[key] = static_cast<double>(value);
    }
}

void JsonParams::putValue(const std::string& key, const Json::Value& value, bool overwrite) {
    if (mayPut(key, overwrite)) {
        mJson[key] = value;
    }
}

std::string JsonParams::getString(const std::string& key, const std::string& defaultValue) const {
    const Json::Value* member = find(key);
    if (member == nullptr) {
        return defaultValue;
    }
    if (member->isObject()) {
        return JsonUtil::toString(*member);
    }
    std::string text;
    return jsonTextForm(*member, text) ? text : defaultValue;
}

// A member without a text form, such as an object, is removed too, although the caller gets the
// default.
std::string JsonParams::takeString(const std::string& key, const std::string& defaultValue) {
    const Json::Value* member = find(key);
    if (member == nullptr) {
        return defaultValue;
    }
    std::string text;
    bool readable = jsonTextForm(*member, text);
    mJson.removeMember(key);
    return readable ? text : defaultValue;
}

bool JsonParams::readText(const std::string& key, std::string& text) const {
    const Json::Value* member = find(key);
    return member != nullptr && jsonTextForm(*member, text);
}

// The default covers only a member that is absent or has no text form. Other text goes to strtol:
// "12abc" gives 12, while true, null and "abc" give 0.
int32_t JsonParams::getInt(const std::string& key, int32_t defaultValue) const {
    std::string text;
    return readText(key, text) ? static_cast<int32_t>(strtol(text.c_str(), nullptr, 10)) : defaultValue;
}

long JsonParams::getLong(const std::string& key, long defaultValue) const {
    std::string text;
    return readText(key, text) ? strtol(text.c_str(), nullptr, 10) : defaultValue;
}

int64_t JsonParams::getInt64(const std::string& key, int64_t defaultValue) const {
    std::string text;
    return readText(key, text) ? strtoll(text.c_str(), nullptr, 10) : defaultValue;
}

int64_t JsonParams::takeInt64(const std::string& key, int64_t defaultValue) {
    int64_t value = getInt64(key, defaultValue);
    if (hasKey(key)) {
        mJson.removeMember(key);
    }
    return value;
}

// Unlike the integer reads, this does not go through text, so the string "1.5" gives the default.
float JsonParams::getFloat(const std::string& key, float defaultValue) const {
    const Json::Value* member = find(key);
    if (member == nullptr || !member->isNumeric()) {
        return defaultValue;
    }
    return member->asFloat();
}

// The member is wrapped whatever its type; over a number or an array, later lookups by key find
// nothing.
JsonParams JsonParams::getObject(const std::string& key, const JsonParams& defaultValue) const {
    const Json::Value* member = find(key);
    return member == nullptr ? defaultValue : JsonParams(*member);
}

JsonParams JsonParams::takeObject(const std::string& key, const JsonParams& defaultValue) {
    const Json::Value* member = find(key);
    if (member == nullptr) {
        return defaultValue;
    }
    JsonParams taken(*member);
    mJson.removeMember(key);
    return taken;
}

bool JsonParams::remove(const std::string& key) {
    if (!hasKey(key)) {
        return false;
    }
    Json::Value removed;
    mJson.removeMember(key, &removed);
    return !removed.empty();
}

// Pairs act one after another, so the table's order matters: with a to b followed by b to c, a
// value under a ends up under c.
void JsonParams::renameKeys(const keys::KeyPair* table, int count) {
    if (table == nullptr) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        const Json::Value* member = find(table[i].first);
        if (member == nullptr) {
            continue;
        }
        // Copied first, because the removal destroys the value that member points to.
        Json::Value value = *member;
        mJson.removeMember(table[i].first);
        mJson[table[i].second] = std::move(value);
    }
}

// Pointers handed out by getParams are dead once the holder is gone.
JsonParamsHolder::~JsonParamsHolder() {
    delete mParams;
    mParams = nullptr;
}

}  // namespace xelu
