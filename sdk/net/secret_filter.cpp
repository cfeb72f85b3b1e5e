/*
 * Takes credential members out of a JSON text by parsing it, walking the tree in place and writing
 * the rest back as JSON.
 */
#include "secret_filter.h"

#include <json/json.h>

#include "json_util.h"

namespace xelu {

namespace {

void strip(Json::Value& value) {
    static const char* const kSecretNames[] = {"key", "pwd", "password", "encrypt_key"};
    if (value.isObject()) {
        for (const char* name : kSecretNames) {
            value.removeMember(name);
        }
        for (const std::string& name : value.getMemberNames()) {
            strip(value[name]);
        }
    } else if (value.isArray()) {
        for (Json::Value& item : value) {
            strip(item);
        }
    }
}

}  // namespace

std::string redactSecrets(const std::string& body) {
    if (body.empty()) {
        return body;
    }
    Json::Value value;
    // A bare scalar has no member names to filter by, so it is reduced to its size as well: the
    // text "abc" with its quotes gives <5 bytes>.
    if (!JsonUtil::parse(body, value) || !(value.isObject() || value.isArray())) {
        return "<" + std::to_string(body.size()) + " bytes>";
    }
    strip(value);
    return JsonUtil::toString(value);
}

}  // namespace xelu
