#include "json_util.h"

#include <json/reader.h>
#include <json/writer.h>

#include <exception>

// The reader and the fast writer are what fix the SDK's JSON text; jsoncpp marks them deprecated.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace JsonUtil {

bool parse(const std::string& text, Json::Value& value) {
    Json::Reader reader;
    try {
        return reader.parse(text, value, false);
    } catch (const std::exception&) {
        // The reader throws on nesting deeper than its stack limit.
        return false;
    }
}

std::string toString(const Json::Value& value) {
    Json::FastWriter writer;
    std::string text = writer.write(value);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

std::string toStringFlattened(const Json::Value& value, int depth) {
    if (depth <= 0 || !value.isObject()) {
        return toString(value);
    }
    Json::Value flat(value);
    for (const std::string& name : value.getMemberNames()) {
        if (value[name].isObject()) {
            flat[name] = Json::Value(toStringFlattened(value[name], depth - 1));
        }
    }
    return toString(flat);
}

bool hasMember(const Json::Value& value, const std::string& name) { return value.isObject() && value.isMember(name); }

}  // namespace JsonUtil
