// The SDK's JSON text conventions over jsoncpp: what the SDK writes into files, logs and parameters
// is compact, one line, members ordered by name, without a final line feed.
#pragma once

#include <string>

#include <json/value.h>

namespace JsonUtil {

// Comments are allowed and dropped. On failure value holds what the parser had built so far.
bool parse(const std::string& text, Json::Value& value);
std::string toString(const Json::Value& value);
// toString, with every member that is an object first replaced (on a copy) by the string of its own
// flattened text at depth - 1; depth 0 or less flattens nothing, arrays are never entered. A value
// that is not an object is written as it is.
std::string toStringFlattened(const Json::Value& value, int depth);
// False for anything but an object.
bool hasMember(const Json::Value& value, const std::string& name);

}  // namespace JsonUtil
