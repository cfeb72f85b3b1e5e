// One session log on its way to the log service: a session-information or event record (normal) or the
// device's heart information (heartbeat).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

#include "json_util.h"
#include "ref_base.h"

class SessLog : public android::RefBase {
public:
    enum Type { TYPE_HEARTBEAT = 0, TYPE_NORMAL = 1 };

    int32_t type = TYPE_NORMAL;
    Json::Value value;

    std::string toString() const { return JsonUtil::toString(value); }
};
