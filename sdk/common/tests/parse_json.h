// Test helper: JSON text to a value, failing the test when the text does not parse.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "json_util.h"

inline Json::Value parseJson(const std::string& text) {
    Json::Value value;
    EXPECT_TRUE(JsonUtil::parse(text, value)) << text;
    return value;
}
